/*
 * Tests the session store through three small routes that read, log in and log out. A login answer
 * carries the session id as its body and the cookie in a header; cookieFrom turns that header into
 * the one a browser would send, and passing it to the next Call continues the session. Time comes
 * from now_, which tests move forward to reach an expiry without waiting.
 */
#include "http/session.h"

#include <gtest/gtest.h>

#include "http/csrf.h"
#include "http_test_util.h"

namespace veridy::http {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::HeaderValues;

// Pulls "name=value" out of a Set-Cookie value.
std::string cookiePair(const std::string& setCookie) {
  // Without a semicolon find returns npos, and the whole value is returned.
  return setCookie.substr(0, setCookie.find(';'));
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    SessionOptions o;
    o.cookieName = "veridy_session";
    o.secure = true;
    // Reads now_ at each call instead of copying it, so changing the member ages sessions that
    // already exist.
    o.clock = [this] { return now_; };
    store_ = std::make_unique<SessionStore>(o);
    router_.Get("/get", [this](Context& ctx) {
      ctx.response().Text(store_->Get(ctx).Get("user").value_or("<none>"));
    });
    router_.Post("/login", [this](Context& ctx) {
      Session& s = store_->Get(ctx);
      // Comes before Set and Save, so the user is stored under the new id, and the id sent as the
      // body matches the cookie.
      s.Regenerate();
      s.Set("user", std::string(ctx.request().Query("user")));
      s.Save();
      ctx.response().Text(s.id());
    });
    router_.Post("/logout", [this](Context& ctx) { store_->Get(ctx).Destroy(); });
  }

  // The session cookie a response sets, as the browser sends it back.
  static testing::HeaderList cookieFrom(const Response& res) {
    const auto values = HeaderValues(res, "Set-Cookie");
    EXPECT_EQ(values.size(), 1u);
    return {{"Cookie", values.empty() ? "" : cookiePair(values[0])}};
  }

  // Declared before store_ and so destroyed after it, because the store's clock reads this member.
  base::Time now_ = base::Now();
  std::unique_ptr<SessionStore> store_;
  Router router_;
};

TEST_F(SessionTest, SaveSendsTheCookieWithLifetimeAndFlags) {
  const Response res = Call(router_, "POST", "/login?user=ann");
  const auto values = HeaderValues(res, "Set-Cookie");
  ASSERT_EQ(values.size(), 1u);
  // The lifetime is 12 h × 3,600 = 43,200 seconds, and Expires gives the same moment as a date.
  // The cookie value is the bare session id.
  EXPECT_EQ(values[0], "veridy_session=" + res.body() + "; Max-Age=43200; Expires=" +
                           HttpDate(now_ + 12h) + "; Path=/; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(Call(router_, "GET", "/get", cookieFrom(res)).body(), "ann");
  // Reading alone neither stores nor sends anything.
  const Response anon = Call(router_, "GET", "/get");
  EXPECT_EQ(anon.body(), "<none>");
  EXPECT_TRUE(HeaderValues(anon, "Set-Cookie").empty());
  // Only ann's login counts; the anonymous read added no entry.
  EXPECT_EQ(store_->size(), 1u);
}

TEST_F(SessionTest, RegenerateGivesANewIdAndDropsTheOldOne) {
  const Response first = Call(router_, "POST", "/login?user=ann");
  // Sends ann's cookie along, so the login replaces her session instead of adding a second one.
  // The size of 1 at the end confirms it.
  const Response second = Call(router_, "POST", "/login?user=bob", cookieFrom(first));
  EXPECT_NE(first.body(), second.body());
  EXPECT_EQ(Call(router_, "GET", "/get", cookieFrom(first)).body(), "<none>");
  EXPECT_EQ(Call(router_, "GET", "/get", cookieFrom(second)).body(), "bob");
  EXPECT_EQ(store_->size(), 1u);
}

TEST_F(SessionTest, DestroyDeletesDataAndExpiresTheCookie) {
  const auto cookie = cookieFrom(Call(router_, "POST", "/login?user=ann"));
  const Response out = Call(router_, "POST", "/logout", cookie);
  const auto values = HeaderValues(out, "Set-Cookie");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_NE(values[0].find("Max-Age=0"), std::string::npos) << values[0];
  EXPECT_NE(values[0].find("Expires=Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos);
  // Sends the old cookie again, as a client that ignored the deletion would: the data has to be
  // gone from the store, not just the cookie.
  EXPECT_EQ(Call(router_, "GET", "/get", cookie).body(), "<none>");
  EXPECT_EQ(store_->size(), 0u);
}

TEST_F(SessionTest, SessionsExpireTwelveHoursAfterTheLastSave) {
  const auto cookie = cookieFrom(Call(router_, "POST", "/login?user=ann"));
  // One second before the end the session still works, and at exactly 12 h it is gone. The read in
  // between did not extend it, since only Save does.
  now_ += 12h - 1s;
  EXPECT_EQ(Call(router_, "GET", "/get", cookie).body(), "ann");
  now_ += 1s;
  EXPECT_EQ(Call(router_, "GET", "/get", cookie).body(), "<none>");
  EXPECT_EQ(store_->size(), 0u);
}

TEST_F(SessionTest, TheStoreIsCappedAndDropsTheSessionClosestToExpiry) {
  SessionOptions o;
  o.cookieName = "veridy_session";
  o.clock = [this] { return now_; };
  o.maxSessions = 3;
  // Replaces the store made by the fixture. The routes reach it through store_ at each call, so
  // they use the new one.
  store_ = std::make_unique<SessionStore>(o);
  std::vector<testing::HeaderList> cookies;
  for (const char* user : {"ann", "bob", "cy", "dee"}) {
    cookies.push_back(cookieFrom(Call(router_, "POST", std::string("/login?user=") + user)));
    // The gap gives each session its own expiry. Ann's is the earliest, so the fourth login pushes
    // her out.
    now_ += 1s;
  }
  EXPECT_EQ(store_->size(), 3u);
  EXPECT_EQ(Call(router_, "GET", "/get", cookies[0]).body(), "<none>");  // the oldest went
  EXPECT_EQ(Call(router_, "GET", "/get", cookies[3]).body(), "dee");
}

TEST_F(SessionTest, DeleteWhereEndsEveryOtherSessionOfTheSameUser) {
  const Response kept = Call(router_, "POST", "/login?user=ann");
  const auto other = cookieFrom(Call(router_, "POST", "/login?user=ann"));
  const auto bob = cookieFrom(Call(router_, "POST", "/login?user=bob"));
  EXPECT_EQ(store_->Peek(kept.body(), "user"), "ann");
  // The last argument names the session to spare, so of ann's two only the other one is deleted,
  // and bob's does not match.
  EXPECT_EQ(store_->DeleteWhere("user", "ann", kept.body()), 1u);
  EXPECT_EQ(Call(router_, "GET", "/get", cookieFrom(kept)).body(), "ann");
  EXPECT_EQ(Call(router_, "GET", "/get", other).body(), "<none>");
  EXPECT_EQ(Call(router_, "GET", "/get", bob).body(), "bob");
  EXPECT_FALSE(store_->Peek("no-such-id", "user"));
}

}  // namespace
}  // namespace veridy::http
