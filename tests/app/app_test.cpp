#include "app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "app/settings.h"
#include "base/password.h"
#include "base/timezone.h"
#include "support/tempdir.h"

namespace veridy::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

class AppTest : public ::testing::Test {
 protected:
  Options options(const std::string& yaml = "") {
    WriteFile(dir.file("config.yaml"),
              "data_dir: " + dir.file("data") + "\ncookie_secret: s3cret\n" + yaml);
    Options o;
    o.Config.ConfigPath = dir.file("config.yaml");
    return o;
  }
  TempDir dir;
  ScopedEnv e1{"VERIDY_LISTEN_ADDR", std::nullopt};
  ScopedEnv e2{"VERIDY_DATA_DIR", std::nullopt};
  ScopedEnv e3{"VERIDY_TOKEN_TTL_HOURS", std::nullopt};
};

void addAdmin(App& a, const std::string& email, const std::string& password) {
  a.DB().acquire()->exec(
      "INSERT INTO admins (id, email, password_hash, force_password_reset) VALUES (?, ?, ?, 0)",
      "a-" + email, email, base::HashPassword(password));
}

TEST_F(AppTest, SetupCodeWhileNoAdministratorExists) {
  const auto first = App::New(options());
  EXPECT_TRUE(std::regex_match(first->SetupCode(), std::regex("[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}")))
      << first->SetupCode();
  const auto second = App::New(options());
  EXPECT_NE(second->SetupCode(), first->SetupCode());
  addAdmin(*second, "ann@example.org", "pw");
  EXPECT_EQ(App::New(options())->SetupCode(), "");
}

TEST_F(AppTest, TokenLifetime) {
  EXPECT_EQ(App::New(options())->TokenTTL(), std::chrono::hours(168));
  {
    // Tokens are keyed by the secret's bytes: another process with the same secret reads them.
    const auto a = App::New(options());
    const auto b = App::New(options());
    const std::string doc = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    const std::string user = "7ba7b810-9dad-41d1-80b4-00c04fd430c8";
    const auto data = b->TokenManager().Parse(a->TokenManager().Generate(doc, user));
    EXPECT_EQ(data.UserID, user);
    ASSERT_TRUE(data.ExpiresAt.has_value());
    EXPECT_EQ(*data.ExpiresAt - data.IssuedAt, std::chrono::hours(168));
  }
  EXPECT_EQ(App::New(options("token_ttl_hours: 24\n"))->TokenTTL(), std::chrono::hours(24));
  Options o = options("token_ttl_hours: 24\n");
  o.TokenTTL = std::chrono::hours(2);
  EXPECT_EQ(App::New(o)->TokenTTL(), std::chrono::hours(2));
}

TEST_F(AppTest, SnapshotsAreReplacedNeverChanged) {
  const auto app = App::New(options("base_url: http://file.example\n"));
  const auto before = app->Config();
  SaveSetting(&app->DB(), "base_url", "https://db.example");
  EXPECT_EQ(app->Config()->BaseURL, "http://file.example");  // not yet reloaded
  const auto after = app->ReloadSettings();
  EXPECT_EQ(after->BaseURL, "https://db.example");
  EXPECT_EQ(app->Config(), after);
  EXPECT_EQ(before->BaseURL, "http://file.example");  // an old snapshot never changes
}

TEST_F(AppTest, ListenOverrideSurvivesReloads) {
  ScopedEnv listen("VERIDY_LISTEN_ADDR", ":7000");
  const auto app = App::New(options());
  app->OverrideListenAddr(":9000");
  EXPECT_EQ(app->Config()->ListenAddr, ":9000");
  EXPECT_EQ(app->ReloadSettings()->ListenAddr, ":9000");
}

TEST_F(AppTest, StoredSettingsAreNormalisedAndAppliedAtStart) {
  {
    const auto app = App::New(options());
    app->DB().acquire()->exec("INSERT INTO settings (key, value) VALUES ('daily_report_enabled', 'yes')");
  }
  const auto app = App::New(options());
  EXPECT_TRUE(app->Config()->DailyReportEnabled);
  EXPECT_EQ(app->DB().acquire()->first("SELECT value FROM settings WHERE key = 'daily_report_enabled'",
                                       [](const db::Row& r) { return r.text(0); }),
            "true");
}

// Times are shown in the zone of the snapshot in force: the file's at start, a stored one
// after a reload, and UTC (with a warning) for a stored name no zone answers to.
TEST_F(AppTest, TheDisplayZoneFollowsTheSnapshot) {
  const base::ScopedDisplayZone restore(base::DisplayZone());
  const auto app = App::New(options("time_zone: America/New_York\n"));
  EXPECT_EQ(base::DisplayZone()->name(), "America/New_York");
  SaveSetting(&app->DB(), "time_zone", "Australia/Sydney");
  EXPECT_EQ(app->ReloadSettings()->TimeZone, "Australia/Sydney");
  EXPECT_EQ(base::DisplayZone()->name(), "Australia/Sydney");
  app->DB().acquire()->exec("UPDATE settings SET value = 'Mars/Olympus' WHERE key = 'time_zone'");
  EXPECT_EQ(app->ReloadSettings()->TimeZone, "Mars/Olympus");
  EXPECT_EQ(base::DisplayZone()->name(), "UTC");
  SaveSetting(&app->DB(), "time_zone", "");
  app->ReloadSettings();
  EXPECT_EQ(base::DisplayZone()->name(), "America/New_York") << "the file's zone again";
}

TEST_F(AppTest, ResetAdminPassword) {
  const auto app = App::New(options());
  addAdmin(*app, "ann@example.org", "old password");
  const std::string temp = app->ResetAdminPassword("  ANN@Example.org ");
  EXPECT_TRUE(std::regex_match(temp, std::regex("[0-9a-f]{24}")));
  const auto [hash, force] = *app->DB().acquire()->first(
      "SELECT password_hash, force_password_reset FROM admins WHERE email = 'ann@example.org'",
      [](const db::Row& r) { return std::pair(r.text(0), r.boolean(1)); });
  EXPECT_TRUE(base::CheckPassword(hash, temp));
  EXPECT_FALSE(base::CheckPassword(hash, "old password"));
  EXPECT_TRUE(force);

  try {
    app->ResetAdminPassword("Nobody@example.org");
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "admin \"nobody@example.org\" not found: record not found");
  }
}

// A serving container keeps its data directory for as long as it lives; the maintenance
// commands' containers open it beside one.
TEST_F(AppTest, ServingTakesTheDataDirectoryForItsLifetime) {
  Options serve = options();
  serve.Serve = true;
  auto first = App::New(serve);
  try {
    App::New(serve);
    ADD_FAILURE() << "a second serving container started";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "another Veridy server is running on data directory " + dir.file("data") + " (pid " +
                  std::to_string(::getpid()) +
                  "); stop it first, or give this one a data_dir of its own");
  }
  EXPECT_NO_THROW(App::New(options()));
  first.reset();
  EXPECT_NO_THROW(App::New(serve));
}

TEST_F(AppTest, StartErrorsCarryTheirContext) {
  WriteFile(dir.file("config.yaml"), "max_upload_size: 0\ncookie_secret: s\n");
  Options o;
  o.Config.ConfigPath = dir.file("config.yaml");
  try {
    App::New(o);
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "max_upload_size must be positive, got 0");
  }
}

}  // namespace
}  // namespace veridy::app
