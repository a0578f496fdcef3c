#pragma once
// Header fields in arrival order, looked up without regard to letter case. Repeated fields
// (Set-Cookie) are kept as separate entries.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veridy::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  // Appends another field of that name.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // Adds a token to a comma-separated list field (Vary) unless it is already listed.
  void AppendToken(std::string_view name, std::string_view token);

  const std::vector<Field>& fields() const noexcept { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace veridy::http
