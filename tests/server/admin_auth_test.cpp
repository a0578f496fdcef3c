// Sign-in, first-administrator setup, sign-out and password change over HTTP.

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "base/log.h"
#include "base/password.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::header;
using testing::Reply;
using testing::ServerTest;

// Runs a server for each test and talks to it through Browsers, each with its own cookies, so two
// of them act as two separate sessions. A test calls start(), fills or empties the admins table
// through the stores or plain SQL, fetches the sign-in page for a CSRF token and then posts forms.
// Outcomes are read from the replies, the database and the log, which the fixture gathers in
// logLines. Log lines can arrive while a test is reading, so logLines is touched only under logMu.
class AdminAuthTest : public ServerTest {
 protected:
  void SetUp() override {
    // The sink holds a pointer to the fixture and must not outlive it, so TearDown() puts another
    // logger in its place.
    log::SetDefault(std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines += std::string(line) + "\n";
    }));
  }
  void TearDown() override {
    // The base goes first, so that lines logged during its teardown still reach logLines; the sink
    // is replaced before the members it writes to are destroyed.
    ServerTest::TearDown();
    log::SetDefault(std::make_shared<log::Logger>(log::StderrSink()));
  }
  // Returns a copy made under the lock, so the caller can search it while the server goes on
  // logging.
  std::string logged() {
    std::lock_guard lock(logMu);
    return logLines;
  }
  // The only administrator: every test here starts from an empty admins table.
  void addAdmin(const std::string& email, const std::string& password, bool force = false) {
    db::Admin admin;
    admin.Email = email;
    admin.PasswordHash = base::HashPassword(password);
    admin.ForcePasswordReset = force;
    // A failed ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_TRUE(stores().admins.createFirst(admin)) << "an administrator exists already";
  }
  // A browser that has fetched the sign-in page, so it holds a CSRF token.
  Browser atLogin() {
    Browser b = browser();
    b.Get("/admin/login");
    return b;
  }
  // The browser is taken by reference because a sign-in changes its cookies, and later requests
  // have to send the new ones.
  Reply signIn(Browser& b, const std::string& email, const std::string& password) {
    return b.Post("/admin/login", {{"email", email}, {"password", password}});
  }
  std::int64_t adminCount() { return sql().scalar("SELECT count(*) FROM admins"); }

  std::mutex logMu;
  std::string logLines;
};

TEST_F(AdminAuthTest, FirstAdministratorWithTheSetupCode) {
  start();
  // There is a code only because start() found no administrator;
  // SetupWithoutACodeInMemoryIsUnavailable covers the opposite case.
  const std::string code = application->SetupCode();
  Browser b = atLogin();
  const Reply form = b.Get("/admin/login");
  EXPECT_NE(form.body().find("Set up Veridy"), std::string::npos);
  EXPECT_NE(form.body().find("name=\"setup_code\""), std::string::npos);

  const struct {
    std::string code;
    std::string email;
    std::string password;
    std::string message;
  } refusals[] = {
      {"0000-0000-0000", "ann@example.org", "long enough pw", "Invalid setup code. The code is printed in the server log at startup."},
      {code, "not an address", "long enough pw", "A valid email address is required"},
      {code, "ann@example.org", "123456789", "Password must be at least 10 characters"},
      {code, "ann@example.org", std::string(73, 'p'), "Password must be at most 72 bytes"},
  };
  // Each row is wrong in one way only, so the message can have just one cause. The two passwords
  // lie one past the limits: 9 characters where 10 are needed, 73 bytes where 72 are allowed.
  for (const auto& c : refusals) {
    const Reply r = b.Post("/admin/login", {{"setup_code", c.code}, {"email", c.email}, {"password", c.password}});
    EXPECT_EQ(r.result_int(), 401) << c.message;
    EXPECT_NE(r.body().find(c.message), std::string::npos) << c.message;
  }
  // No refusal may leave a row behind, or the server would leave setup mode and the accepted post
  // below would be handled as an ordinary sign-in.
  EXPECT_EQ(adminCount(), 0);
  EXPECT_NE(logged().find("level=WARN msg=\"first-admin setup attempt with wrong setup code\" ip=127.0.0.1"),
            std::string::npos);

  // Lower case with blanks around it is accepted; exactly 10 bytes is long enough.
  std::string typed = code;
  for (char& ch : typed) ch = static_cast<char>(std::tolower(ch));
  const Reply ok = b.Post("/admin/login", {{"setup_code", "  " + typed + " "}, {"email", " Ann@Example.org "}, {"password", "0123456789"}});
  EXPECT_EQ(ok.result_int(), 302);
  EXPECT_EQ(header(ok, "Location"), "/admin");
  // The address is stored trimmed and in lower case, which is what lets a later sign-in match it
  // however it is typed.
  EXPECT_EQ(sql().first("SELECT email FROM admins", [](const db::Row& r) { return r.text(0); }), "ann@example.org");
  EXPECT_NE(logged().find("msg=\"first admin account created\" ip=127.0.0.1"), std::string::npos);
  // A 200 shows that setup also signed the browser in; without a session this page redirects to
  // the sign-in page. The welcome message waits here because nothing has fetched a page since the
  // post.
  const Reply next = b.Get("/admin/password");
  EXPECT_EQ(next.result_int(), 200);
  EXPECT_NE(next.body().find("Admin account created! Welcome to Veridy."), std::string::npos);

  // Setup mode is over: the sign-in page is the normal one.
  Browser other = atLogin();
  EXPECT_NE(other.Get("/admin/login").body().find("Welcome back"), std::string::npos);
}

TEST_F(AdminAuthTest, TwoSimultaneousSetupsCreateOneAdministrator) {
  start();
  const std::string code = application->SetupCode();
  // Both browsers fetch their page before either one posts, so each holds a token and sees the
  // server still in setup mode.
  Browser a = atLogin();
  Browser b = atLogin();
  // The async policy forces a thread of its own. Without it the call could be deferred until
  // get(), and the two posts would run one after the other.
  auto first = std::async(std::launch::async, [&] {
    return a.Post("/admin/login", {{"setup_code", code}, {"email", "a@example.org"}, {"password", "0123456789a"}});
  });
  auto second = std::async(std::launch::async, [&] {
    return b.Post("/admin/login", {{"setup_code", code}, {"email", "b@example.org"}, {"password", "0123456789b"}});
  });
  const Reply r1 = first.get();
  const Reply r2 = second.get();
  // Either request may win, so the statuses are compared without regard to order.
  std::multiset<unsigned> statuses{r1.result_int(), r2.result_int()};
  EXPECT_EQ(statuses, (std::multiset<unsigned>{302, 401}));
  const Reply& loser = r1.result_int() == 401 ? r1 : r2;
  // The loser either saw the count or lost at the insert; both answer the same.
  const bool lostRace = loser.body().find("Could not create the admin account; it may already exist") != std::string::npos;
  // In this case the first administrator was already stored when the request was handled, so it
  // was treated as an ordinary sign-in with an email nobody has.
  const bool sawNormalMode = loser.body().find("Invalid credentials") != std::string::npos;
  EXPECT_TRUE(lostRace || sawNormalMode) << loser.body();
  EXPECT_EQ(adminCount(), 1);
}

TEST_F(AdminAuthTest, SetupWithoutACodeInMemoryIsUnavailable) {
  // Start while an administrator exists, so no code is made; then the table empties.
  start();
  addAdmin("ann@example.org", "0123456789");
  // The row outlives the restart, so the second start() finds an administrator and makes no code.
  stop();
  start();
  ASSERT_EQ(application->SetupCode(), "");
  sql().exec("DELETE FROM admins");
  Browser b = atLogin();
  const Reply r = b.Post("/admin/login", {{"setup_code", "X"}, {"email", "b@example.org"}, {"password", "0123456789"}});
  // With no administrator left the post counts as a setup attempt, but there is no code to compare
  // it with. That gives a 503 instead of the 401 for a wrong code, and the body stays general
  // while the log records the failure.
  EXPECT_EQ(r.result_int(), 503);
  EXPECT_EQ(r.body(), "Internal Server Error");
  EXPECT_NE(logged().find("msg=\"request failed\" status=503"), std::string::npos);
  // An empty table alone does not bring the setup form back; without a code in memory the normal
  // page is shown.
  EXPECT_NE(b.Get("/admin/login").body().find("Welcome back"), std::string::npos);
}

TEST_F(AdminAuthTest, SignInAndItsRefusals) {
  start();
  addAdmin("ann@example.org", "correct horse");
  Browser b = atLogin();

  // An unknown email and a bad password get the same message on the page; only the log tells them
  // apart. An empty reason means that the log is not searched for that row. The password is
  // compared as typed: one trailing blank makes it wrong.
  const struct {
    std::string email;
    std::string password;
    std::string message;
    std::string reason;
  } refusals[] = {
      {"", "x", "Email and password are required", ""},
      {"ann@example.org", "", "Email and password are required", ""},
      {"nobody@example.org", "correct horse", "Invalid credentials", "unknown email"},
      {"ann@example.org", "correct horse ", "Invalid credentials", "bad password"},
      {"ann@example.org", "correct horse" + std::string(70, 'x'), "Invalid credentials", "bad password"},
  };
  // These five refusals and the one after the loop make six at most, below the ten failures that
  // OnlyFailedSignInsCountTowardsTheLimit shows to be allowed. Five more rows would turn the good
  // sign-in below into a 429.
  for (const auto& c : refusals) {
    const Reply r = signIn(b, c.email, c.password);
    EXPECT_EQ(r.result_int(), 401) << c.email;
    EXPECT_NE(r.body().find(c.message), std::string::npos) << c.email;
    // The form that comes back must not carry the typed password.
    EXPECT_EQ(r.body().find("name=\"password\" value"), std::string::npos);
    if (!c.reason.empty()) {
      EXPECT_NE(logged().find("msg=\"admin login failed\" reason=\"" + c.reason + "\" ip=127.0.0.1"),
                std::string::npos);
    }
  }
  // The address stays filled in, lower-cased and trimmed.
  EXPECT_NE(signIn(b, " NOBODY@Example.org ", "x").body().find("value=\"nobody@example.org\""), std::string::npos);

  const std::string before = b.cookie("veridy_session");
  const Reply ok = signIn(b, "  ANN@example.ORG ", "correct horse");
  EXPECT_EQ(ok.result_int(), 302);
  EXPECT_EQ(header(ok, "Location"), "/admin");
  EXPECT_FALSE(b.cookie("veridy_session").empty());
  // The session value has to change at sign-in, so that one handed out earlier does not become a
  // signed-in session.
  EXPECT_NE(b.cookie("veridy_session"), before);
  EXPECT_NE(logged().find("msg=\"admin login succeeded\" ip=127.0.0.1"), std::string::npos);

  // Signed in: the sign-in page sends the administrator on.
  const Reply again = b.Get("/admin/login");
  EXPECT_EQ(again.result_int(), 302);
  EXPECT_EQ(header(again, "Location"), "/admin");
  // Signing out takes a POST, so merely following a link cannot end the session.
  EXPECT_EQ(b.Get("/admin/logout").result_int(), 405);
}

TEST_F(AdminAuthTest, OnlyFailedSignInsCountTowardsTheLimit) {
  start();
  addAdmin("ann@example.org", "correct horse");
  Browser b = atLogin();
  // Nine failures leave one to spare. Had the good sign-in after them been counted as the tenth,
  // the next wrong password would get 429 instead of 401.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(signIn(b, "ann@example.org", "wrong").result_int(), 401);
  EXPECT_EQ(signIn(b, "ann@example.org", "correct horse").result_int(), 302);  // not counted
  // Drops the signed-in session; otherwise the sign-in page would answer with a redirect to /admin
  // instead of 200.
  b.cookies().erase("veridy_session");
  EXPECT_EQ(b.Get("/admin/login").result_int(), 200);  // GET never limited
  const Reply tenth = signIn(b, "ann@example.org", "wrong");
  EXPECT_EQ(tenth.result_int(), 401);
  EXPECT_EQ(header(tenth, "X-RateLimit-Limit"), "10");
  EXPECT_EQ(header(tenth, "X-RateLimit-Remaining"), "0");
  // The right password is used on purpose: once the limit is reached, the credentials no longer
  // matter.
  const Reply eleventh = signIn(b, "ann@example.org", "correct horse");
  EXPECT_EQ(eleventh.result_int(), 429);
  EXPECT_EQ(eleventh.body(), "Too many login attempts. Please try again later.");
  const int retryAfter = std::stoi(header(eleventh, "Retry-After"));
  // The wait is at most 900 seconds; the lower bound leaves about 100 for the requests above to
  // have taken.
  EXPECT_GT(retryAfter, 800);
  EXPECT_LE(retryAfter, 900);
  EXPECT_EQ(header(eleventh, "X-Frame-Options"), "DENY");
}

TEST_F(AdminAuthTest, SignOutEndsTheSession) {
  start();
  addAdmin("ann@example.org", "correct horse");
  Browser b = atLogin();
  ASSERT_EQ(signIn(b, "ann@example.org", "correct horse").result_int(), 302);
  // Kept from before the sign-out, so that it can be presented again below.
  const std::string session = b.cookie("veridy_session");
  ASSERT_EQ(b.Get("/admin/password").result_int(), 200);

  const Reply out = b.Post("/admin/logout");
  EXPECT_EQ(out.result_int(), 302);
  EXPECT_EQ(header(out, "Location"), "/admin/login");
  const Reply page = b.Get("/admin/login");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("Signed out"), std::string::npos);
  EXPECT_EQ(b.Get("/admin/login").body().find("Signed out"), std::string::npos);  // shown once

  Browser stale = atLogin();
  // Puts the old value into a browser that never signed out. The redirect shows that the session
  // ended on the server and not just in the first browser's cookies.
  stale.cookies()["veridy_session"] = session;
  const Reply r = stale.Get("/admin/password");
  EXPECT_EQ(r.result_int(), 302);
  EXPECT_EQ(header(r, "Location"), "/admin/login");
}

TEST_F(AdminAuthTest, DeletedAdministratorIsSentToSignInAndLosesTheCookie) {
  start();
  addAdmin("ann@example.org", "correct horse");
  Browser b = atLogin();
  ASSERT_EQ(signIn(b, "ann@example.org", "correct horse").result_int(), 302);
  // The session itself is left alone; only the account behind it disappears.
  sql().exec("DELETE FROM admins");
  const Reply r = b.Get("/admin/password");
  EXPECT_EQ(r.result_int(), 302);
  EXPECT_EQ(header(r, "Location"), "/admin/login");
  EXPECT_EQ(b.cookie("veridy_session"), "");
}

TEST_F(AdminAuthTest, PasswordChangeChecksInOrder) {
  start();
  addAdmin("ann@example.org", "correct horse");
  Browser b = atLogin();
  ASSERT_EQ(signIn(b, "ann@example.org", "correct horse").result_int(), 302);
  // The third row is wrong in two ways, a bad current password and a new one of 9 characters, and
  // the length is reported. The current password is therefore checked last.
  const struct {
    std::string current;
    std::string next;
    std::string confirm;
    std::string message;
  } cases[] = {
      {"correct horse", "", "", "New password is required"},
      {"correct horse", "0123456789", "0123456789x", "Passwords do not match"},
      {"wrong", "012345678", "012345678", "Password must be at least 10 characters"},
      {"correct horse", std::string(73, 'x'), std::string(73, 'x'), "Password must be at most 72 bytes"},
      {"", "0123456789", "0123456789", "Current password is incorrect"},
      {"wrong", "0123456789", "0123456789", "Current password is incorrect"},
  };
  for (const auto& c : cases) {
    const Reply r = b.Post("/admin/password", {{"current_password", c.current}, {"new_password", c.next}, {"confirm_password", c.confirm}});
    EXPECT_EQ(r.result_int(), 302) << c.message;
    EXPECT_EQ(header(r, "Location"), "/admin/password") << c.message;
    // A refusal is a redirect, and its message appears on the next page fetched, so each row reads
    // its own before the next one posts.
    EXPECT_NE(b.Get("/admin/password").body().find(c.message), std::string::npos) << c.message;
  }
  const Reply ok = b.Post("/admin/password", {{"current_password", "correct horse"}, {"new_password", "battery staple"}, {"confirm_password", "battery staple"}});
  EXPECT_EQ(header(ok, "Location"), "/admin");
  EXPECT_NE(b.Get("/admin/password").body().find("Password updated"), std::string::npos);

  Browser fresh = atLogin();
  EXPECT_EQ(signIn(fresh, "ann@example.org", "correct horse").result_int(), 401);
  const Reply second = signIn(fresh, "ann@example.org", "battery staple");
  ASSERT_EQ(second.result_int(), 302);
  // A change of password ends the administrator's other sessions, not the one that made it.
  Browser third = atLogin();
  ASSERT_EQ(signIn(third, "ann@example.org", "battery staple").result_int(), 302);
  ASSERT_EQ(third.Post("/admin/password", {{"current_password", "battery staple"}, {"new_password", "horse battery"}, {"confirm_password", "horse battery"}}).result_int(), 302);
  EXPECT_EQ(third.Get("/admin/users").result_int(), 200);
  // Three sessions were open when the third browser changed the password. Its own still works,
  // while this one and the first are sent to sign in.
  EXPECT_EQ(header(fresh.Get("/admin/users"), "Location"), "/admin/login");
  EXPECT_EQ(header(b.Get("/admin/users"), "Location"), "/admin/login");
  fresh = atLogin();
  EXPECT_EQ(signIn(fresh, "ann@example.org", "battery staple").result_int(), 401);
  EXPECT_EQ(signIn(fresh, "ann@example.org", "horse battery").result_int(), 302);
  fresh = atLogin();
  EXPECT_EQ(signIn(fresh, "ann@example.org", "horse battery").result_int(), 302);
}

TEST_F(AdminAuthTest, ForcedChangeAfterACommandLineReset) {
  start();
  addAdmin("ann@example.org", "correct horse");
  const std::string temporary = application->ResetAdminPassword("ann@example.org");
  Browser b = atLogin();
  // The old password stops working at once, although the server was not restarted after the reset.
  EXPECT_EQ(signIn(b, "ann@example.org", "correct horse").result_int(), 401);
  const Reply r = signIn(b, "ann@example.org", temporary);
  EXPECT_EQ(r.result_int(), 302);
  EXPECT_EQ(header(r, "Location"), "/admin/password");
  EXPECT_NE(b.Get("/admin/password").body().find("Please set a new password to continue."), std::string::npos);

  // Until a new password is chosen, the temporary one opens nothing but the password page.
  for (const char* page : {"/admin", "/admin/users", "/admin/settings", "/ADMIN/Documents/"}) {
    // The last path differs in case and ends with a slash: the hold applies however the address is
    // written.
    const Reply held = b.Get(page);
    EXPECT_EQ(held.result_int(), 302) << page;
    EXPECT_EQ(header(held, "Location"), "/admin/password") << page;
  }
  EXPECT_EQ(header(b.Post("/admin/users", {{"name", "Eve"}}), "Location"), "/admin/password");
  // The redirect alone would not prove that the post was ignored, so the table is checked as well.
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM users"), 0);

  // The current password is not asked for while the reset is pending...
  const Reply changed = b.Post("/admin/password", {{"current_password", "anything"}, {"new_password", "new password 1"}, {"confirm_password", "new password 1"}});
  EXPECT_EQ(header(changed, "Location"), "/admin");
  // Clearing the flag is what releases the other pages and brings the current-password check back.
  EXPECT_EQ(sql().scalar("SELECT force_password_reset FROM admins"), 0);
  EXPECT_EQ(b.Get("/admin/users").result_int(), 200);
  // ...and is again afterwards.
  b.Post("/admin/password", {{"current_password", "anything"}, {"new_password", "new password 2"}, {"confirm_password", "new password 2"}});
  EXPECT_NE(b.Get("/admin/password").body().find("Current password is incorrect"), std::string::npos);
}

}  // namespace
}  // namespace veridy::server
