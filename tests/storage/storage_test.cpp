/*
 * Checks how an uploaded part file becomes a stored document or logo, and how a stored file is
 * deleted again. A part is written to tmp/, checked against a size limit and moved to docs/ under
 * a fresh id, or to branding/ under its own cleaned name, so that a new logo replaces one of the
 * same name. The returned FileInfo holds a path relative to the data directory, which Delete later
 * takes together with that directory. On refusal the tests look at both ends: the target directory
 * gains nothing, and the part or the current logo is unchanged. The name and type rules are tested
 * on their own, without files.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/error.h"
#include "support/tempdir.h"

namespace veridy::storage {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Counts entries of any kind, so a leftover temporary file shows up in the result. The directory
// must exist, or the iterator throws.
std::size_t filesIn(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Each character outside the allowed set becomes '-', then dots, dashes and underscores are
// trimmed from both ends, and the cut to 80 characters comes last. So "../../etc/passwd" turns
// into "..-..-etc-passwd" and then "etc-passwd", while "###" becomes "---" and trims to nothing.
TEST(SanitizeFilename, Cases) {
  // The literal "a\xff\xfe" "b" is split because a hex escape takes in as many hex digits as
  // follow, and b is one.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"Quarterly Report (v2).PDF", "Quarterly-Report--v2-.PDF"},
      {"R\xc3\xa9sum\xc3\xa9.pdf", "R-sum-.pdf"},  // one '-' per character, not per byte
      {"###", ""},
      {"\xe6\x97\xa5\xe6\x9c\xac", ""},
      {"..hidden_", "hidden"},
      {"../../etc/passwd", "etc-passwd"},
      {"a\xff\xfe" "b", "a--b"},  // each invalid byte counts as one character
      {std::string(200, 'x') + ".pdf", std::string(80, 'x')},
      {std::string(79, 'y') + "-.pdf", std::string(79, 'y') + "-"},  // the cut may end in '-'
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFilename(c.in), c.want) << c.in;
}

// Uploads arrive as part files in the data directory's tmp/, as the web frame writes them.
class StorageTest : public ::testing::Test {
 protected:
  // Writes a new part and returns its path; the counter keeps names apart within a test. A
  // successful move takes the file away, so each upload needs a part of its own unless the part
  // lies on another file system.
  std::string part(const std::string& content, const std::filesystem::path& where = {}) {
    const std::filesystem::path in = where.empty() ? dir.path() / "tmp" : where;
    std::filesystem::create_directories(in);
    const std::string path = (in / ("part-" + std::to_string(++parts_))).string();
    WriteFile(path, content);
    return path;
  }
  FileInfo save(const std::string& name, const std::string& content, std::int64_t max = 1 << 20) {
    return MoveUpload(dir.path().string(), name, max, part(content));
  }
  // The default limit of 100 bytes is small so that the oversize test needs just 101.
  FileInfo logo(const std::string& name, const std::string& content, std::int64_t max = 100) {
    return MoveBrandingLogo(dir.path().string(), name, max, part(content));
  }
  TempDir dir;

 private:
  int parts_ = 0;
};

TEST_F(StorageTest, MovesThePartUnderDocsWithAFreshIdAndPrivateMode) {
  const std::string from = part("%PDF-1.7 hello");
  // The part is made readable by others first, so the 0600 check below shows that the mode is set
  // on the stored file and not carried over by the rename.
  std::filesystem::permissions(from, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const FileInfo info = MoveUpload(dir.path().string(), "report.PDF", 1 << 20, from);
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b. The extension keeps its capitals.
  EXPECT_TRUE(std::regex_match(info.RelativePath,
                               std::regex("docs/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-report\\.PDF")))
      << info.RelativePath;
  EXPECT_EQ(info.MimeType, "application/pdf");
  EXPECT_EQ(info.OriginalName, "report.PDF");
  const std::string abs = dir.file(info.RelativePath);
  EXPECT_EQ(ReadFile(abs), "%PDF-1.7 hello");
  EXPECT_FALSE(std::filesystem::exists(from)) << "moved, not copied";
  struct stat st {};
  ASSERT_EQ(::stat(abs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same name a second time gets another id, so documents never overwrite one another by name.
  EXPECT_NE(save("report.PDF", "x").RelativePath, info.RelativePath);
  // "###" sanitises to an empty string, for which "upload" stands in.
  EXPECT_TRUE(save("###", "x").RelativePath.ends_with("-upload"));
  EXPECT_EQ(filesIn(dir.file("docs")), 3u);
}

TEST_F(StorageTest, RefusedPartStaysWhereItWasAndDocsGetsNothing) {
  // Exactly 1000 bytes pass a limit of 1000, and the part below is one byte over. This save also
  // creates docs/, which the count on the next line needs.
  EXPECT_NO_THROW(save("a.bin", std::string(1000, 'a'), 1000));
  const std::size_t before = filesIn(dir.file("docs"));
  const std::string big = part(std::string(1001, 'b'));
  try {
    MoveUpload(dir.path().string(), "b.bin", 1000, big);
    FAIL() << "expected TooLarge";
  } catch (const TooLarge& e) {
    EXPECT_STREQ(e.what(), "file exceeds the maximum allowed size of 1000 bytes");
  }
  EXPECT_EQ(ReadFile(big), std::string(1001, 'b'));  // still its owner's to remove
  EXPECT_THROW(MoveUpload(dir.path().string(), "gone.bin", 1000, dir.file("tmp/no-such-part")),
               base::Error);
  EXPECT_EQ(filesIn(dir.file("docs")), before);
}

// A part on another file system cannot be renamed: it is copied, under the same limit, and
// left for its owner to remove.
TEST_F(StorageTest, PartOnAnotherFileSystemIsCopied) {
  struct stat here {
  }, there{};
  // A different st_dev means a different file system, the condition under which rename fails and
  // the copy is used.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system other than the temporary directory's";
  }
  // mkdtemp writes the generated name over the six X's, so it needs a writable buffer.
  std::string away = "/dev/shm/veridy-test-XXXXXX";
  ASSERT_NE(::mkdtemp(away.data()), nullptr);
  // Removes the directory on every way out, an early return from a failed ASSERT included. The
  // error_code overload keeps remove_all from throwing inside a destructor.
  struct RemoveAll {
    std::string path;
    ~RemoveAll() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{away};
  const std::string content(200 * 1024 + 1, 'c');  // more than one copy buffer
  const std::string from = part(content, away);
  const FileInfo info = MoveUpload(dir.path().string(), "c.bin", 1 << 20, from);
  EXPECT_EQ(ReadFile(dir.file(info.RelativePath)), content);
  EXPECT_TRUE(std::filesystem::exists(from));
  // The source is still there, so it can be used again. Its 204801 bytes are one more than this
  // limit of 204800, so the copying path enforces the limit too.
  EXPECT_THROW(MoveUpload(dir.path().string(), "c.bin", 200 * 1024, from), TooLarge);
  EXPECT_EQ(filesIn(dir.file("docs")), 1u);  // no temporary copy left beside it
}

TEST_F(StorageTest, EmptyStreamAndTypeByContent) {
  // A known extension decides before the content does: "empty.pdf" is a PDF with no bytes in it.
  // With an unknown extension or none, the first bytes are examined.
  const struct {
    std::string name;
    std::string content;
    std::string type;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"empty.pdf", "", "application/pdf"},
      {"notes.unknownext", "just words", "text/plain; charset=utf-8"},
      {"noext", "\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string(200, 'n') + ".pdf", "%PDF-1.4", "application/pdf"},  // extension cut off
      {"page", "  \n<html><body>x", "text/html; charset=utf-8"},
      {"blob", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"notes.TXT", "x", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(save(c.name, c.content).MimeType, c.type) << c.name;
}

TEST(Sniff, WhatwgSignatures) {
  // Samples with zero bytes give their length, since a plain literal would end at the first zero.
  // In the MP4 sample the first four bytes hold the box size, 0x18 or 24, which is the length of
  // the whole sample.
  const struct {
    std::string data;
    std::string type;
  } cases[] = {
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<!doctype HTML>", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must be followed by space or '>'
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"GIF89a", "image/gif"},
      {std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string("\xfe\xff", 2), "text/plain; charset=utf-16be"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "video/mp4"},
      {"ID3\x03", "audio/mpeg"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << c.data;
}

TEST_F(StorageTest, Logos) {
  const FileInfo info = logo("Logo.PNG", "\x89PNG\r\n\x1a\n", 2 << 20);
  EXPECT_EQ(info.RelativePath, "branding/Logo.PNG");
  EXPECT_EQ(info.MimeType, "image/png");

  // The last extension of the name as uploaded counts, so "logo.svg.exe" is refused, and
  // "logo.png/evil" has none that qualifies.
  for (const char* bad : {"logo.bmp", "logo", "logo.png/evil", "logo.svg.exe"}) {
    try {
      logo(bad, "x");
      FAIL() << bad;
    } catch (const BadLogoType& e) {
      EXPECT_STREQ(e.what(), "logo must be a PNG, JPEG, GIF, SVG, or WebP image");
    }
  }
  EXPECT_EQ(filesIn(dir.file("branding")), 1u);

  // The type is judged on the uploaded name, before it is cleaned. "###.svg" then becomes
  // "---.svg", and trimming the leading dashes and the dot leaves "svg".
  EXPECT_TRUE(std::regex_match(logo("###.svg", "<svg/>").RelativePath, std::regex("branding/svg")))
      << "the sanitised name keeps what survives";
}

TEST_F(StorageTest, OversizedLogoLeavesTheCurrentLogoIntact) {
  logo("logo.png", "old-logo");
  EXPECT_THROW(logo("logo.png", std::string(101, 'x')), TooLarge);
  EXPECT_EQ(ReadFile(dir.file("branding/logo.png")), "old-logo");
  logo("logo.png", "new-logo");
  EXPECT_EQ(ReadFile(dir.file("branding/logo.png")), "new-logo");
  // One file after two writes and a refusal: the replacement took the old name and no temporary
  // file stayed behind.
  EXPECT_EQ(filesIn(dir.file("branding")), 1u);
}

TEST_F(StorageTest, DeleteStaysInsideTheDataDirectory) {
  const FileInfo info = save("x.txt", "x");
  EXPECT_NO_THROW(Delete(dir.path().string(), info.RelativePath));
  EXPECT_FALSE(std::filesystem::exists(dir.file(info.RelativePath)));
  // An empty path counts as nothing to delete. It must not resolve to the data directory itself.
  EXPECT_NO_THROW(Delete(dir.path().string(), ""));
  EXPECT_NO_THROW(Delete(dir.path().string(), info.RelativePath));  // already gone

  WriteFile(dir.file("docs/abs.txt"), "x");
  EXPECT_NO_THROW(Delete(dir.path().string(), "/docs/abs.txt"));  // a leading separator stays under
  EXPECT_FALSE(std::filesystem::exists(dir.file("docs/abs.txt")));

  // A nested data directory gives "../outside.txt" a real file to hit, so a path that got through
  // would do visible damage.
  const std::string data = dir.file("data");
  std::filesystem::create_directories(data);
  WriteFile(dir.file("outside.txt"), "keep");
  // The first two paths climb out, the second by way of docs/. The last two resolve to the data
  // directory itself, which is refused as well.
  for (const char* evil : {"../outside.txt", "docs/../../outside.txt", ".", "docs/.."}) {
    try {
      Delete(data, evil);
      FAIL() << evil;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("refusing to delete outside the data directory: ") + evil);
    }
  }
  EXPECT_EQ(ReadFile(dir.file("outside.txt")), "keep");
  EXPECT_TRUE(std::filesystem::exists(data));
}

}  // namespace
}  // namespace veridy::storage
