/*
 * These tests drive the CSRF check through a Router: a GET hands out a token in both cookie and
 * page, and a POST must bring it back in cookie and form field. The fixture's store reads a clock
 * the tests move by hand, so expiry needs no waiting. One test takes the check apart into its
 * cookie and field steps, with a guard between them, and the last adds the Referer rule for HTTPS.
 */
#include "http/csrf.h"

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "http/headers.h"
#include "http_test_util.h"

namespace veridy::http {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::HeaderList;
using testing::HeaderValues;

class CsrfTest : public ::testing::Test {
 protected:
  CsrfTest() { build(false); }

  // Replaces both store and router, so it must run before a test issues its tokens: a token from
  // the earlier store is unknown to the new one.
  void build(bool secure) {
    // The lambda reads `now_` at each call, so adding to `now_` moves the store's time forward.
    store_ = std::make_shared<CsrfStore>(12h, [this] { return now_; });
    CsrfOptions o;
    o.secure = secure;
    router_ = std::make_unique<Router>();
    auto admin = router_->Group("/admin");
    admin.Use(CsrfCheck(store_, o));
    admin.Get("/form", [](Context& ctx) {
      ctx.response().Text(std::string(ctx.request().LocalString("csrf_token")));
    });
    admin.Post("/save", [](Context& ctx) { ctx.response().Text("saved"); });
  }

  // A token issued on a form page, as (cookie header, token).
  std::string issue() {
    const Response res = Call(*router_, "GET", "/admin/form");
    return res.body();
  }

  // An empty cookie token leaves the Cookie header out altogether, and an empty field token sends
  // an unrelated field instead, so each half can be missing on its own.
  Response post(const std::string& cookieToken, const std::string& fieldToken,
                HeaderList extra = {}) {
    HeaderList h{{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!cookieToken.empty()) h.emplace_back("Cookie", "veridy_csrf=" + cookieToken);
    for (auto& e : extra) h.push_back(e);
    return Call(*router_, "POST", "/admin/save", h,
                fieldToken.empty() ? "x=1" : "csrf_token=" + fieldToken);
  }

  base::Time now_ = base::Now();
  std::shared_ptr<CsrfStore> store_;
  std::unique_ptr<Router> router_;
};

TEST_F(CsrfTest, SafeMethodsIssueAndReuseTheToken) {
  const Response res = Call(*router_, "GET", "/admin/form");
  const std::string token = res.body();
  EXPECT_FALSE(token.empty());
  const auto cookies = HeaderValues(res, "Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // The expiry can be compared exactly because the store's clock stands still at `now_` during the
  // request.
  EXPECT_EQ(cookies[0],
            "veridy_csrf=" + token + "; Expires=" + HttpDate(now_ + 12h) + "; SameSite=Strict");
  EXPECT_EQ(res.headers().Get("Vary"), "Cookie");

  // A valid cookie token is reused; an unknown one is replaced.
  EXPECT_EQ(Call(*router_, "GET", "/admin/form", {{"Cookie", "veridy_csrf=" + token}}).body(),
            token);
  EXPECT_NE(Call(*router_, "GET", "/admin/form", {{"Cookie", "veridy_csrf=made-up"}}).body(),
            "made-up");
}

TEST_F(CsrfTest, MatchingKnownTokenIsAccepted) {
  const std::string token = issue();
  const Response res = post(token, token);
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), "saved");
  EXPECT_EQ(HeaderValues(res, "Set-Cookie").size(), 1u);  // extended and sent again
}

// Both tokens are genuine here, so each refusal comes from a missing half or from the mismatch,
// not from an unknown token.
TEST_F(CsrfTest, RefusalsAre403Forbidden) {
  const std::string token = issue();
  const std::string other = issue();
  const struct {
    std::string name, cookie, field;
  } cases[] = {
      {"missing field", token, ""},
      {"missing cookie", "", token},
      {"field differs from cookie", token, other},
  };
  for (const auto& c : cases) {
    const Response res = post(c.cookie, c.field);
    EXPECT_EQ(res.status(), 403) << c.name;
    EXPECT_EQ(res.body(), "Forbidden") << c.name;
  }
}

TEST_F(CsrfTest, UnknownTokenIsRefusedAndItsCookieExpired) {
  // As after a restart: the browser still holds a token this store never issued.
  const std::string stale = base::NewUUID();
  // Cookie and field agree, which shows that a match alone is not enough: the store must recognise
  // the token as well.
  const Response res = post(stale, stale);
  EXPECT_EQ(res.status(), 403);
  const auto cookies = HeaderValues(res, "Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_TRUE(cookies[0].starts_with("veridy_csrf=; Max-Age=0")) << cookies[0];
}

// The cookie value a response sets, as a browser would keep it.
std::string cookieToken(const Response& res) {
  for (const auto& v : HeaderValues(res, "Set-Cookie")) {
    // The prefix "veridy_csrf=" is 12 characters long, so the value starts at 12 and runs for the
    // position of the first ';' less 12.
    if (v.starts_with("veridy_csrf=")) return v.substr(12, v.find(';') - 12);
  }
  return {};
}

// Counted from issue, the token first runs to 12h. Use at 11h extends it to 23h, and use at 22h
// extends it to 34h. The last post comes at exactly 34h and is refused, so the end of the period
// is already outside it. The cookie is taken from each answer while the field stays as rendered,
// so a renewed cookie must still match the old field.
TEST_F(CsrfTest, TokensExpireTwelveHoursAfterLastUse) {
  const std::string field = issue();  // the form's token stays as the page rendered it
  std::string cookie = field;
  now_ += 11h;
  Response res = post(cookie, field);
  EXPECT_EQ(res.status(), 200);  // use extends it
  cookie = cookieToken(res);
  now_ += 11h;
  res = post(cookie, field);
  EXPECT_EQ(res.status(), 200);
  cookie = cookieToken(res);
  now_ += 12h;
  EXPECT_EQ(post(cookie, field).status(), 403);
}

TEST_F(CsrfTest, TokensAreBoundToThisProcessAndCannotBeForged) {
  const std::string token = issue();
  // Swapping the last character for '0', or for '1' if it already was '0', guarantees a different
  // token of the same length.
  const std::string tampered = token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0");
  EXPECT_EQ(post(tampered, tampered).status(), 403);
  // Another process (a restart) has another key: its tokens are strangers here.
  CsrfStore other(12h, [this] { return now_; });
  // This store has the same lifetime and clock as the fixture's, so expiry cannot be the reason
  // for the refusal.
  const std::string foreign = other.Mint();
  EXPECT_EQ(post(foreign, foreign).status(), 403);
  // A field minted for another browser does not pass with this browser's cookie, even when
  // both are genuine.
  EXPECT_EQ(post(token, issue()).status(), 403);
}

// The order under test is cookie step, guard, field step. Only the field step needs the body, so a
// request the guard turns away costs no form parsing.
TEST(CsrfSplitTest, AGuardBetweenTheStepsRefusesBeforeTheFormIsRead) {
  auto store = std::make_shared<CsrfStore>();
  const CsrfCheck csrf(store, CsrfOptions{});
  Router router;
  auto admin = router.Group("/admin");
  admin.Use(csrf.CookieStep());
  admin.Use([](Context& ctx) {
    // Returning without ctx.Next() ends the chain here, so neither the field step nor the handler
    // runs.
    if (ctx.request().Header("X-Signed-In").empty()) {
      ctx.response().Redirect("/admin/login");
      return;
    }
    ctx.Next();
  });
  admin.Use(csrf.FieldStep());
  admin.Post("/save", [](Context& ctx) { ctx.response().Text("saved"); });

  const std::string token = store->Mint();
  const HeaderList form{{"Content-Type", "application/x-www-form-urlencoded"},
                        {"Cookie", "veridy_csrf=" + token}};
  // A body that would fail to parse proves it was never looked at.
  HeaderList broken = form;
  // Entry 0 is the Content-Type. Multipart without a boundary cannot be parsed, so a 302 shows
  // that the guard answered first.
  broken[0].second = "multipart/form-data";
  EXPECT_EQ(Call(router, "POST", "/admin/save", broken, "junk").status(), 302);
  EXPECT_EQ(Call(router, "POST", "/admin/save", {{"Content-Type", "multipart/form-data"}}, "junk").status(),
            403);  // no cookie: refused before the guard and before the body
  HeaderList signedIn = form;
  signedIn.emplace_back("X-Signed-In", "1");
  EXPECT_EQ(Call(router, "POST", "/admin/save", signedIn, "csrf_token=" + token).body(), "saved");
  EXPECT_EQ(Call(router, "POST", "/admin/save", signedIn, "csrf_token=").status(), 403);
  Request::Init head;
  head.method = "POST";
  head.target = "/admin/save";
  head.headers.Add("Cookie", "veridy_csrf=" + token);
  // The cookie can also be judged by itself, on a request that has no form at all.
  EXPECT_TRUE(csrf.CookieValid(Request(std::move(head))));
}

TEST_F(CsrfTest, OverHttpsTheRefererMustBeSameOrigin) {
  build(true);
  const Response form = Call(*router_, "GET", "/admin/form");
  EXPECT_NE(HeaderValues(form, "Set-Cookie")[0].find("; Secure"), std::string::npos);
  const std::string token = form.body();
  const HeaderList https{{"X-Forwarded-Proto", "https"}, {"Host", "docs.example.org"}};
  // Token and cookie stay valid in each call, so the status depends on the Referer alone.
  auto with = [&](std::string referer) {
    HeaderList h = https;
    if (!referer.empty()) h.emplace_back("Referer", referer);
    return post(token, token, h).status();
  };
  EXPECT_EQ(with(""), 403);
  EXPECT_EQ(with("http://docs.example.org/admin/form"), 403);
  EXPECT_EQ(with("https://evil.example.org/admin/form"), 403);
  // This host begins with the real one, so comparing only the start of the Referer would wrongly
  // accept it.
  EXPECT_EQ(with("https://docs.example.org.evil.net/"), 403);
  EXPECT_EQ(with("https://docs.example.org/admin/form"), 200);
  // Plain HTTP needs no Referer.
  EXPECT_EQ(post(token, token).status(), 200);
}

}  // namespace
}  // namespace veridy::http
