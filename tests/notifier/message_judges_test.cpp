// The built message as its strictest readers see it: Python's e-mail parser in strict mode, which
// decodes it back, and SpamAssassin's rules run offline, which score its form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/strings.h"
#include "delivery/messages.h"
#include "notifier/smtp_message.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace veridy::notifier::smtp {
namespace {

using ::testing::IsEmpty;

// Plain ASCII, so the raw field and its decoded form are the same text and one constant can be the
// default of both from and fromAsRead.
constexpr const char* kFrom = "Veridy Team <veridy@example.org>";
constexpr const char* kLink =
    "https://veridy.example.org/d/3f2a9c1e8b7d4a6f?t=0123456789abcdef0123456789abcdef";

// One message and what the judges must find in it. An empty html means a single text/plain body,
// so one part is expected instead of two; an empty replyTo skips the Reply-To check.
struct Sample {
  std::string name;
  std::string subject;
  std::string body;
  std::string html;
  std::string from = kFrom;
  std::string replyTo{};
  std::string fromAsRead = kFrom;  // the From field as a reader decodes it
};

Sample notification(const std::string& title) {
  const Message m = delivery::notifierMessage(title, kLink, "", true);
  return {"notification", m.Subject, m.Body, m.HTMLBody};
}

// The organisation's own look: a sender name outside ASCII, a reply address, a logo, a new
// version with a note and a due date.
Sample branded() {
  db::Document doc;
  doc.FriendlyName = "Sicherheitsrichtlinie für Besucher";
  doc.Version = 2;
  doc.VersionNote = "Visitors now sign in at the front desk.";
  delivery::MessageFacts facts;
  facts.document = &doc;
  facts.recipientName = "Jürgen Müller";
  // Taken from the running clock, about 480 hours before the due date, so that date lies ahead
  // whenever the test runs.
  facts.dueAt = std::chrono::system_clock::now() + std::chrono::hours(24 * 20);
  facts.personalLink = kLink;
  facts.emailConfigured = true;
  facts.now = std::chrono::system_clock::now();
  delivery::Branding b{"Acme Corp", "policies@example.org",
                       "https://veridy.example.org/branding/logo"};
  const Message m = delivery::composeMessage(facts, b);
  Sample s{"branded notification", m.Subject, m.Body, m.HTMLBody};
  // formatMailbox encodes this name because it is not ASCII, so the string handed to buildMessage
  // differs from the one a reader shows, and each needs its own value.
  s.from = formatMailbox("Zoë Ångström – Acme Policies", "veridy@example.org");
  s.fromAsRead = "Zoë Ångström – Acme Policies <veridy@example.org>";
  s.replyTo = "policies@example.org";
  return s;
}

// The daily report's shape: plain text only, names and titles in any script.
Sample report() {
  return {"report", "Veridy daily report",
          "Acknowledgments since Tue, 14 May 2024 09:00:00 UTC:\n\n"
          "- Jürgen Müller acknowledged “Sicherheitsrichtlinie” on 14 May 24 10:03 UTC\n"
          "- Zoë Ångström acknowledged “Handbook” on 14 May 24 11:20 UTC\n"
          "- 山田太郎 acknowledged “文書” on 14 May 24 12:45 UTC",
          ""};
}

// Uses EXPECT because gtest's ASSERT macros only compile in functions that return void. A non-zero
// exit is recorded, the output is still returned, and the callers' own ASSERTs stop the test when
// that output is unusable.
std::string runJudge(const std::string& binary, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
  testing::Process p(binary, args, env);
  const int status = p.wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << binary << ": " << p.err();
  return p.out();
}

class MessageJudgesTest : public ::testing::Test {
 protected:
  // Numbers the files message-1.eml, message-2.eml and so on, so the samples of one test do not
  // overwrite each other in the shared directory.
  std::string write(const std::string& message) {
    const std::string path = dir.file("message-" + std::to_string(++files_) + ".eml");
    testing::WriteFile(path, dataTransparencyUndone(message));
    return path;
  }

  // What a receiving server stores: the wire form's CRLF line ends without the dot-stuffing.
  static std::string dataTransparencyUndone(const std::string& message) {
    // dataTransparency closes its result with a line that holds only a dot. Those last three
    // characters (dot, CR, LF) belong to SMTP and not to the message, so they are cut off before
    // the lines are read.
    std::string wire = dataTransparency(message);
    wire.resize(wire.size() - 3);
    std::string out;
    std::istringstream in(wire);
    // getline takes off only the line feed, so the carriage return stays in the line and adding
    // the line feed back restores CRLF. One leading dot goes, no more: a wire line of "..a"
    // becomes ".a".
    for (std::string line; std::getline(in, line, '\n');) {
      out += line.starts_with('.') ? line.substr(1) : line;
      out += '\n';
    }
    return out;
  }

  testing::TempDir dir;

 private:
  int files_ = 0;
};

TEST_F(MessageJudgesTest, StrictParserReadsBackEveryHeaderAndBody) {
  std::string hugeTitle;
  while (hugeTitle.size() < 4000) hugeTitle += "Prüfung – Übersicht 文書 😀 ";
  hugeTitle += "Ende";
  // The 5000-letter runs pass the 998-character limit of a 7bit line, so both parts must go out as
  // quoted-printable with soft breaks. The other lines try the edges: blanks before a line break,
  // a line holding only a dot, which is stuffed and unstuffed on the way, and a literal =3D, which
  // travels as =3D3D.
  Sample longWord = {"5,000-character word", "A word of 5000 letters",
                     "Start " + std::string(5000, 'w') + " end\nx = y \ntab\t\n.\nFrom here",
                     "<p>" + std::string(5000, 'h') + "</p>\n<p>caf\xc3\xa9 =3D</p>"};
  const std::vector<Sample> samples = {notification("Quarterly compliance handbook"), report(),
                                       notification(hugeTitle), longWord, branded()};

  for (const auto& s : samples) {
    SCOPED_TRACE(s.name);
    const std::string message = buildMessage(s.from, "ann@example.org", s.subject, s.body, s.html,
                                             randomToken, std::chrono::system_clock::now(),
                                             s.replyTo);
    const std::string out =
        runJudge("/usr/bin/python3", {VERIDY_MIME_CHECK_SCRIPT, write(message)});
    // The false turns exceptions off: output that is not JSON gives a discarded value, so the
    // ASSERT can show that output instead of the test ending in a parse error.
    const auto parsed = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;

    const auto& h = parsed["headers"];
    // value falls back to an empty string when the field is absent, so a lost header shows up as a
    // plain mismatch.
    EXPECT_EQ(h.value("From", ""), s.fromAsRead);
    if (!s.replyTo.empty()) {
      EXPECT_EQ(h.value("Reply-To", ""), s.replyTo);
    }
    EXPECT_EQ(h.value("To", ""), "ann@example.org");
    EXPECT_EQ(h.value("Subject", ""), s.subject);
    EXPECT_EQ(h.value("MIME-Version", ""), "1.0");
    // 24 digits is the length of a randomToken result, and the domain comes from the From address,
    // which every sample keeps at example.org.
    EXPECT_TRUE(
        std::regex_match(h.value("Message-ID", ""), std::regex("<[0-9a-f]{24}@example\\.org>")))
        << h.value("Message-ID", "");
    EXPECT_TRUE(
        std::regex_match(h.value("Date", ""),
                         std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} "
                                    "\\d\\d:\\d\\d:\\d\\d \\+0000")))
        << h.value("Date", "");
    EXPECT_LE(parsed["longest_line"].get<int>(), 998);

    const auto& parts = parsed["parts"];
    // An ASSERT, since the checks below index parts[0] and, with HTML, parts[1].
    ASSERT_EQ(parts.size(), s.html.empty() ? 1u : 2u);
    // A body alone keeps the line break of its last line; a part gives it to the boundary.
    auto text = [](const nlohmann::json& part) {
      std::string t = part["text"];
      if (t.ends_with('\n')) t.pop_back();
      return t;
    };
    EXPECT_EQ(parts[0]["type"], "text/plain");
    EXPECT_EQ(text(parts[0]), base::TrimSpace(s.body));
    if (!s.html.empty()) {
      EXPECT_EQ(parts[1]["type"], "text/html");
      EXPECT_EQ(text(parts[1]), base::TrimSpace(s.html));
    }
    for (const auto& part : parts) {
      EXPECT_TRUE(part["encoding"] == "7bit" || part["encoding"] == "quoted-printable") << part;
    }
  }
}

struct Verdict {
  double score = 0;  // without ALL_TRUSTED, which only a local delivery earns
  std::vector<std::string> formRules;
};

// Reads the "Content analysis details" table of spamassassin -t.
Verdict readVerdict(const std::string& report) {
  Verdict v;
  // Takes rows that begin with a number and a rule name in capitals: "0.1 MISSING_MID ..." adds
  // 0.1 to the score and puts the rule on the list.
  const std::regex row(R"(^\s*(-?\d+(?:\.\d+)?)\s+([A-Z0-9_]+)\s)");
  // The caller must have checked that the heading is there; otherwise find gives npos and substr
  // throws.
  std::istringstream in(report.substr(report.find("Content analysis details")));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    const std::string rule = m[2].str();
    if (rule != "ALL_TRUSTED") v.score += std::stod(m[1].str());
    // Rules about form are listed whatever their points, so one that scores 0.0 still fails the
    // test although it leaves the total unchanged.
    if (rule == "CTE_8BIT_MISMATCH" || rule.starts_with("MIME_") || rule.starts_with("MISSING_") ||
        rule.find("HEADER") != std::string::npos) {
      v.formRules.push_back(rule);
    }
  }
  return v;
}

TEST_F(MessageJudgesTest, SpamAssassinFindsNothingWrongWithTheForm) {
  // A home directory of its own keeps the preferences and learned data of whoever runs the tests
  // from changing the score.
  const std::string home = dir.file("home");
  std::filesystem::create_directories(home);
  for (const auto& s : {notification("Quarterly compliance handbook"), report(), branded()}) {
    SCOPED_TRACE(s.name);
    const std::string message = buildMessage(s.from, "ann@example.org", s.subject, s.body, s.html,
                                             randomToken, std::chrono::system_clock::now(),
                                             s.replyTo);
    const std::string out =
        runJudge("/usr/bin/spamassassin", {"-L", "-t", write(message)}, {{"HOME", home}});
    ASSERT_NE(out.find("Content analysis details"), std::string::npos) << out;

    const Verdict v = readVerdict(out);
    EXPECT_THAT(v.formRules, IsEmpty()) << out;
    EXPECT_LT(v.score, 1.0) << out;
  }
}

}  // namespace
}  // namespace veridy::notifier::smtp
