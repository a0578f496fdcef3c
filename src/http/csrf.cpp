#include "http/csrf.h"

#include "base/crypto.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "http/cookie.h"
#include "http/http_error.h"

namespace veridy::http {

namespace {

constexpr auto kPurgeInterval = std::chrono::minutes(1);

bool isSafeMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

std::string_view firstListItem(std::string_view v) {
  return base::TrimSpace(v.substr(0, v.find(',')));
}

// The request came over HTTPS, as far as this server or its proxy can tell.
bool viaHttps(const Request& req) {
  return base::AsciiEqualFold(firstListItem(req.Header("X-Forwarded-Proto")), "https");
}

std::string_view requestHost(const Request& req) {
  if (req.headers().Has("X-Forwarded-Host")) return firstListItem(req.Header("X-Forwarded-Host"));
  return req.Header("Host");
}

// The Referer names "https://<host>" followed by nothing, a path, a query or a fragment.
bool sameOrigin(std::string_view referer, std::string_view host) {
  constexpr std::string_view kScheme = "https://";
  if (host.empty() || !base::AsciiStartsWithFold(referer, kScheme)) return false;
  const std::string_view rest = referer.substr(kScheme.size());
  const auto end = rest.find_first_of("/?#");
  return base::AsciiEqualFold(rest.substr(0, end), host);
}

}  // namespace

CsrfStore::CsrfStore(std::chrono::seconds lifetime, std::function<base::Time()> clock)
    : lifetime_(lifetime), clock_(clock ? std::move(clock) : base::Now) {}

void CsrfStore::purgeLocked(base::Time now) {
  if (now - lastPurge_ < kPurgeInterval) return;
  lastPurge_ = now;
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second <= now; });
}

std::string CsrfStore::Mint() {
  std::string token = base::NewUUID();
  const auto now = clock_();
  std::lock_guard lock(mu_);
  purgeLocked(now);
  tokens_.insert_or_assign(token, now + lifetime_);
  return token;
}

bool CsrfStore::Touch(std::string_view token) {
  if (token.empty()) return false;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  purgeLocked(now);
  const auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  if (it->second <= now) {
    tokens_.erase(it);
    return false;
  }
  it->second = now + lifetime_;
  return true;
}

std::size_t CsrfStore::size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

CsrfCheck::CsrfCheck(std::shared_ptr<CsrfStore> store, CsrfOptions options)
    : store_(std::move(store)), options_(std::make_shared<const CsrfOptions>(std::move(options))) {}

void CsrfCheck::issue(Context& ctx, const std::string& token) const {
  Cookie c;
  c.name = options_->cookieName;
  c.value = token;
  c.expires = store_->now() + store_->lifetime();
  c.secure = options_->secure;
  c.sameSite = SameSite::kStrict;
  ctx.response().SetCookie(c);
  ctx.response().headers().AppendToken("Vary", "Cookie");
  ctx.request().SetLocal(options_->localName, token);
}

void CsrfCheck::operator()(Context& ctx) const {
  Request& req = ctx.request();
  const CsrfOptions& opt = *options_;
  const std::string cookieToken(req.Cookie(opt.cookieName));

  if (isSafeMethod(req.method())) {
    const std::string token = store_->Touch(cookieToken) ? cookieToken : store_->Mint();
    issue(ctx, token);
    ctx.Next();
    return;
  }

  auto refuse = [&] { throw HttpError(403, opt.forbiddenMessage); };
  if (viaHttps(req)) {
    const std::string_view referer = req.Header("Referer");
    if (referer.empty() || !sameOrigin(referer, requestHost(req))) refuse();
  }
  const std::string field(req.FormValue(opt.fieldName));
  if (field.empty() || !base::ConstantTimeEqual(field, cookieToken)) refuse();
  if (!store_->Touch(field)) {
    Cookie c;
    c.name = opt.cookieName;
    c.secure = opt.secure;
    c.sameSite = SameSite::kStrict;
    ctx.response().ExpireCookie(c);
    refuse();
  }
  issue(ctx, field);
  ctx.Next();
}

}  // namespace veridy::http
