// The SMTP e-mail channel against real peers: aiosmtpd (plain, STARTTLS, TLS from the first byte,
// AUTH PLAIN) records what it received; a scripted stand-in plays the servers that misbehave.

#include "notifier/email.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "notifier/http_peer.h"
#include "notifier/smtp_client.h"
#include "notifier/smtp_message.h"
#include "notifier/smtp_peers.h"

namespace veridy::notifier {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testing::SMTPPeer;
using testing::StandIn;
using Clock = std::chrono::steady_clock;

// Display name and address together, as configured. The envelope must carry only the part in angle
// brackets, which the MAIL FROM checks confirm.
constexpr const char* kFrom = "Veridy Team <veridy@example.org>";
// Serves both as the password the peers accept and as the text that must not turn up in an error.
constexpr const char* kPassword = "s3cret-Pa55";
// The name the notifier greets with, never the server's.
constexpr const char* kHelloName = "veridy.example.org";

std::string machineName() {
  // Zero-filled and passed with one byte less than its size, so the name stays terminated even
  // when it is cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The least a notifier needs: no credentials and UseTLS untouched. Tests add what they are about.
config::SMTPConfig smtpConfig(std::uint16_t port, std::string host = "127.0.0.1") {
  config::SMTPConfig cfg;
  cfg.Host = std::move(host);
  cfg.Port = port;
  cfg.FromAddress = kFrom;
  return cfg;
}

// Keeps a missing address (nullopt) apart from an empty one, since both have to be covered.
db::User userWith(std::optional<std::string> email) {
  db::User u;
  u.Name = "Ann";
  u.Email = std::move(email);
  return u;
}

// The subject is not ASCII but the addresses are, so the default message does not by itself call
// for SMTPUTF8.
Message sample() {
  Message m;
  m.Subject = "Prüfung";
  m.Body = "Hello Ann";
  return m;
}

// Bare line feeds as the wire carries them.
std::string crlf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Adds a carriage return only where one is missing: "a\nb\r\n" becomes "a\r\nb\r\n". Testing i
    // == 0 first keeps text[i - 1] from reading before the start.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

class EmailTest : public ::testing::Test {
 protected:
  std::optional<Result> notify(const config::SMTPConfig& cfg, const Message& m = sample(),
                               const smtp::ClientOptions& options = {}, const Context& ctx = {},
                               const std::string& email = " ann@example.org\r\n") {
    EmailNotifier notifier(cfg, options);
    return notifier.Notify(ctx, userWith(email), m);
  }

  const testing::Certificates& certs() {
    // Made on first use and kept for the rest of the test, so tests without TLS skip the work and
    // certificate, key and CA file come from one set.
    if (!certs_) certs_ = testing::MakeCertificates(dir);
    return *certs_;
  }

  testing::TempDir dir;

 private:
  std::optional<testing::Certificates> certs_;
};

TEST(NewEmailNotifierTest, OnlyCompleteSettingsMakeANotifier) {
  EXPECT_EQ(NewEmailNotifier(std::nullopt), nullptr);
  // Starts from settings that work and spoils one of them, so a null result can be put down to
  // that single change.
  auto without = [](auto change) {
    config::SMTPConfig cfg = smtpConfig(587, "mail.example.org");
    change(cfg);
    return NewEmailNotifier(cfg);
  };
  EXPECT_EQ(without([](auto& c) { c.Host.clear(); }), nullptr);
  EXPECT_EQ(without([](auto& c) { c.Port = 0; }), nullptr);
  EXPECT_EQ(without([](auto& c) { c.FromAddress.clear(); }), nullptr);
  // The unchanged settings must yield a notifier; otherwise the null results above would prove
  // nothing.
  const auto n = without([](auto&) {});
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Channel(), "email");
}

TEST_F(EmailTest, NoUsableAddressMeansNoResultAndNoConnection) {
  // A server that would answer is running, so zero connections at the end means the notifier never
  // dialled, not that dialling failed.
  StandIn server("220 standin", StandIn::Script());
  EmailNotifier notifier(smtpConfig(server.port()));
  // Missing, empty and blank addresses count alike: after trimming nothing is left to send to.
  for (const auto& email :
       std::vector<std::optional<std::string>>{std::nullopt, "", "  \t ", "\r\n"}) {
    EXPECT_EQ(notifier.Notify({}, userWith(email), sample()), std::nullopt);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(EmailTest, PlainSubmissionArrivesAsBuilt) {
  SMTPPeer peer(dir, {.smtputf8 = true});
  Message m;
  // A line break in the subject could start a header of its own. The expected result joins both
  // parts in one encoded word, with ü as =C3=BC and the space as an underscore, and no Bcc line.
  m.Subject = "Prüfung\r\nBcc: evil@example.org";
  // Lines that begin with a dot need an extra one on the wire. Without it the lone "." would end
  // the message early and "Bye" would be lost.
  m.Body = "Hello Ann,\n.hidden line\n..two dots\n.\nBye";
  m.HTMLBody = "<p>Hello Ann</p>\n.<b>dot</b>";

  const auto result = notify(smtpConfig(peer.port()), m, {.helloName = kHelloName});

  ASSERT_TRUE(result);
  EXPECT_EQ(result->Channel, "email");
  EXPECT_EQ(result->Error, std::nullopt);
  const auto ehlo = peer.events("ehlo");
  // Exactly one EHLO, because this peer has no certificate and so there is no handshake to greet
  // again after.
  ASSERT_THAT(ehlo, SizeIs(1));
  EXPECT_EQ(ehlo[0]["arg"], kHelloName) << "EHLO names Veridy, not the server";
  EXPECT_EQ(ehlo[0]["tls"], false);
  const auto mail = peer.events("mail");
  ASSERT_THAT(mail, SizeIs(1));
  EXPECT_EQ(mail[0]["address"], "veridy@example.org");
  // The server offers SMTPUTF8, but an all-ASCII envelope does not ask for it.
  EXPECT_EQ(mail[0]["options"], nlohmann::json({"BODY=8BITMIME"}));

  const auto data = peer.events("data");
  ASSERT_THAT(data, SizeIs(1));
  EXPECT_EQ(data[0]["rcpt_tos"], nlohmann::json({"ann@example.org"}));
  // The peer records the content as hex, so the comparison below is made on the exact bytes, line
  // endings included.
  const std::string content = testing::FromHex(data[0]["content"].get<std::string>());
  const auto id = content.find("Message-ID: <");
  const auto at = content.find("boundary=\"veridy-");
  ASSERT_NE(id, std::string::npos) << content;
  ASSERT_NE(at, std::string::npos) << content;
  // Cuts out the two random tokens of 24 characters: "Message-ID: <" is 13 characters long and the
  // boundary prefix 17. With them the message can be built again and compared.
  std::vector<std::string> tokens = {content.substr(id + 13, 24), content.substr(at + 17, 24)};
  // The server undid the dot-stuffing; what it holds must be exactly the message that was built,
  // but for the Date of the moment it was built.
  const std::string built =
      smtp::buildMessage(kFrom, "ann@example.org", m.Subject, m.Body, m.HTMLBody, [&] {
        // Hands the tokens back in the order they are listed, so buildMessage has to ask for the
        // Message-ID token first and the boundary token second. There are only two; a third
        // request would find the vector empty.
        std::string t = tokens.front();
        tokens.erase(tokens.begin());
        return t;
      });
  // Drops the first line, up to and including its line break. This works only while Date is the
  // first header, hence the check.
  auto withoutDate = [](const std::string& message) {
    EXPECT_TRUE(message.starts_with("Date: ")) << message;
    return message.substr(message.find("\r\n") + 2);
  };
  EXPECT_EQ(withoutDate(content), withoutDate(crlf(built)));
  EXPECT_THAT(content, HasSubstr("\r\n.hidden line\r\n..two dots\r\n.\r\nBye\r\n"));
  EXPECT_THAT(content, HasSubstr("\r\nSubject: =?utf-8?q?Pr=C3=BCfungBcc:_evil@example.org?=\r\n"));
  EXPECT_THAT(content, Not(HasSubstr("\r\nBcc:")));
  EXPECT_THAT(peer.events("quit"), SizeIs(1));
}

TEST_F(EmailTest, ConcurrentCallsEachDeliver) {
  SMTPPeer peer(dir, {});
  // One notifier is shared by the four threads, so Notify must not keep the state of a
  // conversation in the object.
  EmailNotifier notifier(smtpConfig(peer.port()));
  // Sized before the threads start: each writes its own element and the vector never grows, so no
  // lock is needed.
  std::vector<std::optional<Result>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] =
          notifier.Notify({}, userWith("user" + std::to_string(i) + "@example.org"), sample());
    });
  }
  // The results and the peer's records may be read only after the joins.
  for (auto& t : threads) t.join();
  for (const auto& r : results)
    EXPECT_TRUE(r && r->IsSuccess()) << (r && r->Error ? *r->Error : "no result");
  EXPECT_THAT(peer.events("data"), SizeIs(4));
}

TEST_F(EmailTest, StartTLSIsUsedWhenOfferedWhateverUseTLSSays) {
  for (const bool useTLS : {false, true}) {
    // A directory for each round keeps the records of the two peers apart, so the counts below
    // cover one delivery. Declared before the peer, it also outlives it.
    testing::TempDir peerDir;
    SMTPPeer peer(peerDir, {.cert = certs().goodCert, .key = certs().goodKey});
    config::SMTPConfig cfg = smtpConfig(peer.port());
    cfg.UseTLS = useTLS;

    const auto result = notify(cfg, sample(), {.caFile = certs().caFile, .helloName = kHelloName});

    ASSERT_TRUE(result);
    EXPECT_EQ(result->Error, std::nullopt) << "use_tls " << useTLS;
    const auto ehlo = peer.events("ehlo");
    ASSERT_THAT(ehlo, SizeIs(2)) << "EHLO again after the handshake";
    // The first greeting goes out in the clear to learn whether STARTTLS is offered; what the
    // server said before the handshake no longer counts, so the client greets again inside TLS.
    EXPECT_EQ(ehlo[0]["tls"], false);
    EXPECT_EQ(ehlo[1]["tls"], true);
    EXPECT_EQ(ehlo[1]["arg"], kHelloName);
    const auto mail = peer.events("mail");
    ASSERT_THAT(mail, SizeIs(1));
    // The envelope must follow the handshake. A client that upgraded too late would still deliver,
    // but fail here.
    EXPECT_EQ(mail[0]["tls"], true);
    // A server without SMTPUTF8 never sees the parameter.
    EXPECT_EQ(mail[0]["options"], nlohmann::json({"BODY=8BITMIME"}));
    EXPECT_THAT(peer.events("data"), SizeIs(1));
  }
}

TEST_F(EmailTest, TLSFromTheFirstByte) {
  SMTPPeer peer(dir, {.cert = certs().goodCert, .key = certs().goodKey, .implicitTLS = true});
  // Calls Submit directly because the TLS mode is chosen in the Submission here, not through the
  // mail settings.
  smtp::Submission s;
  s.host = "localhost";
  s.port = peer.port();
  s.tls = smtp::TLSMode::kImplicit;
  s.from = "veridy@example.org";
  s.to = "ann@example.org";
  s.message = smtp::buildMessage(kFrom, s.to, "Hi", "Body", "");

  // Submit signals failure by throwing, whereas Notify returns it as the Error of a Result.
  EXPECT_NO_THROW(smtp::Submit({}, s, {.caFile = certs().caFile}));

  const auto ehlo = peer.events("ehlo");
  // TLS is up before the greeting, so one EHLO is enough, unlike with STARTTLS.
  ASSERT_THAT(ehlo, SizeIs(1));
  EXPECT_EQ(ehlo[0]["tls"], true);
  EXPECT_EQ(ehlo[0]["arg"], machineName()) << "no name given: the machine's own";
  EXPECT_THAT(peer.events("data"), SizeIs(1));
}

TEST_F(EmailTest, AuthPlain) {
  // One login attempt: where it goes, whether TLS is on offer, and how it should end.
  struct AuthCase {
    std::string name;
    std::string host;      // what the notifier dials and names
    std::string bindHost;  // where the peer listens
    bool starttls;
    std::string password;
    std::optional<std::string> error;  // a part of the expected error; none: success
  };
  const std::vector<AuthCase> cases = {
      {"over STARTTLS", "localhost", "127.0.0.1", true, kPassword, std::nullopt},
      {"plain text to the local machine", "127.0.0.1", "127.0.0.1", false, kPassword, std::nullopt},
      {"refused credentials", "localhost", "127.0.0.1", true, "wrong-Pa55", "AUTH: 535"},
      {"plain text to another host", "127.0.0.2", "127.0.0.2", false, kPassword,
       "unencrypted connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir peerDir;
    SMTPPeer::Options o{.host = c.bindHost, .user = "veridy", .password = kPassword};
    // Only with a certificate can the peer offer STARTTLS; the other rows stay in plain text
    // throughout.
    if (c.starttls) {
      o.cert = certs().goodCert;
      o.key = certs().goodKey;
    }
    SMTPPeer peer(peerDir, o);
    config::SMTPConfig cfg = smtpConfig(peer.port(), c.host);
    cfg.Username = "veridy";
    cfg.Password = c.password;

    // The CA file is passed in the plain text rows too, where no certificate is checked.
    const auto result = notify(cfg, sample(), {.caFile = certs().caFile});

    ASSERT_TRUE(result);
    const auto auth = peer.events("auth");
    if (!c.error) {
      EXPECT_EQ(result->Error, std::nullopt);
      ASSERT_THAT(auth, SizeIs(1));
      EXPECT_EQ(auth[0]["mechanism"], "PLAIN");
      EXPECT_EQ(auth[0]["login"], "veridy");
      EXPECT_EQ(auth[0]["password"], kPassword);
      EXPECT_EQ(auth[0]["tls"], c.starttls);
      EXPECT_THAT(peer.events("data"), SizeIs(1));
      // The checks below are for failures only.
      continue;
    }
    ASSERT_TRUE(result->Error);
    // Here the whole error text must match, not just a part, and no AUTH may have reached the
    // peer: the refusal has to come from the client before it sends anything secret.
    if (*c.error == "unencrypted connection") {
      EXPECT_EQ(*result->Error, "unencrypted connection");
      EXPECT_THAT(auth, IsEmpty()) << "credentials sent in the clear";
    }
    EXPECT_THAT(*result->Error, HasSubstr(*c.error));
    // Looks for the password this row actually used, so the wrong one must not leak into the error
    // either.
    EXPECT_THAT(*result->Error, Not(HasSubstr(c.password)));
    // A failed login ends the conversation politely: no envelope is started, but QUIT is still
    // sent once.
    EXPECT_THAT(peer.events("mail"), IsEmpty());
    EXPECT_THAT(peer.events("quit"), SizeIs(1));
  }
}

TEST_F(EmailTest, RefusedCertificatesEndTheCallBeforeAnythingIsSent) {
  // The dialled host, the certificate shown and the trust given together decide which reason the
  // handshake fails for.
  struct CertCase {
    std::string name;
    std::string host;
    bool wrongName;
    bool trustTestCA;
    std::string error;
  };
  // The same wrong certificate gives a different reason for a name and for an address. The last
  // row shows a matching certificate, so only the unknown issuer can be the cause.
  const std::vector<CertCase> cases = {
      {"certificate for another name", "localhost", true, true, "hostname mismatch"},
      {"certificate for another address", "127.0.0.1", true, true, "IP address mismatch"},
      {"issuer not trusted", "127.0.0.1", false, false, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir peerDir;
    // Certificate and key are picked by the same flag so that they always belong together.
    SMTPPeer peer(peerDir, {.cert = c.wrongName ? certs().wrongNameCert : certs().goodCert,
                            .key = c.wrongName ? certs().wrongNameKey : certs().goodKey});
    config::SMTPConfig cfg = smtpConfig(peer.port(), c.host);
    // With credentials set the client has something to send, which gives the absence of AUTH below
    // its meaning.
    cfg.Username = "veridy";
    cfg.Password = kPassword;
    smtp::ClientOptions options;
    // Without a CA file the system's store holds, which does not know the test CA.
    if (c.trustTestCA) options.caFile = certs().caFile;

    const auto result = notify(cfg, sample(), options);

    ASSERT_TRUE(result && result->Error);
    // The common opening names the step that failed; the row's own text then pins down the reason.
    EXPECT_THAT(*result->Error, HasSubstr("TLS handshake: certificate verify failed"));
    EXPECT_THAT(*result->Error, HasSubstr(c.error));
    EXPECT_THAT(peer.events("auth"), IsEmpty());
    EXPECT_THAT(peer.events("mail"), IsEmpty());
  }
}

TEST_F(EmailTest, MisbehavingServers) {
  // The defaults describe a conversation that goes well, so a row names only what differs. An
  // empty error therefore means that delivery must succeed despite the server's behaviour.
  struct Fault {
    std::string name{};
    std::string greeting = "220 standin";
    // Each rule pairs the start of a received line with the reply to give instead of the usual
    // one; "." is the line that ends the message.
    std::vector<StandIn::Rule> changes{};
    bool useTLS = false;
    bool withCredentials = false;
    std::string helloName = kHelloName;
    std::string from = kFrom;
    std::string to = "ann@example.org";
    std::optional<std::string> error{};  // none: the call succeeds
    std::vector<std::string> sent{};     // lines the server must have received
    std::vector<std::string> notSent{};  // lines (prefixes) it must not have received
  };
  // A refused recipient or message ends without QUIT, while a refused login is followed by "*" and
  // QUIT. A wrong reply to QUIT is reported as an error although the message was already accepted.
  // {line} in a reply stands for the line received, so the AUTH row sends the encoded credentials
  // back and expects [redacted] in their place. After a refused EHLO the client falls back to
  // HELO, learns of no extensions and sends MAIL FROM without BODY=8BITMIME. Without SMTPUTF8 a
  // non-ASCII recipient is still attempted, just without the parameter.
  const std::vector<Fault> faults = {
      {.name = "never greets", .greeting = "", .error = "greeting: timed out", .notSent = {"EHLO"}},
      {.name = "refuses service",
       .greeting = "554 5.3.2 no service",
       .error = "greeting: 554 5.3.2 no service",
       .notSent = {"EHLO"}},
      {.name = "refuses the recipient",
       .changes = {{"RCPT TO", "550 5.1.1 no such user"}},
       .error = "RCPT TO: 550 5.1.1 no such user",
       .sent = {"RCPT TO:<ann@example.org>"},
       .notSent = {"DATA", "QUIT"}},
      {.name = "refuses the message",
       .changes = {{".", "554 5.6.0 rejected"}},
       .error = "DATA: 554 5.6.0 rejected",
       .sent = {"."},
       .notSent = {"QUIT"}},
      {.name = "answers QUIT without 221",
       .changes = {{"QUIT", "250 see you"}},
       .error = "QUIT: 250 see you",
       .sent = {".", "QUIT"}},
      {.name = "offers no STARTTLS while use_tls is set",
       .useTLS = true,
       .withCredentials = true,
       .error = "STARTTLS",
       .sent = {"EHLO veridy.example.org"},
       .notSent = {"STARTTLS", "AUTH", "MAIL FROM"}},
      {.name = "echoes the credentials in its refusal",
       .changes = {{"AUTH", "535 5.7.8 refused: {line}"}},
       .withCredentials = true,
       .error = "AUTH: 535 5.7.8 refused: AUTH PLAIN [redacted]",
       .sent = {"*", "QUIT"},
       .notSent = {"MAIL FROM"}},
      {.name = "refuses EHLO",
       .changes = {{"EHLO", "502 5.5.1 unknown"}},
       .sent = {"EHLO veridy.example.org", "HELO veridy.example.org",
                "MAIL FROM:<veridy@example.org>", "QUIT"}},
      // Addresses go as address literals (RFC 5321 section 4.1.3); no name means the machine's.
      {.name = "greeted from an IPv4 address",
       .helloName = "192.0.2.7",
       .sent = {"EHLO [192.0.2.7]"}},
      {.name = "greeted from an IPv6 address",
       .changes = {{"EHLO", "502 5.5.1 unknown"}},
       .helloName = "2001:db8::7",
       .sent = {"EHLO [IPv6:2001:db8::7]", "HELO [IPv6:2001:db8::7]"}},
      {.name = "greeted with the machine's name",
       .helloName = "",
       .sent = {"EHLO " + machineName()}},
      // SMTPUTF8 only when the server offers it and the envelope needs it.
      {.name = "offers SMTPUTF8 to an ASCII envelope",
       .changes = {{"EHLO", "250-standin\r\n250-8BITMIME\r\n250 SMTPUTF8"}},
       .sent = {"MAIL FROM:<veridy@example.org> BODY=8BITMIME"}},
      {.name = "offers SMTPUTF8 to a non-ASCII recipient",
       .changes = {{"EHLO", "250-standin\r\n250-8BITMIME\r\n250 SMTPUTF8"}},
       .to = "jürgen@example.org",
       .sent = {"MAIL FROM:<veridy@example.org> BODY=8BITMIME SMTPUTF8",
                "RCPT TO:<jürgen@example.org>"}},
      {.name = "offers SMTPUTF8 to a non-ASCII sender",
       .changes = {{"EHLO", "250-standin\r\n250-8BITMIME\r\n250 SMTPUTF8"}},
       .from = "Veridy <veridy@bücher.example>",
       .sent = {"MAIL FROM:<veridy@bücher.example> BODY=8BITMIME SMTPUTF8"}},
      {.name = "lacks SMTPUTF8 for a non-ASCII recipient",
       .to = "jürgen@example.org",
       .sent = {"MAIL FROM:<veridy@example.org> BODY=8BITMIME"}},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    // A new server for each row, so its lines and its connection count belong to this conversation
    // alone.
    StandIn server(f.greeting, StandIn::Script(f.changes));
    config::SMTPConfig cfg = smtpConfig(server.port());
    cfg.UseTLS = f.useTLS;
    cfg.FromAddress = f.from;
    if (f.withCredentials) {
      cfg.Username = "veridy";
      cfg.Password = kPassword;
    }
    const auto start = Clock::now();

    // The limit of 300 milliseconds lets the server that never greets run into its timeout
    // quickly; the bound of 3 seconds below leaves room for slow machines.
    const auto result =
        notify(cfg, sample(), {.limit = std::chrono::milliseconds(300), .helloName = f.helloName},
               {}, f.to);

    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    ASSERT_TRUE(result);
    if (f.error) {
      ASSERT_TRUE(result->Error);
      EXPECT_THAT(*result->Error, HasSubstr(*f.error));
      // Covers the password as written; its encoded form is covered by the exact [redacted] text
      // in the AUTH row.
      EXPECT_THAT(*result->Error, Not(HasSubstr(kPassword)));
    } else {
      EXPECT_EQ(result->Error, std::nullopt);
    }
    const auto lines = server.lines();
    for (const auto& line : f.sent) EXPECT_THAT(lines, Contains(line));
    // Prefixes are enough here: "AUTH" rules out any login attempt, whatever follows the word.
    for (const auto& prefix : f.notSent) {
      for (const auto& line : lines) EXPECT_FALSE(line.starts_with(prefix)) << line;
    }
    // One connection even after a failure: the client does not try again by itself.
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST_F(EmailTest, CallerDeadlineAndCancellationCutTheConversationShort) {
  // Accepts connections but sends no greeting, so both calls below are stuck waiting until
  // something from outside ends them.
  StandIn silent("", StandIn::Script());
  const auto start = Clock::now();
  Context ctx;
  // Only the context carries a limit here; the client options keep their defaults. The error must
  // come from this deadline of 200 milliseconds.
  ctx.deadline = start + std::chrono::milliseconds(200);

  auto result = notify(smtpConfig(silent.port()), sample(), {}, ctx);

  ASSERT_TRUE(result && result->Error);
  EXPECT_THAT(*result->Error, HasSubstr("timed out"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Starts from an empty context, because the old deadline has passed and would end the second
  // call as timed out instead of cancelled.
  ctx = Context{};
  ctx.cancelled = cancelled;
  // Sets the flag while the call is already waiting for the greeting, so checking it once at the
  // start would not be enough. The thread holds its own share of the flag.
  std::thread canceller([cancelled] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    *cancelled = true;
  });
  const auto again = Clock::now();

  result = notify(smtpConfig(silent.port()), sample(), {}, ctx);

  // Joined before the assertions: a failing ASSERT leaves the function at once, and destroying a
  // thread that is still joinable would terminate the whole program.
  canceller.join();
  ASSERT_TRUE(result && result->Error);
  EXPECT_THAT(*result->Error, HasSubstr("cancelled"));
  EXPECT_LT(Clock::now() - again, std::chrono::seconds(2));
}

// Every failure reads the same whether it is worded from what the client knew at the time or,
// as on the Outbox page, from the text kept of it.
TEST_F(EmailTest, FailuresReadTheSameFromTheClientAndFromTheirText) {
  struct Case {
    std::string name;
    // A function rather than a port, so that a peer starts when its row runs and not while the
    // table is being built.
    std::function<std::uint16_t()> peer;  // starts the peer; its port
    // Applied on top of the base settings; it may change the host, the login or the client's
    // limits.
    std::function<void(config::SMTPConfig&, smtp::ClientOptions&)> settings;
    std::string plain;  // "{port}" stands for the peer's port
  };
  testing::TempDir peerDir;
  // The peers live out here because they must go on listening after the function that started them
  // has returned. A later emplace replaces the previous one.
  std::optional<SMTPPeer> aiosmtpd;
  std::optional<StandIn> standIn;
  std::optional<testing::ClosedPort> closed;
  const auto withTLS = [&](const std::string& host) {
    // The host is copied, since the inner function runs long after the parameter is gone; the
    // peers and the directory are locals of the test and can be held by reference.
    return [&, host] {
      aiosmtpd.emplace(peerDir, SMTPPeer::Options{.host = host,
                                                  .cert = certs().goodCert,
                                                  .key = certs().goodKey,
                                                  .user = "veridy",
                                                  .password = kPassword});
      return aiosmtpd->port();
    };
  };
  const auto scripted = [&](std::string greeting, std::vector<StandIn::Rule> changes) {
    // Greeting and rules are copied for the same reason as the host above.
    return [&, greeting, changes] {
      standIn.emplace(greeting, StandIn::Script(changes));
      return standIn->port();
    };
  };
  const auto credentials = [](const std::string& password) {
    return [password](config::SMTPConfig& cfg, smtp::ClientOptions&) {
      cfg.Username = "veridy";
      cfg.Password = password;
    };
  };
  // Combines the test CA with a wrong password: the handshake has to succeed for the server to get
  // as far as refusing the login.
  const auto trusted = [&](config::SMTPConfig& cfg, smtp::ClientOptions& o) {
    credentials("wrong-Pa55")(cfg, o);
    o.caFile = certs().caFile;
  };
  const auto nothing = [](config::SMTPConfig&, smtp::ClientOptions&) {};
  const std::vector<Case> cases = {
      {"an authority the system does not know", withTLS("127.0.0.1"), credentials(kPassword),
       "The server's certificate is not trusted"},
      {"refused credentials", withTLS("127.0.0.1"), trusted,
       "The mail server refused the user name or password"},
      {"a private CA file that is not there", withTLS("127.0.0.1"),
       [](config::SMTPConfig&, smtp::ClientOptions& o) { o.caFile = "/nonexistent/ca.pem"; },
       "The private CA certificates file cannot be used"},
      {"credentials kept back from a remote server without TLS",
       [&] {
         aiosmtpd.emplace(peerDir, SMTPPeer::Options{.host = "127.0.0.2"});
         return aiosmtpd->port();
       },
       [&](config::SMTPConfig& cfg, smtp::ClientOptions& o) {
         cfg.Host = "127.0.0.2";
         credentials(kPassword)(cfg, o);
       },
       "The mail server does not offer TLS, so the user name and password were not sent"},
      {"nothing listens",
       [&] {
         closed.emplace();
         return static_cast<std::uint16_t>(closed->port());
       },
       nothing, "Nothing answers at 127.0.0.1:{port} (connection refused)"},
      {"a name that does not resolve", [] { return std::uint16_t{25}; },
       [](config::SMTPConfig& cfg, smtp::ClientOptions&) { cfg.Host = "nosuch.invalid"; },
       "The host name nosuch.invalid cannot be found"},
      {"never greets", scripted("", {}),
       [](config::SMTPConfig&, smtp::ClientOptions& o) { o.limit = std::chrono::milliseconds(300); },
       "No answer within 0.3 seconds"},
      {"hangs up after EHLO", scripted("220 standin", {{"EHLO", ""}}), nothing,
       "The mail server closed the connection before it answered"},
      {"no STARTTLS while use_tls is set", scripted("220 standin", {}),
       [](config::SMTPConfig& cfg, smtp::ClientOptions&) { cfg.UseTLS = true; },
       "The mail server does not offer TLS (STARTTLS), which \"Use TLS\" requires"},
      {"refuses the sender", scripted("220 standin", {{"MAIL FROM", "553 5.7.1 not yours"}}),
       nothing, "The mail server refused the sender address"},
      {"refuses the recipient", scripted("220 standin", {{"RCPT TO", "550 5.1.1 no such user"}}),
       nothing, "The mail server refused the recipient address"},
      {"refuses the message", scripted("220 standin", {{".", "554 5.6.0 spam"}}), nothing,
       "The mail server answered 554 5.6.0 spam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer has to be started first: its port goes into the settings and into the expected
    // text.
    const std::uint16_t port = c.peer();
    config::SMTPConfig cfg = smtpConfig(port);
    smtp::ClientOptions options{.limit = std::chrono::seconds(5)};
    // Runs after the defaults are in place, so a row can override the host or shorten the limit of
    // five seconds.
    c.settings(cfg, options);

    const auto result = notify(cfg, sample(), options);

    ASSERT_TRUE(result && result->Error);
    // Cause holds what the client knew at the time of the failure. Without it the two wordings
    // below would not come from different sources.
    ASSERT_TRUE(result->Cause) << *result->Error;
    std::string plain = c.plain;
    // Only the row where nothing listens mentions the port; 6 is the length of "{port}".
    if (const auto at = plain.find("{port}"); at != std::string::npos)
      plain.replace(at, 6, std::to_string(port));
    // Worded from the whole result, cause included.
    EXPECT_EQ(describeFailure(*result).plain, plain) << *result->Error;
    // Worded from the channel name and the error text alone. Changing how the client phrases an
    // error can therefore break this line while the one above still passes.
    EXPECT_EQ(describeFailure("email", *result->Error).plain, plain) << *result->Error;
    // The plain sentence does not replace the original error, which stays available word for word
    // as the detail.
    EXPECT_EQ(describeFailure(*result).detail, *result->Error);
    EXPECT_THAT(*result->Error, Not(HasSubstr(kPassword)));
  }
}

}  // namespace
}  // namespace veridy::notifier
