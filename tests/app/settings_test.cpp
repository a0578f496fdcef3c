/*
 * Checks how rows of the settings table are laid over a config, how boolean rows are brought to
 * one spelling, and how a single row is saved or removed. Each test gets its own migrated
 * database. Rows are mostly planted with plain SQL and read back the same way, so what the
 * functions under test did is judged by the table itself and not by another of those functions.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "support/tempdir.h"

namespace veridy::app {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // The helpers below query the settings table directly, so the schema has to be migrated before a
  // test body runs.
  void SetUp() override {
    config::Config c;
    c.DataDir = dir.file("data");
    database = db::Open(c);
    db::Automigrate(*database);
  }
  // Keeps the value exactly as given, blanks included, so a test can plant rows that SaveSetting
  // would trim or delete. REPLACE lets a test overwrite a key it stored earlier, as the smtp_port
  // test does.
  void store(const std::string& key, const std::string& value) {
    database->acquire()->exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key,
                              value);
  }
  // Gives nullopt when there is no row, which keeps a deleted setting apart from one stored as
  // empty text.
  std::optional<std::string> stored(const std::string& key) {
    return database->acquire()->first("SELECT value FROM settings WHERE key = ?",
                                      [](const db::Row& r) { return r.text(0); }, key);
  }
  // Members are destroyed in reverse order, so the database handle is let go before the directory
  // that holds its files.
  testing::TempDir dir;
  std::shared_ptr<db::Database> database;
};

// Case and surrounding blanks do not matter. Text outside the accepted words gives false without
// an error, so "2", "y" and "enabled" read as off.
TEST(ParseBoolTest, LenientValues) {
  for (const char* yes : {"1", "on", "yes", "true", "checked", " TRUE ", "Yes", "ON"}) {
    EXPECT_TRUE(ParseBool(yes)) << yes;
  }
  for (const char* no : {"0", "off", "no", "false", "", "  ", "2", "y", "enabled"}) {
    EXPECT_FALSE(ParseBool(no)) << no;
  }
}

TEST_F(SettingsTest, OverlayAppliesNonEmptyRowsAndNeverTouchesTheBase) {
  config::Config base;
  base.BaseURL = "https://file.example";
  base.SMTP = config::SMTPConfig{"file-host", 25, "", "", "a@b", false};
  store("base_url", "   ");            // blank: the file value stays
  store("email_provider", " smtp ");  // trimmed
  store("allow_public_directory", "on");
  // 70000 is above 65535, the highest TCP port, so the row is ignored and port 25 from the base
  // survives.
  store("smtp_port", "70000");        // out of range: the file port stays
  // Passwords and API keys keep their blanks, unlike email_provider above, because a blank can be
  // part of a secret.
  store("smtp_password", "  keep blanks ");
  store("relaybox_api_key", " key ");
  store("daily_report_time", "07:15");
  store("listen_addr", ":1");         // not settable from the database
  store("last_daily_report", "2025-01-01T00:00:00Z");

  const config::Config c = ApplySettings(database.get(), base);
  EXPECT_EQ(c.BaseURL, "https://file.example");
  EXPECT_EQ(c.EmailProvider, "smtp");
  EXPECT_TRUE(c.AllowPublicDirectory);
  EXPECT_EQ(c.SMTP->Port, 25);
  EXPECT_EQ(c.SMTP->Host, "file-host");
  EXPECT_EQ(c.SMTP->Password, "  keep blanks ");
  ASSERT_TRUE(c.Relaybox.has_value());
  EXPECT_EQ(c.Relaybox->APIKey, " key ");
  EXPECT_EQ(c.DailyReportTime, "07:15");
  // The base never set ListenAddr, so ":80" is the default of config::Config; the stored ":1" had
  // no effect.
  EXPECT_EQ(c.ListenAddr, ":80");
  // The base record is untouched.
  EXPECT_FALSE(base.Relaybox.has_value());
  EXPECT_EQ(base.EmailProvider, "relaybox");
}

// The SMTP section is optional, and the mere presence of an smtp row creates it. Text that is no
// number leaves the port at 0, while "2525" is taken over.
TEST_F(SettingsTest, SmtpRowCreatesTheSectionEvenWhenItsValueIsRejected) {
  store("smtp_port", "not-a-port");
  const config::Config c = ApplySettings(database.get(), config::Config{});
  ASSERT_TRUE(c.SMTP.has_value());
  EXPECT_EQ(c.SMTP->Port, 0);
  store("smtp_port", "2525");
  EXPECT_EQ(ApplySettings(database.get(), config::Config{}).SMTP->Port, 2525);
}

// A null database is accepted by all three functions: the overlay returns the base values, and the
// two that write do nothing instead of throwing.
TEST_F(SettingsTest, NoDatabaseMeansAPlainCopyAndNoWrites) {
  config::Config base;
  base.BaseURL = "http://x";
  EXPECT_EQ(ApplySettings(nullptr, base).BaseURL, "http://x");
  EXPECT_NO_THROW(normalizeLegacySettings(nullptr));
  EXPECT_NO_THROW(SaveSetting(nullptr, "base_url", "x"));
}

TEST_F(SettingsTest, LegacyBooleansAreRewritten) {
  const struct {
    const char* key;
    const char* before;
    const char* after;
  } cases[] = {
      {"daily_report_enabled", "on", "true"},
      {"allow_public_directory", "TRUE", "true"},
      {"smtp_use_tls", "no", "false"},
  };
  for (const auto& c : cases) store(c.key, c.before);
  // Rows are picked by key and not by value, so an "on" under a text setting has to survive.
  store("base_url", "on");  // not a boolean key
  normalizeLegacySettings(database.get());
  for (const auto& c : cases) EXPECT_EQ(stored(c.key), c.after) << c.key;
  EXPECT_EQ(stored("base_url"), "on");

  // Exact "true"/"false" are not rewritten: their update time stays.
  database->acquire()->exec("UPDATE settings SET updated_at = 'then' WHERE key = 'smtp_use_tls'");
  // The first pass already left "false" here, so this second pass has nothing to rewrite and the
  // marker 'then' must remain.
  normalizeLegacySettings(database.get());
  EXPECT_EQ(database->acquire()->first("SELECT updated_at FROM settings WHERE key = 'smtp_use_tls'",
                                       [](const db::Row& r) { return r.text(0); }),
            "then");
}

TEST_F(SettingsTest, SaveUpsertsTrimmedAndDeletesOnEmpty) {
  SaveSetting(database.get(), "base_url", "  https://a.example ");
  EXPECT_EQ(stored("base_url"), "https://a.example");
  SaveSetting(database.get(), "base_url", "https://b.example");
  EXPECT_EQ(stored("base_url"), "https://b.example");
  // Two saves under the same key leave one row, so the second replaced the first.
  EXPECT_EQ(database->acquire()->scalar("SELECT count(*) FROM settings"), 1);

  config::Config base;
  base.BaseURL = "https://file.example";
  EXPECT_EQ(ApplySettings(database.get(), base).BaseURL, "https://b.example");
  // A blank value removes the row, which lets the value from the file show through again.
  SaveSetting(database.get(), "base_url", "   ");
  EXPECT_FALSE(stored("base_url").has_value());
  EXPECT_EQ(ApplySettings(database.get(), base).BaseURL, "https://file.example");
  EXPECT_NO_THROW(SaveSetting(database.get(), "base_url", ""));  // deleting a missing row
}

}  // namespace
}  // namespace veridy::app
