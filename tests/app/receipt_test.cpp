// Receipts and the key that signs them: a receipt checks against the published key and fails
// after any change of any byte; the key is made once, kept private and never replaced.

#include "app/receipt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/tempdir.h"

namespace veridy::app {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

ReceiptFields sample() {
  ReceiptFields f;
  f.DocumentID = "0b1c2d3e-0000-4000-8000-000000000001";
  // Everything a name may hold: commas, quotes, a backslash, line breaks, non-ASCII.
  f.DocumentName = "Safety, \"first\" \\ rules\nsecond line\r\nÜmlaut 安全";
  f.DocumentType = "upload";
  f.DocumentVersion = 3;
  f.ContentSha256 = std::string(64, 'c');
  f.RecipientID = "0b1c2d3e-0000-4000-8000-000000000002";
  f.RecipientName = "Zoë O'Brien";
  f.RecipientEmail = "zoe@example.org";
  f.Server = "https://veridy.example.org/";
  f.KeyURL = "https://veridy.example.org/.well-known/veridy-signing-key";
  f.DocumentOpenedAt = "2026-12-16T09:12:00.5Z";
  f.AcknowledgedAt = "2026-12-16T09:30:00.123456789Z";
  f.ChainPosition = 42;
  f.ChainEntryHash = std::string(64, 'd');
  return f;
}

TEST(ReceiptTest, SignedReceiptVerifiesAndReadsBackExactly) {
  const base::SigningKey key = base::SigningKey::Generate();
  const std::string text = SignReceipt(sample(), key);
  EXPECT_THAT(text, ::testing::StartsWith(
                        "Veridy acknowledgment receipt v4\nserver: https://veridy.example.org/\n"
                        "key-url: https://veridy.example.org/.well-known/veridy-signing-key\n"
                        "document-id: "));
  EXPECT_THAT(text, HasSubstr("\ndocument-type: upload\ndocument-version: 3\n"));
  EXPECT_THAT(
      text,
      HasSubstr("document-name: Safety, \"first\" \\\\ rules\\nsecond line\\r\\nÜmlaut 安全\n"));

  // Checked with the public key alone, as published.
  const base::PublicKey published = base::PublicKey::FromPem(key.publicKey().pem());
  const ReceiptCheck check = VerifyReceipt(text, published);
  ASSERT_TRUE(check.Valid) << check.Problem;
  EXPECT_EQ(check.Fields.DocumentName, sample().DocumentName);
  EXPECT_EQ(check.Fields.RecipientName, sample().RecipientName);
  EXPECT_EQ(check.Fields.ChainPosition, 42);
  EXPECT_EQ(check.Fields.DocumentVersion, 3);
  EXPECT_EQ(check.KeyID, published.id());
  EXPECT_EQ(check.Fields.Server, sample().Server);
  EXPECT_EQ(check.Fields.KeyURL, sample().KeyURL);
  EXPECT_EQ(check.Fields.AcknowledgedAt, sample().AcknowledgedAt);
  EXPECT_EQ(check.Fields.DocumentOpenedAt, sample().DocumentOpenedAt);

  ReceiptFields unrecorded = sample();
  unrecorded.ContentSha256.clear();
  const std::string old = SignReceipt(unrecorded, key);
  EXPECT_THAT(old, HasSubstr("content-sha256: not recorded\n"));
  EXPECT_EQ(VerifyReceipt(old, published).Fields.ContentSha256, "");
}

TEST(ReceiptTest, AnyChangedByteFailsTheCheck) {
  const base::SigningKey key = base::SigningKey::Generate();
  const base::PublicKey pub = key.publicKey();
  const std::string text = SignReceipt(sample(), key);
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const unsigned char flip : {0x01, 0x20, 0x80}) {
      std::string changed = text;
      changed[i] = static_cast<char>(static_cast<unsigned char>(changed[i]) ^ flip);
      EXPECT_FALSE(VerifyReceipt(changed, pub).Valid) << "byte " << i << " ^ " << int(flip);
    }
  }
  // Cut, extended, or with its line ends changed by a mail program.
  EXPECT_FALSE(VerifyReceipt(text.substr(0, text.size() - 1), pub).Valid);
  EXPECT_FALSE(VerifyReceipt(text + "\n", pub).Valid);
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_FALSE(VerifyReceipt(crlf, pub).Valid);
}

// Receipts of the earlier formats keep verifying: version 2 without the server and key lines,
// version 1 without the version line as well. No format's lines pass under another's title.
TEST(ReceiptTest, EarlierFormatReceiptsStillVerify) {
  const base::SigningKey key = base::SigningKey::Generate();
  ReceiptFields f = sample();
  f.DocumentVersion = 1;
  const std::string v4 = SignReceipt(f, key);
  const auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  };
  const auto without = [](std::string text, std::string_view line) {
    text.erase(text.find(line), line.size());
    return text;
  };
  const auto retitled = [](std::string text, char version) {
    text[std::string_view("Veridy acknowledgment receipt v").size()] = version;
    return text;
  };
  const std::string body4 = v4.substr(0, v4.find("signature: "));
  const std::string body3 = retitled(without(body4, "document-opened-at: " + f.DocumentOpenedAt + "\n"), '3');
  const std::string body2 = retitled(
      without(without(body3, "server: " + f.Server + "\n"), "key-url: " + f.KeyURL + "\n"), '2');
  const std::string body1 = retitled(without(body2, "document-version: 1\n"), '1');
  const auto signedText = [&](const std::string& body) {
    return body + "signature: " + hex(key.sign(body)) + "\n";
  };
  for (const std::string& body : {body3, body2, body1}) {
    const ReceiptCheck check = VerifyReceipt(signedText(body), key.publicKey());
    ASSERT_TRUE(check.Valid) << check.Problem << "\n" << body;
    EXPECT_EQ(check.Fields.DocumentVersion, 1);
    EXPECT_EQ(check.Fields.RecipientName, f.RecipientName);
    EXPECT_EQ(check.Fields.DocumentOpenedAt, "");
    EXPECT_EQ(check.Fields.Server, body == body3 ? f.Server : "");
  }
  // The same lines under another title fail: each title fixes its own set of lines.
  for (const auto& [body, other] : {std::pair{body1, '2'}, std::pair{body2, '1'},
                                    std::pair{body2, '3'}, std::pair{body3, '2'},
                                    std::pair{body3, '4'}, std::pair{body4, '3'}}) {
    EXPECT_FALSE(VerifyReceipt(signedText(retitled(body, other)), key.publicKey()).Valid)
        << body.substr(0, 34) << " as v" << other;
  }
}

TEST(ReceiptTest, WrongKeyAndGarbageAreReportedNotThrown) {
  const base::SigningKey key = base::SigningKey::Generate();
  const base::SigningKey other = base::SigningKey::Generate();
  const std::string text = SignReceipt(sample(), key);
  const ReceiptCheck foreign = VerifyReceipt(text, other.publicKey());
  EXPECT_FALSE(foreign.Valid);
  EXPECT_THAT(foreign.Problem,
              HasSubstr("was signed by key " + key.publicKey().id() + ", not by the key given"));

  const struct {
    std::string input, problem;
  } cases[] = {
      {"", "not a receipt"},
      {std::string("\0\xff\xfe", 3), "not a receipt"},
      {"Veridy acknowledgment receipt v1\n", "cut short"},
      {"Veridy acknowledgment receipt v1\ndocument-id: x\ndocument-name: y", "cut short"},
      {std::string(70 * 1024, 'a'), "too large"},
  };
  for (const auto& c : cases) {
    const ReceiptCheck check = VerifyReceipt(c.input, key.publicKey());
    EXPECT_FALSE(check.Valid);
    EXPECT_THAT(check.Problem, HasSubstr(c.problem)) << c.input.substr(0, 40);
  }
  EXPECT_THROW(
      base::PublicKey::FromPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
      base::SigningError);
}

TEST(SigningKeyTest, MadeOncePrivateAndNeverReplaced) {
  TempDir dir;
  const std::string path = dir.file("signing-key.pem");
  bool created = false;
  const std::string firstID = base::SigningKey::LoadOrCreate(path, &created).publicKey().id();
  EXPECT_TRUE(created);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  EXPECT_EQ(base::SigningKey::LoadOrCreate(path, &created).publicKey().id(), firstID);
  EXPECT_FALSE(created);

  // A damaged key is an error that says what to do, and the file stays as it is.
  testing::WriteFile(path, "-----BEGIN PRIVATE KEY-----\ngarbage\n-----END PRIVATE KEY-----\n");
  try {
    base::SigningKey::LoadOrCreate(path);
    FAIL() << "a damaged key was accepted";
  } catch (const base::SigningError& e) {
    EXPECT_THAT(e.what(), HasSubstr("restore the key file from a backup"));
  }
  EXPECT_EQ(testing::ReadFile(path),
            "-----BEGIN PRIVATE KEY-----\ngarbage\n-----END PRIVATE KEY-----\n");
}

}  // namespace
}  // namespace veridy::app
