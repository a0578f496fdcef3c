// The private CA file: which files are refused, and why. (That its certificates are trusted is
// shown where they are used: the SMTP and HTTP channels' tests.)

#include "notifier/trust.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "notifier/smtp_peers.h"

namespace veridy::notifier {
namespace {

TEST(CAFileTest, OnlyAReadableFileOfCertificatesServes) {
  testing::TempDir dir;
  const testing::Certificates certs = testing::MakeCertificates(dir);
  const std::string pem = testing::ReadFile(certs.caFile);
  const std::string key = testing::ReadFile(dir.file("ca.key"));
  const std::string broken =
      pem.substr(0, pem.find('\n') + 1) + "AAAA!!!not base64\n" + pem.substr(pem.find("-----END"));
  std::filesystem::create_directory(dir.file("a-directory"));

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> content;  // written to the path first
    std::optional<std::string> problem;  // none: the file serves
  };
  const std::vector<Case> cases = {
      {"the CA", certs.caFile, std::nullopt, std::nullopt},
      {"a bundle with a key beside the certificate", dir.file("bundle.pem"), key + pem,
       std::nullopt},
      {"missing", dir.file("missing.pem"), std::nullopt,
       "open " + dir.file("missing.pem") + ": no such file or directory"},
      {"a directory", dir.file("a-directory"), std::nullopt,
       dir.file("a-directory") + " is not a regular file"},
      {"a device that never ends", "/dev/zero", std::nullopt, "/dev/zero is not a regular file"},
      {"empty", dir.file("empty.pem"), "", dir.file("empty.pem") + " holds no PEM certificate"},
      {"a key only", dir.file("key.pem"), key, dir.file("key.pem") + " holds no PEM certificate"},
      {"plain text", dir.file("notes.txt"), "trust me\n",
       dir.file("notes.txt") + " holds no PEM certificate"},
      {"a damaged certificate", dir.file("broken.pem"), broken,
       dir.file("broken.pem") + " holds a PEM block that is not a readable certificate"},
      {"a NUL inside the path", certs.caFile + std::string(1, '\0') + "junk", std::nullopt,
       "a file path cannot hold a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) testing::WriteFile(c.path, *c.content);
    EXPECT_EQ(caFileProblem(c.path), c.problem);
  }
}

}  // namespace
}  // namespace veridy::notifier
