/*
 * Sends requests through a Router that has compression and an in-memory file tree mounted under
 * /assets, and checks status, headers and body. The fixture builds tree and routes anew for each
 * test, so nothing stored by one test reaches another. Two ordinary routes sit beside the mount:
 * one shows that a POST falls through it, the other would reveal a path that climbed out of it.
 * The last test calls the path and content type helpers directly.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include "http/compression.h"
#include "http_test_util.h"

namespace veridy::http {
namespace {

using testing::Call;

class StaticFilesTest : public ::testing::Test {
 protected:
  // 5000 equal bytes shrink well, so the gzip body is sure to be shorter than the file.
  StaticFilesTest() : css_(5000, 'c') {
    auto tree = std::make_shared<FileTree>();
    (*tree)["css/app.css"] = css_;
    (*tree)["js/theme.js"] = "let x = 1;";
    (*tree)["img/logo.png"] = "\x89PNG";
    router_.Use(Compression());
    router_.Use("/assets", StaticFiles(tree, StaticOptions{}));
    // Bait for the traversal cases: if /assets/../x were resolved before routing, the reply would
    // be 200 "outside" instead of 404.
    router_.Get("/x", [](Context& ctx) { ctx.response().Text("outside"); });
    router_.Post("/assets/css/app.css", [](Context& ctx) { ctx.response().Text("posted"); });
  }

  std::string css_;
  Router router_;
};

TEST_F(StaticFilesTest, ServesFilesWithTypeAndCaching) {
  Response res = Call(router_, "GET", "/assets/js/theme.js");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), "let x = 1;");
  EXPECT_EQ(res.headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(res.headers().Get("Cache-Control"), "public, max-age=86400");
  EXPECT_FALSE(res.headers().Has("Last-Modified"));

  // The mount prefix matches without regard to case, and the body keeps its 4 bytes (0x89, P, N,
  // G) even for HEAD.
  res = Call(router_, "HEAD", "/ASSETS/img/logo.png");
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.headers().Get("Content-Type"), "image/png");
  EXPECT_FALSE(res.headers().Has("Cache-Control"));
  EXPECT_EQ(res.body().size(), 4u);  // the server sends only its length

  // Other methods pass on to routing.
  EXPECT_EQ(Call(router_, "POST", "/assets/css/app.css").body(), "posted");
}

TEST_F(StaticFilesTest, CompressedVariantIsServedAndReused) {
  const Response first = Call(router_, "GET", "/assets/css/app.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(first.headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(first.headers().Get("Vary"), "Accept-Encoding");
  EXPECT_LT(first.body().size(), css_.size());
  const Response second =
      Call(router_, "GET", "/assets/css/app.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(second.body(), first.body());
  // A client that does not accept gzip must still get the original bytes after the compressed
  // variant has been served.
  EXPECT_EQ(Call(router_, "GET", "/assets/css/app.css").body(), css_);
}

TEST_F(StaticFilesTest, DirectoriesAreForbiddenAndTraversalStaysInside) {
  // The 404 bodies quote the decoded path, so %2e%2e appears as "..", while the dot segments
  // themselves stay unresolved in the message.
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/assets/css", 403, "Forbidden"},
      {"/assets/css/", 403, "Forbidden"},
      {"/assets", 403, "Forbidden"},
      {"/assets/missing.css", 404, "Cannot GET /assets/missing.css"},
      {"/assets/../x", 404, "Cannot GET /assets/../x"},
      {"/assets/%2e%2e/x", 404, "Cannot GET /assets/../x"},
      {"/assets/..%2f..%2fx", 404, "Cannot GET /assets/../../x"},
      {"/assets/css/../js/./theme.js", 200, "let x = 1;"},
      {"/assets/../../css/app.css", 200, std::string(5000, 'c')},  // clamped at the root
      {"/assetsx", 404, "Cannot GET /assetsx"},
  };
  for (const auto& c : cases) {
    const Response res = Call(router_, "GET", c.target);
    EXPECT_EQ(res.status(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
  }
}

TEST(StaticHelpers, CleanRelativePathNeverClimbsAboveTheRoot) {
  EXPECT_EQ(CleanRelativePath("/a/b/../c"), "a/c");
  // A ".." with nothing left to remove is dropped, so both leading ones vanish and etc/passwd
  // stays relative to the root.
  EXPECT_EQ(CleanRelativePath("../../etc/passwd"), "etc/passwd");
  EXPECT_EQ(CleanRelativePath("//a//./b/"), "a/b");
  EXPECT_EQ(CleanRelativePath("/.."), "");
  EXPECT_EQ(ContentTypeByExtension("a/b.CSS"), "text/css; charset=utf-8");
  // The dot belongs to the directory a.d, not to the file name, so the fallback type applies.
  EXPECT_EQ(ContentTypeByExtension("a.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace veridy::http
