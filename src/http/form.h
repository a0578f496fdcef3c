#pragma once
// Form data: URL-encoded text and the parsed result of either form encoding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/temp_file.h"

namespace veridy::http {

using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding; with `plusAsSpace` a '+' is a blank (form and query encoding). A '%' that
// is not followed by two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view text, bool plusAsSpace);

// "a=1&b=2" into pairs in order; pairs without '=' get an empty value, empty pieces are skipped.
// More than `maxFields` pairs is HttpError 413: the pairs cost far more memory than their text,
// so the count bounds what a body of one-byte fields can make the parser hold.
Params ParseUrlEncoded(std::string_view text, std::size_t maxFields = SIZE_MAX);

// The first value for `name` in `params`, or empty.
std::string_view FirstValue(const Params& params, std::string_view name);

// One file part of a multipart form, stored in a temporary file owned by the Form.
struct FormFile {
  std::string fieldName;
  std::string fileName;  // the client's name without any directory part
  std::string contentType;
  std::uint64_t size = 0;
  std::filesystem::path tempPath;
  std::string sha256;  // of the part's bytes, 64 lower-case hex digits, taken as they arrived
};

class Form {
 public:
  Form() = default;
  Form(Form&&) noexcept = default;
  Form& operator=(Form&&) noexcept = default;

  std::string_view Value(std::string_view name) const { return FirstValue(values_, name); }
  bool Has(std::string_view name) const;
  // The first file part of that field, or null.
  const FormFile* File(std::string_view name) const;

  const Params& values() const noexcept { return values_; }
  const std::vector<FormFile>& files() const noexcept { return files_; }

  void AddValue(std::string name, std::string value);
  // Takes ownership of the part's file, which is removed with the Form.
  void AddFile(FormFile info, TempFile file);
  // Gives up the part's file, which its handler moved elsewhere: nothing is removed at its
  // old path any more.
  void Release(const FormFile& part);

 private:
  Params values_;
  std::vector<FormFile> files_;
  std::vector<TempFile> owned_;
};

}  // namespace veridy::http
