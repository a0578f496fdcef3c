/*
 * Splits a multipart body into parts as it arrives and builds a Form from them. MultipartParser
 * appends each piece to a buffer and runs a state machine over it: preamble, boundary line, part
 * headers, body, then boundary line again or done. It reports to a Sink in the order begin, data
 * (zero or more times), end. FormBuilder is the Sink that collects text in memory and streams
 * files to disk while hashing them. MultipartFormReader ties the two together, and Finish must
 * come after the last Feed, since it alone detects a truncated body.
 */
#include "http/multipart.h"

#include <map>
#include <optional>

#include "base/crypto.h"
#include "base/strings.h"
#include "http/http_error.h"

namespace veridy::http {

namespace {

constexpr std::size_t kMaxBoundary = 70;  // RFC 2046
constexpr std::size_t kMaxPadding = 256;  // blanks allowed after a boundary line

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Parses `type; key=value; key="quoted \" value"` into the lower-cased type and parameters.
std::string parseHeaderParams(std::string_view value, std::map<std::string, std::string>& params) {
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < value.size() && isBlank(value[i])) ++i;
  };
  const auto semi = value.find(';');
  std::string type = base::AsciiLower(base::TrimSpace(value.substr(0, semi)));
  if (semi == std::string_view::npos) return type;
  i = semi + 1;
  // Each round starts just past a ';'. In `form-data; name="a;b"` the quoted branch reads the
  // second ';' as data, so name becomes a;b.
  while (i < value.size()) {
    skipBlanks();
    const std::size_t keyStart = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string key = base::AsciiLower(base::TrimSpace(value.substr(keyStart, i - keyStart)));
    std::string val;
    if (i < value.size() && value[i] == '=') {
      ++i;
      skipBlanks();
      if (i < value.size() && value[i] == '"') {
        ++i;
        bool closed = false;
        while (i < value.size()) {
          const char c = value[i++];
          // The character after a backslash is taken literally, so an escaped quote does not close
          // the value. A backslash at the very end is kept, and the value then fails as
          // unterminated.
          if (c == '\\' && i < value.size()) {
            val.push_back(value[i++]);
          } else if (c == '"') {
            closed = true;
            break;
          } else {
            val.push_back(c);
          }
        }
        if (!closed) throw MalformedBodyError("unterminated quoted parameter");
        skipBlanks();
      } else {
        const std::size_t valStart = i;
        while (i < value.size() && value[i] != ';') ++i;
        val = std::string(base::TrimSpace(value.substr(valStart, i - valStart)));
      }
    }
    // Only ';' or the end may follow a value, so `name="a"b` is refused.
    if (i < value.size() && value[i] != ';') throw MalformedBodyError("bad header parameter");
    ++i;
    // emplace keeps the first value of a repeated key; the empty key left by a trailing "; " is
    // dropped.
    if (!key.empty()) params.emplace(std::move(key), std::move(val));
  }
  return type;
}

// RFC 5987 ext-value: charset'language'percent-encoded
std::optional<std::string> decodeExtValue(std::string_view v) {
  const auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // "UTF-8''a%20b" gives "a b". The charset label is skipped and the bytes are not converted; '+'
  // stays a plus.
  return PercentDecode(v.substr(second + 1), false);
}

std::string baseName(std::string_view name) {
  // Both separators count, so a path in either style is cut to its last component; a name ending
  // in one becomes empty.
  const auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

MultipartParser::MultipartParser(std::string_view boundary, Sink& sink, MultipartLimits limits)
    : sink_(sink), limits_(limits) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) {
    throw MalformedBodyError("bad multipart boundary");
  }
  // The line break belongs to the delimiter, so the one before a boundary is never delivered as
  // part data.
  delimiter_ = "\r\n--";
  delimiter_ += boundary;
  // The first boundary may open the body without a preceding line break.
  buf_ = "\r\n";
}

void MultipartParser::Feed(std::string_view data) {
  if (state_ == State::kDone) return;  // the epilogue is ignored
  buf_.append(data);
  // step() returns true after moving to another state, and false when it needs more input or is
  // done. The loop is needed because one piece can hold several parts.
  while (step()) {
  }
}

void MultipartParser::Finish() {
  if (state_ != State::kDone) throw MalformedBodyError("truncated multipart body");
}

bool MultipartParser::step() {
  switch (state_) {
    case State::kPreamble: {
      const auto pos = buf_.find(delimiter_);
      if (pos == std::string::npos) {
        // At most all but one byte of a delimiter can have arrived unnoticed. For boundary "XY"
        // the delimiter has 6 bytes, so the last 5 are kept and the rest of the preamble is
        // dropped.
        const std::size_t keep = delimiter_.size() - 1;
        if (buf_.size() > keep) buf_.erase(0, buf_.size() - keep);
        return false;
      }
      buf_.erase(0, pos + delimiter_.size());
      state_ = State::kAfterBoundary;
      return true;
    }
    case State::kAfterBoundary: {
      std::size_t i = 0;
      while (i < buf_.size() && isBlank(buf_[i])) ++i;
      if (i > kMaxPadding) throw MalformedBodyError("bad boundary line");
      // Two bytes after the blanks are needed to tell the closing "--" from a line break, so wait
      // for both.
      if (i + 2 > buf_.size()) return false;
      if (buf_.compare(i, 2, "--") == 0) {
        state_ = State::kDone;
        buf_.clear();
        return false;
      }
      if (buf_.compare(i, 2, "\r\n") != 0) throw MalformedBodyError("bad boundary line");
      // Every opened part counts, including those FormBuilder drops; the closing boundary does
      // not.
      if (++parts_ > limits_.maxParts) throw MalformedBodyError("too many parts");
      buf_.erase(0, i + 2);
      state_ = State::kHeaders;
      return true;
    }
    case State::kHeaders: {
      std::size_t end = 0;
      std::size_t skip = 0;
      // The boundary line's own break is already gone, so a break right here is the blank line
      // that ends an empty header block. Searching for the double break would run on into the
      // body.
      if (buf_.size() >= 2 && buf_.compare(0, 2, "\r\n") == 0) {
        skip = 2;  // a part without header fields
      } else {
        end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          // Bounds the buffer while the end of the block has not arrived; the check further down
          // applies the same limit to a block that came complete.
          if (buf_.size() > limits_.maxHeaderBytes) {
            throw MalformedBodyError("part header too large");
          }
          return false;
        }
        if (end > limits_.maxHeaderBytes) throw MalformedBodyError("part header too large");
        skip = end + 4;
      }
      // The view points into buf_, so the erase has to wait until parseHeaders has returned. That
      // call also reports OnPartBegin, ahead of any body data.
      parseHeaders(std::string_view(buf_).substr(0, end));
      buf_.erase(0, skip);
      state_ = State::kBody;
      return true;
    }
    case State::kBody: {
      const auto pos = buf_.find(delimiter_);
      if (pos == std::string::npos) {
        // Hold back what could be the start of a delimiter split across pieces.
        const std::size_t keep = delimiter_.size() - 1;
        if (buf_.size() > keep) {
          sink_.OnPartData(std::string_view(buf_).substr(0, buf_.size() - keep));
          buf_.erase(0, buf_.size() - keep);
        }
        return false;
      }
      // An empty part reports begin and end with no data call between them.
      if (pos > 0) sink_.OnPartData(std::string_view(buf_).substr(0, pos));
      sink_.OnPartEnd();
      buf_.erase(0, pos + delimiter_.size());
      state_ = State::kAfterBoundary;
      return true;
    }
    case State::kDone:
      return false;
  }
  return false;
}

void MultipartParser::parseHeaders(std::string_view block) {
  PartHeader header;
  while (!block.empty()) {
    const auto eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    const auto colon = line.find(':');
    // A line without a colon or without a name fails the whole body; well-formed fields other than
    // the two handled below are ignored.
    if (colon == std::string_view::npos || colon == 0) {
      throw MalformedBodyError("bad part header line");
    }
    const std::string_view name = base::TrimSpace(line.substr(0, colon));
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (base::AsciiEqualFold(name, "Content-Disposition")) {
      std::map<std::string, std::string> params;
      parseHeaderParams(value, params);
      if (auto it = params.find("name"); it != params.end()) header.name = it->second;
      std::optional<std::string> fileName;
      if (auto it = params.find("filename*"); it != params.end()) {
        // The extended form wins over the plain filename, which is used only when this one is
        // absent or lacks its two quotes.
        fileName = decodeExtValue(it->second);
      }
      if (!fileName) {
        if (auto it = params.find("filename"); it != params.end()) fileName = it->second;
      }
      // An empty filename, which browsers send for a file input left blank, leaves hasFileName
      // false, so the part is handled as text.
      if (fileName && !fileName->empty()) {
        header.hasFileName = true;
        header.fileName = baseName(*fileName);
      }
    } else if (base::AsciiEqualFold(name, "Content-Type")) {
      header.contentType = std::string(value);
    }
  }
  sink_.OnPartBegin(header);
}

std::string MultipartBoundary(std::string_view contentType) {
  std::map<std::string, std::string> params;
  const std::string type = parseHeaderParams(contentType, params);
  if (type != "multipart/form-data") throw MalformedBodyError("not multipart/form-data");
  const auto it = params.find("boundary");
  // Same bounds as the parser's constructor, so a boundary returned from here is accepted there.
  if (it == params.end() || it->second.empty() || it->second.size() > kMaxBoundary) {
    throw MalformedBodyError("missing multipart boundary");
  }
  return it->second;
}

namespace {

class FormBuilder final : public MultipartParser::Sink {
 public:
  FormBuilder(std::filesystem::path dir, MultipartLimits limits)
      : dir_(std::move(dir)), limits_(limits) {}

  void OnPartBegin(const PartHeader& header) override {
    header_ = header;
    text_.clear();
    // An engaged file_ is what marks the current part as a file in the later calls. A part without
    // a field name opens none.
    if (!header.name.empty() && header.hasFileName) {
      file_.emplace(TempFile::Create(dir_, "part"));
      digest_.emplace();
    }
  }

  void OnPartData(std::string_view data) override {
    if (header_.name.empty()) return;  // a part without a field name is dropped
    if (file_) {
      file_->Write(data);
      digest_->update(data);
      return;
    }
    // Tested before appending, so the text never exceeds either limit. text_ starts over with each
    // part, while totalText_ runs on through the whole form.
    if (text_.size() + data.size() > limits_.maxFieldBytes ||
        totalText_ + data.size() > limits_.maxTotalFieldBytes) {
      throw MalformedBodyError("form field too large");
    }
    text_.append(data);
    totalText_ += data.size();
  }

  void OnPartEnd() override {
    if (header_.name.empty()) return;
    if (file_) {
      FormFile info;
      info.fieldName = header_.name;
      info.fileName = header_.fileName;
      info.contentType = header_.contentType;
      info.sha256 = base::HexEncode(digest_->finish());
      form_.AddFile(std::move(info), std::move(*file_));
      // Moving the TempFile out leaves the optional engaged; without the reset the next text part
      // would be taken for a file.
      file_.reset();
      digest_.reset();
    } else {
      // The names are held too: with many small fields they are most of what the form costs.
      totalText_ += header_.name.size();
      if (totalText_ > limits_.maxTotalFieldBytes) throw MalformedBodyError("form field too large");
      form_.AddValue(header_.name, std::move(text_));
      text_.clear();
    }
  }

  Form take() { return std::move(form_); }

 private:
  std::filesystem::path dir_;
  MultipartLimits limits_;
  PartHeader header_;
  std::string text_;
  std::size_t totalText_ = 0;
  std::optional<TempFile> file_;
  // Taken while the part is written, so a stored document's hash costs no second read.
  std::optional<base::Sha256Stream> digest_;
  Form form_;
};

}  // namespace

struct MultipartFormReader::Impl {
  Impl(std::string_view boundary, std::filesystem::path dir, MultipartLimits limits)
      : builder(std::move(dir), limits), parser(boundary, builder, limits) {}
  // Declared before parser, which keeps a reference to it as its Sink, so it is built first and
  // destroyed last.
  FormBuilder builder;
  MultipartParser parser;
};

MultipartFormReader::MultipartFormReader(std::string_view boundary, std::filesystem::path tempDir,
                                         MultipartLimits limits)
    : impl_(std::make_unique<Impl>(boundary, std::move(tempDir), limits)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
MultipartFormReader::~MultipartFormReader() = default;

void MultipartFormReader::Feed(std::string_view data) { impl_->parser.Feed(data); }

Form MultipartFormReader::Finish() {
  // Throws before the form is taken, so a truncated body yields no partial Form.
  impl_->parser.Finish();
  return impl_->builder.take();
}

Form ParseMultipartForm(const RequestBody& body, std::string_view boundary,
                        const std::filesystem::path& tempDir, MultipartLimits limits) {
  // The reader is local, so an exception from reading or parsing destroys it along with the files
  // it holds.
  MultipartFormReader reader(boundary, tempDir, limits);
  body.Read([&](std::string_view piece) { reader.Feed(piece); });
  return reader.Finish();
}

}  // namespace veridy::http
