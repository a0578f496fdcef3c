/*
 * Guards state-changing requests with a signed token that must arrive both in a cookie and in a
 * form field. CsrfStore makes and verifies tokens of the form nonce.time.mac and keeps no record
 * of those it issued. Read-only methods get their cookie's token renewed or a new one; other
 * methods must pass checkCookie and then checkField. CsrfCheck runs as one step, or as CookieStep
 * followed later in the chain by FieldStep.
 */
#include "http/csrf.h"

#include "base/crypto.h"
#include "base/strings.h"
#include "http/cookie.h"
#include "http/http_error.h"

namespace veridy::http {

namespace {

constexpr std::size_t kNonceHexDigits = 32;
constexpr std::size_t kMacHexDigits = 32;  // 128 bits of the HMAC
constexpr std::size_t kMaxTokenBytes = 128;

std::int64_t unixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool isSafeMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

// A header that passed several proxies may hold a list; "https, http" gives "https".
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
  // The whole authority is compared, port included, so the host "a.test" matches neither
  // "a.test.other" nor "a.test:8443".
  return base::AsciiEqualFold(rest.substr(0, end), host);
}

}  // namespace

// The key is random for each store, so tokens from another instance or from before a restart do
// not verify. An empty clock means base::Now.
CsrfStore::CsrfStore(std::chrono::seconds lifetime, std::function<base::Time()> clock)
    : lifetime_(lifetime), clock_(clock ? std::move(clock) : base::Now), key_(base::RandomBytes(32)) {}

// The MAC covers the nonce and the time together, so neither can be changed or swapped between
// tokens without the key.
std::string CsrfStore::sign(std::string_view nonce, std::int64_t usedAt) const {
  std::string body(nonce);
  body += '.';
  body += std::to_string(usedAt);
  const std::string mac = base::HexEncode(base::HmacSha256(key_, body)).substr(0, kMacHexDigits);
  return body + "." + mac;
}

std::optional<CsrfStore::Parsed> CsrfStore::parse(std::string_view token) const {
  const auto first = token.find('.');
  const auto second = token.rfind('.');
  // With a single dot both searches find the same position, which means that a part is missing.
  if (first == std::string_view::npos || second == first || token.size() > kMaxTokenBytes) {
    return std::nullopt;
  }
  Parsed p;
  p.nonce = token.substr(0, first);
  const std::string_view time = token.substr(first + 1, second - first - 1);
  if (p.nonce.size() != kNonceHexDigits || time.empty() || time.size() > 19) return std::nullopt;
  for (const char c : time) {
    if (c < '0' || c > '9') return std::nullopt;
    p.usedAt = p.usedAt * 10 + (c - '0');
  }
  // Signing the parsed parts again and comparing the full text also rejects other spellings of the
  // same time, such as one with leading zeros. The constant-time comparison does not reveal how
  // much of a guess was right.
  if (!base::ConstantTimeEqual(sign(p.nonce, p.usedAt), token)) return std::nullopt;
  return p;
}

std::string CsrfStore::Mint() {
  return sign(base::RandomHex(kNonceHexDigits / 2), unixSeconds(clock_()));
}

std::string CsrfStore::Touch(std::string_view token) const {
  const auto p = parse(token);
  if (!p) return {};
  const std::int64_t now = unixSeconds(clock_());
  // With a lifetime of 3600 and a last use at 1000, the token is renewed at 4599 and refused at
  // 4600.
  if (now >= p->usedAt + lifetime_.count()) return {};
  // The nonce stays and only the time moves on, so forms rendered with an earlier token still
  // match the renewed cookie.
  return sign(p->nonce, now);
}

bool CsrfStore::Matches(std::string_view submitted, std::string_view cookie) const {
  const auto c = parse(cookie);
  // Only the cookie's age counts. The submitted token may carry an older time, because its page
  // can have been open while other requests renewed the cookie.
  if (!c || unixSeconds(clock_()) >= c->usedAt + lifetime_.count()) return false;
  const auto s = parse(submitted);
  return s && base::ConstantTimeEqual(s->nonce, c->nonce);
}

// The options sit behind a shared pointer, as the store does, so the copies held by the step
// handlers share both.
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
  // The response depends on the cookie received, so caches must not reuse it across different
  // ones.
  ctx.response().headers().AppendToken("Vary", "Cookie");
  // Set before the callers run Next, so that later handlers can put the token into their forms.
  ctx.request().SetLocal(options_->localName, token);
}

bool CsrfCheck::CookieValid(const Request& request) const {
  // Touch returns an empty string for a missing, altered or expired token; the renewed one is
  // discarded here.
  return !store_->Touch(request.Cookie(options_->cookieName)).empty();
}

void CsrfCheck::checkCookie(Context& ctx) const {
  Request& req = ctx.request();
  const CsrfOptions& opt = *options_;
  if (viaHttps(req)) {
    const std::string_view referer = req.Header("Referer");
    // A missing Referer is refused like a foreign one. Requests not marked as HTTPS skip this test
    // and depend on the token alone.
    if (referer.empty() || !sameOrigin(referer, requestHost(req))) {
      throw HttpError(403, opt.forbiddenMessage);
    }
  }
  if (!CookieValid(req)) {
    // A cookie that was sent but does not verify is also expired on the response, before the
    // exception leaves this step.
    if (req.HasCookie(opt.cookieName)) {
      Cookie c;
      c.name = opt.cookieName;
      c.secure = opt.secure;
      c.sameSite = SameSite::kStrict;
      ctx.response().ExpireCookie(c);
    }
    throw HttpError(403, opt.forbiddenMessage);
  }
}

void CsrfCheck::checkField(Context& ctx) const {
  Request& req = ctx.request();
  const CsrfOptions& opt = *options_;
  const std::string_view cookieToken = req.Cookie(opt.cookieName);
  const std::string field(req.FormValue(opt.fieldName));
  if (field.empty() || !store_->Matches(field, cookieToken)) throw HttpError(403, opt.forbiddenMessage);
  // A successful submission restarts the lifetime, which runs from last use rather than from
  // minting.
  issue(ctx, store_->Touch(cookieToken));
}

void CsrfCheck::operator()(Context& ctx) const {
  if (isSafeMethod(ctx.request().method())) {
    // The cookie step calls Next itself, so returning here keeps the chain from being advanced
    // twice.
    CookieStep()(ctx);
    return;
  }
  checkCookie(ctx);
  checkField(ctx);
  ctx.Next();
}

Handler CsrfCheck::CookieStep() const {
  // Captures a copy, so the handler stays valid after this CsrfCheck is gone.
  return [self = *this](Context& ctx) {
    Request& req = ctx.request();
    if (isSafeMethod(req.method())) {
      std::string token = self.store_->Touch(req.Cookie(self.options_->cookieName));
      if (token.empty()) token = self.store_->Mint();
      self.issue(ctx, token);
    } else {
      self.checkCookie(ctx);
    }
    ctx.Next();
  };
}

Handler CsrfCheck::FieldStep() const {
  return [self = *this](Context& ctx) {
    // Only the token is checked here; the Referer test belongs to CookieStep, which therefore has
    // to be in the chain as well.
    if (!isSafeMethod(ctx.request().method())) self.checkField(ctx);
    ctx.Next();
  };
}

}  // namespace veridy::http
