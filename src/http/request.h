#pragma once
// One incoming request as handlers see it. Built by the server, routed by the Router; owns its
// spooled body and the temporary files of its form, which go when the request does.

#include <any>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/form.h"
#include "http/headers.h"
#include "http/multipart.h"

namespace veridy::http {

// What a form may cost. URL-encoded bodies are held and parsed in memory, so their limits sit
// far below any upload limit; only file parts of multipart bodies may be large, and those go
// to disk.
struct FormLimits {
  std::uint64_t maxUrlEncodedBytes = std::uint64_t{2} * 1024 * 1024;
  std::size_t maxUrlEncodedFields = 50000;
  MultipartLimits multipart;
};

class Request {
 public:
  struct Init {
    std::string method;
    std::string target;  // origin-form ("/path?query") as received
    Headers headers;
    std::string clientAddress;  // the TCP peer's IP address
    RequestBody body;
    std::filesystem::path tempDir;  // where form file parts are written
    FormLimits formLimits;
    std::stop_token stop;  // requested when the server gives up on open requests
  };

  // Set by the frame after the head: the body as read, a multipart form already parsed while
  // it arrived, or the error that parsing ended with (thrown again by form()).
  void SetBody(RequestBody body) { body_ = std::move(body); }
  void SetForm(Form form) { form_.emplace(std::move(form)); }
  void SetFormError(std::exception_ptr error) { formError_ = std::move(error); }

  explicit Request(Init init);

  const std::string& method() const noexcept { return method_; }
  const std::string& target() const noexcept { return target_; }
  // The path with percent-escapes decoded; the router matches on its segments.
  const std::string& path() const noexcept { return path_; }
  std::string_view rawPath() const noexcept { return rawPath_; }
  const Params& query() const noexcept { return query_; }
  std::string_view Query(std::string_view name) const { return FirstValue(query_, name); }

  const Headers& headers() const noexcept { return headers_; }
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  // The first cookie of that name, or empty.
  std::string_view Cookie(std::string_view name) const;
  bool HasCookie(std::string_view name) const;

  const std::string& clientAddress() const noexcept { return clientAddress_; }

  // Route parameters of the matched route (":id" → Param("id")).
  std::string_view Param(std::string_view name) const;
  void SetParams(Params params) { params_ = std::move(params); }

  const RequestBody& body() const noexcept { return body_; }

  // The form of a URL-encoded or multipart body, parsed on first use. Throws
  // MalformedBodyError (400) for a broken body; other content types give an empty form.
  const Form& form();
  std::string_view FormValue(std::string_view name) { return form().Value(name); }
  // For a handler that moved a file part of the form into place: the request no longer
  // removes that part's file when it ends.
  void ReleaseFormFile(const FormFile& part) {
    if (form_) form_->Release(part);
  }

  // Request-scoped values shared by steps and handlers.
  void SetLocal(const std::string& key, std::any value) { locals_[key] = std::move(value); }
  const std::any* Local(std::string_view key) const;
  template <typename T>
  const T* LocalAs(std::string_view key) const {
    const std::any* v = Local(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }
  template <typename T>
  T* LocalAs(std::string_view key) {
    auto it = locals_.find(key);
    return it == locals_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  // A local that holds a std::string, else empty.
  std::string_view LocalString(std::string_view key) const;

  std::stop_token stopToken() const noexcept { return stop_; }

 private:
  std::string method_;
  std::string target_;
  std::string rawPath_;
  std::string path_;
  Params query_;
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> cookies_;
  std::string clientAddress_;
  RequestBody body_;
  std::filesystem::path tempDir_;
  FormLimits formLimits_;
  std::stop_token stop_;
  Params params_;
  std::optional<Form> form_;
  std::exception_ptr formError_;
  std::map<std::string, std::any, std::less<>> locals_;
};

}  // namespace veridy::http
