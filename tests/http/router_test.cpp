/*
 * Drives a Router directly, without a socket: each test registers handlers and steps, sends
 * requests through Call and checks the Response that comes back. The expectations fix how control
 * moves along the chain: registration order decides which route answers and which steps wrap it,
 * and a handler hands over to the next one by calling ctx.Next(). All handlers of a request share
 * one Context, so headers and locals set early are still there later, even after an exception has
 * reached the error handler.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/http_error.h"
#include "http_test_util.h"

namespace veridy::http {
namespace {

using testing::Call;

// The text is captured by value, so the handler can outlive the argument. It never calls Next,
// which ends the chain at this handler.
Handler Say(std::string text) {
  return [text](Context& ctx) { ctx.response().Text(text); };
}

TEST(Router, MatchesPathsCaseInsensitivelyWithOptionalSlashAndParams) {
  Router r;
  r.Get("/hello", Say("hello"));
  r.Get("/", Say("root"));
  r.Get("/users/:id/edit",
        [](Context& ctx) { ctx.response().Text(std::string(ctx.request().Param("id"))); });
  r.Post("/hello", Say("posted"));

  // A path that exists only under other methods gives 405, while a path no pattern matches gives
  // 404; the empty id in /users//edit matches nothing. The 404 text shows the decoded path escaped
  // for HTML: %3C becomes < and then &lt;.
  const struct {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/hello", 200, "hello"},
      {"GET", "/HeLLo", 200, "hello"},
      {"GET", "/hello/", 200, "hello"},
      {"GET", "/hello?x=1", 200, "hello"},
      {"GET", "/", 200, "root"},
      {"POST", "/hello", 200, "posted"},
      {"HEAD", "/hello", 200, "hello"},  // the server drops the body of a HEAD answer
      {"GET", "/USERS/AbC%20d/edit", 200, "AbC d"},
      {"GET", "/users//edit", 404, "Cannot GET /users//edit"},
      {"GET", "/users/a%2Fb/edit", 200, "a/b"},  // an escaped slash stays in its segment
      {"GET", "/nowhere", 404, "Cannot GET /nowhere"},
      {"GET", "/%3Cscript%3E'&\"", 404, "Cannot GET /&lt;script&gt;&#39;&amp;&#34;"},
      {"DELETE", "/hello", 405, "Method Not Allowed"},
      {"PUT", "/users/1/edit", 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    const Response res = Call(r, c.method, c.target);
    EXPECT_EQ(res.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), c.body) << c.method << " " << c.target;
  }
}

TEST(Router, FirstRegisteredRouteWins) {
  Router r;
  // Both patterns match /docs/new. Swapping the two registrations would make the first check see
  // "param".
  r.Get("/docs/new", Say("new"));
  r.Get("/docs/:id", Say("param"));
  EXPECT_EQ(Call(r, "GET", "/docs/new").body(), "new");
  EXPECT_EQ(Call(r, "GET", "/docs/7").body(), "param");
}

TEST(Router, StepsRunInOrderAndWrapLaterRoutes) {
  std::vector<std::string> seen;
  Router r;
  // Whatever follows ctx.Next() runs after the rest of the chain has returned, which is why "outer
  // out" comes behind "handler".
  r.Use([&](Context& ctx) {
    seen.push_back("outer in");
    ctx.Next();
    seen.push_back("outer out");
  });
  r.Get("/a", [&](Context& ctx) {
    seen.push_back("handler");
    ctx.response().Text("a");
  });
  r.Use([&](Context& ctx) {  // registered after the route: never reached for /a
    seen.push_back("late");
    ctx.Next();
  });
  Call(r, "GET", "/a");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer in", "handler", "outer out"}));
}

TEST(Router, PrefixStepsMatchPlainPrefixInAnyCase) {
  Router r;
  // The prefix is compared as text and not by whole segments, so /doc also covers /documents.
  r.Use("/doc", [](Context& ctx) {
    ctx.response().Set("X-Doc", "yes");
    ctx.Next();
  });
  r.Get("/documents", Say("list"));
  r.Get("/doc/:slug", Say("doc"));
  r.Get("/other", Say("other"));
  EXPECT_EQ(Call(r, "GET", "/DOCuments").headers().Get("X-Doc"), "yes");
  EXPECT_EQ(Call(r, "GET", "/doc/x").headers().Get("X-Doc"), "yes");
  // A header that was never set reads as an empty string.
  EXPECT_EQ(Call(r, "GET", "/other").headers().Get("X-Doc"), "");
}

TEST(Router, GroupStepGuardsUnroutedPathsOfTheGroup) {
  Router r;
  r.Get("/", Say("home"));
  auto admin = r.Group("/admin");
  // Login and logout are registered ahead of the guard so that they work without the cookie. Below
  // it, the login page would redirect to itself.
  admin.Get("/login", Say("login form"));
  // Registered for POST only; the 405 check further down depends on that.
  admin.Post(
      "/logout", [](Context& ctx) { ctx.response().Redirect("/admin/login"); }, Say("x"));
  admin.Use([](Context& ctx) {
    if (ctx.request().Header("Cookie") != "ok") {
      ctx.response().Redirect("/admin/login");
      return;
    }
    ctx.Next();
  });
  admin.Get("/", Say("dashboard"));
  admin.Get("/users", Say("users"));

  EXPECT_EQ(Call(r, "GET", "/admin/login").body(), "login form");
  // /admin/anything has no route, yet the guard runs first and answers 302. Without the cookie, a
  // missing page looks the same as an existing one.
  for (const std::string target : {"/admin", "/admin/", "/admin/users", "/admin/anything"}) {
    const Response res = Call(r, "GET", target);
    EXPECT_EQ(res.status(), 302) << target;
    EXPECT_EQ(res.headers().Get("Location"), "/admin/login") << target;
  }
  const testing::HeaderList ok{{"Cookie", "ok"}};
  EXPECT_EQ(Call(r, "GET", "/admin", ok).body(), "dashboard");
  EXPECT_EQ(Call(r, "GET", "/admin/nothing", ok).status(), 404);
  // The path exists for POST only: past the guard, GET gets 405.
  EXPECT_EQ(Call(r, "GET", "/admin/logout", ok).status(), 405);
  // Steps of the group do not apply outside it.
  EXPECT_EQ(Call(r, "GET", "/").body(), "home");
}

TEST(Router, RouteHandlersChainThroughNext) {
  Router r;
  r.Post(
      "/x",
      [](Context& ctx) {
        // The second handler reads back what the first one stored, so both must be working on the
        // same request.
        ctx.request().SetLocal("who", std::string("guard"));
        ctx.Next();
      },
      [](Context& ctx) { ctx.response().Text(std::string(ctx.request().LocalString("who"))); });
  EXPECT_EQ(Call(r, "POST", "/x").body(), "guard");
}

TEST(Router, ErrorsGoToTheConfiguredHandler) {
  Router r;
  // An exception that is no HttpError carries no status and becomes a 500; its text must not reach
  // the client.
  r.Get("/boom", [](Context&) -> void { throw std::runtime_error("disk on fire"); });
  // The header is set before the throw and has to survive into the error answer.
  r.Get("/teapot", [](Context& ctx) {
    ctx.response().Set("X-Kept", "1");
    throw HttpError(418, "short and stout");
  });
  // The status 503 is kept, but the message is replaced because it is not below 500.
  r.Get("/gone", [](Context&) -> void { throw HttpError(503, "db down"); });

  // The default handler: messages below 500 pass, others become the generic text.
  Response res = Call(r, "GET", "/boom");
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.body(), "Internal Server Error");
  EXPECT_EQ(res.headers().Get("Content-Type"), kTextPlain);
  res = Call(r, "GET", "/teapot");
  EXPECT_EQ(res.status(), 418);
  EXPECT_EQ(res.body(), "short and stout");
  EXPECT_EQ(res.headers().Get("X-Kept"), "1");
  res = Call(r, "GET", "/gone");
  EXPECT_EQ(res.status(), 503);
  EXPECT_EQ(res.body(), "Internal Server Error");

  // Setting a handler replaces the previous one, so the checks of the default handler have to come
  // before this line.
  r.SetErrorHandler([](Context& ctx, std::exception_ptr) { ctx.response().Text("custom"); });
  EXPECT_EQ(Call(r, "GET", "/boom").body(), "custom");

  // A failing error handler still leaves a plain 500.
  r.SetErrorHandler([](Context&, std::exception_ptr) { throw std::runtime_error("worse"); });
  res = Call(r, "GET", "/boom");
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.body(), "Internal Server Error");
}

}  // namespace
}  // namespace veridy::http
