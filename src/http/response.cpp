/*
 * Collects the answer's status, header fields and body, the body being own text, shared bytes or
 * an open file. Text helpers and redirects end in SetBody, which drops a file or shared bytes set
 * earlier. An open file is owned by a FileHandle and closed with it unless the writer takes it.
 */
#include "http/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace veridy::http {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

void Response::SetBody(std::string body) {
  // Assigning an empty handle closes the file held so far.
  file_ = FileHandle();
  fileSize_ = 0;
  shared_.reset();
  body_ = std::move(body);
}

void Response::SetSharedBody(std::shared_ptr<const std::string> body) {
  // Must come first, since SetBody resets shared_.
  SetBody({});
  shared_ = std::move(body);
}

void Response::send(std::string_view contentType, std::string body) {
  headers_.Set("Content-Type", contentType);
  SetBody(std::move(body));
}

void Response::Redirect(std::string_view location, int status) {
  status_ = status;
  headers_.Set("Location", location);
  SetBody({});
}

void Response::SendFile(const std::filesystem::path& path, std::string_view contentType) {
  // The handle owns the descriptor from here on, so the throws below do not leak it.
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw base::Error(base::Wrap("open " + path.string(), std::strerror(errno)));
  struct stat st {};
  // Asks the descriptor, not the path, so the size belongs to the opened file even if the path is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    throw base::Error(base::Wrap("stat " + path.string(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) throw base::Error("open " + path.string() + ": not a regular file");
  SendFile(std::move(fd), static_cast<std::uint64_t>(st.st_size), contentType);
}

void Response::SendFile(FileHandle file, std::uint64_t size, std::string_view contentType) {
  body_.clear();
  file_ = std::move(file);
  fileSize_ = size;
  // An empty type leaves the Content-Type field as the caller set it.
  if (!contentType.empty()) headers_.Set("Content-Type", contentType);
}

void Response::SetCookie(const Cookie& cookie) {
  // Added, not set, because each cookie needs a Set-Cookie field of its own.
  headers_.Add("Set-Cookie", FormatSetCookie(cookie));
}

void Response::ExpireCookie(const Cookie& cookie) {
  SetCookie(ExpiredCookie(cookie));
}

}  // namespace veridy::http
