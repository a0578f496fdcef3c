#pragma once
// A file that exists only as long as its owner: created in a given directory, removed by the
// destructor. Request bodies and uploaded parts live in these, so nothing outlives the request.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace veridy::http {

class TempFile {
 public:
  // Creates an empty file "<prefix>-XXXXXX" in `dir` (which must exist); throws base::Error.
  static TempFile Create(const std::filesystem::path& dir, std::string_view prefix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Appends; throws base::Error on a write failure (disk full).
  void Write(std::string_view data);
  // Closes the write handle; the file stays until destruction.
  void Close() noexcept;
  // Closes and forgets the file: it was moved away, and its old name may soon be another's.
  void Release() noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t size() const noexcept { return size_; }

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void release() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

}  // namespace veridy::http
