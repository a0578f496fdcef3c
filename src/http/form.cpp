/*
 * Decodes URL-encoded text into ordered name/value pairs and holds the result of parsing a form.
 * ParseUrlEncoded cuts the text at its separators first and decodes the pieces afterwards. Form
 * keeps each file part twice, as a description and as the owning TempFile, and Release finds the
 * owner by its path.
 */
#include "http/form.h"

#include <algorithm>

#include "http/http_error.h"

namespace veridy::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // i + 2 is the index of the second digit. "%4" has size 2, so the test fails and the '%'
    // stays; "%41" gives 4 * 16 + 1 = 65, an 'A'.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

Params ParseUrlEncoded(std::string_view text, std::size_t maxFields) {
  Params out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Tested before adding, so exactly maxFields pairs pass and the next non-empty piece throws.
    if (out.size() >= maxFields) throw HttpError(413, "Request Entity Too Large");
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(PercentDecode(piece, true), std::string());
    } else {
      // Only the first '=' separates, so "a=b=c" gives "a" and "b=c"; an encoded "%3D" or "%26" is
      // still data here.
      out.emplace_back(PercentDecode(piece.substr(0, eq), true),
                       PercentDecode(piece.substr(eq + 1), true));
    }
  }
  return out;
}

std::string_view FirstValue(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool Form::Has(std::string_view name) const {
  return std::any_of(values_.begin(), values_.end(),
                     [&](const auto& p) { return p.first == name; });
}

const FormFile* Form::File(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.fieldName == name) return &f;
  }
  return nullptr;
}

void Form::AddValue(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

void Form::AddFile(FormFile info, TempFile file) {
  // Path and size are read before the file is closed and moved into owned_.
  info.tempPath = file.path();
  info.size = file.size();
  file.Close();
  files_.push_back(std::move(info));
  owned_.push_back(std::move(file));
}

void Form::Release(const FormFile& part) {
  for (TempFile& f : owned_) {
    if (!part.tempPath.empty() && f.path() == part.tempPath) f.Release();
  }
}

}  // namespace veridy::http
