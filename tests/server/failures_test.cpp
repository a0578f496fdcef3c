// A database that fails is a 500 through the central error handler: never read as "no such
// document" (404), "not assigned" (401) or "not signed in" (a redirect to the sign-in page).

#include <gtest/gtest.h>

#include <mutex>
#include <utility>

#include "base/log.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::Reply;
using testing::ServerTest;

class FailuresTest : public ServerTest {
 protected:
  void SetUp() override {
    log::SetDefault(std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines += std::string(line) + "\n";
    }));
    start();
  }
  void TearDown() override {
    ServerTest::TearDown();
    log::SetDefault(std::make_shared<log::Logger>(log::StderrSink()));
  }
  std::string takeLog() {
    std::lock_guard lock(logMu);
    return std::exchange(logLines, "");
  }

  std::mutex logMu;
  std::string logLines;
};

TEST_F(FailuresTest, MissingTableIsAServerErrorNotARefusal) {
  const std::string doc = createDocument("Safety", "safety");
  const std::string user = createUser("Ann");
  assign(doc, user);
  const std::string link = "/doc/safety?t=" + application->TokenManager().Generate(doc, user);
  Browser admin = adminBrowser();
  Browser recipient = browser();

  const struct {
    std::string table;
    Browser& browser;
    std::string target;
  } cases[] = {
      {"access_logs", recipient, link},  // the opening shown and recorded
      {"assignments", recipient, link},
      {"documents", recipient, link},
      {"admins", admin, "/admin"},        // the guard's lookup of the signed-in administrator
      {"admins", admin, "/admin/login"},  // sends a signed-in administrator on
  };
  for (const auto& c : cases) {
    // Renamed away rather than dropped, so the next case finds it again; renaming a parent
    // table carries its foreign keys along.
    sql().execScript("ALTER TABLE " + c.table + " RENAME TO away");
    takeLog();
    const Reply r = c.browser.Get(c.target);
    sql().execScript("ALTER TABLE away RENAME TO " + c.table);

    EXPECT_EQ(r.result_int(), 500) << c.table << " " << c.target;
    // As plain text in the back office, inside the recipient's layout on their side.
    EXPECT_NE(r.body().find("Internal Server Error"), std::string::npos) << c.table << " " << c.target;
    const std::string logged = takeLog();
    EXPECT_NE(logged.find("msg=\"request failed\" status=500"), std::string::npos) << logged;
    EXPECT_NE(logged.find(onPostgres() ? "relation \\\"" + c.table + "\\\" does not exist"
                                        : "no such table: " + c.table),
              std::string::npos)
        << logged;
  }

  // Whole again, the same requests succeed: the failures above came from the missing tables.
  EXPECT_EQ(recipient.Get(link).result_int(), 200);
  EXPECT_EQ(admin.Get("/admin").result_int(), 200);
}

}  // namespace
}  // namespace veridy::server
