/*
 * Compares what the web module serves from memory with the source files under
 * VERIDY_WEB_SOURCE_DIR. readSource supplies the expected bytes, while AssetVersion, BrandingFile
 * and AssetsFS supply the actual ones. The lookup tests also pin the path rule: a single leading
 * slash is ignored, but doubled slashes and dot segments are not resolved. The last test builds a
 * FileTree from its own small table, so root filtering is checked apart from the real assets.
 */
#include "web/embedded_fs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"

namespace veridy::web {
namespace {

// Binary mode keeps line endings as they are on disk. A file that cannot be opened records a
// failure, then yields an empty string.
std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(VERIDY_WEB_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AssetVersion, IsTenHexDigitsOfTheDigestOverStylesheetsThenScript) {
  // Several threads race for the first computation; all must see the same, finished text.
  std::vector<std::string> seen(8);
  // Each thread writes only its own slot of a vector sized beforehand, so the slots need no lock.
  std::vector<std::thread> threads;
  for (std::string& slot : seen) threads.emplace_back([&slot] { slot = AssetVersion(); });
  for (std::thread& t : threads) t.join();

  // The order of concatenation changes the digest. Ten hex digits cover its first five bytes.
  const std::string expected = base::HexEncode(base::Sha256(readSource("assets/css/app.css") +
                                                            readSource("assets/css/evidence.css") +
                                                            readSource("assets/js/theme.js")))
                                   .substr(0, 10);
  for (const std::string& version : seen) EXPECT_EQ(version, expected);
  EXPECT_EQ(AssetVersion(), expected);
  // Equal addresses show that both calls return a reference to one stored string.
  EXPECT_EQ(&AssetVersion(), &AssetVersion());
  EXPECT_EQ(expected.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(BrandingFile, ReturnsTheEmbeddedBytesWithOrWithoutLeadingSlash) {
  const std::string onDisk = readSource("branding/default-logo.svg");
  EXPECT_EQ(BrandingFile("default-logo.svg"), onDisk);
  EXPECT_EQ(BrandingFile("/default-logo.svg"), onDisk);
  EXPECT_TRUE(onDisk.starts_with("<svg"));
}

TEST(BrandingFile, UnknownNamesGiveTheNotFoundError) {
  for (const char* name :
       {"missing.svg", "", "/", "//default-logo.svg", "default-logo.svg/",
        "../templates/layouts/admin.html", "./default-logo.svg", "DEFAULT-LOGO.SVG"}) {
    EXPECT_THROW(BrandingFile(name), BrandingNotFound) << name;
  }
}

TEST(AssetsFS, MapsUrlPathsToFilesAndDirectories) {
  using Kind = FileTree::Kind;
  struct Case {
    const char* path;
    Kind kind;
  };
  // A trailing slash is accepted after a folder but not after a file, and "/cs" shows that part of
  // a folder's name is not enough.
  const Case cases[] = {
      {"/css/app.css", Kind::kFile},
      {"css/app.css", Kind::kFile},
      {"/js/theme.js", Kind::kFile},
      {"", Kind::kDirectory},
      {"/", Kind::kDirectory},
      {"/css", Kind::kDirectory},
      {"/css/", Kind::kDirectory},
      {"/css/app.css/", Kind::kNotFound},
      {"/css/missing.css", Kind::kNotFound},
      {"/cs", Kind::kNotFound},
      {"//css/app.css", Kind::kNotFound},
      {"/css//app.css", Kind::kNotFound},
      {"/css/./app.css", Kind::kNotFound},
      {"/js/../css/app.css", Kind::kNotFound},
      {"/../branding/default-logo.svg", Kind::kNotFound},
      {"/../templates/layouts/admin.html", Kind::kNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(AssetsFS().Open(c.path).kind, c.kind) << c.path;

  EXPECT_EQ(AssetsFS().Open("/css/app.css").data, readSource("assets/css/app.css"));
  EXPECT_TRUE(AssetsFS().Open("/css").data.empty());
  // Names are relative to the root and in sorted order; a new asset must be added to this list.
  EXPECT_EQ(AssetsFS().Files(), (std::vector<std::string_view>{"css/app.css", "css/evidence.css", "js/theme.js"}));
}

TEST(FileTree, HoldsOnlyFilesBelowItsRootWithEveryParentFolder) {
  // "assetsextra" begins with the root's letters but lacks the slash after them, and
  // "other/assets" has the root's name in the wrong place.
  const EmbeddedFile files[] = {
      {"assets/a/b/c.txt", "c"},
      {"assets/top.txt", "top"},
      {"assetsextra/x.txt", "x"},
      {"other/assets/y.txt", "y"},
  };
  const FileTree tree(files, "assets");
  EXPECT_EQ(tree.Open("a").kind, FileTree::Kind::kDirectory);
  EXPECT_EQ(tree.Open("a/b").kind, FileTree::Kind::kDirectory);
  EXPECT_EQ(tree.Open("a/b/c.txt").data, "c");
  EXPECT_EQ(tree.Files(), (std::vector<std::string_view>{"a/b/c.txt", "top.txt"}));
  EXPECT_EQ(tree.Open("../assetsextra/x.txt").kind, FileTree::Kind::kNotFound);
}

}  // namespace
}  // namespace veridy::web
