#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "support/tempdir.h"

namespace veridy::storage {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::size_t filesIn(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(SanitizeFilename, Cases) {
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

class StorageTest : public ::testing::Test {
 protected:
  FileInfo save(const std::string& name, const std::string& content, std::int64_t max = 1 << 20) {
    std::istringstream in(content);
    return SaveUpload(dir.path().string(), name, max, in);
  }
  TempDir dir;
};

TEST_F(StorageTest, SavesUnderDocsWithAFreshIdAndPrivateMode) {
  const FileInfo info = save("report.PDF", "%PDF-1.7 hello");
  EXPECT_TRUE(std::regex_match(info.RelativePath,
                               std::regex("docs/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-report\\.PDF")))
      << info.RelativePath;
  EXPECT_EQ(info.MimeType, "application/pdf");
  EXPECT_EQ(info.OriginalName, "report.PDF");
  const std::string abs = dir.file(info.RelativePath);
  EXPECT_EQ(ReadFile(abs), "%PDF-1.7 hello");
  struct stat st {};
  ASSERT_EQ(::stat(abs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(save("report.PDF", "x").RelativePath, info.RelativePath);
  EXPECT_TRUE(save("###", "x").RelativePath.ends_with("-upload"));
}

TEST_F(StorageTest, SizeLimitIsExactAndLeavesNothingBehind) {
  EXPECT_NO_THROW(save("a.bin", std::string(1000, 'a'), 1000));
  const std::size_t before = filesIn(dir.file("docs"));
  try {
    save("b.bin", std::string(1001, 'b'), 1000);
    FAIL() << "expected TooLarge";
  } catch (const TooLarge& e) {
    EXPECT_STREQ(e.what(), "file exceeds the maximum allowed size of 1000 bytes");
  }
  EXPECT_EQ(filesIn(dir.file("docs")), before);
  // Larger than the copy buffer, so the limit is checked across chunks.
  EXPECT_THROW(save("c.bin", std::string(200 * 1024 + 1, 'c'), 200 * 1024), TooLarge);
  EXPECT_EQ(filesIn(dir.file("docs")), before);
}

TEST_F(StorageTest, EmptyStreamAndTypeByContent) {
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
  std::istringstream png("\x89PNG\r\n\x1a\n");
  const FileInfo info = SaveBrandingLogo(dir.path().string(), "Logo.PNG", 2 << 20, png);
  EXPECT_EQ(info.RelativePath, "branding/Logo.PNG");
  EXPECT_EQ(info.MimeType, "image/png");

  for (const char* bad : {"logo.bmp", "logo", "logo.png/evil", "logo.svg.exe"}) {
    std::istringstream in("x");
    try {
      SaveBrandingLogo(dir.path().string(), bad, 100, in);
      FAIL() << bad;
    } catch (const BadLogoType& e) {
      EXPECT_STREQ(e.what(), "logo must be a PNG, JPEG, GIF, SVG, or WebP image");
    }
  }
  EXPECT_EQ(filesIn(dir.file("branding")), 1u);

  std::istringstream unnamed("<svg/>");
  EXPECT_TRUE(std::regex_match(SaveBrandingLogo(dir.path().string(), "###.svg", 100, unnamed).RelativePath,
                               std::regex("branding/svg")))
      << "the sanitised name keeps what survives";
}

TEST_F(StorageTest, OversizedLogoLeavesTheCurrentLogoIntact) {
  std::istringstream first("old-logo");
  SaveBrandingLogo(dir.path().string(), "logo.png", 100, first);
  std::istringstream big(std::string(101, 'x'));
  EXPECT_THROW(SaveBrandingLogo(dir.path().string(), "logo.png", 100, big), TooLarge);
  EXPECT_EQ(ReadFile(dir.file("branding/logo.png")), "old-logo");
  EXPECT_EQ(filesIn(dir.file("branding")), 1u);
}

TEST_F(StorageTest, DeleteStaysInsideTheDataDirectory) {
  const FileInfo info = save("x.txt", "x");
  EXPECT_NO_THROW(Delete(dir.path().string(), info.RelativePath));
  EXPECT_FALSE(std::filesystem::exists(dir.file(info.RelativePath)));
  EXPECT_NO_THROW(Delete(dir.path().string(), ""));
  EXPECT_NO_THROW(Delete(dir.path().string(), info.RelativePath));  // already gone

  WriteFile(dir.file("docs/abs.txt"), "x");
  EXPECT_NO_THROW(Delete(dir.path().string(), "/docs/abs.txt"));  // a leading separator stays under
  EXPECT_FALSE(std::filesystem::exists(dir.file("docs/abs.txt")));

  const std::string data = dir.file("data");
  std::filesystem::create_directories(data);
  WriteFile(dir.file("outside.txt"), "keep");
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
