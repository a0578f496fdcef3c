#pragma once
// Streaming multipart/form-data: a push parser that sees the body in pieces of any size and
// never holds more than one part header plus a boundary's length of data, and the form reader
// built on it that keeps text fields in memory and writes file parts to temporary files.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/form.h"

namespace veridy::http {

struct MultipartLimits {
  std::size_t maxHeaderBytes = std::size_t{16} * 1024;   // one part's header block
  std::size_t maxFieldBytes = std::size_t{1024} * 1024;  // one text field
  std::size_t maxTotalFieldBytes = std::size_t{8} * 1024 * 1024;
  // A form that ticks a box per person of a large organisation (the assign page) has tens of
  // thousands of small parts; their bytes, names included, stay within maxTotalFieldBytes.
  std::size_t maxParts = 50000;
};

struct PartHeader {
  std::string name;
  std::string fileName;  // empty for a text field
  bool hasFileName = false;
  std::string contentType;
};

class MultipartParser {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void OnPartBegin(const PartHeader& header) = 0;
    virtual void OnPartData(std::string_view data) = 0;
    virtual void OnPartEnd() = 0;
  };

  MultipartParser(std::string_view boundary, Sink& sink, MultipartLimits limits = {});

  // Both throw MalformedBodyError on input that is not well-formed multipart data.
  void Feed(std::string_view data);
  // Ends the input: anything short of the closing boundary is a truncated body.
  void Finish();

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kDone };

  bool step();
  void parseHeaders(std::string_view block);

  std::string delimiter_;  // CRLF "--" boundary
  Sink& sink_;
  MultipartLimits limits_;
  State state_ = State::kPreamble;
  std::string buf_;
  std::size_t parts_ = 0;
};

// The boundary parameter of a multipart/form-data Content-Type; throws MalformedBodyError.
std::string MultipartBoundary(std::string_view contentType);

// Builds a Form while the body arrives: text fields in memory, each file part written once,
// straight into its own temporary file under `tempDir`. Feed throws MalformedBodyError for a
// broken body and base::Error when a part cannot be written (InsufficientStorageError when the
// disk is full); whatever fails, and a reader destroyed before Finish, leaves no file behind.
class MultipartFormReader {
 public:
  MultipartFormReader(std::string_view boundary, std::filesystem::path tempDir,
                      MultipartLimits limits = {});
  MultipartFormReader(const MultipartFormReader&) = delete;
  MultipartFormReader& operator=(const MultipartFormReader&) = delete;
  ~MultipartFormReader();

  void Feed(std::string_view data);
  // Ends the input; throws MalformedBodyError for a truncated body.
  Form Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a whole multipart body into a Form, file parts into temporary files under `tempDir`.
// On MalformedBodyError (or any other failure) no temporary file is left behind.
Form ParseMultipartForm(const RequestBody& body, std::string_view boundary,
                        const std::filesystem::path& tempDir, MultipartLimits limits = {});

}  // namespace veridy::http
