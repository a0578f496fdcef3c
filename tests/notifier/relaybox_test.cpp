// The mail API channel against a loopback HTTP peer: what it sends, to which endpoint, when it
// stays silent, and what an error response turns into.

#include "notifier/relaybox.h"

#include <gtest/gtest.h>

#include "notifier/http_peer.h"

namespace veridy::notifier {
namespace {

using veridy::testing::HttpPeer;
using veridy::testing::HttpReply;
using veridy::testing::HttpRequest;

db::User recipient(std::optional<std::string> email) {
  db::User user;
  user.Name = "Ann";
  user.Email = std::move(email);
  return user;
}

// The last member comes back in the request as allow_insecure_delivery, so requests made through
// this helper carry false.
config::RelayboxConfig settings(std::string baseURL, std::string from = "") {
  return config::RelayboxConfig{std::move(baseURL), "key-123", std::move(from), false};
}

TEST(RelayboxNotifierTest, PostsTheMessageWithTheKeyAsBearerToken) {
  // Answers 202, so the test also shows that a success status other than 200 counts as sent.
  HttpPeer peer([](const HttpRequest&) { return HttpReply{202, "queued"}; });
  // Key and sender carry stray blanks that must be gone from the Authorization header and the
  // JSON.
  const auto notifier = NewRelayboxNotifier(
      config::RelayboxConfig{peer.url(), "  key-123 ", " veridy@example.org ", true});
  ASSERT_NE(notifier, nullptr);
  EXPECT_EQ(notifier->Channel(), "email");

  // The fourth member must stay out of the request. The body is compared as a whole string, so an
  // extra member fails the test as surely as an absent one.
  const Message message{" Grüße: read <Policy> ", "  Hello Ann\n  ", " <p>Tom & Jerry</p> ",
                        "not for e-mail"};
  const auto result = notifier->Notify({}, recipient(" ann@example.org "), message);

  ASSERT_TRUE(result);
  EXPECT_EQ(result->Channel, "email");
  // gtest evaluates the streamed text only when the check fails, so Error is not dereferenced on
  // success.
  EXPECT_TRUE(result->IsSuccess()) << *result->Error;
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/rest/send");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer key-123");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Members in byte order of their names, trimmed values, HTML characters escaped, UTF-8 kept.
  EXPECT_EQ(requests[0].body,
            R"({"allow_insecure_delivery":true,)"
            R"("body_html":"\u003cp\u003eTom \u0026 Jerry\u003c/p\u003e",)"
            R"("body_text":"Hello Ann","from":"veridy@example.org",)"
            R"("subject":"Grüße: read \u003cPolicy\u003e","to":["ann@example.org"]})");
}

TEST(RelayboxNotifierTest, LeavesOutEmptyMembersAndFillsInTheBodyText) {
  struct Case {
    const char* name;
    Message message;
    std::string expected;
  };
  // In all three cases from and body_html are left out, while an empty subject is still sent. Body
  // text that is blank after trimming is replaced by the default sentence.
  const Case cases[] = {
      {"all empty",
       {},
       R"({"allow_insecure_delivery":false,"body_text":"You have a new document to review.","subject":"","to":["ann@example.org"]})"},
      {"only white space",
       {" S ", " \n\t ", "  \n ", ""},
       R"({"allow_insecure_delivery":false,"body_text":"You have a new document to review.","subject":"S","to":["ann@example.org"]})"},
      {"text only",
       {"S", "B", "", ""},
       R"({"allow_insecure_delivery":false,"body_text":"B","subject":"S","to":["ann@example.org"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer for each case, so that requests()[0] is that case's request.
    HttpPeer peer;
    const auto result = NewRelayboxNotifier(settings(peer.url(), "   "))
                            ->Notify({}, recipient("ann@example.org"), c.message);
    ASSERT_TRUE(result && result->IsSuccess());
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].body, c.expected);
  }
}

TEST(RelayboxNotifierTest, EndpointIgnoresSurroundingSpaceAndTrailingSlashes) {
  HttpPeer peer;
  // Only slashes at the end go: /relay/ loses its last slash but keeps its path, which gives
  // /relay followed by /api/v1/rest/send. Without the stripping the target would contain a double
  // slash.
  const std::pair<std::string, std::string> cases[] = {
      {peer.url(), "/api/v1/rest/send"},
      {peer.url("/"), "/api/v1/rest/send"},
      {" \t" + peer.url("//") + "  ", "/api/v1/rest/send"},
      {peer.url("/relay/"), "/relay/api/v1/rest/send"},
  };
  for (const auto& [baseURL, target] : cases) {
    SCOPED_TRACE(baseURL);
    // The peer is shared by the cases and keeps its list, so the test counts from here; back() is
    // then this case's request.
    const auto before = peer.requests().size();
    const auto result =
        NewRelayboxNotifier(settings(baseURL))->Notify({}, recipient("ann@example.org"), {});
    ASSERT_TRUE(result && result->IsSuccess());
    ASSERT_EQ(peer.requests().size(), before + 1);
    EXPECT_EQ(peer.requests().back().target, target);
  }
}

// Values are judged after trimming: two slashes between blanks strip down to nothing and count as
// no base URL, and a key of blanks and a tab counts as no key. The factory then returns a null
// pointer, so callers must check for it before calling Notify.
TEST(RelayboxNotifierTest, NoNotifierWithoutBaseURLOrKey) {
  EXPECT_EQ(NewRelayboxNotifier(std::nullopt), nullptr);
  EXPECT_EQ(NewRelayboxNotifier(config::RelayboxConfig{"", "key", "", false}), nullptr);
  EXPECT_EQ(NewRelayboxNotifier(config::RelayboxConfig{"  //  ", "key", "", false}), nullptr);
  EXPECT_EQ(
      NewRelayboxNotifier(config::RelayboxConfig{"https://relay.example.org", " \t ", "", false}),
      nullptr);
}

// An empty result means that nothing was sent, which differs from a result that carries an Error.
// The peer's list is checked last, so it covers the absent, the empty and the blank address
// together.
TEST(RelayboxNotifierTest, RecipientWithoutAddressGetsNoRequestAndNoResult) {
  HttpPeer peer;
  const auto notifier = NewRelayboxNotifier(settings(peer.url()));
  EXPECT_FALSE(notifier->Notify({}, recipient(std::nullopt), {}));
  EXPECT_FALSE(notifier->Notify({}, recipient(""), {}));
  EXPECT_FALSE(notifier->Notify({}, recipient("   "), {}));
  EXPECT_TRUE(peer.requests().empty());
}

TEST(RelayboxNotifierTest, ErrorCarriesTheStatusAndTheStartOfTheBodyTrimmed) {
  // The body has 615 bytes and starts with three white-space characters. The cut at 512 bytes
  // comes before the trimming, so 512 - 3 = 509 bytes are left, starting at offset 3; trimming
  // first would leave 512.
  const std::string body = "\n  {\"error\":\"" + std::string(600, 'x') + "\"}";
  HttpPeer peer([&](const HttpRequest&) { return HttpReply{401, body}; });
  const auto result =
      NewRelayboxNotifier(settings(peer.url()))->Notify({}, recipient("ann@example.org"), {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Error, "relaybox send failed: status 401: " + body.substr(3, 509));
}

TEST(RelayboxNotifierTest, KeyQuotedBackByTheServiceIsRedacted) {
  // 25 characters long: behind 500 letters it fills offsets 500 to 524, so a cut at 512 falls
  // after its first 12 characters, rbx-live-012. Redaction has to come before the cut, because
  // afterwards there is no whole key left to find.
  const std::string key = "rbx-live-0123456789abcdef";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"in a short body", "unknown key " + key + " for this account",
       "relaybox send failed: status 403: unknown key [redacted] for this account"},
      // The key spans the 512-byte cut: neither half may show.
      {"across the cut", std::string(500, 'a') + key,
       "relaybox send failed: status 403: " + std::string(500, 'a') + "[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer([&](const HttpRequest&) { return HttpReply{403, c.body}; });
    const auto result = NewRelayboxNotifier(config::RelayboxConfig{peer.url(), key, "", false})
                            ->Notify({}, recipient("ann@example.org"), {});
    ASSERT_TRUE(result && result->Error);
    // Searching for the first eight characters also catches a fragment, which a search for the
    // whole key would overlook.
    EXPECT_EQ(result->Error->find(key.substr(0, 8)), std::string::npos) << *result->Error;
    EXPECT_EQ(*result->Error, c.expected);
  }
}

TEST(RelayboxNotifierTest, KeyStaysWithTheServiceWhenARedirectLeavesIt) {
  // Declared before service, whose handler refers to it, so it is destroyed after service. The two
  // peers listen on different ports, which makes them different origins.
  HttpPeer elsewhere;
  HttpPeer service([&](const HttpRequest&) {
    return HttpReply{307, "", {{"Location", elsewhere.url("/moved")}}};
  });
  const auto result = NewRelayboxNotifier(settings(service.url()))
                          ->Notify({}, recipient("ann@example.org"), {"S", "B", "", ""});

  ASSERT_TRUE(result);
  // The success reported is that of the redirect's target; the 307 itself does not count as an
  // error.
  EXPECT_TRUE(result->IsSuccess()) << *result->Error;
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  // requests() returns the list by value, a temporary that ends with this statement, so the
  // request is copied out of it.
  const HttpRequest moved = elsewhere.requests()[0];
  // A 307 repeats the POST with its body, but the credential goes only to the origin it was meant
  // for.
  EXPECT_EQ(moved.method, "POST");
  EXPECT_EQ(moved.body, service.requests().at(0).body);
  EXPECT_FALSE(moved.has("authorization"));
}

}  // namespace
}  // namespace veridy::notifier
