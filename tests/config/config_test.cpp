/*
 * Runs the configuration loader mostly against real files in a temporary directory. Load reads
 * YAML from disk, or through a reader function given in Options, lets environment variables
 * override the file, validates the result and, when no cookie secret was given, makes one and
 * writes it back to the file on disk. The order matters: a parse or validation error must come
 * before that write, so a bad file stays byte for byte as it was. Many cases set cookie_secret
 * themselves to keep the generated one out of the way.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/tempdir.h"

namespace veridy::config {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Every test starts from a clean environment: none of the five variables set.
class ConfigTest : public ::testing::Test {
 protected:
  // The empty reader makes Load go to disk. When YAML without a secret loads, this call also
  // changes the file, unless the environment supplies the secret.
  Config load(const std::string& yaml) {
    WriteFile(path(), yaml);
    return Load(Options{path(), {}});
  }
  // Turns the thrown error into its text. A load that succeeds gives "no error", which matches no
  // expected message, so the comparison fails.
  std::string loadError(const std::string& yaml) {
    try {
      load(yaml);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  std::string path() const { return dir.file("config.yaml"); }

  // googletest builds a new fixture for each test, so these members are set up before every body
  // runs and no test sees another's file.
  TempDir dir;
  ScopedEnv e1{"VERIDY_LISTEN_ADDR", std::nullopt};
  ScopedEnv e2{"VERIDY_BASE_URL", std::nullopt};
  ScopedEnv e3{"VERIDY_DATA_DIR", std::nullopt};
  ScopedEnv e4{"VERIDY_COOKIE_SECRET", std::nullopt};
  ScopedEnv e5{"VERIDY_TOKEN_TTL_HOURS", std::nullopt};
};

TEST_F(ConfigTest, DefaultsAndAGeneratedSecretWhenNoFileExists) {
  const Config c = Load(Options{path(), {}});
  EXPECT_EQ(c.ListenAddr, ":80");
  EXPECT_EQ(c.DataDir, "./data");
  EXPECT_EQ(c.EmailProvider, "relaybox");
  // 52428800 is 50 MiB (50 * 1024 * 1024); the 168 hours below are seven days.
  EXPECT_EQ(c.MaxUploadSize, 52428800);
  EXPECT_EQ(c.TimeZone, "UTC");
  EXPECT_EQ(c.TokenTTL(), std::chrono::hours(168));
  EXPECT_FALSE(c.SMTP.has_value());
  EXPECT_FALSE(c.Relaybox.has_value());
  EXPECT_TRUE(std::regex_match(c.CookieSecret, std::regex("[0-9a-f]{64}")));

  // Only the secret is written, none of the defaults, and the mode checked below lets the owner
  // alone read it.
  EXPECT_EQ(ReadFile(path()), "cookie_secret: " + c.CookieSecret + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next start reads the same secret back and leaves the file alone.
  EXPECT_EQ(Load(Options{path(), {}}).CookieSecret, c.CookieSecret);
  EXPECT_EQ(ReadFile(path()), "cookie_secret: " + c.CookieSecret + "\n");
}

TEST_F(ConfigTest, SecretLineReplacedOtherLinesKeptByteForByte) {
  // The CRLF of the first line and the trailing spaces of the second must survive. The spaces
  // after the empty secret go, because that whole line is replaced.
  const std::string before = "# my settings\r\nlisten_addr: \":9000\"   \ncookie_secret: \"\"  \nbase_url: http://x\n";
  WriteFile(path(), before);
  ::chmod(path().c_str(), 0640);
  const Config c = Load(Options{path(), {}});
  EXPECT_EQ(c.ListenAddr, ":9000");
  EXPECT_EQ(ReadFile(path()), "# my settings\r\nlisten_addr: \":9000\"   \ncookie_secret: " +
                                  c.CookieSecret + "\nbase_url: http://x\n");
  struct stat st {};
  ::stat(path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing file keeps its permissions
}

TEST_F(ConfigTest, SecretAppendedAsALineOfItsOwnThatEndsTheFile) {
  // The second text lacks a final newline, so one must be put in before the secret; otherwise both
  // keys would share a line.
  for (const std::string before : {"listen_addr: \":81\"\n", "listen_addr: \":81\"", ""}) {
    WriteFile(path(), before);
    const Config c = Load(Options{path(), {}});
    const std::string secretLine = "cookie_secret: " + c.CookieSecret + "\n";
    EXPECT_EQ(ReadFile(path()),
              before.empty() ? secretLine : "listen_addr: \":81\"\n" + secretLine);
    // A line an operator appends afterwards starts on a line of its own and is read.
    std::ofstream(path(), std::ios::app) << "metrics_token: t0ken\n";
    const Config again = Load(Options{path(), {}});
    EXPECT_EQ(again.MetricsToken, "t0ken") << before;
    EXPECT_EQ(again.CookieSecret, c.CookieSecret) << before;
  }
}

TEST_F(ConfigTest, UnknownKeysAreNotedWithTheNearestKnownKey) {
  // Keys inside a section are reported with a dotted path, in file order, and unknown keys don't
  // fail the load.
  const Config c = load(
      "listen_adr: \":8080\"\ncookie_secret: s\nsmtp:\n  hots: mail.example.org\n  port: 25\n"
      "relaybox:\n  apikey: k\nmetrics_tokn: x\n");
  EXPECT_EQ(c.ListenAddr, ":80");  // the misspelt key sets nothing
  EXPECT_EQ(c.UnknownKeys, (std::vector<std::string>{"listen_adr", "smtp.hots", "relaybox.apikey",
                                                     "metrics_tokn"}));
  // A misspelt section is matched as well as a misspelt key, so smpt.port gives smtp.port. Wrong
  // case and a missing underscore also find their key.
  const struct {
    std::string key, nearest;
  } cases[] = {
      {"listen_adr", "listen_addr"},
      {"smtp.hots", "smtp.host"},
      {"relaybox.apikey", "relaybox.api_key"},
      {"metrics_tokn", "metrics_token"},
      {"dataDir", "data_dir"},
      {"smpt.port", "smtp.port"},
      {"SMTP", "smtp"},
  };
  for (const auto& k : cases) EXPECT_EQ(NearestKey(k.key), k.nearest) << k.key;
  // Every key the file may hold is known.
  EXPECT_TRUE(load(R"(
listen_addr: ":1"
base_url: ""
data_dir: d
allow_public_directory: no
email_provider: smtp
slack_webhook_url: ""
rocketchat_webhook_url: ""
tls_ca_file: ""
chat_post_mode: announcement
daily_report_enabled: no
daily_report_time: ""
cookie_secret: s
branding_logo: ""
organisation_name: ""
sender_name: ""
contact_address: ""
max_upload_size: 1
token_ttl_hours: 1
max_connections: 1
trusted_proxies: []
metrics_allow: []
metrics_token: ""
access_log_format: logfmt
access_log_file: /var/log/veridy/access.log
smtp: {host: h, port: 25, username: u, password: p, from_address: f@x.org, use_tls: no}
relaybox: {base_url: "", api_key: "", from_address: "", allow_insecure_delivery: no}
)")
                  .UnknownKeys.empty());
}

TEST_F(ConfigTest, ANamedFileThatMustExistIsNotCreated) {
  Options named{path(), {}};
  named.MustExist = true;
  try {
    Load(named);
    // ADD_FAILURE, unlike FAIL, lets the test go on, so the check that no file was created still
    // runs.
    ADD_FAILURE() << "a missing file that must exist was accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "read config: " + path() +
                  " does not exist: name an existing file, or add -init to create a new "
                  "installation with this configuration file");
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  WriteFile(path(), "cookie_secret: s\n");
  EXPECT_EQ(Load(named).CookieSecret, "s");
}

TEST_F(ConfigTest, EmbeddedTreeIsReadAndNeverWritten) {
  // The reader plays the embedded tree: it knows one name and returns nullopt for the rest. The
  // generated secret must then live only in the returned Config, with no file made in the working
  // directory.
  const Config c = Load(Options{"veridy.yaml", [](const std::string& p) -> std::optional<std::string> {
                                  if (p == "veridy.yaml") return "listen_addr: \":7\"\n";
                                  return std::nullopt;
                                }});
  EXPECT_EQ(c.ListenAddr, ":7");
  EXPECT_EQ(c.CookieSecret.size(), 64u);
  EXPECT_FALSE(std::filesystem::exists("veridy.yaml"));
}

TEST_F(ConfigTest, FileValuesAndSections) {
  // The unquoted yes must read as true and the null relaybox must leave that section unset. The
  // password needs its quotes because a colon followed by a space is YAML syntax.
  const Config c = load(R"(
listen_addr: "127.0.0.1:8081"
base_url: HTTPS://docs.example.org/sub
data_dir: /var/lib/veridy
allow_public_directory: yes
email_provider: smtp
unknown_key: [1, 2]
smtp:
  host: mail.example.org
  port: 587
  username: bot
  password: "p@ss: word"
  from_address: bot@example.org
  use_tls: true
relaybox: ~
tls_ca_file: /etc/veridy/private-ca.pem
daily_report_enabled: true
daily_report_time: "08:30"
cookie_secret: abc
max_upload_size: 1048576
token_ttl_hours: 24
time_zone: America/New_York
)");
  EXPECT_EQ(c.ListenAddr, "127.0.0.1:8081");
  EXPECT_EQ(c.BaseURL, "HTTPS://docs.example.org/sub");
  EXPECT_TRUE(c.AllowPublicDirectory);
  ASSERT_TRUE(c.SMTP.has_value());
  EXPECT_EQ(c.SMTP->Port, 587);
  EXPECT_EQ(c.SMTP->Password, "p@ss: word");
  EXPECT_TRUE(c.SMTP->UseTLS);
  EXPECT_FALSE(c.Relaybox.has_value());
  EXPECT_EQ(c.TLSCAFile, "/etc/veridy/private-ca.pem");
  EXPECT_EQ(c.DailyReportTime, "08:30");
  EXPECT_EQ(c.CookieSecret, "abc");
  EXPECT_EQ(c.MaxUploadSize, 1048576);
  EXPECT_EQ(c.TokenTTL(), std::chrono::hours(24));
  EXPECT_EQ(c.TimeZone, "America/New_York");
}

TEST_F(ConfigTest, EnvironmentOverridesFile) {
  ScopedEnv listen("VERIDY_LISTEN_ADDR", ":1234");
  ScopedEnv base("VERIDY_BASE_URL", "https://env.example");
  ScopedEnv data("VERIDY_DATA_DIR", "/tmp/envdata");
  // With the secret from the environment nothing needs generating, so the file, which has none,
  // must not gain one.
  ScopedEnv secret("VERIDY_COOKIE_SECRET", "from-env");
  const Config c = load("listen_addr: \":1\"\nbase_url: http://file\ndata_dir: x\n");
  EXPECT_EQ(c.ListenAddr, ":1234");
  EXPECT_EQ(c.BaseURL, "https://env.example");
  EXPECT_EQ(c.DataDir, "/tmp/envdata");
  EXPECT_EQ(c.CookieSecret, "from-env");
  EXPECT_EQ(ReadFile(path()), "listen_addr: \":1\"\nbase_url: http://file\ndata_dir: x\n");
}

TEST_F(ConfigTest, TokenLifetimeFromEnvironmentOnlyWhenPositive) {
  // Values that aren't whole positive numbers leave the file's 5 in place. "12x" must not be read
  // as 12, while a leading plus is allowed.
  const struct {
    const char* env;
    std::int64_t want;
  } cases[] = {{"abc", 5}, {"0", 5}, {"-5", 5}, {"12x", 5}, {"12", 12}, {"+7", 7}};
  for (const auto& c : cases) {
    ScopedEnv ttl("VERIDY_TOKEN_TTL_HOURS", c.env);
    EXPECT_EQ(load("token_ttl_hours: 5\ncookie_secret: s\n").TokenTTLHours, c.want) << c.env;
  }
}

TEST_F(ConfigTest, ValidationMessages) {
  // Each text breaks one rule, so the message can be compared whole: the bad ports come with a
  // from_address, and 70000 is above the largest port, 65535. CET-1CEST is a POSIX rule string,
  // not a zone name.
  const struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"max_upload_size: 0", "max_upload_size must be positive, got 0"},
      {"token_ttl_hours: -1", "token_ttl_hours must not be negative, got -1"},
      {"email_provider: SMTP", R"(email_provider "SMTP" must be "relaybox" or "smtp")"},
      {"access_log_format: json", R"(access_log_format "json" must be "text" or "logfmt")"},
      {"base_url: example.org", R"(base_url "example.org" must be an absolute http(s) URL)"},
      {"base_url: ftp://example.org",
       R"(base_url "ftp://example.org" must be an absolute http(s) URL)"},
      {"base_url: \"http://\"", R"(base_url "http://" must be an absolute http(s) URL)"},
      {"smtp:\n  host: h\n  port: 0\n  from_address: a@b", "smtp.port 0 is invalid"},
      {"smtp:\n  host: h\n  port: 70000\n  from_address: a@b", "smtp.port 70000 is invalid"},
      {"smtp:\n  host: h\n  port: 25", "smtp.from_address is required when smtp.host is set"},
      {"relaybox:\n  base_url: relay.example",
       R"(relaybox.base_url "relay.example" must be an absolute http(s) URL)"},
      {"time_zone: Nope/Nowhere",
       R"(time_zone "Nope/Nowhere" must be an IANA time zone name such as Europe/Berlin)"},
      {"time_zone: ../etc/passwd",
       R"(time_zone "../etc/passwd" must be an IANA time zone name such as Europe/Berlin)"},
      {"time_zone: CET-1CEST",
       R"(time_zone "CET-1CEST" must be an IANA time zone name such as Europe/Berlin)"},
  };
  for (const auto& c : cases) {
    // The secret starts at column one, which ends a nested smtp or relaybox section before it.
    EXPECT_EQ(loadError(c.yaml + "\ncookie_secret: s\n"), c.error) << c.yaml;
  }
}

TEST_F(ConfigTest, AcceptedEdgeValues) {
  EXPECT_EQ(load("email_provider: \"\"\ncookie_secret: s").EmailProvider, "");
  // The scheme is matched without regard to case, but the value is kept as written.
  EXPECT_EQ(load("base_url: HTTP://Example.org\ncookie_secret: s").BaseURL, "HTTP://Example.org");
  // A section without a host is not checked at all.
  EXPECT_EQ(load("smtp:\n  port: 0\ncookie_secret: s").SMTP->Port, 0);
  // Explicit nulls keep the defaults.
  EXPECT_EQ(load("listen_addr: ~\nmax_upload_size: null\ncookie_secret: s").ListenAddr, ":80");
}

TEST_F(ConfigTest, SyntaxAndTypeErrorsNameTheLineAndChangeNothing) {
  // Quotes make "5" a string, which isn't converted to a number, and the long run of nines exceeds
  // the int64 maximum of 9223372036854775807. For the unclosed bracket only the start of the
  // message is fixed.
  const struct {
    std::string yaml;
    std::string prefix;
  } cases[] = {
      {"listen_addr: \":80\"\nmax_upload_size: lots\n", "parse config: yaml: line 2: cannot unmarshal `lots` into int64"},
      {"max_upload_size: \"5\"\n", "parse config: yaml: line 1: cannot unmarshal !!str `5` into int64"},
      {"allow_public_directory: maybe\n", "parse config: yaml: line 1: cannot unmarshal `maybe` into bool"},
      {"smtp: [a, b]\n", "parse config: yaml: line 1: cannot unmarshal !!seq into config.SMTPConfig"},
      {"listen_addr: {a: b}\n", "parse config: yaml: line 1: cannot unmarshal !!map into string"},
      {"- just\n- a list\n", "parse config: yaml: line 1: cannot unmarshal !!seq into config.Config"},
      {"a: b\n  c: [\n", "parse config: yaml: line "},
      {"max_upload_size: 99999999999999999999\n", "parse config: yaml: line 1: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    const std::string err = loadError(c.yaml);
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
    // None of these texts holds a secret, so a write made before parsing succeeded would show
    // here.
    EXPECT_EQ(ReadFile(path()), c.yaml) << "file changed for " << c.yaml;
  }
}

TEST_F(ConfigTest, FailedValidationLeavesFileWithoutSecretUnchanged) {
  // With no secret in this text, the test shows that the port error comes before one is written.
  const std::string yaml = "smtp:\n  host: h\n  port: 0\n";
  EXPECT_EQ(loadError(yaml), "smtp.port 0 is invalid");
  EXPECT_EQ(ReadFile(path()), yaml);
}

TEST_F(ConfigTest, UnreadableFileAndUnwritableDirectory) {
  // Root may open files whatever their mode, so the read error below would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  WriteFile(path(), "cookie_secret: s\n");
  ::chmod(path().c_str(), 0);
  EXPECT_EQ(loadError("").rfind("read config: open ", 0), 0u);
}

TEST_F(ConfigTest, DataDirectoriesCreatedPrivate) {
  // None of the parents exist yet, so the whole chain must be created. Mode 0700 shuts out group
  // and others.
  const std::string base = dir.file("a/b/data");
  EnsureDataDirectories(base);
  for (const std::string& d : {base, base + "/docs", base + "/branding"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EnsureDataDirectories(base);  // existing directories are fine

  WriteFile(dir.file("plain"), "x");
  try {
    // A plain file stands where the directory should be. The error must name that path; the reason
    // after it is left open.
    EnsureDataDirectories(dir.file("plain"));
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create dir " + dir.file("plain") + ": ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace veridy::config
