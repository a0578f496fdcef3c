// The e-mail's bytes: header fields, RFC 2047 subjects, multipart bodies, DATA transparency, and
// text with line breaks that must never start a header line of its own.

#include "notifier/smtp_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/quote.h"

namespace veridy::notifier::smtp {
namespace {

using ::testing::ElementsAre;

struct Case {
  std::string input;
  std::string want;
};

TEST(EncodeSubjectTest, Table) {
  const std::string a57(57, 'a');
  const std::string a58(58, 'a');
  const std::string a51(51, 'a');
  const std::string a60(60, 'a');
  const std::vector<Case> cases = {
      {"", "Veridy Notification"},
      {" \r\n\t ", "Veridy Notification"},
      {"  Hello world  ", "Hello world"},
      {"Tab\tstays", "Tab\tstays"},
      {"Line\r\nBcc: evil@example.org", "LineBcc: evil@example.org"},
      {"Café", "=?utf-8?q?Caf=C3=A9?="},
      // Q encoding: space as "_", "=", "?" and "_" escaped, upper-case hexadecimal.
      {"a_b=c?d é", "=?utf-8?q?a=5Fb=3Dc=3Fd_=C3=A9?="},
      {"x\té", "=?utf-8?q?x=09=C3=A9?="},
      {"\x01x", "=?utf-8?q?=01x?="},
      {"bad \xff byte", "=?utf-8?q?bad_=FF_byte?="},
      // Line breaks are removed before encoding, so they never reach the encoded text either.
      {"Prüfung\r\nBcc: x", "=?utf-8?q?Pr=C3=BCfungBcc:_x?="},
      // 63 characters of encoded text fill a word of exactly 75; one more opens a new word and a
      // character's bytes stay together.
      {a57 + "é", "=?utf-8?q?" + a57 + "=C3=A9?="},
      {a58 + "é", "=?utf-8?q?" + a58 + "?= =?utf-8?q?=C3=A9?="},
      {a51 + "😀", "=?utf-8?q?" + a51 + "=F0=9F=98=80?="},
      {a60 + "😀", "=?utf-8?q?" + a60 + "?= =?utf-8?q?=F0=9F=98=80?="},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeSubject(c.input), c.want) << base::Quote(c.input);
}

std::string qDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto r = base::DecodeRune(text, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

TEST(EncodeSubjectTest, LongSubjectSplitsIntoWholeCharacterWords) {
  std::string subject;
  for (int i = 0; i < 12; ++i) subject += "Prüfung – Übersicht 文書 😀 ";
  subject += "Ende";
  const std::string encoded = encodeSubject(subject);

  const std::regex word(R"(=\?utf-8\?q\?([^ ?]*)\?=)");
  std::string decoded;
  std::size_t words = 0;
  std::istringstream in(encoded);
  for (std::string w; std::getline(in, w, ' ');) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(w, m, word)) << w;
    EXPECT_LE(w.size(), 75u);
    const std::string part = qDecode(m[1].str());
    EXPECT_TRUE(validUtf8(part)) << "a character was split across words: " << w;
    decoded += part;
    ++words;
  }
  EXPECT_GT(words, 5u);
  EXPECT_EQ(decoded, subject);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

TEST(EnvelopeAddressTest, Table) {
  const std::vector<Case> cases = {
      {"veridy@example.org", "veridy@example.org"},
      {"  veridy@example.org \t", "veridy@example.org"},
      {"Veridy Team <veridy@example.org>", "veridy@example.org"},
      {"\"Team <a>\" <real@example.org>", "real@example.org"},
      {"Team <veridy@example.org", "Team <veridy@example.org"},
      {"odd > order <", "odd > order <"},
      {"<>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(envelopeAddress(c.input), c.want) << c.input;
}

TEST(RandomTokenTest, TwentyFourLowerCaseHexDigitsEachTimeNew) {
  const std::string a = randomToken();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{24}"))) << a;
  EXPECT_NE(a, randomToken());
}

const std::string kToken = "0123456789abcdef01234567";
std::string fixedToken() {
  return kToken;
}

TEST(BuildMessageTest, PlainTextHasFiveFieldsAndTheTrimmedBody) {
  EXPECT_EQ(buildMessage("Veridy Team <veridy@example.org>", "ann@example.org", "Hello",
                         "  Line one\nLine two \n", " \n "),
            "From: Veridy Team <veridy@example.org>\r\n"
            "To: ann@example.org\r\n"
            "Subject: Hello\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "Line one\nLine two\r\n");
}

TEST(BuildMessageTest, HTMLMakesMultipartAlternativeWithTheBoundaryRule) {
  const std::string b = "veridy-" + kToken;
  EXPECT_EQ(
      buildMessage("veridy@example.org", "ann@example.org", "", "", " <p>Hi</p>\n", fixedToken),
      "From: veridy@example.org\r\n"
      "To: ann@example.org\r\n"
      "Subject: Veridy Notification\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"" +
          b +
          "\"\r\n"
          "\r\n"
          "--" +
          b +
          "\r\n"
          "Content-Type: text/plain; charset=utf-8\r\n"
          "Content-Transfer-Encoding: 8bit\r\n"
          "\r\n"
          "You have a new document to review.\r\n"
          "\r\n"
          "--" +
          b +
          "\r\n"
          "Content-Type: text/html; charset=utf-8\r\n"
          "Content-Transfer-Encoding: 8bit\r\n"
          "\r\n"
          "<p>Hi</p>\r\n"
          "\r\n"
          "--" +
          b + "--\r\n");
}

TEST(BuildMessageTest, DefaultBoundaryIsPrefixAndRandomToken) {
  const std::string m = buildMessage("v@example.org", "a@example.org", "s", "b", "<p>h</p>");
  EXPECT_TRUE(std::regex_search(m, std::regex("boundary=\"veridy-[0-9a-f]{24}\"\r\n"))) << m;
}

// The header section as lines, up to the empty line.
std::vector<std::string> headerLines(const std::string& message) {
  const auto end = message.find("\r\n\r\n");
  std::vector<std::string> lines;
  std::istringstream in(message.substr(0, end + 2));
  for (std::string line; std::getline(in, line, '\n');) {
    EXPECT_TRUE(line.ends_with('\r')) << "bare line feed in the header: " << base::Quote(line);
    line.pop_back();
    EXPECT_EQ(line.find('\r'), std::string::npos) << "bare carriage return: " << base::Quote(line);
    lines.push_back(line.substr(0, line.find(':')));
  }
  return lines;
}

TEST(BuildMessageTest, LineBreaksInNameAddressOrSubjectNeverAddAHeaderLine) {
  const std::vector<std::string> attacks = {"\r\nBcc: evil@example.org", "\nBcc: evil@example.org",
                                            "\rBcc: evil@example.org", "\r\n\r\nInjected body",
                                            "ü\r\nContent-Type: text/html"};
  for (const auto& attack : attacks) {
    for (const std::string html : {"", "<p>x</p>"}) {
      const std::vector<std::string> messages = {
          buildMessage("Veridy" + attack + " <veridy@example.org>", "ann@example.org", "Hi", "b",
                       html),
          buildMessage("veridy@example.org", "ann@example.org" + attack, "Hi", "b", html),
          buildMessage("veridy@example.org", "ann@example.org", "Hi" + attack, "b", html),
      };
      for (const auto& m : messages) {
        EXPECT_THAT(headerLines(m),
                    ElementsAre("From", "To", "Subject", "MIME-Version", "Content-Type"))
            << base::Quote(m);
      }
    }
  }
}

TEST(DataTransparencyTest, Table) {
  const std::vector<Case> cases = {
      {"", ".\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\n", "a\r\n.\r\n"},
      {"one\ntwo\r\nthree", "one\r\ntwo\r\nthree\r\n.\r\n"},
      {".a\n..b\n.\nend\n", "..a\r\n...b\r\n..\r\nend\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {"x.\n.y", "x.\r\n..y\r\n.\r\n"},
      {"a\r\n.\r\nafter", "a\r\n..\r\nafter\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dataTransparency(c.input), c.want) << base::Quote(c.input);
}

}  // namespace
}  // namespace veridy::notifier::smtp
