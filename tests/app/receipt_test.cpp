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
  f.AcknowledgedAt = "2026-12-16 09:30:00.123456789+00:00";
  f.ChainPosition = 42;
  f.ChainEntryHash = std::string(64, 'd');
  return f;
}

TEST(ReceiptTest, SignedReceiptVerifiesAndReadsBackExactly) {
  const base::SigningKey key = base::SigningKey::Generate();
  const std::string text = SignReceipt(sample(), key);
  EXPECT_THAT(text, ::testing::StartsWith("Veridy acknowledgment receipt v2\ndocument-id: "));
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

// Receipts issued before documents had versions have no version line and keep verifying;
// the version line cannot be dropped from a newer receipt, nor added to an older one.
TEST(ReceiptTest, FirstFormatReceiptsStillVerify) {
  const base::SigningKey key = base::SigningKey::Generate();
  ReceiptFields f = sample();
  f.DocumentVersion = 1;
  std::string v2 = SignReceipt(f, key);
  const std::string body = v2.substr(0, v2.find("signature: "));
  std::string v1 = body;
  v1.replace(0, std::string_view("Veridy acknowledgment receipt v2").size(),
             "Veridy acknowledgment receipt v1");
  v1.erase(v1.find("document-version: 1\n"), std::string_view("document-version: 1\n").size());
  const auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  };
  const std::string signedV1 = v1 + "signature: " + hex(key.sign(v1)) + "\n";
  const ReceiptCheck check = VerifyReceipt(signedV1, key.publicKey());
  ASSERT_TRUE(check.Valid) << check.Problem;
  EXPECT_EQ(check.Fields.DocumentVersion, 1);
  EXPECT_EQ(check.Fields.RecipientName, f.RecipientName);

  // The same lines under the other title fail: each title fixes its own set of lines.
  std::string retitled = signedV1;
  retitled[std::string_view("Veridy acknowledgment receipt v").size()] = '2';
  EXPECT_FALSE(VerifyReceipt(retitled, key.publicKey()).Valid);
  std::string downgraded = v2;
  downgraded[std::string_view("Veridy acknowledgment receipt v").size()] = '1';
  EXPECT_FALSE(VerifyReceipt(downgraded, key.publicKey()).Valid);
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
