#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timezone.h"

namespace veridy::config {

using base::Error;

namespace {

constexpr const char* kDefaultConfigPath = "config.yaml";

std::string configPath(const Options& o) {
  return o.ConfigPath.empty() ? kDefaultConfigPath : o.ConfigPath;
}

// ---- reading the file -------------------------------------------------------------------

// Reads a whole file; nullopt when it does not exist.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error(base::PathErrorText("open", path, errno));
  }
  std::string content;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw Error(base::PathErrorText("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// ---- known keys --------------------------------------------------------------------------

// Every key decodeConfig reads, for naming the one a misspelt key was meant to be.
constexpr std::string_view kKnownKeys[] = {"listen_addr",
                                           "base_url",
                                           "data_dir",
                                           "database_url",
                                           "allow_public_directory",
                                           "email_provider",
                                           "slack_webhook_url",
                                           "rocketchat_webhook_url",
                                           "tls_ca_file",
                                           "chat_post_mode",
                                           "daily_report_enabled",
                                           "daily_report_time",
                                           "cookie_secret",
                                           "branding_logo",
                                           "organisation_name",
                                           "sender_name",
                                           "contact_address",
                                           "max_upload_size",
                                           "token_ttl_hours",
                                           "max_connections",
                                           "trusted_proxies",
                                           "metrics_allow",
                                           "metrics_token",
                                           "access_log_format",
                                           "access_log_file",
                                           "smtp",
                                           "relaybox",
                                           "smtp.host",
                                           "smtp.port",
                                           "smtp.username",
                                           "smtp.password",
                                           "smtp.from_address",
                                           "smtp.use_tls",
                                           "relaybox.base_url",
                                           "relaybox.api_key",
                                           "relaybox.from_address",
                                           "relaybox.allow_insecure_delivery"};

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// ---- decoding YAML onto the record -------------------------------------------------------
//
// Keys present replace the defaults, absent keys and explicit nulls keep them, unknown keys are
// noted in UnknownKeys. A value of the wrong kind fails with the line it stands on.

[[noreturn]] void typeError(const YAML::Node& node, std::string_view want) {
  std::string shown = node.IsScalar() ? "`" + node.Scalar() + "`"
                      : node.IsSequence() ? "!!seq"
                                          : "!!map";
  if (node.IsScalar()) shown = (node.Tag() == "!" ? "!!str " : "") + shown;
  throw Error("yaml: line " + std::to_string(node.Mark().line + 1) + ": cannot unmarshal " +
              shown + " into " + std::string(want));
}

bool isNull(const YAML::Node& node) {
  if (node.IsNull()) return true;
  if (!node.IsScalar() || node.Tag() == "!") return false;
  const std::string& s = node.Scalar();
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

void decodeText(const YAML::Node& node, std::string& out) {
  if (isNull(node)) return;
  if (!node.IsScalar()) typeError(node, "string");
  out = node.Scalar();
}

void decodeSwitch(const YAML::Node& node, bool& out) {
  if (isNull(node)) return;
  if (!node.IsScalar() || node.Tag() == "!") typeError(node, "bool");
  static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                      "on",   "On",   "ON",   "y",   "Y"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                       "off",   "Off",   "OFF",   "n",  "N"};
  const std::string& s = node.Scalar();
  for (const char* t : kTrue) {
    if (s == t) {
      out = true;
      return;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      out = false;
      return;
    }
  }
  typeError(node, "bool");
}

void decodeInt(const YAML::Node& node, std::int64_t& out) {
  if (isNull(node)) return;
  if (!node.IsScalar() || node.Tag() == "!") typeError(node, "int64");
  std::string s = node.Scalar();
  bool negative = false;
  std::size_t pos = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    pos = 1;
  }
  int radix = 10;
  if (s.size() > pos + 2 && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'o')) {
    radix = s[pos + 1] == 'x' ? 16 : 8;
    pos += 2;
  }
  std::uint64_t magnitude = 0;
  const char* first = s.data() + pos;
  const char* last = s.data() + s.size();
  const auto [end, ec] = std::from_chars(first, last, magnitude, radix);
  const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (first == last || end != last || ec != std::errc() || magnitude > limit) {
    typeError(node, "int64");
  }
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// A sequence of texts, or one text of comma-separated entries.
void decodeList(const YAML::Node& node, std::vector<std::string>& out) {
  out.clear();
  if (isNull(node)) return;
  if (node.IsSequence()) {
    for (const auto& item : node) {
      std::string text;
      decodeText(item, text);
      out.push_back(std::move(text));
    }
    return;
  }
  std::string text;
  decodeText(node, text);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = base::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// `apply` answers whether it knew the key.
template <typename Record, typename Apply>
void decodeSection(const YAML::Node& node, std::optional<Record>& out, std::string_view type,
                   std::string_view section, std::vector<std::string>& unknown, Apply apply) {
  if (isNull(node)) return;
  if (!node.IsMap()) typeError(node, type);
  if (!out) out.emplace();
  for (const auto& entry : node) {
    if (!apply(entry.first.Scalar(), entry.second, *out))
      unknown.push_back(std::string(section) + "." + entry.first.Scalar());
  }
}

void decodeConfig(const YAML::Node& root, Config& c) {
  if (isNull(root)) return;
  if (!root.IsMap()) typeError(root, "config.Config");
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) {
      c.UnknownKeys.push_back(YAML::Dump(entry.first));
      continue;
    }
    const std::string& key = entry.first.Scalar();
    const YAML::Node& v = entry.second;
    if (key == "listen_addr") decodeText(v, c.ListenAddr);
    else if (key == "base_url") decodeText(v, c.BaseURL);
    else if (key == "data_dir") decodeText(v, c.DataDir);
    else if (key == "database_url") decodeText(v, c.DatabaseURL);
    else if (key == "allow_public_directory") decodeSwitch(v, c.AllowPublicDirectory);
    else if (key == "email_provider") decodeText(v, c.EmailProvider);
    else if (key == "slack_webhook_url") decodeText(v, c.SlackWebhookURL);
    else if (key == "rocketchat_webhook_url") decodeText(v, c.RocketChatWebhookURL);
    else if (key == "tls_ca_file") decodeText(v, c.TLSCAFile);
    else if (key == "chat_post_mode") decodeText(v, c.ChatPostMode);
    else if (key == "daily_report_enabled") decodeSwitch(v, c.DailyReportEnabled);
    else if (key == "daily_report_time") decodeText(v, c.DailyReportTime);
    else if (key == "cookie_secret") decodeText(v, c.CookieSecret);
    else if (key == "branding_logo") decodeText(v, c.BrandingLogo);
    else if (key == "organisation_name") decodeText(v, c.OrganisationName);
    else if (key == "sender_name") decodeText(v, c.SenderName);
    else if (key == "contact_address") decodeText(v, c.ContactAddress);
    else if (key == "time_zone") decodeText(v, c.TimeZone);
    else if (key == "max_upload_size") decodeInt(v, c.MaxUploadSize);
    else if (key == "token_ttl_hours") decodeInt(v, c.TokenTTLHours);
    else if (key == "max_connections") decodeInt(v, c.MaxConnections);
    else if (key == "trusted_proxies") decodeList(v, c.TrustedProxies);
    else if (key == "metrics_allow") decodeList(v, c.MetricsAllow);
    else if (key == "metrics_token") decodeText(v, c.MetricsToken);
    else if (key == "access_log_format")
      decodeText(v, c.AccessLogFormat);
    else if (key == "access_log_file")
      decodeText(v, c.AccessLogFile);
    else if (key == "smtp") {
      decodeSection(v, c.SMTP, "config.SMTPConfig", "smtp", c.UnknownKeys,
                    [](const std::string& k, const YAML::Node& n, SMTPConfig& s) {
                      if (k == "host")
                        decodeText(n, s.Host);
                      else if (k == "port")
                        decodeInt(n, s.Port);
                      else if (k == "username")
                        decodeText(n, s.Username);
                      else if (k == "password")
                        decodeText(n, s.Password);
                      else if (k == "from_address")
                        decodeText(n, s.FromAddress);
                      else if (k == "use_tls")
                        decodeSwitch(n, s.UseTLS);
                      else
                        return false;
                      return true;
                    });
    } else if (key == "relaybox") {
      decodeSection(v, c.Relaybox, "config.RelayboxConfig", "relaybox", c.UnknownKeys,
                    [](const std::string& k, const YAML::Node& n, RelayboxConfig& r) {
                      if (k == "base_url")
                        decodeText(n, r.BaseURL);
                      else if (k == "api_key")
                        decodeText(n, r.APIKey);
                      else if (k == "from_address")
                        decodeText(n, r.FromAddress);
                      else if (k == "allow_insecure_delivery")
                        decodeSwitch(n, r.AllowInsecureDelivery);
                      else
                        return false;
                      return true;
                    });
    } else {
      c.UnknownKeys.push_back(key);
    }
  }
}

void parseInto(const std::string& content, Config& c) {
  try {
    const std::vector<YAML::Node> docs = YAML::LoadAll(content);
    if (!docs.empty()) decodeConfig(docs.front(), c);
  } catch (const YAML::Exception& e) {
    throw Error("parse config: yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const Error& e) {
    throw Error(std::string("parse config: ") + e.what());
  }
}

// ---- environment -------------------------------------------------------------------------

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

void applyEnvironment(Config& c) {
  if (auto v = env("VERIDY_LISTEN_ADDR")) c.ListenAddr = *v;
  if (auto v = env("VERIDY_BASE_URL")) c.BaseURL = *v;
  if (auto v = env("VERIDY_DATA_DIR")) c.DataDir = *v;
  if (auto v = env("VERIDY_DATABASE_URL")) c.DatabaseURL = *v;
  if (auto v = env("VERIDY_COOKIE_SECRET")) c.CookieSecret = *v;
  if (auto v = env("VERIDY_TOKEN_TTL_HOURS")) {
    std::string_view s = *v;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    std::int64_t hours = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), hours);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size() && hours > 0) {
      c.TokenTTLHours = hours;
    }
  }
}

// ---- validation ---------------------------------------------------------------------------

bool isAbsoluteHTTPURL(const std::string& text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const std::string scheme = base::AsciiLower(parsed->scheme());
  return (scheme == "http" || scheme == "https") && !parsed->encoded_host().empty();
}

// ---- writing the secret back --------------------------------------------------------------

// Replaces the file's content without ever leaving a half-written file: the new content goes to
// a temporary file next to it, which then takes the old one's place.
void replaceFileContent(const std::string& path, const std::string& content, mode_t mode) {
  char resolved[PATH_MAX];
  const std::string target = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  const std::string tmp = target + ".tmp-" + base::RandomHex(4);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(base::PathErrorText("open", tmp, errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw Error(base::PathErrorText("write", tmp, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw Error(base::PathErrorText("write", tmp, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw Error(base::PathErrorText("rename", tmp, err));
  }
}

void createExclusive(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(base::PathErrorText("open", path, errno));
  const ssize_t n = ::write(fd, content.data(), content.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) {
    ::unlink(path.c_str());
    throw Error(base::PathErrorText("write", path, n < 0 ? err : ENOSPC));
  }
}

}  // namespace

std::chrono::hours Config::TokenTTL() const {
  return std::chrono::hours(TokenTTLHours > 0 ? TokenTTLHours : 168);
}

void Config::Validate() const {
  if (!BaseURL.empty() && !isAbsoluteHTTPURL(BaseURL)) {
    throw Error("base_url " + base::Quote(BaseURL) + " must be an absolute http(s) URL");
  }
  if (MaxUploadSize <= 0) {
    throw Error("max_upload_size must be positive, got " + std::to_string(MaxUploadSize));
  }
  if (MaxConnections <= 0) {
    throw Error("max_connections must be positive, got " + std::to_string(MaxConnections));
  }
  if (TokenTTLHours < 0) {
    throw Error("token_ttl_hours must not be negative, got " + std::to_string(TokenTTLHours));
  }
  if (!TimeZone.empty()) {
    try {
      base::TimeZone::Load(TimeZone);
    } catch (const base::TimeZoneError&) {
      throw Error("time_zone " + base::Quote(TimeZone) +
                  " must be an IANA time zone name such as Europe/Berlin");
    }
  }
  // Said without the address, which may hold a password.
  if (!DatabaseURL.empty() && !DatabaseURL.starts_with("postgresql://") &&
      !DatabaseURL.starts_with("postgres://")) {
    throw Error("database_url must be a postgresql:// address, or empty for the SQLite file in data_dir");
  }
  if (AccessLogFormat != "text" && AccessLogFormat != "logfmt") {
    throw Error("access_log_format " + base::Quote(AccessLogFormat) +
                " must be \"text\" or \"logfmt\"");
  }
  if (!EmailProvider.empty() && EmailProvider != "relaybox" && EmailProvider != "smtp") {
    throw Error("email_provider " + base::Quote(EmailProvider) + " must be \"relaybox\" or \"smtp\"");
  }
  if (SMTP && !SMTP->Host.empty()) {
    if (SMTP->Port < 1 || SMTP->Port > 65535) {
      throw Error("smtp.port " + std::to_string(SMTP->Port) + " is invalid");
    }
    if (SMTP->FromAddress.empty()) throw Error("smtp.from_address is required when smtp.host is set");
  }
  if (Relaybox && !Relaybox->BaseURL.empty() && !isAbsoluteHTTPURL(Relaybox->BaseURL)) {
    throw Error("relaybox.base_url " + base::Quote(Relaybox->BaseURL) +
                " must be an absolute http(s) URL");
  }
}

std::string generateRandomHex(std::size_t n) { return base::RandomHex(n); }

std::string NearestKey(std::string_view typed) {
  // Letter case aside: "SMTP" was meant as "smtp".
  const std::string lowered = base::AsciiLower(typed);
  const std::string_view key = lowered;
  const auto dot = key.find('.');
  const std::string_view section = dot == std::string_view::npos ? "" : key.substr(0, dot + 1);
  std::string_view best;
  std::size_t bestDistance = static_cast<std::size_t>(-1);
  for (const std::string_view known : kKnownKeys) {
    // A section's keys for a key in that section, the top-level keys otherwise.
    const bool inSection = known.find('.') != std::string_view::npos;
    if (section.empty() ? inSection : !known.starts_with(section)) continue;
    const std::size_t d = editDistance(key, known);
    if (d < bestDistance) {
      best = known;
      bestDistance = d;
    }
  }
  // An unknown section ("smpt.host"): the nearest of all keys.
  if (best.empty()) {
    for (const std::string_view known : kKnownKeys) {
      const std::size_t d = editDistance(key, known);
      if (d < bestDistance) {
        best = known;
        bestDistance = d;
      }
    }
  }
  return std::string(best);
}

void persistCookieSecret(const Options& options, const std::string& secret) {
  if (options.FS) return;
  const std::string path = configPath(options);
  const std::string line = "cookie_secret: " + secret;
  std::optional<std::string> existing;
  try {
    existing = readFile(path);
  } catch (const std::exception&) {
    base::RethrowWrapped("read config");
  }
  try {
    if (!existing) {
      createExclusive(path, line + "\n");
      return;
    }
    std::vector<std::string> lines = base::Split(*existing, '\n');
    // The file's last line break ends its last line; it does not open an empty one to append to.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    bool matched = false;
    for (std::string& l : lines) {
      if (base::TrimSpace(l).starts_with("cookie_secret:")) {
        l = line;
        matched = true;
      }
    }
    if (!matched) lines.push_back(line);
    // Every line ends with a line break, so that a line appended later (echo ... >>) starts on
    // a line of its own.
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    struct stat st {};
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    replaceFileContent(path, out, mode);
  } catch (const std::exception&) {
    base::RethrowWrapped("write config");
  }
}

void EnsureDataDirectories(const std::string& base) {
  for (const std::string& dir : {base, base + "/docs", base + "/branding"}) {
    // Create every missing parent, as "mkdir -p" does.
    std::string partial;
    for (std::size_t i = 0; i <= dir.size(); ++i) {
      if (i < dir.size() && dir[i] != '/') continue;
      partial = dir.substr(0, i);
      if (partial.empty() || partial == ".") continue;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error("create dir " + dir + ": " + base::PathErrorText("mkdir", partial, errno));
      }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      throw Error("create dir " + dir + ": " + base::PathErrorText("stat", dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      throw Error("create dir " + dir + ": " + base::PathErrorText("mkdir", dir, ENOTDIR));
    }
  }
}

Config Load(const Options& options) {
  Config c;
  const std::string path = configPath(options);
  std::optional<std::string> content;
  if (options.FS) {
    try {
      content = options.FS(path);
    } catch (const std::exception&) {
      base::RethrowWrapped("read embedded config");
    }
  } else {
    try {
      content = readFile(path);
    } catch (const std::exception&) {
      base::RethrowWrapped("read config");
    }
  }
  if (!content && options.MustExist) {
    throw Error("read config: " + path +
                " does not exist: name an existing file, or add -init to create a new "
                "installation with this configuration file");
  }
  if (content && !content->empty()) parseInto(*content, c);
  applyEnvironment(c);
  if (c.CookieSecret.empty()) {
    try {
      c.CookieSecret = generateRandomHex(32);
    } catch (const std::exception&) {
      base::RethrowWrapped("generate cookie secret");
    }
    // Validation does not look at the secret; checking first means a start that fails on a bad
    // value leaves the file exactly as the administrator wrote it.
    c.Validate();
    persistCookieSecret(options, c.CookieSecret);
    return c;
  }
  c.Validate();
  return c;
}

}  // namespace veridy::config
