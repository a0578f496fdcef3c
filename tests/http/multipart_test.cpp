/*
 * These tests cover multipart form bodies at three levels: the parser that reports parts to a
 * sink, the form built from them, and the request that picks a parser by content type. Bodies are
 * put together by small helpers around one fixed boundary and parsed either in one go or in
 * pieces. File parts land in a temporary directory owned by the fixture, so a test can check that
 * nothing is left behind once a form is gone or a body was refused.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "http/http_error.h"
#include "http/request.h"
#include "support/tempdir.h"

namespace veridy::http {
namespace {

constexpr std::string_view kBoundary = "XyZ-boundary";

// Builds one part: delimiter line, headers, a blank line and the content. The final CRLF belongs
// to the delimiter that follows, not to the content, so another part or the closing line must come
// next.
std::string part(std::string_view disposition, std::string_view body,
                 std::string_view contentType = "") {
  std::string out = "--" + std::string(kBoundary) +
                    "\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "\r\n" + std::string(body) + "\r\n";
  return out;
}

std::string closing() {
  return "--" + std::string(kBoundary) + "--\r\n";
}

// A body with a text field, a file whose content looks like a delimiter in places, and a
// file without a field name (dropped).
std::string sampleBody() {
  // The content "\r\n--XyZ-bound\r\n" starts just like a delimiter and then breaks off, so a
  // parser that held those bytes back must still deliver them. In the raw string the backslashes
  // of the file name stay doubled, as escapes inside a quoted value.
  return "preamble is ignored\r\n" + part(R"(form-data; name="title")", "Hello, world") +
         part(R"(form-data; name="file"; filename="C:\\docs\\report.pdf")",
              "%PDF\r\n--XyZ-bound\r\n-- not a delimiter", "application/pdf") +
         part(R"(form-data; filename="orphan.txt")", "dropped") +
         part(R"(form-data; name="empty"; filename="")", "") + closing() + "epilogue";
}

class MultipartTest : public ::testing::Test {
 protected:
  bool dirEmpty() const { return std::filesystem::is_empty(dir_.path()); }
  // Temporary files go to `dir_`, which `dirEmpty()` looks at. The returned Form owns them, so
  // they last only as long as it does.
  Form parse(const std::string& body, MultipartLimits limits = {}) {
    return ParseMultipartForm(RequestBody::FromMemory(body), kBoundary, dir_.path(), limits);
  }

  veridy::testing::TempDir dir_;
};

TEST_F(MultipartTest, ReadsFieldsAndFilePartsWhateverThePieceSize) {
  const std::string body = sampleBody();
  // Feeding in pieces of every small size finds delimiters split across pieces.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{13}, body.size()}) {
    // Collects each part separately: OnPartBegin adds an empty body, and OnPartData, which may be
    // called many times for one part, appends to the last one.
    struct Collect final : MultipartParser::Sink {
      std::vector<PartHeader> headers;
      std::vector<std::string> bodies;
      void OnPartBegin(const PartHeader& h) override {
        headers.push_back(h);
        bodies.emplace_back();
      }
      void OnPartData(std::string_view d) override { bodies.back().append(d); }
      void OnPartEnd() override {}
    } sink;
    MultipartParser parser(kBoundary, sink);
    for (std::size_t i = 0; i < body.size(); i += piece) {
      parser.Feed(std::string_view(body).substr(i, piece));
    }
    parser.Finish();
    // The parser reports all four parts, including the file without a field name; leaving that one
    // out is the form's work, not the parser's.
    ASSERT_EQ(sink.headers.size(), 4u) << piece;
    EXPECT_EQ(sink.headers[0].name, "title");
    EXPECT_EQ(sink.bodies[0], "Hello, world");
    EXPECT_EQ(sink.headers[1].fileName, "report.pdf") << "the client's directories are dropped";
    EXPECT_EQ(sink.headers[1].contentType, "application/pdf");
    EXPECT_EQ(sink.bodies[1], "%PDF\r\n--XyZ-bound\r\n-- not a delimiter") << piece;
  }
}

TEST_F(MultipartTest, FormKeepsTextInMemoryAndFilesInTemporaryFiles) {
  std::filesystem::path filePath;
  {
    // The inner block ends the form's life before the checks below, which expect its destructor to
    // have removed the file.
    Form form = parse(sampleBody());
    EXPECT_EQ(form.Value("title"), "Hello, world");
    EXPECT_EQ(form.Value("empty"), "") << "an empty file input is an empty text field";
    EXPECT_TRUE(form.Has("empty"));
    ASSERT_EQ(form.files().size(), 1u);
    const FormFile* f = form.File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fileName, "report.pdf");
    // The 37 bytes are 4 for "%PDF", 11 for "--XyZ-bound", 18 for the last line and 2 for each of
    // the two line breaks.
    EXPECT_EQ(f->size, 37u);
    EXPECT_EQ(f->tempPath.parent_path(), dir_.path());
    EXPECT_EQ(veridy::testing::ReadFile(f->tempPath.string()),
              "%PDF\r\n--XyZ-bound\r\n-- not a delimiter");
    // The path is copied because `f` points into the form and is no longer valid after the block.
    filePath = f->tempPath;
  }
  EXPECT_FALSE(std::filesystem::exists(filePath));
  EXPECT_TRUE(dirEmpty());
}

// A handler that moved a part into place gives it up: once free, its old name may be taken by
// another request's file, which must outlive this form.
TEST_F(MultipartTest, AReleasedPartIsNoLongerRemovedWithTheForm) {
  const std::filesystem::path moved = dir_.path() / "moved";
  std::filesystem::path oldName;
  {
    Form form = parse(sampleBody());
    const FormFile* f = form.File("file");
    ASSERT_NE(f, nullptr);
    oldName = f->tempPath;
    std::filesystem::rename(oldName, moved);
    // Puts a new file under the old name, so a form that still removed that name would delete it
    // and fail the check below.
    veridy::testing::WriteFile(oldName.string(), "another request's part");
    form.Release(*f);
  }
  EXPECT_EQ(veridy::testing::ReadFile(oldName.string()), "another request's part");
  EXPECT_EQ(veridy::testing::ReadFile(moved.string()), "%PDF\r\n--XyZ-bound\r\n-- not a delimiter");
}

TEST_F(MultipartTest, BrokenBodiesAreMalformedAndLeaveNoFiles) {
  // A complete part on its own, used below without the closing line to show that a body ending
  // there is still refused.
  const std::string filePart = part(R"(form-data; name="f"; filename="a.bin")", "data");
  const struct {
    std::string name, body;
  } cases[] = {
      {"empty", ""},
      {"no boundary at all", "just text"},
      {"truncated in a file part",
       "--XyZ-boundary\r\nContent-Disposition: form-data; "
       "name=\"f\"; filename=\"a.bin\"\r\n\r\npartial data"},
      {"truncated before the closing dashes", filePart},
      {"truncated in headers", "--XyZ-boundary\r\nContent-Disposition: form-da"},
      {"garbage after boundary", "--XyZ-boundaryJUNK\r\n\r\n"},
      {"header line without colon", "--XyZ-boundary\r\nnonsense\r\n\r\nx\r\n" + closing()},
      {"unterminated quote",
       "--XyZ-boundary\r\nContent-Disposition: form-data; name=\"x\r\n\r\nv\r\n" + closing()},
  };
  // Only MalformedBodyError is caught, so an exception of another kind fails the test. The
  // directory is checked after each case because a body cut off inside a file part may already
  // have started a temporary file.
  for (const auto& c : cases) {
    try {
      parse(c.body);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const MalformedBodyError& e) {
      EXPECT_EQ(e.status(), 400) << c.name;
    }
    EXPECT_TRUE(dirEmpty()) << c.name;
  }
}

// The limits are inclusive: a field of 10 bytes passes and one of 11 is refused. The 200-character
// name breaks the 100-byte header limit, and the third part breaks the limit of 2.
TEST_F(MultipartTest, LimitsRefuseOversizedFieldsAndHeaders) {
  MultipartLimits limits;
  limits.maxFieldBytes = 10;
  limits.maxHeaderBytes = 100;
  limits.maxParts = 2;
  EXPECT_NO_THROW(parse(part(R"(form-data; name="a")", "0123456789") + closing(), limits));
  EXPECT_THROW(parse(part(R"(form-data; name="a")", "01234567890") + closing(), limits),
               MalformedBodyError);
  EXPECT_THROW(
      parse(part("form-data; name=\"" + std::string(200, 'n') + "\"", "v") + closing(), limits),
      MalformedBodyError);
  EXPECT_THROW(parse(part(R"(form-data; name="a")", "1") + part(R"(form-data; name="b")", "2") +
                         part(R"(form-data; name="c")", "3") + closing(),
                     limits),
               MalformedBodyError);
  // File parts are bounded by the body limit, not the field cap.
  EXPECT_NO_THROW(parse(
      part(R"(form-data; name="f"; filename="x")", std::string(1000, 'z')) + closing(), limits));
}

TEST(MultipartHeaders, BoundaryAndFileNameForms) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  // Quotes let the boundary hold a blank and a semicolon, so the value cannot simply be cut at the
  // next ';'.
  EXPECT_EQ(MultipartBoundary(R"(Multipart/Form-Data; charset=utf-8; boundary="a b;c")"), "a b;c");
  EXPECT_THROW(MultipartBoundary("multipart/form-data"), MalformedBodyError);
  EXPECT_THROW(MultipartBoundary("text/plain; boundary=abc"), MalformedBodyError);
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is the first length to refuse.
  EXPECT_THROW(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')),
               MalformedBodyError);

  struct Headers final : MultipartParser::Sink {
    PartHeader last;
    void OnPartBegin(const PartHeader& h) override { last = h; }
    void OnPartData(std::string_view) override {}
    void OnPartEnd() override {}
  } sink;
  MultipartParser parser("b", sink);
  // When both are given, `filename*` wins over `filename`. Its percent escapes decode to UTF-8
  // bytes: %E2%82%AC is the euro sign and %20 a blank. The part is empty, and the closing
  // delimiter is accepted without a line break after it.
  parser.Feed(
      "--b\r\ncontent-disposition: form-data; name=\"up\"; filename=\"x.txt\"; "
      "filename*=UTF-8''%E2%82%AC%20rates.txt\r\n\r\n\r\n--b--");
  parser.Finish();
  EXPECT_EQ(sink.last.name, "up");
  EXPECT_EQ(sink.last.fileName, "\xE2\x82\xAC rates.txt");
}

TEST(RequestForm, ParsesByContentType) {
  // Declared before the requests so that it is destroyed after them, since they are given this
  // directory for their files.
  veridy::testing::TempDir dir;
  auto makeRequest = [&](std::string contentType, std::string body) {
    Request::Init init;
    init.method = "POST";
    init.target = "/f?q=1";
    init.headers.Add("Content-Type", contentType);
    init.body = RequestBody::FromMemory(std::move(body));
    init.tempDir = dir.path();
    return Request(std::move(init));
  };
  // Of the two values for "a" the first is returned, with '+' read as a blank. "flag" has no '='
  // but still counts as present, and "%zz" is no valid escape, so it stays as written.
  Request urlencoded = makeRequest("application/x-www-form-urlencoded; charset=UTF-8",
                                   "a=1+2&b=%C3%A9&a=3&flag&=x&c=%zz");
  EXPECT_EQ(urlencoded.FormValue("a"), "1 2");
  EXPECT_EQ(urlencoded.FormValue("b"), "\xC3\xA9");
  EXPECT_TRUE(urlencoded.form().Has("flag"));
  EXPECT_EQ(urlencoded.FormValue("c"), "%zz");
  EXPECT_EQ(urlencoded.Query("q"), "1");

  Request multipart = makeRequest("multipart/form-data; boundary=" + std::string(kBoundary),
                                  part(R"(form-data; name="csrf_token")", "tok") + closing());
  EXPECT_EQ(multipart.FormValue("csrf_token"), "tok");

  Request broken = makeRequest("multipart/form-data; boundary=" + std::string(kBoundary), "x");
  // The broken body does no harm while the request is built; the error comes only when the form is
  // asked for.
  EXPECT_THROW(broken.form(), MalformedBodyError);

  Request json = makeRequest("application/json", R"({"a":1})");
  // A JSON body is not read as a form, so the field is simply empty and nothing is thrown.
  EXPECT_EQ(json.FormValue("a"), "");
}

}  // namespace
}  // namespace veridy::http
