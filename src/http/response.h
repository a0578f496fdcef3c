#pragma once
// The response a handler builds: status, header fields and a body that is either text in
// memory or an open file streamed with its known length.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "http/cookie.h"
#include "http/headers.h"

namespace veridy::http {

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

class Response {
 public:
  int status() const noexcept { return status_; }
  void SetStatus(int status) noexcept { status_ = status; }

  Headers& headers() noexcept { return headers_; }
  const Headers& headers() const noexcept { return headers_; }
  void Set(std::string_view name, std::string_view value) { headers_.Set(name, value); }

  // Replaces the body with text; the content type stays as it is.
  void SetBody(std::string body);
  // Replaces the body with immutable bytes shared by every response that sends them (an
  // embedded file, its compressed form), so that none copies them.
  void SetSharedBody(std::shared_ptr<const std::string> body);
  const std::string& body() const noexcept { return shared_ ? *shared_ : body_; }
  bool hasSharedBody() const noexcept { return static_cast<bool>(shared_); }
  // Hands the in-memory body to the writer: the shared bytes, or else the text.
  std::shared_ptr<const std::string> TakeSharedBody() noexcept { return std::move(shared_); }
  std::string TakeBody() noexcept { return std::move(body_); }

  void Text(std::string body) { send(kTextPlain, std::move(body)); }
  void Html(std::string body) { send(kTextHtml, std::move(body)); }
  void Json(std::string body) { send(kApplicationJson, std::move(body)); }
  void Redirect(std::string_view location, int status = 302);

  // Streams the file at `path` as the body; throws base::Error when it cannot be opened.
  void SendFile(const std::filesystem::path& path, std::string_view contentType);
  // Streams an already opened file of the given size; for callers that tell a missing file
  // from other open failures themselves.
  void SendFile(FileHandle file, std::uint64_t size, std::string_view contentType);
  bool hasFile() const noexcept { return static_cast<bool>(file_); }
  std::uint64_t fileSize() const noexcept { return fileSize_; }
  // Hands the open file to the writer.
  FileHandle TakeFile() noexcept { return std::move(file_); }

  void SetCookie(const Cookie& cookie);
  // Sends a cookie that deletes `cookie` in the browser.
  void ExpireCookie(const Cookie& cookie);

 private:
  void send(std::string_view contentType, std::string body);

  int status_ = 200;
  Headers headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  FileHandle file_;
  std::uint64_t fileSize_ = 0;
};

}  // namespace veridy::http
