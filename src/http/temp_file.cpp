/*
 * Creates, fills and deletes temporary files, with one owner for each. A non-empty path_ means the
 * file is still to be deleted, and fd_ of -1 means it is closed; moves, Close and both release
 * functions work by resetting these two.
 */
#include "http/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "http/http_error.h"

namespace veridy::http {

TempFile TempFile::Create(const std::filesystem::path& dir, std::string_view prefix) {
  std::string pattern = (dir / (std::string(prefix) + "-XXXXXX")).string();
  // mkostemp replaces the X characters in place, so it needs a writable buffer ending in a null
  // character.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOSPC || errno == EDQUOT) {
      throw InsufficientStorageError(base::Wrap("create temporary file", std::strerror(errno)));
    }
    throw base::Error(base::Wrap("create temporary file", std::strerror(errno)));
  }
  return TempFile(fd, std::filesystem::path(buf.data()));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), size_(other.size_) {
  other.fd_ = -1;
  // A moved-from path may still hold text, so it is cleared; otherwise the old owner's destructor
  // would delete the file.
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    size_ = other.size_;
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  release();
}

void TempFile::release() noexcept {
  Close();
  if (!path_.empty()) {
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, as this noexcept function needs.
    std::filesystem::remove(path_, ec);
    path_.clear();
  }
}

void TempFile::Write(std::string_view data) {
  if (fd_ < 0) throw base::Error("write temporary file: closed");
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSPC || errno == EDQUOT) {
        throw InsufficientStorageError(base::Wrap("write temporary file", std::strerror(errno)));
      }
      throw base::Error(base::Wrap("write temporary file", std::strerror(errno)));
    }
    // write may take only part of the data; the loop goes on with the rest, and size_ counts just
    // the bytes accepted.
    data.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
}

void TempFile::Release() noexcept {
  Close();
  path_.clear();
}

void TempFile::Close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace veridy::http
