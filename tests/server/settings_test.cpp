// The settings page over HTTP: saving and validating the runtime settings, the write-only
// secrets, administrator accounts (including two concurrent deletes) and the logo upload.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/password.h"
#include "base/timefmt.h"
#include "base/timezone.h"
#include "base/uuid.h"
#include "notifier/email.h"
#include "notifier/smtp_peers.h"
#include "scheduler/scheduler.h"
#include "notifier/http_peer.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::flashText;
using testing::header;
using testing::HttpPeer;
using testing::Reply;
using testing::ServerTest;
using Form = std::map<std::string, std::string>;
using OptText = std::optional<std::string>;

// Placeholder of a secret field whose secret is set. Tests count its occurrences, one for each
// secret, because the page never shows the value itself.
constexpr std::string_view kUnchanged = "(unchanged — leave blank to keep)";
// Shared by four refusals: an hour out of range, a minute out of range, a word, and an expression
// with seven fields.
constexpr std::string_view kBadTime =
    "Daily report time must be HH:MM (24-hour) or a cron expression";
constexpr std::string_view kBadZone =
    "Time zone must be an IANA time zone name such as Europe/Berlin";
// The eight signature bytes of a PNG followed by plain text. It is no picture a viewer could draw,
// but it is enough for the upload to be accepted and served as image/png.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "first logo";

// A plain substring search, so expected markup must match to the byte, including attribute order
// and escaping.
bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Runs a server in the test process with one signed-in administrator. Tests call begin() first,
// then post forms through submit(), post() or uploadLogo(), which follow the redirect and hand
// back the flash messages. The effect is checked in three places: the rows in the database, the
// configuration in force and the rendered pages.
class SettingsTest : public ServerTest {
 protected:
  // A saved time zone is the process's display zone until the next start; the next test
  // starts in the one before.
  base::ScopedDisplayZone displayZone_{base::DisplayZone()};

  // The logger set by begin() captures this fixture, so it must be replaced before the members it
  // writes to are destroyed. That happens after the base class's teardown, so lines logged during
  // it still land in `logged`.
  void TearDown() override {
    ServerTest::TearDown();
    log::SetDefault(std::make_shared<log::Logger>(log::StderrSink()));
  }

  // Starts the server with the extra configuration and signs an administrator in; every log
  // line is kept in `logged`.
  void begin(const std::string& yaml = "") {
    // Installed before start(), so that the lines of the start itself are captured too.
    log::SetDefault(std::make_shared<log::Logger>([this](std::string_view line) {
      // The server logs from its own threads while the test runs, so the append needs the lock.
      std::lock_guard lock(logMu);
      logged += std::string(line) + "\n";
    }));
    start(yaml);
    admin = std::make_unique<Browser>(adminBrowser());
    admin->Get("/admin/settings");  // holds a CSRF token from here on
  }

  // Posts the settings form and returns the flash messages shown on the next page.
  std::pair<std::string, std::string> submit(const Form& form) {
    // Posts as the signed-in administrator. The first of the pair is the success message, the
    // second the error; the one that was not shown is empty.
    return post("/admin/settings", form);
  }

  // Expects a redirect to the settings page for refusals as well as for successes, and tells them
  // apart by the flash alone. A request that should end in 404, 403 or 500 must go through
  // Browser::Post directly. Without `b` the request is the fixture administrator's.
  std::pair<std::string, std::string> post(const std::string& target, const Form& form,
                                           Browser* b = nullptr) {
    Browser& by = b != nullptr ? *b : *admin;
    const Reply r = by.Post(target, form);
    EXPECT_EQ(r.result_int(), 302) << target << ": " << r.body();
    EXPECT_EQ(header(r, "Location"), "/admin/settings");
    return flashes(by);
  }

  // Reading the page uses the flash up, and a refused form's typed values with it. A test that
  // wants to look at that very page has to post and get it itself.
  std::pair<std::string, std::string> flashes(Browser& b) {
    const std::string page = b.Get("/admin/settings").body();
    return {flashText(page, "success"), flashText(page, "error")};
  }


  // Reads the row, not the configuration in force: nullopt means there is no row, in which case a
  // value from the configuration file can still apply. An unticked box is different, it has a row
  // holding "false".
  OptText stored(const std::string& key) {
    return sql().find(
        "SELECT value FROM settings WHERE key = ?", [](const db::Row& r) { return r.text(0); },
        key);
  }
  // A fresh server has no rows here, so zero after a refused form proves that none of its fields
  // was written.
  std::int64_t settingRows() { return sql().scalar("SELECT count(*) FROM settings"); }
  // Includes the administrator that begin() signed in, so the count starts at one.
  std::int64_t adminCount() { return sql().scalar("SELECT count(*) FROM admins"); }

  // Writes the account straight to the store, past the form's rules, and returns the id that the
  // delete route takes.
  std::string addAdmin(const std::string& email, const std::string& password = "admin password") {
    // Password hashing is slow by design, so the default password is hashed once, on the first
    // call, and the result is shared by the later ones.
    static const std::string hash = base::HashPassword("admin password");
    db::Admin a;
    a.Email = email;
    a.PasswordHash = password == "admin password" ? hash : base::HashPassword(password);
    EXPECT_TRUE(stores().admins.create(a));
    return a.ID;
  }

  // Opens the login page first because the post needs a CSRF token. The redirect to /admin is the
  // proof of success, and the last request leaves the browser on the settings page, ready to post
  // its forms.
  Browser signIn(const std::string& email, const std::string& password = "admin password") {
    Browser b = browser();
    b.Get("/admin/login");
    const Reply r = b.Post("/admin/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(r.result_int(), 302) << email;
    EXPECT_EQ(header(r, "Location"), "/admin") << email;
    b.Get("/admin/settings");
    return b;
  }

  // Sends the files as given, with no other fields. An empty list, or a part under another name,
  // is how a missing logo is staged.
  std::pair<std::string, std::string> uploadLogo(const std::vector<Browser::FilePart>& files) {
    const Reply r = admin->PostMultipart("/admin/branding/logo", {}, files);
    EXPECT_EQ(r.result_int(), 302) << r.body();
    EXPECT_EQ(header(r, "Location"), "/admin/settings");
    return flashes(*admin);
  }

  // The provider option (label and radio) of that value.
  static std::string optionOf(const std::string& page, const std::string& value) {
    // Finds the radio by its value, then goes back to the nearest label before it and forward to
    // the end of the input tag. The result holds the label's class and ends with the input's
    // closing bracket, so a test can match " checked>" against "value=\"smtp\">" without seeing
    // the other provider.
    const auto at = page.find("name=\"email_provider\" value=\"" + value + "\"");
    if (at == std::string::npos) return "";
    const auto begin = page.rfind("<label", at);
    return page.substr(begin, page.find('>', at) + 1 - begin);
  }

  // The address the layout loads the logo from.
  static std::string logoURL(const std::string& page) {
    // Skips the five characters of src=" and reads up to the closing quote, so a version query
    // such as ?v= is part of the result. Empty if the page shows no uploaded or default logo
    // image.
    const auto at = page.find("src=\"/branding/logo");
    if (at == std::string::npos) return "";
    const auto start = at + 5;
    return page.substr(start, page.find('"', start) - start);
  }

  // Created in begin(), because a browser can only sign in once the server is running.
  std::unique_ptr<Browser> admin;
  std::mutex logMu;
  // Lines joined by newlines and guarded by logMu. Empty until begin() has installed the logger.
  std::string logged;
};

// The cases run in order against one server, and later ones build on what earlier ones stored.
// Each lists only the settings it is about; nullopt means that the row must be gone.
TEST_F(SettingsTest, SavesNormalisedValuesAndAppliesThemAtOnce) {
  begin("base_url: https://file.example\n");
  const struct {
    std::string name;
    Form form;
    std::map<std::string, OptText> want;
  } cases[] = {
      {"trimmed fields and ticked boxes",
       {{"base_url", "  https://veridy.example.org "},
        {"allow_public_directory", "on"},
        {"email_provider", "smtp"},
        {"smtp_host", " mail.example.org "},
        {"smtp_port", "2525"},
        {"smtp_from_address", "veridy@example.org"},
        {"daily_report_enabled", "true"},
        {"daily_report_time", " 07:30 "},
        {"slack_webhook_url", "https://hooks.example/services/x"},
        {"chat_post_mode", "announcement"},
        {"relaybox_api_key", "  rbx-key-1  "}},
       {{"base_url", "https://veridy.example.org"},
        {"allow_public_directory", "true"},
        {"email_provider", "smtp"},
        {"smtp_host", "mail.example.org"},
        {"smtp_port", "2525"},
        {"smtp_use_tls", "false"},  // unticked: stored, not removed
        {"daily_report_enabled", "true"},
        {"daily_report_time", "07:30"},
        {"slack_webhook_url", "https://hooks.example/services/x"},
        {"relaybox_api_key", "rbx-key-1"},
        {"chat_post_mode", "announcement"},
        {"rocketchat_webhook_url", std::nullopt}}},
      {"unknown provider, cleared fields, cron time",
       {{"email_provider", "sendmail"},
        {"smtp_use_tls", "yes"},
        {"daily_report_time", "30 8 * * 1-5"}},
       {{"email_provider", "relaybox"},
        {"base_url", std::nullopt},  // removed: the file's value is in force again
        {"smtp_host", std::nullopt},
        {"smtp_use_tls", "true"},
        {"allow_public_directory", "false"},
        {"daily_report_time", "30 8 * * 1-5"},
        {"chat_post_mode", "per_recipient"},
        {"relaybox_api_key", "rbx-key-1"}}},  // an empty secret field keeps the stored one
      {"provider letter case and the empty provider",
       {{"email_provider", "SMTP"}, {"daily_report_time", ""}, {"chat_post_mode", "Announcement"}},
       {{"email_provider", "relaybox"},
        {"daily_report_time", std::nullopt},
        {"chat_post_mode", "per_recipient"}}},
      {"organisation, sender and contact",
       {{"organisation_name", "  Zoë & Co  "},
        {"sender_name", "Acme \"Policies\""},
        {"contact_address", " policies@acme.example "}},
       {{"organisation_name", "Zoë & Co"},
        {"sender_name", "Acme \"Policies\""},
        {"contact_address", "policies@acme.example"}}},
      {"time zone", {{"time_zone", " America/Sao_Paulo "}}, {{"time_zone", "America/Sao_Paulo"}}},
      {"six-field cron",
       {{"daily_report_time", "0 15 9 * * *"}},
       {{"daily_report_time", "0 15 9 * * *"}}},
  };
  // The order matters: the relaybox key saved by the first case must still be there in the second,
  // whose form does not send it, while the base URL left out of the same form must be gone.
  for (const auto& c : cases) {
    const auto [success, error] = submit(c.form);
    EXPECT_EQ(success, "Settings saved and services reloaded") << c.name;
    EXPECT_EQ(error, "") << c.name;
    for (const auto& [key, value] : c.want) EXPECT_EQ(stored(key), value) << c.name << ": " << key;
  }
  // The reload published the last save.
  const auto cfg = application->Config();
  // The last form had no base URL, so the row is removed and the value from the configuration file
  // applies again.
  EXPECT_EQ(cfg->BaseURL, "https://file.example");
  // The last form named no provider either, which is stored as relaybox, just as "sendmail" and
  // "SMTP" were: the match is exact, in lower case.
  EXPECT_EQ(cfg->EmailProvider, "relaybox");
  EXPECT_EQ(cfg->DailyReportTime, "0 15 9 * * *");
  // Stored by the first case and kept through the five saves after it, none of which sent the
  // field.
  EXPECT_EQ(cfg->Relaybox->APIKey, "rbx-key-1");
  EXPECT_EQ(cfg->ChatPostMode, "per_recipient");
}

// Validation covers the whole form before the first write. Each case sends one bad field along
// with good ones, so a save that wrote as it went would leave rows behind.
TEST_F(SettingsTest, ARefusedFieldSavesNothing) {
  begin();
  const struct {
    Form refused;
    std::string message;
  } cases[] = {
      {{{"slack_webhook_url", "ftp://hooks.example/x"}},
       "Webhook URLs must start with http:// or https://"},
      {{{"rocketchat_webhook_url", "chat.example/hooks/x"}},
       "Webhook URLs must start with http:// or https://"},
      {{{"base_url", "veridy.example.org"}}, "Base URL must be an http(s) URL"},
      {{{"base_url", "HTTPS://veridy.example.org"}}, "Base URL must be an http(s) URL"},
      {{{"daily_report_time", "25:00"}}, std::string(kBadTime)},
      {{{"daily_report_time", "12:60"}}, std::string(kBadTime)},
      {{{"daily_report_time", "noon"}}, std::string(kBadTime)},
      {{{"daily_report_time", "0 0 9 * * * 2025"}}, std::string(kBadTime)},
      {{{"relaybox_base_url", "relay.example"}}, "Relaybox base URL must be an http(s) URL"},
      {{{"organisation_name", "Acme\r\nBcc: x@evil.example"}},
       "Organisation name must be one line of text without control characters"},
      {{{"sender_name", "Acme\x1b[31m"}},
       "Sender name must be one line of text without control characters"},
      {{{"sender_name", std::string(101, 'n')}}, "Sender name must be at most 100 characters"},
      {{{"contact_address", "policies@acme.example\nBcc: x@evil.example"}},
       "Contact address must be one line of text without control characters"},
      {{{"contact_address", "policies at acme"}}, "Contact address must be an e-mail address"},
      {{{"time_zone", "Nope/Nowhere"}}, std::string(kBadZone)},
      {{{"time_zone", "../etc/passwd"}}, std::string(kBadZone)},
      {{{"time_zone", "/etc/passwd"}}, std::string(kBadZone)},
      {{{"time_zone", "Europe"}}, std::string(kBadZone)},
      {{{"smtp_host", std::string(1001, 'h')}},
       "A setting can have at most 1000 characters: smtp_host has more"},
      {{{"smtp_password", std::string(1001, 'p')}},
       "A setting can have at most 1000 characters: smtp_password has more"},
      // The webhooks are checked first.
      {{{"base_url", "nope"}, {"slack_webhook_url", "nope"}},
       "Webhook URLs must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    Form form = {{"smtp_host", "mail.example.org"},
                 {"smtp_password", "secret-1"},
                 {"allow_public_directory", "on"}};
    // Assigns rather than inserts, so a bad smtp_host or smtp_password replaces the good one from
    // the base form.
    for (const auto& [k, v] : c.refused) form[k] = v;
    const auto [success, error] = submit(form);
    EXPECT_EQ(error, c.message) << c.refused.begin()->second;
    EXPECT_EQ(success, "");
    // Still zero after the earlier cases as well, since none of them may have saved anything.
    EXPECT_EQ(settingRows(), 0) << c.refused.begin()->second;
  }
}

// Uses a name with angle brackets, so the same checks show both that the name reaches the pages
// and that it is escaped on the way.
TEST_F(SettingsTest, TheOrganisationSpeaksOnThePagesPeopleSee) {
  begin();
  createDocument("Handbook", "handbook");
  // A new browser on each call has no session, so it sees what a visitor sees. The forged token
  // does not keep the document page from being rendered with the organisation's name.
  const auto pages = [this] {
    Browser visitor = browser();
    return std::vector<std::string>{visitor.Get("/admin/login").body(),
                                    visitor.Get("/doc/handbook?t=forged").body()};
  };
  // Unset: the product's own words.
  for (const std::string& page : pages()) {
    // One of the two is enough, because the pages present the name differently: as the logo's
    // alternative text or as a line of text.
    EXPECT_TRUE(contains(page, "alt=\"Veridy logo\"") || contains(page, "auth-brand\">Veridy<"))
        << page;
    // Without a contact address there must be no mail link at all, not one with an empty address.
    EXPECT_FALSE(contains(page, "mailto:"));
  }
  ASSERT_EQ(submit({{"organisation_name", "Acme <Corp>"}, {"contact_address", "help@acme.example"}})
                .first,
            "Settings saved and services reloaded");
  const std::vector<std::string> named = pages();
  EXPECT_TRUE(contains(named[0], "<div class=\"auth-brand\">Acme &lt;Corp&gt;</div>")) << named[0];
  // The title is either the name alone or a page title followed by a dash and the name; both are
  // accepted.
  EXPECT_TRUE(contains(named[0], "<title>Acme &lt;Corp&gt;</title>") ||
              contains(named[0], "- Acme &lt;Corp&gt;</title>"))
      << named[0];
  EXPECT_TRUE(contains(named[1], "alt=\"Acme &lt;Corp&gt; logo\"")) << named[1];
  EXPECT_TRUE(contains(named[1], "<span class=\"public-organisation\">Acme &lt;Corp&gt;</span>"));
  EXPECT_TRUE(contains(named[1], "help@acme.example</a>")) << named[1];
  // The escaped form being present does not rule out a raw one elsewhere on the page, so that is
  // checked on its own.
  EXPECT_FALSE(contains(named[1], "<Corp>"));
}

// A refused form returns with the typed values, while the stored ones stay as they were. Secrets
// are the exception and are not sent back.
TEST_F(SettingsTest, ARefusedFormComesBackAsTyped) {
  begin();
  // Stores a first name, so that the typed "Acme & Sons" and the stored "Acme" can be told apart
  // on the pages that follow.
  ASSERT_EQ(submit({{"organisation_name", "Acme"}}).first, "Settings saved and services reloaded");
  const auto [success, error] = submit({{"time_zone", "Europe/Berlinn"},
                                        {"organisation_name", "Acme & Sons"},
                                        {"smtp_host", "mail.example.org"},
                                        {"smtp_password", "secret-1"},
                                        {"allow_public_directory", "on"},
                                        {"email_provider", "smtp"}});
  // Only the zone is wrong, yet the valid name beside it must not be saved either.
  EXPECT_EQ(error, kBadZone);
  EXPECT_EQ(success, "");
  EXPECT_EQ(stored("organisation_name"), "Acme") << "nothing saved";
  EXPECT_EQ(stored("time_zone"), std::nullopt);

  // submit() read the page once already: it showed the flash with the form as typed, the
  // secret left out. Refuse again and look at that page.
  ASSERT_EQ(admin->Post("/admin/settings", {{"time_zone", "Europe/Berlinn"},
                                            {"organisation_name", "Acme & Sons"},
                                            {"smtp_password", "secret-1"},
                                            {"allow_public_directory", "on"},
                                            {"email_provider", "smtp"}})
                .result_int(),
            302);
  const std::string page = admin->Get("/admin/settings").body();
  EXPECT_EQ(flashText(page, "error"), kBadZone);
  // The misspelt zone is shown for correction, although it was refused and is not in the database.
  EXPECT_TRUE(contains(page, "name=\"time_zone\" maxlength=\"64\" value=\"Europe/Berlinn\"")) << page;
  EXPECT_TRUE(contains(page, "value=\"Acme &amp; Sons\""));
  EXPECT_TRUE(contains(page, "name=\"allow_public_directory\" value=\"true\" checked"));
  EXPECT_TRUE(contains(optionOf(page, "smtp"), " checked>"));
  // The secret was typed into the same form, but putting it in the page would expose it, so it has
  // to be entered again.
  EXPECT_FALSE(contains(page, "secret-1"));
  // Shown once: the next visit shows what is stored.
  const std::string again = admin->Get("/admin/settings").body();
  EXPECT_TRUE(contains(again, "value=\"Acme\""));
  EXPECT_FALSE(contains(again, "Europe/Berlinn"));
}

// Once the organisation's zone is saved, the pages and the mail read times in it with its
// abbreviation, and a due date typed on a form ends the day there. Kolkata: no daylight
// saving to make the expected texts depend on the date, and an offset that moves the minutes.
TEST_F(SettingsTest, TheOrganisationsZoneReachesPagesAndMail) {
  // The expected texts are computed here from the stored time of the acknowledgment, so the test
  // holds whenever it is run.
  begin();
  ASSERT_EQ(submit({{"time_zone", "Asia/Kolkata"}}).first, "Settings saved and services reloaded");
  EXPECT_EQ(application->Config()->TimeZone, "Asia/Kolkata");

  const std::string doc = createDocument("Handbook", "handbook");
  const std::string ann = createUser("Ann", "ann@example.org");
  assign(doc, ann);
  const std::string token = application->TokenManager().Generate(doc, ann);
  // The recipient has no session; the token in the link is what identifies the person and the
  // document.
  const std::string thanks = browser().Post("/doc/handbook/ack?t=" + token).body();
  const auto ackedAt = stores().acknowledgments.acknowledgedAt(doc, ann);
  ASSERT_TRUE(ackedAt);
  // Kolkata is five and a half hours ahead of UTC, 330 minutes. The day must be taken after the
  // shift: 18:45 UTC becomes 00:15 on the next day there, and the date has to follow.
  const auto local = floor<std::chrono::minutes>(*ackedAt) + std::chrono::minutes(330);
  const auto day = floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss clock{local - day};
  // Twelve-hour clock: hours 0 and 12 both read as 12, and 15 reads as 3. Below, anything before
  // hour 12 is AM.
  const int hour12 = clock.hours().count() % 12 == 0 ? 12 : int(clock.hours().count() % 12);
  const std::string at = fmt::format("{}:{:02d} {} IST", hour12, clock.minutes().count(),
                                     clock.hours().count() < 12 ? "AM" : "PM");
  const std::chrono::year_month_day date{day};
  // The recipient's page in the long form, the back office in the short one.
  EXPECT_TRUE(contains(thanks, fmt::format("{}, {} at {}", unsigned(date.day()), int(date.year()), at)))
      << at << "\n" << thanks;
  const std::string status = admin->Get("/admin/documents/" + doc + "/status").body();
  EXPECT_TRUE(contains(status, fmt::format("{}, {} {}", unsigned(date.day()), int(date.year()), at)))
      << at;
  // Exports stay UTC.
  const std::string csv = admin->Get("/admin/documents/" + doc + "/export.csv").body();
  // The same moment as on the pages, but in UTC and ISO 8601, whatever zone the organisation has
  // chosen.
  EXPECT_TRUE(contains(csv, base::FormatISO8601UTC(*ackedAt))) << csv;

  // The daily report mail, built over the saved settings.
  testing::TempDir peerDir;
  // A local SMTP server that records what it receives, so the mail can be read as it was sent.
  testing::SMTPPeer smtp(peerDir, {});
  config::SMTPConfig mail;
  mail.Host = "127.0.0.1";
  mail.Port = smtp.port();
  mail.FromAddress = "veridy@example.org";
  // The last report's time is where the next report's window begins, so fixing it makes the first
  // line of the mail predictable: 09:00 UTC is 14:30 in Kolkata. It must be stored before the
  // report runs.
  stores().settings.put("last_daily_report", "2025-03-05T09:00:00Z");
  // A scheduler of the test's own, over the application's saved configuration and database but
  // with a single e-mail channel that leads to the local peer. The report is run directly instead
  // of waiting for its time.
  scheduler::Scheduler::New(application->Config(), application->DBHandle(),
                            notifier::NewDispatcher({notifier::NewEmailNotifier(mail)}))
      ->runDailyReport({});
  const auto sent = smtp.events("data");
  ASSERT_EQ(sent.size(), 1u);
  // The peer records the message in hex, so it has to be decoded before its text can be searched.
  const std::string content = testing::FromHex(sent[0]["content"].get<std::string>());
  EXPECT_TRUE(contains(content, "Reporting window start: Wed, 05 Mar 2025 14:30:00 IST")) << content;
  constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Unlike the pages, the mail uses a 24-hour clock and a two-digit year, so 2031 would read 31.
  // Months count from 1 and the table from 0, hence the minus one.
  EXPECT_TRUE(contains(content, fmt::format(" - Handbook by Ann at {:02d} {} {:02d} {:02d}:{:02d} IST\r\n",
                                            unsigned(date.day()), kMonths[unsigned(date.month()) - 1],
                                            int(date.year()) % 100, clock.hours().count(),
                                            clock.minutes().count())))
      << content;

  // A due date typed now ends that day in Kolkata, and reads back as typed.
  const Reply r = admin->PostMultipart("/admin/documents/" + doc,
                                       {{"friendly_name", "Handbook"},
                                        {"link_slug", "handbook"},
                                        {"link_target", "https://example.org/handbook.pdf"},
                                        {"due_date", "2031-03-31"}});
  ASSERT_EQ(r.result_int(), 302) << r.body();
  // The day ends at 23:59:59 in Kolkata, which is 18:29:59 UTC on the same date. The comparison is
  // made in SQL and yields 1 when it holds; on failure the stored text is printed.
  EXPECT_EQ(sql().scalar("SELECT due_at = '2031-03-31 18:29:59+00:00' FROM documents WHERE id = ?", doc), 1)
      << sql().find("SELECT due_at FROM documents WHERE id = ?", [](const db::Row& row) { return row.text(0); }, doc).value_or("");
  // Reading it back must convert to the organisation's zone again to arrive at the date that was
  // typed.
  EXPECT_TRUE(contains(admin->Get("/admin/documents/" + doc + "/edit").body(), "value=\"2031-03-31\""));
}

// The settings of one form are saved together or not at all, and the configuration in force
// changes only after a complete save.
TEST_F(SettingsTest, AFailedSaveLeavesEveryStoredValueAsItWas) {
  begin();
  ASSERT_EQ(submit({{"base_url", "https://old.example"}}).first,
            "Settings saved and services reloaded");
  // The database refuses one of the later values of the form.
  testing::StageTrigger(sql(), "refuse_rocketchat", "BEFORE INSERT ON settings",
                        "NEW.key = 'rocketchat_webhook_url'", "refuse:refused by the test");
  // Posted directly because the answer is an error page; submit() would expect the redirect.
  const Reply r =
      admin->Post("/admin/settings", {{"base_url", "https://new.example"},
                                      {"smtp_host", "mail.example.org"},
                                      {"rocketchat_webhook_url", "https://chat.example/hooks/x"}});
  EXPECT_EQ(r.result_int(), 500);
  // The log names the setting whose write failed, which the administrator's page is not relied on
  // to tell.
  EXPECT_TRUE(contains(logged, "save setting rocketchat_webhook_url: ")) << logged;
  EXPECT_EQ(stored("base_url"), "https://old.example");
  EXPECT_EQ(stored("smtp_host"), std::nullopt);
  // The first save stored this as "false", since its form had the box unticked. The failed form
  // did not tick it either.
  EXPECT_EQ(stored("allow_public_directory"), "false");
  // No reload may follow a failed save, or the server would run on values that are not stored.
  EXPECT_EQ(application->Config()->BaseURL, "https://old.example");
}

// Walks both secrets through four states: set in the file only, stored over it, kept by an empty
// field, and cleared again. The page says that a secret is set, but not what it is.
TEST_F(SettingsTest, SecretsAreWriteOnly) {
  begin(
      "smtp:\n  host: file-host\n  port: 25\n  from_address: veridy@example.org\n  password: "
      "file-smtp-secret\n"
      "relaybox:\n  base_url: https://relay.example\n  api_key: file-relay-secret\n");
  const auto page = [&] { return admin->Get("/admin/settings").body(); };
  // Moves on by one character after each match, so the search ends when no occurrence is left.
  const auto count = [](const std::string& text, std::string_view needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };

  // Set in the configuration file only: shown as set, with the boxes to clear.
  std::string shown = page();
  // One for the SMTP password and one for the relaybox key.
  EXPECT_EQ(count(shown, kUnchanged), 2) << shown;
  EXPECT_TRUE(contains(shown, "name=\"smtp_clear_password\" value=\"on\""));
  EXPECT_TRUE(contains(shown, "name=\"relaybox_clear_key\" value=\"on\""));

  // The blanks around both secrets are trimmed, but those inside stay: " stored smtp secret " is
  // stored as "stored smtp secret".
  submit(
      {{"smtp_password", " stored smtp secret "}, {"relaybox_api_key", "  stored-relay-secret  "}});
  EXPECT_EQ(stored("smtp_password"), "stored smtp secret");
  EXPECT_EQ(stored("relaybox_api_key"), "stored-relay-secret");
  // The stored value wins over the one in the file, and does so without a restart.
  EXPECT_EQ(application->Config()->SMTP->Password, "stored smtp secret");

  // Empty fields keep them.
  submit({{"smtp_host", "other-host"}});
  EXPECT_EQ(stored("smtp_password"), "stored smtp secret");
  EXPECT_EQ(stored("relaybox_api_key"), "stored-relay-secret");
  shown = page();
  EXPECT_EQ(count(shown, kUnchanged), 2);

  // Clearing removes only the stored values: the file's are in force again and still set.
  submit({{"smtp_clear_password", "on"},
          {"relaybox_clear_key", "on"},
          {"smtp_password", "ignored-secret"}});
  // The form asked to clear the password and sent a new one at once. Clearing wins, so the new one
  // is not stored.
  EXPECT_EQ(stored("smtp_password"), std::nullopt);
  EXPECT_EQ(stored("relaybox_api_key"), std::nullopt);
  EXPECT_EQ(application->Config()->SMTP->Password, "file-smtp-secret");
  EXPECT_EQ(application->Config()->Relaybox->APIKey, "file-relay-secret");
  shown = page();
  // Still two, because the file's secrets count as set even with nothing stored.
  EXPECT_EQ(count(shown, kUnchanged), 2);

  // Covers the values from the file, the stored ones and the one that was sent but ignored, on the
  // last page and in the log of the whole run.
  for (const char* secret : {"file-smtp-secret", "file-relay-secret", "stored smtp secret",
                             "stored-relay-secret", "ignored-secret"}) {
    EXPECT_FALSE(contains(shown, secret)) << secret;
    std::lock_guard lock(logMu);
    EXPECT_FALSE(contains(logged, secret)) << secret;
  }
}

// The form shows what is stored, not what the file provides, except for the choices: the provider
// and the chat posts show the value in force, since a form always sends one of their options.
TEST_F(SettingsTest, FormShowsStoredValuesAndTheChosenProvider) {
  begin("base_url: https://file-only.example\nchat_post_mode: announcement\n");
  std::string page = admin->Get("/admin/settings").body();
  // Nothing stored: the file's base URL is in force but not shown; no secret is set.
  EXPECT_FALSE(contains(page, "file-only.example"));
  // With no secret in the file or the database, the field has its ordinary placeholder and there
  // is no box to clear it.
  EXPECT_TRUE(contains(page, "placeholder=\"SMTP password\""));
  EXPECT_FALSE(contains(page, kUnchanged));
  EXPECT_FALSE(contains(page, "smtp_clear_password"));
  EXPECT_TRUE(
      contains(page, "id=\"provider-relaybox\" class=\"provider-panel provider-panel-active\""));
  EXPECT_TRUE(contains(page, "id=\"provider-smtp\" class=\"provider-panel\""));
  // The chat posts in force are the chosen option, as the provider is, so a save keeps them.
  EXPECT_TRUE(contains(page, "<option value=\"announcement\" selected>"));
  // The panels are switched by the shared script (the pages carry no inline code); the browser
  // journeys exercise it.
  EXPECT_FALSE(contains(page, "<script>"));

  // The quotes in the address would end the value attribute early if they were not escaped.
  submit({{"base_url", "https://veridy.example/?a=\"b\""},
          {"email_provider", "smtp"},
          {"smtp_use_tls", "on"},
          {"smtp_port", "587"}});
  page = admin->Get("/admin/settings").body();
  EXPECT_TRUE(contains(page, "value=\"https://veridy.example/?a=&quot;b&quot;\"")) << page;
  EXPECT_TRUE(contains(page, "name=\"smtp_port\" min=\"1\" max=\"65535\" value=\"587\""));
  EXPECT_TRUE(contains(page, "name=\"smtp_use_tls\" value=\"true\" checked"));
  // The tag closes right after the value, so the box is not ticked: the form left it out, and that
  // was stored as "false".
  EXPECT_TRUE(contains(page, "name=\"allow_public_directory\" value=\"true\">"));
  EXPECT_TRUE(
      contains(optionOf(page, "smtp"), "<label class=\"provider-option provider-active\">"));
  EXPECT_TRUE(contains(optionOf(page, "smtp"), "value=\"smtp\" checked>"));
  EXPECT_TRUE(contains(optionOf(page, "relaybox"), "<label class=\"provider-option\">"));
  EXPECT_TRUE(contains(optionOf(page, "relaybox"), "value=\"relaybox\">"));
  EXPECT_TRUE(
      contains(page, "id=\"provider-smtp\" class=\"provider-panel provider-panel-active\""));
  EXPECT_TRUE(contains(page, "id=\"provider-relaybox\" class=\"provider-panel\""));
  // The form just sent had no chat post mode, which is stored as per_recipient. The stored value
  // now overrides the announcement mode from the file.
  EXPECT_TRUE(contains(page, "<option value=\"per_recipient\" selected>"));
}

// The form accepts six fields without checking their ranges, so minute 61 passes it and is refused
// only when the scheduler starts. The save has already happened by then and is not undone, and the
// message has to say both.
TEST_F(SettingsTest, ARejectedCronExpressionIsSavedAndReportedAsAFailedRestart) {
  HttpPeer slack;
  begin("slack_webhook_url: " + slack.url("/services/x") + "\n");
  const auto [success, error] = submit({{"daily_report_enabled", "on"},
                                        {"daily_report_time", "0 61 9 * * *"},
                                        {"slack_webhook_url", slack.url("/services/x")}});
  EXPECT_EQ(success, "");
  // Only the beginning is compared; the scheduler's own reason follows it.
  EXPECT_TRUE(error.starts_with("Settings saved but services failed to restart: start scheduler: "))
      << error;
  EXPECT_EQ(stored("daily_report_time"), "0 61 9 * * *");
  // The new configuration is published even though the scheduler could not start with it.
  EXPECT_EQ(application->Config()->DailyReportTime, "0 61 9 * * *");
}

// Starts without any webhook, so a delivery can only come from the one saved while the server was
// running.
TEST_F(SettingsTest, NotifyAllUsesANewlySavedWebhookWithoutRestart) {
  HttpPeer slack;
  begin();
  const std::string doc = createDocument("Policy", "policy");
  // This user has a Slack name and no e-mail address, which leaves Slack as the only way to reach
  // them.
  assign(doc, createUser("ann", std::nullopt, "ann_slack"));
  ASSERT_EQ(submit({{"slack_webhook_url", slack.url("/services/new")}}).first,
            "Settings saved and services reloaded");

  const Reply r = admin->Post("/admin/documents/" + doc + "/notify", {{"scope", "all"}});
  ASSERT_EQ(r.result_int(), 302);
  const std::string page = admin->Get("/admin/documents/" + doc + "/status").body();
  EXPECT_EQ(flashText(page, "success"), "Notifications delivered to 1 recipient(s) via Slack (1)");
  // One recipient, one request: a second would mean that the message was posted twice.
  ASSERT_EQ(slack.requests().size(), 1u);
  EXPECT_EQ(slack.requests()[0].target, "/services/new");
}

// Two separate barriers: without a session the answer is a redirect to the login page, even with a
// valid token; with a session but no token it is 403.
TEST_F(SettingsTest, RoutesNeedASignedInAdministratorAndTheCsrfToken) {
  begin();
  Browser stranger = browser();
  EXPECT_EQ(header(stranger.Get("/admin/settings"), "Location"), "/admin/login");
  stranger.Get("/admin/login");  // a CSRF token, but no session
  // All three routes are tried with the same form. Its content does not matter, as the session is
  // checked before it.
  for (const char* target : {"/admin/settings", "/admin/settings/admins", "/admin/branding/logo"}) {
    const Reply r = stranger.Post(target, {{"base_url", "https://evil.example"}});
    EXPECT_EQ(r.result_int(), 302) << target;
    EXPECT_EQ(header(r, "Location"), "/admin/login") << target;
  }
  // The last argument leaves the CSRF token out, though this browser holds one and is signed in.
  EXPECT_EQ(admin->Post("/admin/settings", {{"base_url", "https://evil.example"}}, {}, false)
                .result_int(),
            403);
  // Neither the stranger's posts nor the one without a token may have stored the base URL.
  EXPECT_EQ(settingRows(), 0);
}

// The cases run in order: the one that succeeds creates the account that the last two then collide
// with.
TEST_F(SettingsTest, AdminCreationRules) {
  begin();
  // One byte over the limit of 72. The nine characters of "123456789" are likewise one short of
  // the minimum of 10.
  const std::string longPassword(73, 'p');
  const struct {
    std::string email, password, confirmation;
    std::string success, error;
  } cases[] = {
      {"", "new password", "new password", "", "A valid admin email is required"},
      {"not an address", "new password", "new password", "", "A valid admin email is required"},
      {"new@example.org", "", "new password", "", "Password and confirmation are required"},
      {"new@example.org", "new password", "", "", "Password and confirmation are required"},
      // The mismatch is reported before the length.
      {"new@example.org", "short", "shorter", "", "Passwords do not match"},
      {"new@example.org", "123456789", "123456789", "", "Password must be at least 10 characters"},
      {"new@example.org", longPassword, longPassword, "", "Password must be at most 72 bytes"},
      {"  New.Admin@Example.ORG ", "new password", "new password",
       "Admin created. No invitation was sent, because e-mail is not set up: give them the "
       "password you chose, or set a temporary one on the server with veridy -reset-admin "
       "new.admin@example.org.",
       ""},
      {"new.admin@example.org", "other password", "other password", "",
       "An admin with that email already exists"},
      {"NEW.ADMIN@EXAMPLE.ORG", "other password", "other password", "",
       "An admin with that email already exists"},
  };
  for (const auto& c : cases) {
    const auto [success, error] =
        post("/admin/settings/admins", {{"admin_email", c.email},
                                        {"admin_password", c.password},
                                        {"admin_confirm_password", c.confirmation}});
    EXPECT_EQ(success, c.success) << c.email << " / " << c.password;
    EXPECT_EQ(error, c.error) << c.email << " / " << c.password;
  }
  // The administrator from begin() and the single account created; the refused cases added none.
  EXPECT_EQ(adminCount(), 2);
  // The address was typed with blanks and capitals and is stored trimmed and in lower case, which
  // is what makes the later spellings duplicates. The password was chosen for the account, so no
  // change is forced at the first sign-in.
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM admins WHERE email = 'new.admin@example.org' AND "
                         "force_password_reset = 0"),
            1);
  // The new administrator signs in at once with the password given.
  signIn("new.admin@example.org", "new password");

  const std::string page = admin->Get("/admin/settings").body();
  const auto first = page.find("<strong class=\"break-all\">admin@example.org</strong>");
  const auto second = page.find("<strong class=\"break-all\">new.admin@example.org</strong>");
  // Both must be found before they are compared, since npos is the largest value and would make
  // the order check meaningless.
  ASSERT_NE(first, std::string::npos) << page;
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_TRUE(contains(page, "Created " + base::FormatShortDate(base::Now())));
}

// Two rules are at work, not deleting oneself and not deleting the last account, and the order in
// which they apply decides the message.
TEST_F(SettingsTest, AdminDeletionRules) {
  begin();
  const std::string self = stores().admins.findByEmail("admin@example.org")->ID;
  const std::string other = addAdmin("other@example.org");
  // Signed in before the deletion, to see afterwards what becomes of a session that was already
  // open.
  Browser otherBrowser = signIn("other@example.org");
  const auto remove = [&](const std::string& id) {
    return post("/admin/settings/admins/" + id + "/delete", {});
  };

  // A malformed id does not reach the deletion and gets 404 instead of a redirect, so the helper
  // cannot be used.
  EXPECT_EQ(admin->Post("/admin/settings/admins/not-a-uuid/delete").result_int(), 404);
  // An unknown id deletes nothing.
  EXPECT_EQ(remove(base::NewUUID()).first, "Admin deleted");
  EXPECT_EQ(adminCount(), 2);
  // Refused although a second administrator exists, so this is not the rule about the last
  // account.
  EXPECT_EQ(remove(self).second, "You cannot delete your own account");
  EXPECT_EQ(adminCount(), 2);

  const std::string page = admin->Get("/admin/settings").body();
  EXPECT_TRUE(contains(page, "action=\"/admin/settings/admins/" + other + "/delete\""));
  EXPECT_EQ(remove(other).first, "Admin deleted");
  EXPECT_EQ(adminCount(), 1);
  // The deleted administrator's session ends with the account.
  EXPECT_EQ(header(otherBrowser.Get("/admin/settings"), "Location"), "/admin/login");

  // Both rules apply now that one account is left, and the one about one's own account is
  // reported.
  EXPECT_EQ(remove(self).second, "You cannot delete your own account");
  // An unknown id was answered with "Admin deleted" while there were two accounts. With one left
  // it is refused, so the count is checked whether or not the id exists.
  EXPECT_EQ(remove(base::NewUUID()).second,
            "Could not delete admin: cannot delete the last admin account");
  EXPECT_EQ(adminCount(), 1);
}

// If counting the accounts and deleting one were separate steps, both requests could see two
// accounts and leave none. Exactly one must survive, whichever request comes first.
TEST_F(SettingsTest, TwoAdministratorsDeletingEachOtherLeaveExactlyOne) {
  begin();
  // Several rounds give the two requests more chances to overlap.
  for (int round = 0; round < 3; ++round) {
    // Also removes the administrator from begin() and the survivor of the round before, so that
    // the two accounts added next are the only ones.
    sql().exec("DELETE FROM admins");
    const std::string a = addAdmin("a" + std::to_string(round) + "@example.org");
    const std::string b = addAdmin("b" + std::to_string(round) + "@example.org");
    // Both sign in before either deletes, so that only the deletions run against each other.
    Browser byA = signIn("a" + std::to_string(round) + "@example.org");
    Browser byB = signIn("b" + std::to_string(round) + "@example.org");
    // The async policy forces a thread of its own; without it the call could be put off until
    // get() and the two would run one after the other. Each browser is used by one thread only.
    auto first = std::async(std::launch::async,
                            [&] { return byA.Post("/admin/settings/admins/" + b + "/delete"); });
    auto second = std::async(std::launch::async,
                             [&] { return byB.Post("/admin/settings/admins/" + a + "/delete"); });
    // Only the status is checked, since the loser's redirect depends on timing: it may be sent to
    // the login page because its account is gone, or back to the settings with a refusal.
    EXPECT_EQ(first.get().result_int(), 302);
    EXPECT_EQ(second.get().result_int(), 302);
    EXPECT_EQ(adminCount(), 1) << "round " << round;
  }
}

// Uploads two logos under the same file name and then tries uploads that must be refused, checking
// after each that the second logo is still served.
TEST_F(SettingsTest, LogoUploadReplacesTheLogoEveryPageShows) {
  begin();
  // Without an upload the address has no version.
  const std::string defaultURL = logoURL(admin->Get("/admin/settings").body());
  EXPECT_EQ(defaultURL, "/branding/logo");

  // Not const, because std::tie assigns to both again in the loop over the refusals.
  auto [success, error] = uploadLogo({{"logo", "logo.png", kPng, "image/png"}});
  EXPECT_EQ(success, "Branding logo updated");
  // The path is relative to the data directory, where the file lies under data/branding.
  EXPECT_EQ(stored("branding_logo"), "branding/logo.png");
  // A new browser without a session: the logo is public, as visitors' pages show it.
  Reply r = browser().Get("/branding/logo");
  EXPECT_EQ(r.body(), kPng);
  EXPECT_EQ(header(r, "Content-Type"), "image/png");
  // Pages address the new logo by a new URL, so a cached old one is not shown.
  const std::string firstURL = logoURL(admin->Get("/admin/settings").body());
  EXPECT_TRUE(firstURL.starts_with("/branding/logo?v=")) << firstURL;
  EXPECT_EQ(logoURL(browser().Get("/").body()), firstURL);

  // Same name, other bytes. The version in the address must change even so, or browsers would go
  // on showing the first logo from their cache.
  const std::string second = std::string("\x89PNG\r\n\x1a\n", 8) + "second logo, same name";
  uploadLogo({{"logo", "logo.png", second, "image/png"}});
  EXPECT_EQ(browser().Get("/branding/logo").body(), second);
  const std::string secondURL = logoURL(admin->Get("/admin/settings").body());
  EXPECT_TRUE(secondURL.starts_with("/branding/logo?v="));
  EXPECT_NE(secondURL, firstURL);

  // Refusals keep the logo in force.
  const struct {
    std::vector<Browser::FilePart> files;
    std::string error;
  } refusals[] = {
      {{{"logo", "logo.txt", "just text", "text/plain"}},
       "logo must be a PNG, JPEG, GIF, SVG, or WebP image"},
      {{{"logo", "big.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3'000'000, 'x'),
         "image/png"}},
       "file exceeds the maximum allowed size of 2097152 bytes"},
      {{}, "Logo file is required"},
      {{{"other", "logo.png", kPng, "image/png"}}, "Logo file is required"},
  };
  for (const auto& c : refusals) {
    std::tie(success, error) = uploadLogo(c.files);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(success, "");
    EXPECT_EQ(stored("branding_logo"), "branding/logo.png");
    // Compares the bytes served, because the stored path alone would look the same if a refused
    // upload had overwritten the file.
    EXPECT_EQ(browser().Get("/branding/logo").body(), second);
  }
  // A refused upload must not leave its file in the data directory either.
  EXPECT_FALSE(std::filesystem::exists(dir.file("data/branding/big.png")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("data/branding/logo.txt")));
}

}  // namespace
}  // namespace veridy::server
