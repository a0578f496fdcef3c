// Delivery failures in plain words, read back from the error texts the outbox keeps. The texts
// are the channels' own, as they were written by each client (and, for the older rows, as they
// were written before the texts carried a time limit).

#include "notifier/failure.h"

#include <gtest/gtest.h>

#include "notifier/notifier.h"

namespace veridy::notifier {
namespace {

// One row of the suites below: a channel, the error text stored for it and the sentence expected.
// The members point at string literals, which live as long as the program, so rows can be copied
// freely.
struct StoredText {
  const char* channel;
  const char* error;
  const char* plain;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StoredText. Without it a failing row would be printed as the bytes of three pointers.
void PrintTo(const StoredText& c, std::ostream* out) {
  *out << c.channel << ": " << c.error;
}

class StoredFailureTest : public ::testing::TestWithParam<StoredText> {};

// The detail has to equal the stored text byte for byte, so trimming or cutting may affect only
// the plain sentence. The row with a line break in the MailApi suite shows the difference: "boom"
// ends up in the sentence, both lines in the detail.
TEST_P(StoredFailureTest, ReadsAsPlainWordsWithTheTextAsDetail) {
  const StoredText& c = GetParam();
  const FailureWords words = describeFailure(c.channel, c.error);
  EXPECT_EQ(words.plain, c.plain);
  EXPECT_EQ(words.detail, c.error);
}

// These texts name the step first and the reason after it. A dial text also carries the address,
// which the sentence repeats for refused, unresolved and unreachable hosts, while a time-out is
// worded by its length alone. Milliseconds are rounded: 9998 and 10000 both read as 10 seconds,
// 300 as 0.3. Reply codes are judged together with their step: 535 after AUTH blames the
// credentials and 550 after RCPT TO the address, but 454, 450 and a 554 in the greeting are quoted
// as answers. A reason that fits nothing falls back to "Sending failed".
INSTANTIATE_TEST_SUITE_P(
    Smtp, StoredFailureTest,
    ::testing::Values(
        StoredText{"email", "dial 127.0.0.1:18326: Connection refused",
                   "Nothing answers at 127.0.0.1:18326 (connection refused)"},
        StoredText{"email", "dial nosuch.invalid:25: Host not found (authoritative)",
                   "The host name nosuch.invalid cannot be found"},
        StoredText{"email",
                   "dial mail.example.org:587: Host not found (non-authoritative), try again later",
                   "The host name mail.example.org cannot be found"},
        StoredText{"email", "dial 10.0.0.1:25: Network is unreachable",
                   "Cannot connect to 10.0.0.1:25"},
        StoredText{"email", "dial 10.0.0.1:25: timed out after 10000 ms",
                   "No answer within 10 seconds"},
        StoredText{"email", "greeting: timed out after 9998 ms", "No answer within 10 seconds"},
        StoredText{"email", "DATA: timed out after 300 ms", "No answer within 0.3 seconds"},
        StoredText{"email", "greeting: timed out", "No answer in the time the delivery had"},
        StoredText{"email", "EHLO: connection closed by the server",
                   "The mail server closed the connection before it answered"},
        StoredText{"email", "TLS handshake: certificate verify failed: self-signed certificate",
                   "The server's certificate is not trusted"},
        StoredText{"email", "TLS handshake: certificate verify failed: Hostname mismatch",
                   "The server's certificate is not trusted"},
        StoredText{"email", "TLS handshake: wrong version number",
                   "The secure connection (TLS) to the server failed"},
        StoredText{"email",
                   "TLS setup: private CA file: open /etc/ca.pem: no such file or directory",
                   "The private CA certificates file cannot be used"},
        StoredText{"email", "STARTTLS: the server does not offer STARTTLS and TLS is required",
                   "The mail server does not offer TLS (STARTTLS), which \"Use TLS\" requires"},
        StoredText{
            "email", "unencrypted connection",
            "The mail server does not offer TLS, so the user name and password were not sent"},
        StoredText{"email", "AUTH: 535 5.7.8 Authentication credentials invalid",
                   "The mail server refused the user name or password"},
        StoredText{"email", "AUTH: 454 4.7.0 Temporary authentication failure",
                   "The mail server answered 454 4.7.0 Temporary authentication failure"},
        StoredText{"email", "MAIL FROM: 553 5.7.1 Sender address rejected: not owned by user",
                   "The mail server refused the sender address"},
        StoredText{"email", "RCPT TO: 550 5.1.1 no such user",
                   "The mail server refused the recipient address"},
        // A temporary refusal is no verdict on the address.
        StoredText{"email", "RCPT TO: 450 4.2.0 mailbox busy",
                   "The mail server answered 450 4.2.0 mailbox busy"},
        StoredText{"email", "greeting: 554 5.3.2 no service",
                   "The mail server answered 554 5.3.2 no service"},
        StoredText{"email", "greeting: malformed reply \"hello\"", "Sending failed"},
        StoredText{"email", "dial mail.example.org:587: cancelled",
                   "Sending was stopped before an answer came"},
        StoredText{"email", "channel email is no longer configured",
                   "The channel is no longer configured"}));

// The channel is "email" here as in the Smtp suite, so only the text's own prefix tells the mail
// API from a mail server. A 401 or 403 blames the key and drops the body. Other codes get their
// standard phrase and the first line of the body, so "boom\nat line two" gives "boom", and an
// empty body leaves no dangling colon. The time spent is rounded (15001 ms reads as 15 seconds),
// and "deadline exceeded", which has no number, gets the sentence without one.
INSTANTIATE_TEST_SUITE_P(
    MailApi, StoredFailureTest,
    ::testing::Values(
        StoredText{"email", "relaybox send failed: status 401: {\"error\":\"invalid key\"}",
                   "The mail API refused the API key (401 Unauthorized)"},
        StoredText{"email", "relaybox send failed: status 403: scope send missing",
                   "The mail API refused the API key (403 Forbidden)"},
        StoredText{"email", "relaybox send failed: status 500: boom\nat line two",
                   "The mail API answered 500 Internal Server Error: boom"},
        StoredText{"email", "relaybox send failed: status 422: ",
                   "The mail API answered 422 Unprocessable Entity"},
        StoredText{"email", "relaybox send failed: Could not resolve host: relay.invalid",
                   "The host name relay.invalid cannot be found"},
        StoredText{
            "email",
            "relaybox send failed: Operation timed out after 15001 milliseconds with 0 bytes "
            "received",
            "No answer within 15 seconds"},
        StoredText{"email", "relaybox send failed: deadline exceeded",
                   "No answer in the time the delivery had"},
        StoredText{"email",
                   "relaybox send failed: TLS setup: private CA file: /etc/ca.pem holds no PEM "
                   "certificate",
                   "The private CA certificates file cannot be used"}));

// An answer ("returned status") and a request that got none ("request failed") are told apart by
// wording. Code 520 has no standard phrase, so the number stands alone. Host and port are taken
// from "Failed to connect to ... port ...", and an IPv6 host gets brackets: ::1 and 8080 become
// [::1]:8080. The same opening can end in a time-out, which then wins over the address: 10000 ms
// reads as 10 seconds. An empty text still yields a sentence.
INSTANTIATE_TEST_SUITE_P(
    Webhooks, StoredFailureTest,
    ::testing::Values(
        StoredText{"slack", "slack webhook returned status 404: no_service",
                   "The webhook answered 404 Not Found: no_service"},
        StoredText{"slack", "slack webhook returned status 404",
                   "The webhook answered 404 Not Found"},
        // Unlike the mail API's, a webhook's 403 is about the room or the token in its URL.
        StoredText{"rocketchat", "rocketchat webhook returned status 403: invalid_token",
                   "The webhook answered 403 Forbidden: invalid_token"},
        StoredText{"rocketchat", "rocketchat webhook returned status 520",
                   "The webhook answered 520"},
        StoredText{
            "slack",
            "slack webhook request failed: Failed to connect to 127.0.0.1 port 18326 after 0 "
            "ms: Couldn't connect to server (Connection refused)",
            "Nothing answers at 127.0.0.1:18326 (connection refused)"},
        StoredText{"slack",
                   "slack webhook request failed: Failed to connect to ::1 port 8080 after 0 ms: "
                   "Couldn't connect to server (Connection refused)",
                   "Nothing answers at [::1]:8080 (connection refused)"},
        StoredText{
            "rocketchat",
            "rocketchat webhook request failed: Failed to connect to 10.1.2.3 port 443 after "
            "3 ms: Couldn't connect to server (No route to host)",
            "Cannot connect to 10.1.2.3:443"},
        StoredText{"slack",
                   "slack webhook request failed: Failed to connect to hooks.example.org port 443 "
                   "after 10000 ms: Timeout was reached",
                   "No answer within 10 seconds"},
        StoredText{"slack",
                   "slack webhook request failed: SSL certificate problem: self-signed certificate",
                   "The server's certificate is not trusted"},
        StoredText{"slack",
                   "slack webhook request failed: SSL: no alternative certificate subject name "
                   "matches target host name '127.0.0.1'",
                   "The server's certificate is not trusted"},
        StoredText{"slack", "slack webhook request failed: invalid URL",
                   "The webhook's address is not a valid URL"},
        StoredText{"slack", "slack webhook request failed: request cancelled",
                   "Sending was stopped before an answer came"},
        StoredText{"slack", "slack webhook request failed: Maximum (10) redirects followed",
                   "Sending failed"},
        StoredText{"slack", "", "Sending failed"}));

// The text and the cause contradict each other on purpose, so the sentence reveals which of them
// was used.
TEST(FailureWordsTest, AResultWithACauseIsWordedFromItNotFromItsText) {
  Result r{"email", "dial 127.0.0.1:1: Connection refused"};
  r.Cause = Failure{.kind = FailureKind::kTimedOut, .limit = std::chrono::seconds(10)};
  EXPECT_EQ(describeFailure(r).plain, "No answer within 10 seconds");
  // With the cause gone the same result has only its text left, and the wording switches to the
  // refused connection named there.
  r.Cause.reset();
  EXPECT_EQ(describeFailure(r).plain, "Nothing answers at 127.0.0.1:1 (connection refused)");
  // No error at all means success and gives an empty sentence, unlike an empty error text, which
  // the Webhooks suite expects to read "Sending failed".
  EXPECT_EQ(describeFailure(Result{"email", std::nullopt}).plain, "");
}

TEST(AnswerLineTest, KeepsOneCleanBoundedLine) {
  // Leading blanks go, and the line ends before the carriage return as well as the line feed.
  EXPECT_EQ(answerLine("  no_service\r\nsecond line"), "no_service");
  // Blank lines at the start are skipped, so the result is the first line that has something in
  // it, not simply the first line.
  EXPECT_EQ(answerLine("\n\n  invalid_token  \n"), "invalid_token");
  // Only the control bytes 0x01, 0x1b and 0x7f are dropped. The printable rest of the terminal
  // sequence, "[31m", stays, but without its escape byte it no longer colours anything.
  EXPECT_EQ(answerLine("bad\x01\x1b[31mred\x7f"), "bad[31mred");
  // Cut on a character boundary: 199 ASCII bytes and then a two-byte letter that would straddle
  // the limit.
  const std::string longLine = std::string(199, 'a') + "é" + std::string(50, 'b');
  // The two-byte letter occupies bytes 200 and 201, so a cut at 200 bytes would leave half of it,
  // which is invalid UTF-8.
  const std::string cut = answerLine(longLine);
  // The whole letter is given up, and the ellipsis comes on top of the 199 bytes kept. In UTF-8 it
  // takes three bytes, so the result is 202 bytes long: the limit counts the text kept and not the
  // mark.
  EXPECT_EQ(cut, std::string(199, 'a') + "…");
}

}  // namespace
}  // namespace veridy::notifier
