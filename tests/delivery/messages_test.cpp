// The message about one document: texts, quoting, escaping, and what the chat text leaves out.

#include "delivery/messages.h"

#include <gtest/gtest.h>

#include "base/due_date.h"
#include "delivery/channels.h"

namespace veridy::delivery {
namespace {

TEST(NotifierMessage, TextsForEmailAndChat) {
  const auto m =
      notifierMessage("  ", "https://v.example/doc/d?t=TOKEN", "https://v.example/doc/d", true);
  EXPECT_EQ(m.Subject, "Veridy: Document");
  EXPECT_EQ(m.Body,
            "Please review and acknowledge \"Document\".\n\nAccess your document here:\n"
            "https://v.example/doc/d?t=TOKEN\n");
  EXPECT_EQ(m.ChatText,
            "Please review and acknowledge \"Document\".\nhttps://v.example/doc/d\n"
            "(Check your email for your personal acknowledgment link.)");
  EXPECT_EQ(m.ChatText.find("TOKEN"), std::string::npos);
  const auto chatOnly = notifierMessage("Plan", "https://l/p", "https://l/pub", false);
  EXPECT_TRUE(chatOnly.ChatText.ends_with(
      "(Ask your administrator for your personal acknowledgment link.)"));
}

TEST(NotifierMessage, NamesAreQuotedThenEscapedForHtml) {
  const auto m = notifierMessage("Say \"hi\" <b>&\n", "https://l/x?a=1&b=2", "https://l/pub", true);
  // Trimmed, then quoted: the inner quotes are preceded by a backslash.
  EXPECT_EQ(m.Subject, "Veridy: Say \"hi\" <b>&");
  EXPECT_NE(m.Body.find("Please review and acknowledge \"Say \\\"hi\\\" <b>&\"."),
            std::string::npos);
  EXPECT_NE(m.HTMLBody.find(
                "<h1 style=\"margin:0 0 16px;font-size:22px;line-height:1.3;color:#111827;\">Say "
                "&#34;hi&#34; &lt;b&gt;&amp;</h1>"),
            std::string::npos);
  EXPECT_NE(m.HTMLBody.find("acknowledge &#34;Say \\&#34;hi\\&#34; &lt;b&gt;&amp;&#34;."),
            std::string::npos);
  EXPECT_EQ(m.HTMLBody.find("<b>"), std::string::npos);
  // The link stands three times, escaped.
  std::size_t n = 0;
  for (auto at = m.HTMLBody.find("https://l/x?a=1&amp;b=2"); at != std::string::npos;
       at = m.HTMLBody.find("https://l/x?a=1&amp;b=2", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(buildDocumentNotificationHTML("x", "y", "  "), "");
  EXPECT_NE(buildDocumentNotificationHTML("x", "one\ntwo", "https://l").find("one<br>two"),
            std::string::npos);
}

TEST(NotifierMessage, RemindersSayTheyAreRemindersAndWhenTheDocumentIsDue) {
  const base::Time due = *base::ParseDueDate("2025-03-31");
  const auto before = reminderMessage("Policy", "https://v/doc/p?t=1", "https://v/doc/p", true, due,
                                      due - std::chrono::hours(30));
  EXPECT_EQ(before.Subject, "Reminder: Veridy: Policy (due Mar 31, 2025)");
  EXPECT_EQ(before.Body.substr(0, 31), "Reminder (due Mar 31, 2025).\n\nP");
  EXPECT_NE(before.Body.find("https://v/doc/p?t=1"), std::string::npos);
  EXPECT_EQ(before.ChatText.find("?t="), std::string::npos);
  const auto after = reminderMessage("Policy", "https://v/doc/p?t=1", "https://v/doc/p", true, due,
                                     due + std::chrono::hours(1));
  EXPECT_EQ(after.Subject, "Reminder: Veridy: Policy (overdue since Mar 31, 2025)");
  EXPECT_EQ(reminderMessage("Policy", "l", "p", false, std::nullopt, due).Subject,
            "Reminder: Veridy: Policy");
}

TEST(NotifierMessage, AnAnnouncementSaysHowManyWereAskedAndByWhen) {
  const base::Time due = *base::ParseDueDate("2025-03-31");
  const struct {
    std::int64_t people;
    const char* name;
    std::optional<base::Time> due;
    const char* sentence;
  } cases[] = {
      {137, "Policy", due,
       "137 people were asked to acknowledge \"Policy\" by Mar 31, 2025: https://v/doc/p"},
      {1, "Policy", due,
       "1 person was asked to acknowledge \"Policy\" by Mar 31, 2025: https://v/doc/p"},
      {2, " Say \"hi\" ", std::nullopt,
       "2 people were asked to acknowledge \"Say \\\"hi\\\"\": https://v/doc/p"},
      {3, "  ", std::nullopt, "3 people were asked to acknowledge \"Document\": https://v/doc/p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announcementSentence(c.people, c.name, c.due, "https://v/doc/p"), c.sentence);
  }
}

TEST(NotifyReport, ChannelCountsAndUserLabels) {
  EXPECT_EQ(formatChannelCounts({}), "none");
  EXPECT_EQ(formatChannelCounts({{"Slack", 2}, {"Email", 3}}), "Email (3), Slack (2)");
  // A run's counts by raw name: messages as before, announcement posts named as such.
  EXPECT_EQ(formatRunCounts({}, {}), "none");
  EXPECT_EQ(formatRunCounts({{"slack", 2}, {"email", 3}}, {}), "Email (3), Slack (2)");
  EXPECT_EQ(formatRunCounts({{"email", 3}}, {{"slack", 1}, {"rocketchat", 3}}),
            "Email (3), Rocket.Chat (3 announcement posts), Slack (1 announcement)");
  EXPECT_EQ(formatRunCounts({{"slack", 2}}, {{"slack", 1}}), "Slack (2, 1 announcement)");
  db::User u;
  u.ID = "00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(userLabel(u), u.ID);
  u.Email = "  ann@example.org ";
  EXPECT_EQ(userLabel(u), "ann@example.org");
  u.Name = " Ann ";
  EXPECT_EQ(userLabel(u), "Ann");
}

}  // namespace
}  // namespace veridy::delivery
