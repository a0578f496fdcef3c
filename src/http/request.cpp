/*
 * Splits the target into raw path, decoded path and query and parses the cookies once, at
 * construction, so that later lookups read stored values. The body is not touched there: form()
 * reads it on first use, unless a form or an error was stored before. Locals are kept as std::any
 * and come back only under the type they were stored with.
 */
#include "http/request.h"

#include "base/strings.h"
#include "http/cookie.h"

namespace veridy::http {

Request::Request(Init init)
    : method_(std::move(init.method)),
      target_(std::move(init.target)),
      headers_(std::move(init.headers)),
      clientAddress_(std::move(init.clientAddress)),
      body_(std::move(init.body)),
      tempDir_(std::move(init.tempDir)),
      formLimits_(init.formLimits),
      stop_(std::move(init.stop)) {
  // Views the member, because init.target has already been moved from.
  std::string_view t = target_;
  const auto q = t.find('?');
  rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) query_ = ParseUrlEncoded(t.substr(q + 1));
  // For "/a%2Fb?x=1" rawPath_ is "/a%2Fb" and path_ is "/a/b"; only the raw form still shows which
  // slashes separate segments.
  path_ = PercentDecode(rawPath_, false);
  cookies_ = ParseCookieHeader(headers_.Get("Cookie"));
}

std::string_view Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : cookies_) {
    if (k == name) return v;
  }
  return {};
}

bool Request::HasCookie(std::string_view name) const {
  for (const auto& c : cookies_) {
    if (c.first == name) return true;
  }
  return false;
}

std::string_view Request::Param(std::string_view name) const {
  return FirstValue(params_, name);
}

const Form& Request::form() {
  // A stored error wins over a stored form and is thrown again on every call.
  if (formError_) std::rethrow_exception(formError_);
  if (form_) return *form_;
  const std::string_view contentType = headers_.Get("Content-Type");
  // Parameters are cut off and case is folded, so "Multipart/Form-Data; boundary=x" still matches
  // below; the boundary is taken from the full value.
  const std::string mediaType =
      base::AsciiLower(base::TrimSpace(contentType.substr(0, contentType.find(';'))));
  Form form;
  if (mediaType == "application/x-www-form-urlencoded") {
    const std::string text = body_.ReadAll(formLimits_.maxUrlEncodedBytes);
    for (auto& [k, v] : ParseUrlEncoded(text, formLimits_.maxUrlEncodedFields)) {
      form.AddValue(std::move(k), std::move(v));
    }
  } else if (mediaType == "multipart/form-data") {
    form =
        ParseMultipartForm(body_, MultipartBoundary(contentType), tempDir_, formLimits_.multipart);
  }
  // Kept for later calls, which must not read the body a second time; an empty form for another
  // content type is kept too.
  form_.emplace(std::move(form));
  return *form_;
}

const std::any* Request::Local(std::string_view key) const {
  auto it = locals_.find(key);
  return it == locals_.end() ? nullptr : &it->second;
}

std::string_view Request::LocalString(std::string_view key) const {
  // The pointer form of any_cast yields null for another type, so a local that is not a
  // std::string reads as empty instead of throwing.
  const auto* s = LocalAs<std::string>(key);
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

}  // namespace veridy::http
