// The generic steps, assembled the way the service assembles them.
#include <gtest/gtest.h>

#include <regex>

#include "base/log.h"
#include "base/uuid.h"
#include "http/access_log.h"
#include "http/http_error.h"
#include "http/rate_limiter.h"
#include "http/recover.h"
#include "http/request_id.h"
#include "http/security_headers.h"
#include "http_test_util.h"

namespace veridy::http {
namespace {

using namespace std::chrono_literals;
using testing::Call;

// Holds the chain under test. Recover is added first and so wraps the others, and the access log
// writes into `lines_`, where a test can read one entry per request.
class ChainTest : public ::testing::Test {
 protected:
  ChainTest() {
    router_.Use(Recover());
    router_.Use(RequestId());
    router_.Use(AccessLog([this](std::string_view line) { lines_.emplace_back(line); }, false));
    router_.Use(SecurityHeaders());
    router_.Get("/ok", [](Context& ctx) { ctx.response().Text("ok"); });
    // A plain exception stands for an unexpected fault, while the HttpError below carries its own
    // status and message.
    router_.Get("/fail", [](Context&) -> void { throw std::runtime_error("boom"); });
    router_.Get("/forbidden", [](Context&) -> void { throw HttpError(403, "Forbidden"); });
  }

  void expectSecurityHeaders(const Response& res) {
    EXPECT_EQ(res.headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers().Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.headers().Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  }

  Router router_;
  std::vector<std::string> lines_;
};

// The four targets cover a normal answer, an unexpected exception, a deliberate HttpError and a
// path without a route, so the headers must not depend on the handler finishing.
TEST_F(ChainTest, EveryAnswerCarriesRequestIdAndSecurityHeaders) {
  for (const std::string target : {"/ok", "/fail", "/forbidden", "/missing"}) {
    const Response res = Call(router_, "GET", target);
    expectSecurityHeaders(res);
    EXPECT_TRUE(base::IsCanonicalUUID(res.headers().Get("X-Request-ID"))) << target;
  }
  const Response res = Call(router_, "GET", "/ok", {{"X-Request-ID", "abc-123"}});
  EXPECT_EQ(res.headers().Get("X-Request-ID"), "abc-123");
}

// The handler for /fail throws and never sets a status, yet its line must show the 500 the client
// receives.
TEST_F(ChainTest, AccessLogShowsTheFinalStatusOfErrors) {
  Call(router_, "GET", "/ok", {{"X-Request-ID", "rid-1"}}, {}, "198.51.100.7");
  Call(router_, "GET", "/fail", {{"X-Request-ID", "rid-2"}});
  Call(router_, "GET", "/missing", {{"X-Request-ID", "rid-3"}});
  ASSERT_EQ(lines_.size(), 3u);
  // The groups are 1 status, 2 unit of the duration, 3 client address, 4 path and 5 request id.
  const std::regex line(
      R"(^\d\d:\d\d:\d\d \| (\d{3}) \| [0-9.]+(ns|µs|ms|s) \| ([0-9.]+) \| GET (\S+) \| (\S+)\n$)");
  // The matches point into the string in `lines_`, so they must be read before another request
  // adds a line, which may move the strings.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines_[0], m, line)) << lines_[0];
  EXPECT_EQ(m[1], "200");
  EXPECT_EQ(m[3], "198.51.100.7");
  EXPECT_EQ(m[4], "/ok");
  EXPECT_EQ(m[5], "rid-1");
  ASSERT_TRUE(std::regex_match(lines_[1], m, line)) << lines_[1];
  EXPECT_EQ(m[1], "500");
  ASSERT_TRUE(std::regex_match(lines_[2], m, line)) << lines_[2];
  EXPECT_EQ(m[1], "404");

  // An escaped line break in the path stays escaped: one request, one line.
  Call(router_, "GET", "/a%0Afake%20line", {{"X-Request-ID", "rid-4"}});
  ASSERT_TRUE(std::regex_match(lines_[3], m, line)) << lines_[3];
  EXPECT_EQ(m[4], "/a%0Afake%20line");
}

// A client's request id is used only when it is 1-64 characters of [A-Za-z0-9._-]: whatever is
// used is the same in the answer, in both access-log formats and on what the handler logs.
TEST(RequestIdTest, OnlyASafeIdIsTakenAndItFollowsTheRequestIntoEveryLog) {
  std::vector<std::string> text, logfmt, events;
  Router router;
  router.Use(Recover());
  router.Use(RequestId());
  router.Use(AccessLog([&](std::string_view line) { text.emplace_back(line); }, false));
  router.Use(AccessLog([&](std::string_view line) { logfmt.emplace_back(line); }, false,
                       AccessLog::Format::kLogfmt));
  // Logs through the default logger without naming the request id, so an id in `events` must have
  // been added by the logging itself.
  router.Get("/signin", [](Context& ctx) {
    log::Info("admin signed in", {{"email", "ann@example.org"}});
    ctx.response().Text("ok");
  });
  // The replacement logger writes into a local vector, so the previous one has to be put back
  // before this test ends.
  const auto previous = log::Default();
  log::SetDefault(
      std::make_shared<log::Logger>([&](std::string_view l) { events.emplace_back(l); }));

  // Exactly 64 characters is the longest id kept; the table adds one more to get the 65 that is
  // refused.
  const std::string longest(64, 'z');
  // The refused values include the text format's " | " separator, and the quote, blank and '='
  // that would break up a logfmt line.
  const struct {
    std::string sent;
    bool kept;
  } cases[] = {
      {"abc-123", true},
      {"Trace_01.b-Z", true},
      {longest, true},
      {longest + "z", false},
      {"a | 200 | forged", false},
      {"x\" y=1", false},
      {"caf\xC3\xA9", false},
      {"", false},
  };
  // The sinks are emptied for each case so that the size checks below prove one record per request
  // in each of them.
  for (const auto& c : cases) {
    text.clear();
    logfmt.clear();
    events.clear();
    const Response res = Call(router, "GET", "/signin", {{"X-Request-ID", c.sent}});
    const std::string id(res.headers().Get("X-Request-ID"));
    if (c.kept) {
      EXPECT_EQ(id, c.sent);
    } else {
      // A refused id is replaced as a whole by a new UUID, not trimmed or escaped into shape.
      EXPECT_TRUE(base::IsCanonicalUUID(id)) << c.sent << " -> " << id;
    }
    ASSERT_EQ(text.size(), 1U);
    EXPECT_TRUE(text[0].ends_with(" | " + id + "\n")) << text[0];
    ASSERT_EQ(logfmt.size(), 1U);
    EXPECT_TRUE(logfmt[0].ends_with(" request_id=" + id + "\n")) << logfmt[0];
    ASSERT_EQ(events.size(), 1U);
    EXPECT_TRUE(
        events[0].ends_with("msg=\"admin signed in\" email=ann@example.org request_id=" + id))
        << events[0];
  }
  log::SetDefault(previous);
  // Outside a request nothing is added.
  std::vector<std::string> after;
  log::Logger quiet([&](std::string_view l) { after.emplace_back(l); });
  quiet.Info("server stopped");
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after[0].find("request_id"), std::string::npos);
}

TEST(AccessLogFormat, LogfmtLineHasDateZoneSizeAgentAndQuotesWhereNeeded) {
  // The time is built from fixed parts, which gives 04:05:06.007 in the line. The duration of
  // 1234567ns is 1.234567 ms and is written rounded as 1.235.
  const auto at = std::chrono::sys_days{std::chrono::December / 18 / 2026} + 4h + 5min + 6s + 7ms;
  EXPECT_EQ(LogfmtLine(at, "GET", "/doc/policy?t=x%20y", 200, 1234567ns, 5120, "198.51.100.7",
                       "Mozilla/5.0 (X11; Linux)", "rid-1"),
            // A value holding "=" is quoted, as a blank is: a reader must not take it for a key.
            "time=2026-12-18T04:05:06.007Z method=GET path=\"/doc/policy?t=x%20y\" status=200 "
            "duration_ms=1.235 bytes=5120 client=198.51.100.7 "
            "user_agent=\"Mozilla/5.0 (X11; Linux)\" request_id=rid-1\n");
  // Nothing a client sends can end the record or start a key of its own.
  const std::string line =
      LogfmtLine(at, "GET", "/", 404, 0ns, 0, "::1", "x\nstatus=200 \"forged\"", "rid-2");
  // If the first line break is also the last character, the client's own line break cannot have
  // split the record.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(line.find(R"(user_agent="x\nstatus=200 \"forged\"")"), std::string::npos) << line;
}

// The text "boom" must not reach the client: an unexpected exception gets the generic 500 body,
// whereas an HttpError's message is sent as it is.
TEST_F(ChainTest, FaultsBecomeTheErrorHandlersAnswer) {
  Response res = Call(router_, "GET", "/fail");
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.body(), "Internal Server Error");
  res = Call(router_, "GET", "/forbidden");
  EXPECT_EQ(res.status(), 403);
  EXPECT_EQ(res.body(), "Forbidden");
  EXPECT_EQ(res.headers().Get("Content-Type"), kTextPlain);
}

// Supplies limiter options with a 900-second window and a clock that moves only when a test adds
// to `now_`, which makes the Reset and Retry-After values exact.
class RateLimitTest : public ::testing::Test {
 protected:
  RateLimitOptions options(std::size_t max, bool skipSuccessful) {
    RateLimitOptions o;
    o.max = max;
    o.window = 900s;
    o.methods = {"POST"};
    o.skipSuccessful = skipSuccessful;
    o.limitMessage = "Too many login attempts. Please try again later.";
    o.clock = [this] { return now_; };
    return o;
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// Ten wrong passwords use up the limit of 10. At 100s even the right password gets 429, because
// the limiter answers before the handler, and Retry-After is 900 - 100 = 800. Another 800s brings
// the clock to 900s, where the window has ended and counting starts afresh.
TEST_F(RateLimitTest, EleventhCountedRequestIsRefusedUntilTheWindowEnds) {
  Router r;
  r.Use("/admin/login", RateLimiter(options(10, true)));
  r.Get("/admin/login", [](Context& ctx) { ctx.response().Text("form"); });
  r.Post("/admin/login", [](Context& ctx) {
    // The status is what tells the limiter how the attempt went: 302 counts as successful and 401
    // does not.
    const bool good = ctx.request().FormValue("password") == "right";
    ctx.response().SetStatus(good ? 302 : 401);
  });
  const testing::HeaderList form{{"Content-Type", "application/x-www-form-urlencoded"}};

  for (int i = 1; i <= 10; ++i) {
    const Response res = Call(r, "POST", "/admin/login", form, "password=wrong");
    ASSERT_EQ(res.status(), 401) << i;
    EXPECT_EQ(res.headers().Get("X-RateLimit-Limit"), "10");
    EXPECT_EQ(res.headers().Get("X-RateLimit-Remaining"), std::to_string(10 - i));
    EXPECT_EQ(res.headers().Get("X-RateLimit-Reset"), "900");
    // A successful attempt in between uses up nothing.
    if (i == 5) {
      // The next wrong attempt, i = 6, must still report 4 remaining, which proves that this one
      // was not counted.
      EXPECT_EQ(Call(r, "POST", "/admin/login", form, "password=right").status(), 302);
    }
    // Uncounted methods pass untouched.
    EXPECT_FALSE(Call(r, "GET", "/admin/login").headers().Has("X-RateLimit-Limit"));
  }
  now_ += 100s;
  Response res = Call(r, "POST", "/admin/login", form, "password=right");
  EXPECT_EQ(res.status(), 429);
  EXPECT_EQ(res.body(), "Too many login attempts. Please try again later.");
  EXPECT_EQ(res.headers().Get("Retry-After"), "800");
  // Another client has its own window.
  EXPECT_EQ(Call(r, "POST", "/admin/login", form, "password=wrong", "203.0.113.9").status(), 401);

  now_ += 800s;
  EXPECT_EQ(Call(r, "POST", "/admin/login", form, "password=wrong").status(), 401);
}

TEST_F(RateLimitTest, EveryRequestCountsWhenConfiguredSo) {
  RateLimitOptions o = options(3, false);
  // With no methods listed every method counts, so the GET requests below use up the limit of 3.
  o.methods.clear();
  o.limitMessage = "Too Many Requests";
  Router r;
  r.Use("/doc", RateLimiter(o));
  r.Get("/doc/:slug", [](Context& ctx) { ctx.response().Text("doc"); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(r, "GET", "/doc/a").status(), 200);
  // The path has no route of its own, but the limiter matches "/doc" as plain leading text and
  // refuses before a 404 could arise.
  const Response res = Call(r, "GET", "/documents");  // same prefix, same counter
  EXPECT_EQ(res.status(), 429);
  EXPECT_EQ(res.body(), "Too Many Requests");
  EXPECT_TRUE(res.headers().Has("Retry-After"));
}

// Successful requests are not counted here and the limit is 1. The exception ends as a 500, which
// is no success, so its count stays and the second request is refused.
TEST_F(RateLimitTest, AFailingHandlerKeepsItsCount) {
  Router r;
  r.Use(RateLimiter(options(1, true)));
  r.Post("/x", [](Context&) -> void { throw std::runtime_error("db down"); });
  EXPECT_EQ(Call(r, "POST", "/x").status(), 500);
  EXPECT_EQ(Call(r, "POST", "/x").status(), 429);
}

}  // namespace
}  // namespace veridy::http
