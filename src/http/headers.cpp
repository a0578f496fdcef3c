/*
 * Stores header fields in one vector and searches it from the front, ignoring letter case. Set
 * removes and then adds, so a replaced field moves to the end. AppendToken instead edits the first
 * matching field in place.
 */
#include "http/headers.h"

#include <algorithm>

#include "base/strings.h"

namespace veridy::http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::AsciiEqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::AsciiEqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::AsciiEqualFold(f.first, name); });
}

void Headers::AppendToken(std::string_view name, std::string_view token) {
  for (auto& [k, v] : fields_) {
    if (!base::AsciiEqualFold(k, name)) continue;
    for (const auto& part : base::Split(v, ',')) {
      // With "Accept, Cookie" stored, the token "cookie" equals the trimmed second part and
      // nothing changes.
      if (base::AsciiEqualFold(base::TrimSpace(part), token)) return;
    }
    // A field that is present but blank takes the token without a leading comma.
    if (!base::TrimSpace(v).empty()) v += ", ";
    v += token;
    return;
  }
  Add(name, token);
}

}  // namespace veridy::http
