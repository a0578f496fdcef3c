#include "notifier/http_post.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "notifier/trust.h"

namespace veridy::notifier {

namespace {

// How often a waiting transfer looks at the caller's cancellation flag.
constexpr int kCancelPollMs = 50;
constexpr long kMaxRedirects = 10;
constexpr std::string_view kRedacted = "[redacted]";

// libcurl's global state is set up once for the process; its own documentation asks for it before
// any other thread uses the library, and a function-local static is initialised exactly once.
const std::optional<std::string>& curlInitError() {
  static const std::optional<std::string> kError = []() -> std::optional<std::string> {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return std::string("initialise libcurl: ") + curl_easy_strerror(code);
    return std::nullopt;
  }();
  return kError;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + kRedacted.size())) {
      text.replace(pos, secret.size(), kRedacted);
    }
  }
  return text;
}

// Collects the start of an error response's body and stops the transfer as soon as there is
// nothing more to keep: a body that is not wanted is never read.
struct BodySink {
  CURL* easy = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool stopped = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userData) {
  auto* sink = static_cast<BodySink*>(userData);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  const std::size_t room = sink->limit - std::min(sink->limit, sink->body.size());
  if (status < 400 || room == 0) {
    sink->stopped = true;
    return 0;  // any count other than `length` ends the transfer
  }
  sink->body.append(data, std::min(room, length));
  if (length > room) {
    sink->stopped = true;
    return 0;
  }
  return length;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One transfer on its own multi handle, so that the wait can be interrupted by the caller's
// cancellation flag within kCancelPollMs rather than at libcurl's once-a-second progress tick.
class Transfer {
 public:
  explicit Transfer(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
    if (multi_ != nullptr) added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The transfer's own result, or nullopt when the caller cancelled it.
  std::optional<CURLcode> run(const Context& ctx) {
    if (!added_) return CURLE_OUT_OF_MEMORY;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) return CURLE_RECV_ERROR;
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
        }
        return CURLE_RECV_ERROR;
      }
      if (ctx.cancelled && ctx.cancelled->load()) return std::nullopt;
      if (curl_multi_poll(multi_, nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK)
        return CURLE_RECV_ERROR;
    }
  }

 private:
  CURL* easy_;
  CURLM* multi_;
  bool added_ = false;
};

bool cancelled(const Context& ctx) {
  return ctx.cancelled && ctx.cancelled->load();
}

HttpPostOutcome failure(std::string text, const std::vector<std::string>& secrets,
                        FailureKind kind = FailureKind::kUnknown) {
  HttpPostOutcome out;
  out.error = redact(std::move(text), secrets);
  out.cause = Failure{};
  out.cause->kind = kind;
  return out;
}

// The private CA file's certificates join the store libcurl set up from the system's; a file
// that cannot be used fails the transfer with its reason.
struct TrustSetup {
  const std::string* caFile = nullptr;
  std::string error;
};

CURLcode addPrivateAuthorities(CURL*, void* sslContext, void* userData) {
  auto* setup = static_cast<TrustSetup*>(userData);
  try {
    trustCAFile(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext)), *setup->caFile);
  } catch (const std::exception& e) {
    setup->error = e.what();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// "host:port" of the URL, the port spelled out even where the scheme implies it.
std::string addressOf(CURLU* url) {
  std::string out;
  char* part = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out = part;
    curl_free(part);
  }
  if (curl_url_get(url, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out += std::string(":") + part;
    curl_free(part);
  }
  return out;
}

std::string hostOf(CURLU* url) {
  std::string out;
  char* part = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out = part;
    curl_free(part);
  }
  return out;
}

// What libcurl's code says about a transfer that got no response.
Failure transferFailure(CURL* easy, CURLcode code, CURLU* url, std::chrono::milliseconds limit) {
  Failure f;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      f.kind = FailureKind::kHostNotFound;
      f.address = hostOf(url);
      break;
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      f.kind =
          osErrno == ECONNREFUSED ? FailureKind::kConnectionRefused : FailureKind::kConnectFailed;
      f.address = addressOf(url);
      break;
    }
    case CURLE_OPERATION_TIMEDOUT:
      f.kind = FailureKind::kTimedOut;
      f.limit = limit;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      f.kind = FailureKind::kCertificateNotTrusted;
      break;
    case CURLE_SSL_CACERT_BADFILE:
      f.kind = FailureKind::kCAFileUnusable;
      break;
    case CURLE_SSL_CONNECT_ERROR:
      f.kind = FailureKind::kTLSFailed;
      break;
    case CURLE_URL_MALFORMAT:
      f.kind = FailureKind::kInvalidURL;
      break;
    default:
      break;
  }
  return f;
}

}  // namespace

HttpPostOutcome PostJSON(const Context& ctx, const HttpPost& post) {
  if (const auto& initError = curlInitError()) return failure(*initError, {});
  if (cancelled(ctx)) return failure("request cancelled", {}, FailureKind::kCancelled);
  if (ctx.done()) return failure("deadline exceeded", {}, FailureKind::kTimedOut);

  // The URL is parsed up front so that a bad one is reported without being echoed: a webhook URL
  // carries its token.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, post.url.c_str(), 0) != CURLUE_OK) {
    return failure("invalid URL", {}, FailureKind::kInvalidURL);
  }
  char* schemePart = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &schemePart, 0) != CURLUE_OK)
    return failure("invalid URL", {}, FailureKind::kInvalidURL);
  const std::string scheme = schemePart;
  curl_free(schemePart);
  if (scheme != "http" && scheme != "https")
    return failure("unsupported URL scheme \"" + scheme + "\"", {}, FailureKind::kInvalidURL);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    if (!headers) headers.reset(next);  // later appends keep the head the first one returned
    return true;
  };
  for (const auto& line : post.headers) {
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return failure("invalid request header", {});
    }
    if (!addHeader(line)) return failure("out of memory", {});
  }
  // Without this libcurl holds a larger body back for a "100 Continue" that many services never
  // send.
  if (!addHeader("Expect:")) return failure("out of memory", {});

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failure("out of memory", {});
  CURL* h = easy.get();

  std::size_t longestSecret = 0;
  for (const auto& s : post.secrets) longestSecret = std::max(longestSecret, s.size());
  BodySink sink;
  sink.easy = h;
  // A secret that straddles the cut is still read whole, so that it is redacted, not half-shown.
  sink.limit = post.errorBodyLimit == 0 ? 0 : post.errorBodyLimit + longestSecret;

  const auto remaining = ctx.remaining();
  const bool deadlineBinds = remaining < post.timeout;
  const auto limit = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1),
                                                         std::min(post.timeout, remaining));
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Following a redirect never gives up encryption: from https, only https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  TrustSetup trust{&post.caFile, {}};
  if (!post.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addPrivateAuthorities);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  std::optional<CURLcode> code;
  {
    Transfer transfer(h);
    code = transfer.run(ctx);
  }
  if (!code) return failure("request cancelled", post.secrets, FailureKind::kCancelled);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Stopping the body on purpose, or losing the connection while reading an error body, still
  // leaves a final response to report.
  const bool answered = *code == CURLE_OK || (*code == CURLE_WRITE_ERROR && sink.stopped) ||
                        (status >= 400 && !sink.body.empty());
  if (!answered) {
    if (*code == CURLE_OPERATION_TIMEDOUT && deadlineBinds) {
      return failure("deadline exceeded", post.secrets, FailureKind::kTimedOut);
    }
    if (*code == CURLE_UNSUPPORTED_PROTOCOL && scheme == "https") {
      long redirects = 0;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
      if (redirects > 0) return failure("redirect away from https refused", post.secrets);
    }
    if (*code == CURLE_SSL_CACERT_BADFILE && !trust.error.empty()) {
      return failure("TLS setup: " + trust.error, post.secrets, FailureKind::kCAFileUnusable);
    }
    std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(*code);
    if (*code == CURLE_COULDNT_CONNECT) {
      // libcurl says only that it could not connect; the system's reason (refused, unreachable)
      // is what tells the administrator where to look.
      long osErrno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno != 0) text += " (" + std::string(std::strerror(static_cast<int>(osErrno))) + ")";
    }
    HttpPostOutcome out = failure(std::move(text), post.secrets);
    out.cause = transferFailure(h, *code, url.get(), limit);
    return out;
  }

  HttpPostOutcome out;
  out.status = status;
  if (status >= 400 && post.errorBodyLimit > 0) {
    out.body = redact(std::move(sink.body), post.secrets);
    if (out.body.size() > post.errorBodyLimit) out.body.resize(post.errorBodyLimit);
  }
  return out;
}

std::string urlAuthority(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out = hostOf(parsed.get());
  char* port = nullptr;
  if (!out.empty() && curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
    out += std::string(":") + port;
    curl_free(port);
  }
  return out;
}

std::string EncodeJSON(const nlohmann::json& value) {
  const std::string plain = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Outside strings JSON has none of these characters, so every occurrence is inside a string.
  std::string out;
  out.reserve(plain.size());
  for (const char c : plain) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace veridy::notifier
