#pragma once
// A request body: small ones in memory, larger ones spooled to a temporary file that is
// removed with the body. Readers go through Read so they never need the whole body at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/temp_file.h"

namespace veridy::http {

class RequestBody {
 public:
  RequestBody() = default;
  static RequestBody FromMemory(std::string data);
  static RequestBody FromFile(TempFile file);

  std::uint64_t size() const noexcept;
  bool inMemory() const noexcept { return !file_.has_value(); }
  // The bytes of an in-memory body; empty for a spooled one.
  std::string_view memory() const noexcept { return memory_; }

  // Calls `sink` with consecutive pieces of the body; throws base::Error when the spool file
  // cannot be read.
  void Read(const std::function<void(std::string_view)>& sink) const;
  // The whole body as text, for callers that know it is small (URL-encoded forms, JSON);
  // throws HttpError 413 when it is larger than `max`.
  std::string ReadAll(std::uint64_t max) const;

 private:
  std::string memory_;
  std::optional<TempFile> file_;
};

// Collects a body as it arrives and moves it to a temporary file in `dir` once it grows past
// `threshold` bytes.
class BodySpooler {
 public:
  BodySpooler(std::filesystem::path dir, std::size_t threshold);
  void Append(std::string_view data);
  RequestBody Finish();

 private:
  std::filesystem::path dir_;
  std::size_t threshold_;
  std::string memory_;
  std::optional<TempFile> file_;
};

}  // namespace veridy::http
