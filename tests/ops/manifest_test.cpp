// The manifest's format and the archive paths a restore accepts: an archive is outside input,
// so a name that would climb out of the data directory must be refused before anything is
// written, even when the manifest vouches for it.

#include "ops/manifest.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ops/backup.h"
#include "support/tempdir.h"

namespace veridy::ops {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

TEST(ArchivePath, OnlyPlainRelativePathsAreSafe) {
  for (const char* safe : {"data/veridy.db", "data/docs/a b.pdf", "backup.json", "data/..x/.y"}) {
    EXPECT_TRUE(IsSafeArchivePath(safe)) << safe;
  }
  for (const char* unsafe : {"", "/etc/passwd", "data/../../x", "../x", "data/./x", "data//x",
                             "data/", "data\\..\\x", "data/x\ny"}) {
    EXPECT_FALSE(IsSafeArchivePath(unsafe)) << unsafe;
  }
}

TEST(Manifest, ReadsBackWhatItWritesAndRefusesAnythingElse) {
  Manifest m;
  m.add("data/veridy.db", std::string(64, 'a'));
  m.add("data/docs/x.pdf", std::string(64, '0'));
  EXPECT_THROW(m.add("data/veridy.db", std::string(64, 'b')), std::exception);
  EXPECT_EQ(Manifest::Parse(m.format()).entries(), m.entries());

  const std::string digest(64, 'f');
  for (const std::string& bad : {digest + "  data/x",                  // no newline at the end
                                 digest + " data/x\n",                 // one blank
                                 std::string(63, 'f') + "  data/x\n",  // short digest
                                 std::string(64, 'F') + "  data/x\n",  // upper case
                                 digest + "  ../x\n",                  // unsafe path
                                 digest + "  data/x\n" + digest + "  data/x\n"}) {  // twice
    EXPECT_THROW(Manifest::Parse(bad), std::exception) << bad;
  }
}

// A tar whose entries, manifest included, are consistent, but one of which names a path
// outside the data directory.
void writeArchive(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  Manifest manifest;
  auto add = [&](const std::string& name, const std::string& content) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
    Sha256Stream sum;
    sum.update(content.data(), content.size());
    manifest.add(name, sum.hex());
  };
  for (const auto& [name, content] : files) add(name, content);
  add(std::string(kManifestName), manifest.format());
  archive_write_close(a);
  archive_write_free(a);
}

TEST(Restore, AnArchiveNamingAPathOutsideTheDataDirectoryChangesNothing) {
  TempDir dir;
  WriteFile(dir.file("config.yaml"), "data_dir: " + dir.file("site/data") + "\n");
  writeArchive(dir.file("evil.tar"), {{"backup.json", "{\"format\":1}"},
                                      {"data/veridy.db", "x"},
                                      {"data/../../escaped", "gotcha"}});
  try {
    Restore({dir.file("config.yaml"), {}}, dir.file("evil.tar"), {});
    ADD_FAILURE() << "restored";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("unsafe path"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir.file("escaped")));
  EXPECT_FALSE(fs::exists(dir.file("site/data")));
  EXPECT_TRUE(fs::is_empty(dir.file("site")));  // no staging directory left behind
}

}  // namespace
}  // namespace veridy::ops
