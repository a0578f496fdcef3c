#pragma once
// The configuration record: built-in defaults, then the YAML file, then five environment
// variables. A missing cookie secret is generated and written back into the file so that
// access links survive restarts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veridy::config {

struct SMTPConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string FromAddress;
  bool UseTLS = false;
};

struct RelayboxConfig {
  std::string BaseURL;
  std::string APIKey;
  std::string FromAddress;
  bool AllowInsecureDelivery = false;
};

inline constexpr std::int64_t kDefaultMaxUploadSize = 50LL * 1024 * 1024;
inline constexpr std::int64_t kDefaultMaxConnections = 1024;
inline constexpr std::string_view kChatPostsPerRecipient = "per_recipient";
inline constexpr std::string_view kChatPostsAnnouncement = "announcement";

struct Config {
  std::string ListenAddr = ":80";
  std::string BaseURL;
  std::string DataDir = "./data";
  bool AllowPublicDirectory = false;
  std::string EmailProvider = "relaybox";
  std::optional<RelayboxConfig> Relaybox;
  std::optional<SMTPConfig> SMTP;
  std::string SlackWebhookURL;
  std::string RocketChatWebhookURL;
  // A PEM file of certificate authorities (an organisation's own) that the mail server, the
  // mail API and the webhooks may present certificates of, trusted besides the system's store.
  std::string TLSCAFile;
  // How a notification run posts in the chat channels: "per_recipient", one post per
  // recipient (also for any other value), or "announcement", one post per run and channel.
  std::string ChatPostMode = std::string(kChatPostsPerRecipient);
  bool DailyReportEnabled = false;
  std::string DailyReportTime;
  std::string CookieSecret;
  std::string BrandingLogo;
  // How mail and the pages people see name the sender; all empty: the product's own texts.
  std::string OrganisationName;  // in place of the product's name
  std::string SenderName;        // the From display name
  std::string ContactAddress;    // Reply-To, and whom recipients may ask
  // The IANA zone ("Europe/Berlin") in which pages, mail and the daily report show times and
  // in which a due date's day ends. Stored times stay UTC whatever it is.
  std::string TimeZone = "UTC";
  std::int64_t MaxUploadSize = kDefaultMaxUploadSize;
  std::int64_t TokenTTLHours = 0;
  // Open HTTP connections at most (the descriptor limit may lower it further).
  std::int64_t MaxConnections = kDefaultMaxConnections;
  // Reverse proxies (addresses or CIDR ranges) whose X-Forwarded-For names the client.
  std::vector<std::string> TrustedProxies;
  // GET /metrics answers only when at least one of these is set, and then only to clients that
  // pass every one that is set: an address or CIDR range in MetricsAllow, and the bearer token.
  std::vector<std::string> MetricsAllow;
  std::string MetricsToken;
  // The access log: "text", one line per request in the classic form (kept for the parsers
  // that read it), or "logfmt", one key=value record per request with the date, zone, size,
  // user agent and request id; to standard output, or appended to AccessLogFile when set.
  std::string AccessLogFormat = "text";
  std::string AccessLogFile;

  // Keys of the file that no setting reads ("listen_adr", "smtp.hots"), in file order: most
  // likely misspelt, so the start warns about each and -check-config fails on them.
  std::vector<std::string> UnknownKeys{};

  // A PostgreSQL database (postgresql://user:password@host:port/name?sslmode=...) in place of
  // the SQLite file in DataDir. A secret like the cookie secret: never logged or shown.
  std::string DatabaseURL{};

  bool MetricsEnabled() const { return !MetricsAllow.empty() || !MetricsToken.empty(); }
  bool ChatAnnouncements() const { return ChatPostMode == kChatPostsAnnouncement; }

  // Throws base::Error with the first failed check's message.
  void Validate() const;
  // Sub-records are values, so a copy is already deep; Clone names the intent at call sites.
  Config Clone() const { return *this; }
  std::chrono::hours TokenTTL() const;
};

// Reads a file from an embedded tree: nullopt when it does not exist, throws on other failures.
using ReadOnlyFS = std::function<std::optional<std::string>(const std::string& path)>;

struct Options {
  std::string ConfigPath;  // empty means "config.yaml"
  ReadOnlyFS FS;           // when set, the file is read from it and nothing is written back
  // The file was named on purpose (-config without -init): its absence is a mistake to report,
  // not a first start to set up.
  bool MustExist = false;
};

// The known key nearest to `key` by edit distance ("listen_addr" for "listen_adr"); a key of a
// section ("smtp.hots") is compared with that section's keys.
std::string NearestKey(std::string_view key);

// Loads, completes and validates the configuration. Throws base::Error with the wrapped text.
Config Load(const Options& options);

// Creates the data directory and its docs/ and branding/ subdirectories (mode 0700).
void EnsureDataDirectories(const std::string& base);

// n random bytes as 2n lower-case hexadecimal digits.
std::string generateRandomHex(std::size_t n);

// Writes the secret into the configuration file, keeping every other line byte for byte.
void persistCookieSecret(const Options& options, const std::string& secret);

// How a component reads the configuration: the current snapshot, taken once per use, so a
// settings save reaches the next use without the component knowing who holds it.
using Source = std::function<std::shared_ptr<const Config>()>;

}  // namespace veridy::config
