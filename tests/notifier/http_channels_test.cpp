// What the mail API and the chat webhooks share: the success rule, redirects, failures of the
// peer and of the network, the caller's deadline and cancellation, TLS verification and
// concurrent calls. Every case runs against each channel; no error text may show a credential.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "notifier/failure.h"
#include "notifier/http_peer.h"
#include "notifier/relaybox.h"
#include "notifier/webhook.h"

namespace veridy::notifier {
namespace {

using namespace std::chrono_literals;
using veridy::testing::ClosedPort;
using veridy::testing::HttpPeer;
using veridy::testing::HttpReply;
using veridy::testing::HttpRequest;
using veridy::testing::TestCertificate;

// The credentials are unusual strings, so finding one in an error text cannot be a coincidence.
constexpr std::string_view kApiKey = "rbx-key-7f3a9c";
// The slashes make this several path segments of the webhook URL. expectNoCredential searches for
// the word "hooktoken", so a changed token has to keep that word or the check would pass without
// testing anything.
constexpr std::string_view kHookToken = "T0001/B0002/hooktoken9x";

// All that the shared tests know of a channel: how to build it against a peer and how it words a
// refused status. Another channel joins the suite by one more value of this type in the
// instantiation at the end.
struct ChannelKind {
  // Also becomes the suffix of the test names, where googletest accepts only letters, digits and
  // underscores. One test compares it with "relaybox" to pick the expected sentences.
  std::string name;
  // The notifier for a peer at `origin` (scheme, host and port).
  std::function<std::shared_ptr<Notifier>(const std::string& origin, HttpClientOptions)> make;
  // The complete error text expected for a refusal. The body passed in is the one expected after
  // trimming, not the raw one the peer sent.
  std::function<std::string(int status, const std::string& body)> statusError;
};

// Prints the name alone, since the std::function members have no readable form.
void PrintTo(const ChannelKind& kind, std::ostream* out) {
  *out << kind.name;
}

const ChannelKind kRelaybox{
    "relaybox",
    [](const std::string& origin, HttpClientOptions client) {
      return NewRelayboxNotifier(config::RelayboxConfig{origin, std::string(kApiKey), "", false},
                                 client);
    },
    [](int status, const std::string& body) {
      // The colon and blank stay even when the body is empty, so a bare 500 reads "status 500: "
      // with a trailing blank. The webhooks leave both out.
      return fmt::format("relaybox send failed: status {}: {}", status, body);
    }};

const ChannelKind kSlack{"slack",
                         [](const std::string& origin, HttpClientOptions client) {
                           // The token is part of the URL itself, so an error text that quoted the
                           // URL would give the credential away.
                           return NewSlackNotifier(origin + "/services/" + std::string(kHookToken),
                                                   client);
                         },
                         [](int status, const std::string& body) {
                           return fmt::format("slack webhook returned status {}", status) +
                                  (body.empty() ? "" : ": " + body);
                         }};

const ChannelKind kRocketChat{"rocketchat",
                              [](const std::string& origin, HttpClientOptions client) {
                                return NewRocketChatNotifier(
                                    origin + "/hooks/" + std::string(kHookToken), client);
                              },
                              [](int status, const std::string& body) {
                                return fmt::format("rocketchat webhook returned status {}",
                                                   status) +
                                       (body.empty() ? "" : ": " + body);
                              }};

// Carries an address for each of the channels, so one user serves all the instantiations.
db::User recipient() {
  db::User user;
  user.Name = "Ann";
  user.Email = "ann@example.org";
  user.SlackHandle = "U0123";
  user.RocketChatUsername = "ann";
  return user;
}

const Message kMessage{"Please read", "A new document", "", "Please read"};

class HttpChannelTest : public ::testing::TestWithParam<ChannelKind> {
 protected:
  const ChannelKind& kind() const { return GetParam(); }

  // Makes one delivery through a new notifier and checks what has to hold whatever the outcome: a
  // result exists, it names the notifier's channel and it shows no credential. Tests that go
  // through here get these checks for free.
  Result notify(const std::string& origin, const Context& ctx = {}, HttpClientOptions client = {}) {
    const auto notifier = kind().make(origin, client);
    const auto result = notifier->Notify(ctx, recipient(), kMessage);
    // An ASSERT macro can't be used in a function that returns a value. googletest reports the
    // exception as a failure of the running test.
    if (!result) throw std::runtime_error("no result");
    EXPECT_EQ(result->Channel, notifier->Channel());
    expectNoCredential(*result);
    return *result;
  }

  // Static and separate from notify(), so that a test which calls a notifier directly can apply it
  // as well.
  static void expectNoCredential(const Result& result) {
    if (!result.Error) return;
    EXPECT_EQ(result.Error->find(kApiKey), std::string::npos) << *result.Error;
    // Looks for a fragment of the token, so an error text that shows only the last part of the URL
    // is caught too.
    EXPECT_EQ(result.Error->find("hooktoken"), std::string::npos) << *result.Error;
  }
};

// Success or failure hangs on the last answer alone: a 302 that leads to a 200 is a success, and
// one that leads to a 500 is reported as that 500 with its body.
TEST_P(HttpChannelTest, FinalStatusDecides) {
  struct Case {
    const char* name;
    HttpPeer::Handler answer;
    std::optional<int> failedStatus;  // none: success
    std::string failedBody;
  };
  // The returned handler owns copies of the code and the body, because it runs later, on the
  // peer's connection threads, when the arguments of this call are gone.
  auto status = [](int code, std::string body = "") {
    return [code, body](const HttpRequest&) { return HttpReply{code, body}; };
  };
  const Case cases[] = {
      {"200", status(200, "ok"), std::nullopt, ""},
      {"202", status(202), std::nullopt, ""},
      {"400", status(400, "  missing field\n"), 400, "missing field"},
      {"404", status(404, "no_service"), 404, "no_service"},
      {"500", status(500), 500, ""},
      {"302 then 200",
       [](const HttpRequest& req) {
         // The first request has another target and gets the 302. The request that follows it asks
         // for /landing and gets the 200, so the redirect is taken exactly once.
         return req.target == "/landing" ? HttpReply{200}
                                         : HttpReply{302, "", {{"Location", "/landing"}}};
       },
       std::nullopt, ""},
      {"302 then 500",
       [](const HttpRequest& req) {
         return req.target == "/landing" ? HttpReply{500, "down"}
                                         : HttpReply{302, "", {{"Location", "/landing"}}};
       },
       500, "down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, so that requests()[0] below is the request of this case.
    HttpPeer peer(c.answer);
    const Result result = notify(peer.url());
    if (c.failedStatus) {
      // Compares the whole text. For the 400 this shows that "  missing field\n" arrives trimmed
      // as "missing field".
      EXPECT_EQ(result.Error, kind().statusError(*c.failedStatus, c.failedBody));
    } else {
      // The streamed operand is evaluated only if the expectation fails, so a success doesn't
      // dereference the empty error.
      EXPECT_TRUE(result.IsSuccess()) << *result.Error;
    }
    ASSERT_FALSE(peer.requests().empty());
    EXPECT_EQ(peer.requests()[0].method, "POST");
  }
}

TEST_P(HttpChannelTest, FollowedRedirectAsksForTheNewPlace) {
  HttpPeer peer([](const HttpRequest& req) {
    return req.target == "/landing" ? HttpReply{200}
                                    : HttpReply{302, "", {{"Location", "/landing"}}};
  });
  ASSERT_TRUE(notify(peer.url()).IsSuccess());
  const auto requests = peer.requests();
  // Has to be an ASSERT: with fewer than two requests the indexing below would run past the end.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/landing");
  EXPECT_EQ(requests[1].method, "GET");  // a 302 turns the POST into a GET, as browsers do
}

TEST_P(HttpChannelTest, TransportFailuresBecomeTheResultsError) {
  struct Case {
    const char* name;
    std::function<HttpReply(const HttpRequest&)> answer;  // none: nothing listens
    std::string errorHas;
  };
  const Case cases[] = {
      {"redirect loop",
       [](const HttpRequest& req) {
         // Redirects to the very target that was asked for, so only the client's own limit of ten
         // ends the loop.
         return HttpReply{302, "", {{"Location", req.target}}};
       },
       "Maximum (10) redirects followed"},
      {"answer later than the time-out",
       [](const HttpRequest&) {
         return HttpReply{200, "", {}, 5s};
       },
       "timed out"},
      {"nothing listens", nullptr, "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both optionals outlive the call below, which keeps the peer serving, or the closed port
    // reserved, until the case is over.
    std::optional<HttpPeer> peer;
    std::optional<ClosedPort> closed;
    std::string origin;
    if (c.answer) {
      peer.emplace(c.answer);
      origin = peer->url();
    } else {
      // The port stays bound but nobody listens on it, so a connection is refused at once and no
      // other process can take the port meanwhile.
      closed.emplace();
      origin = "http://127.0.0.1:" + std::to_string(closed->port());
    }
    const auto started = std::chrono::steady_clock::now();
    const Result result = notify(origin, {}, HttpClientOptions{300ms, ""});
    // Three seconds lie between the client's 300 ms and the peer's 5 s. The check fails if the
    // client waits for the late answer, yet leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_TRUE(result.Error);
    EXPECT_NE(result.Error->find(c.errorHas), std::string::npos) << *result.Error;
  }
}

// Three ways for the caller's context to end a call: a deadline that passes, a flag set while the
// call waits, and a flag that was set before the call began.
TEST_P(HttpChannelTest, CallersDeadlineAndCancellationEndTheWait) {
  HttpPeer slow([](const HttpRequest&) { return HttpReply{200, "", {}, 5s}; });

  Context deadline;
  deadline.deadline = std::chrono::steady_clock::now() + 300ms;
  auto started = std::chrono::steady_clock::now();
  Result result = notify(slow.url(), deadline);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The wording matters: "deadline exceeded" tells the caller's limit from the client's own
  // time-out, whose text says "timed out".
  EXPECT_NE(result.Error.value_or("").find("deadline exceeded"), std::string::npos)
      << *result.Error;

  Context cancellable;
  // Shared ownership, because the context and the cancelling thread both hold the flag.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  cancellable.cancelled = flag;
  // Sets the flag 200 ms into the call, when the request has been sent and the client is waiting
  // for the 5 s answer.
  std::thread canceller([flag] {
    std::this_thread::sleep_for(200ms);
    flag->store(true);
  });
  started = std::chrono::steady_clock::now();
  result = notify(slow.url(), cancellable);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_NE(result.Error.value_or("").find("request cancelled"), std::string::npos)
      << *result.Error;

  // A run that is already over sends nothing more.
  const auto sent = slow.requests().size();
  result = notify(slow.url(), cancellable);
  EXPECT_NE(result.Error.value_or("").find("request cancelled"), std::string::npos);
  // The flag is still set from before, so the call fails without reaching the peer and the count
  // stays the same.
  EXPECT_EQ(slow.requests().size(), sent);
}

TEST_P(HttpChannelTest, CertificatesAreAlwaysVerified) {
  TestCertificate certificate;
  HttpPeer plain;
  // Declared after the certificate and the plain peer, which it uses, so it is destroyed before
  // them.
  HttpPeer secure(
      [&](const HttpRequest& req) {
        // Matches the prefix only, as a channel appends its own path to the origin. A 307 keeps
        // the method and the body, so following it would repeat the message unencrypted.
        return req.target.starts_with("/downgrade")
                   ? HttpReply{307, "", {{"Location", plain.url("/x")}}}
                   : HttpReply{200};
      },
      &certificate);

  // Unknown to the system's trust store: refused before anything is sent.
  Result result = notify(secure.url());
  ASSERT_TRUE(result.Error);
  EXPECT_NE(result.Error->find("certificate"), std::string::npos) << *result.Error;
  // The handshake fails before any HTTP is exchanged, so the peer has recorded nothing.
  EXPECT_TRUE(secure.requests().empty());

  const HttpClientOptions trusting{0ms, certificate.pemFile()};
  EXPECT_TRUE(notify(secure.url(), {}, trusting).IsSuccess());
  // Exactly one request: the trusted call's own, and none from the refused call before it.
  EXPECT_EQ(secure.requests().size(), 1u);

  // The same certificate for another name is refused even when trusted.
  result = notify("https://localhost:" + std::to_string(secure.port()), {}, trusting);
  // localhost reaches the same peer, but the certificate names only the address 127.0.0.1.
  ASSERT_TRUE(result.Error);
  EXPECT_NE(result.Error->find("certificate"), std::string::npos) << *result.Error;

  // A redirect from https never continues over plain http.
  const auto notifier = kind().make(secure.url("/downgrade"), trusting);
  const auto downgraded = notifier->Notify({}, recipient(), kMessage);
  ASSERT_TRUE(downgraded && downgraded->Error);
  EXPECT_NE(downgraded->Error->find("redirect away from https refused"), std::string::npos)
      << *downgraded->Error;
  expectNoCredential(*downgraded);
  EXPECT_TRUE(plain.requests().empty());
}

// One notifier is shared by all the threads, so state kept between calls without protection would
// show up here as a lost or failed delivery.
TEST_P(HttpChannelTest, ConcurrentCallsEachMakeTheirOwnRequest) {
  // Holding each answer for 50 ms makes the calls overlap instead of running one after another.
  HttpPeer peer([](const HttpRequest&) { return HttpReply{200, "", {}, 50ms}; });
  const auto notifier = kind().make(peer.url(), {});
  constexpr int kCalls = 8;
  std::atomic<int> successes = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // Capturing by reference is fine because all the threads are joined before these locals go out
    // of scope.
    threads.emplace_back([&] {
      const auto result = notifier->Notify({}, recipient(), kMessage);
      if (result && result->IsSuccess()) ++successes;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(successes.load(), kCalls);
  // Eight successes and eight requests together show that no call was merged with another or sent
  // twice.
  EXPECT_EQ(peer.requests().size(), static_cast<std::size_t>(kCalls));
}

// Every failure reads the same whether it is worded from what the client knew at the time or,
// as on the Outbox page, from the text kept of it.
TEST_P(HttpChannelTest, FailuresReadTheSameFromTheClientAndFromTheirText) {
  const bool mailAPI = kind().name == "relaybox";
  const std::string peer = mailAPI ? "The mail API" : "The webhook";
  TestCertificate certificate;
  HttpPeer secure([](const HttpRequest&) { return HttpReply{200}; }, &certificate);
  ClosedPort closed;
  const std::string refusedAt = "127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    std::string name;
    HttpPeer::Handler answer;  // none: the origin below
    std::string origin;
    HttpClientOptions client;
    std::string plain;
  };
  // A case has either a handler, for which a peer is started in the loop, or an origin of its own.
  // Names under .invalid are reserved and never resolve, so that case doesn't depend on the
  // network's DNS.
  const std::vector<Case> cases = {
      {"a refusal explained in its first line",
       [](const HttpRequest&) {
         // Leading blanks and the second line are left out of the expected sentence.
         return HttpReply{404, "  no_service\nsee the docs"};
       },
       "",
       {},
       peer + " answered 404 Not Found: no_service"},
      {"a refusal without a word",
       [](const HttpRequest&) { return HttpReply{500}; },
       "",
       {},
       peer + " answered 500 Internal Server Error"},
      {"a key refused",
       [](const HttpRequest&) {
         // The one case where the channels part ways: the mail API's 401 is blamed on the key and
         // its body dropped, while a webhook's is quoted like other answers.
         return HttpReply{401, "bad key"};
       },
       "",
       {},
       mailAPI ? "The mail API refused the API key (401 Unauthorized)"
               : "The webhook answered 401 Unauthorized: bad key"},
      {"too slow",
       [](const HttpRequest&) {
         // The 300 ms limit has to come out as 0.3 seconds on both paths, from the cause and from
         // the time written in the text.
         return HttpReply{200, "", {}, 5s};
       },
       "", HttpClientOptions{300ms, ""}, "No answer within 0.3 seconds"},
      {"nothing listens",
       nullptr,
       "http://" + refusedAt,
       {},
       "Nothing answers at " + refusedAt + " (connection refused)"},
      {"a name that does not resolve",
       nullptr,
       "http://nosuch.invalid",
       {},
       "The host name nosuch.invalid cannot be found"},
      {"an authority the system does not know",
       nullptr,
       secure.url(),
       {},
       "The server's certificate is not trusted"},
      {"a private CA file that is not there", nullptr, secure.url(),
       HttpClientOptions{0ms, "/nonexistent/ca.pem"},
       "The private CA certificates file cannot be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HttpPeer> answering;
    std::string origin = c.origin;
    if (c.answer) {
      answering.emplace(c.answer);
      origin = answering->url();
    }
    const Result result = notify(origin, {}, c.client);
    ASSERT_TRUE(result.Error);
    // Without a cause describeFailure(result) would fall back on the text, and the two comparisons
    // below would agree without proving anything.
    ASSERT_TRUE(result.Cause) << *result.Error;
    // This one is worded from the cause, the next from the channel and the stored text alone. Both
    // are held to the same sentence, so a change to either path has to be matched in the other.
    EXPECT_EQ(describeFailure(result).plain, c.plain) << *result.Error;
    EXPECT_EQ(describeFailure(result.Channel, *result.Error).plain, c.plain) << *result.Error;
  }
  // Trusted besides the system's store, the same peer is reached.
  EXPECT_TRUE(notify(secure.url(), {}, HttpClientOptions{0ms, certificate.pemFile()}).IsSuccess());
}

INSTANTIATE_TEST_SUITE_P(Channels, HttpChannelTest,
                         ::testing::Values(kRelaybox, kSlack, kRocketChat),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veridy::notifier
