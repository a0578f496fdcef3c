// The message about one document: texts, quoting, escaping, and what the chat text leaves out.

#include "delivery/messages.h"

#include <gtest/gtest.h>

#include "base/due_date.h"
#include "base/strings.h"
#include "base/timezone.h"
#include "delivery/channels.h"

namespace veridy::delivery {
namespace {

TEST(NotifierMessage, TextsForEmailAndChat) {
  // A name of blanks only counts as no name, so the subject and every text fall back to
  // "Document". The two links differ on purpose: the first carries the personal token, the second
  // is the public address.
  const auto m =
      notifierMessage("  ", "https://v.example/doc/d?t=TOKEN", "https://v.example/doc/d", true);
  EXPECT_EQ(m.Subject, "Veridy: Document");
  EXPECT_EQ(m.Body,
            "Please review and acknowledge \"Document\".\n\nAccess your document here:\n"
            "https://v.example/doc/d?t=TOKEN\n");
  // The chat text takes the public link, since a room is read by others than the recipient. The
  // last argument picks the closing hint: true points to the email that holds the personal link,
  // false to the administrator.
  EXPECT_EQ(m.ChatText,
            "Please review and acknowledge \"Document\".\nhttps://v.example/doc/d\n"
            "(Check your email for your personal acknowledgment link.)");
  EXPECT_EQ(m.ChatText.find("TOKEN"), std::string::npos);
  const auto chatOnly = notifierMessage("Plan", "https://l/p", "https://l/pub", false);
  EXPECT_TRUE(chatOnly.ChatText.ends_with(
      "(Ask your administrator for your personal acknowledgment link.)"));
}

TEST(NotifierMessage, NamesAreQuotedThenEscapedForHtml) {
  // The name mixes every troublesome character: quotes, a tag, an ampersand and a trailing line
  // break. The break has to go, since the subject is a single line.
  const auto m = notifierMessage("Say \"hi\" <b>&\n", "https://l/x?a=1&b=2", "https://l/pub", true);
  // Trimmed, then quoted: the inner quotes are preceded by a backslash.
  EXPECT_EQ(m.Subject, "Veridy: Say \"hi\" <b>&");
  // In the body the name stands inside quotes, so its own quotes get a backslash. The subject has
  // no surrounding quotes and keeps the name as typed.
  EXPECT_NE(m.Body.find("Please review and acknowledge \"Say \\\"hi\\\" <b>&\"."),
            std::string::npos);
  EXPECT_NE(m.HTMLBody.find(
                "<h1 style=\"margin:0 0 16px;font-size:22px;line-height:1.3;color:#111827;\">Say "
                "&#34;hi&#34; &lt;b&gt;&amp;</h1>"),
            std::string::npos);
  // The order shows in the result: quoting first turns the inner quote into backslash and quote,
  // then HTML escaping turns only the quote into &#34; and leaves the backslash. Escaping first
  // would leave no plain quote for the backslash step to find.
  EXPECT_NE(m.HTMLBody.find("acknowledge &#34;Say \\&#34;hi\\&#34; &lt;b&gt;&amp;&#34;."),
            std::string::npos);
  EXPECT_EQ(m.HTMLBody.find("<b>"), std::string::npos);
  // The link stands three times, escaped.
  std::size_t n = 0;
  // The needle is the escaped form, with &amp; between the parameters, so a link written raw would
  // not be counted. Searching again from at + 1 steps past the last hit; without it the loop would
  // find the same place forever.
  for (auto at = m.HTMLBody.find("https://l/x?a=1&amp;b=2"); at != std::string::npos;
       at = m.HTMLBody.find("https://l/x?a=1&amp;b=2", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 3u);
  // A blank link yields no HTML part at all, rather than a page whose button leads nowhere.
  EXPECT_EQ(buildDocumentNotificationHTML("x", "y", "  "), "");
  EXPECT_NE(buildDocumentNotificationHTML("x", "one\ntwo", "https://l").find("one<br>two"),
            std::string::npos);
}

TEST(NotifierMessage, RemindersSayTheyAreRemindersAndWhenTheDocumentIsDue) {
  const base::Time due = *base::ParseDueDate("2025-03-31");
  // The last argument is the current time. 30 hours ahead of the due time gives "due", one hour
  // past it gives "overdue since"; the date printed is the same in both.
  const auto before = reminderMessage("Policy", "https://v/doc/p?t=1", "https://v/doc/p", true, due,
                                      due - std::chrono::hours(30));
  EXPECT_EQ(before.Subject, "Reminder: Veridy: Policy (due Mar 31, 2025)");
  // The 31 characters are the 28 of the reminder sentence, two line breaks and the first letter of
  // the text that follows, so this also pins that nothing comes before the sentence.
  EXPECT_EQ(before.Body.substr(0, 31), "Reminder (due Mar 31, 2025).\n\nP");
  EXPECT_NE(before.Body.find("https://v/doc/p?t=1"), std::string::npos);
  EXPECT_EQ(before.ChatText.find("?t="), std::string::npos);
  const auto after = reminderMessage("Policy", "https://v/doc/p?t=1", "https://v/doc/p", true, due,
                                     due + std::chrono::hours(1));
  EXPECT_EQ(after.Subject, "Reminder: Veridy: Policy (overdue since Mar 31, 2025)");
  // Without a due date there is no bracket in the subject, whatever the current time is.
  EXPECT_EQ(reminderMessage("Policy", "l", "p", false, std::nullopt, due).Subject,
            "Reminder: Veridy: Policy");
}

// A due date ends at midnight where the organisation is: half an hour into April 1 in
// Auckland, the UTC calendar still says March 31, and the reminder is already overdue.
TEST(NotifierMessage, ADueDateEndsAtMidnightInTheOrganisationsZone) {
  // The zone is in force while the date is parsed as well as while the messages are built, so it
  // has to be set first.
  const base::ScopedDisplayZone zone("Pacific/Auckland");
  const base::Time due = *base::ParseDueDate("2025-03-31");
  // Auckland is 13 hours ahead of UTC on this day, so 11:30 UTC on March 31 is 00:30 on April 1
  // there. One hour earlier it is 23:30 on March 31 and the document is still merely due.
  const base::Time halfPastMidnight = std::chrono::sys_days{std::chrono::March / 31 / 2025} +
                                      std::chrono::hours(11) + std::chrono::minutes(30);
  EXPECT_EQ(reminderMessage("Policy", "l", "p", true, due, halfPastMidnight - std::chrono::hours(1))
                .Subject,
            "Reminder: Veridy: Policy (due Mar 31, 2025)");
  EXPECT_EQ(reminderMessage("Policy", "l", "p", true, due, halfPastMidnight).Subject,
            "Reminder: Veridy: Policy (overdue since Mar 31, 2025)");
}

// The organisation's look: each kind of message says what is asked and by when, the plain part
// says what the HTML part says, and nothing typed by an administrator reaches the HTML raw.
class ComposedMessage : public ::testing::Test {
 protected:
  ComposedMessage() {
    // The name holds an angle bracket pair, an ampersand and quotes, so each test that looks at
    // the HTML also checks the escaping.
    doc.FriendlyName = "Travel <policy> & \"rules\"";
    // The facts only point at the document. A test may therefore change doc afterwards, such as
    // its version, and the next composeMessage call sees it.
    facts.document = &doc;
    facts.recipientName = "Ann Lee";
    facts.personalLink = "https://v.example/doc/travel?t=TOKEN&x=1";
    facts.publicLink = "https://v.example/doc/travel";
    facts.emailConfigured = true;
    // Three days before the due time, so a message is not overdue unless a test moves the clock.
    facts.now = due - std::chrono::hours(72);
  }

  db::Document doc;
  MessageFacts facts;
  const base::Time due = *base::ParseDueDate("2027-01-15");
  const Branding acme{"Acme Corp", "policies@acme.example", "https://v.example/branding/logo"};
};

TEST_F(ComposedMessage, WithoutBrandingEveryKindKeepsTheProductsTexts) {
  // The due date is set although the expected texts have none: without branding, a notification or
  // join notice leaves it out, and only the reminder names it.
  facts.dueAt = due;
  for (const MessageKind kind : {MessageKind::Notification, MessageKind::JoinNotice}) {
    facts.kind = kind;
    const auto m = composeMessage(facts, Branding{});
    const auto expected =
        notifierMessage(doc.FriendlyName, facts.personalLink, facts.publicLink, true);
    EXPECT_EQ(m.Subject, expected.Subject);
    EXPECT_EQ(m.Body, expected.Body);
    EXPECT_EQ(m.HTMLBody, expected.HTMLBody);
    EXPECT_EQ(m.ChatText, expected.ChatText);
  }
  facts.kind = MessageKind::Reminder;
  // A logo alone does not switch to the organisation's texts; it takes a name or a contact
  // address, as the tests below show.
  EXPECT_EQ(composeMessage(facts, Branding{"", "", "https://v.example/logo"}).Subject,
            reminderMessage(doc.FriendlyName, facts.personalLink, facts.publicLink, true, due,
                            facts.now)
                .Subject);
}

TEST_F(ComposedMessage, EachKindSaysWhatIsAskedAndByWhen) {
  // These texts put the name in quotes as it is, with no backslash before the inner quotes, unlike
  // those of notifierMessage.
  const std::string q = "\"Travel <policy> & \"rules\"\"";
  struct Case {
    MessageKind kind;
    std::int64_t version;
    std::optional<base::Time> dueAt;
    base::Time now;
    std::string subject;
    std::string lead;
  };
  const base::Time before = due - std::chrono::hours(72);
  // The wording depends on more than the kind: a notification for version 3 speaks of a new
  // version, a reminder whose time is past the due date becomes "Overdue", and a missing due date
  // drops the "by" part. Some leads are only the beginning of their sentence, which is enough for
  // the prefix check below.
  const std::vector<Case> cases = {
      {MessageKind::Notification, 1, due, before,
       "Acme Corp: Please read and acknowledge " + q + " by Jan 15, 2027",
       "Please read " + q + " and confirm that you have read it."},
      {MessageKind::Notification, 1, std::nullopt, before,
       "Acme Corp: Please read and acknowledge " + q, "Please read " + q},
      {MessageKind::Notification, 3, due, before,
       "Acme Corp: New version of " + q + ": please read and acknowledge by Jan 15, 2027",
       q + " has a new version (version 3) that needs your acknowledgment"},
      {MessageKind::Reminder, 1, due, before,
       "Acme Corp: Reminder: please acknowledge " + q + " by Jan 15, 2027",
       "This is a reminder: your acknowledgment of " + q + " is still missing."},
      {MessageKind::Reminder, 1, due, due + std::chrono::hours(1),
       "Acme Corp: Overdue: please acknowledge " + q + " (due Jan 15, 2027)",
       q + " was due on Jan 15, 2027 and your acknowledgment is still missing."},
      {MessageKind::JoinNotice, 1, due, before,
       "Acme Corp: You have been asked to read " + q + " by Jan 15, 2027",
       "You have joined a group that is asked to read " + q},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    facts.kind = c.kind;
    doc.Version = c.version;
    // The note is set for version 1 too, so the check on "What changed" proves that a first
    // version does not show it.
    doc.VersionNote = "Hotels are booked centrally.";
    facts.dueAt = c.dueAt;
    facts.now = c.now;
    const auto m = composeMessage(facts, acme);
    EXPECT_EQ(m.Subject, c.subject);
    EXPECT_TRUE(m.Body.starts_with("Hello Ann Lee,\n\n" + c.lead)) << m.Body;
    EXPECT_NE(m.Body.find(facts.personalLink), std::string::npos);
    EXPECT_NE(m.Body.find("Questions? Write to policies@acme.example."), std::string::npos);
    EXPECT_TRUE(m.Body.ends_with("\n-- \nAcme Corp\n")) << m.Body;
    EXPECT_EQ(m.Body.find("What changed") != std::string::npos, c.version > 1);
    // A due date in the future is named once as the date to acknowledge by.
    const bool dueAhead = c.dueAt && c.now <= *c.dueAt;
    EXPECT_EQ(m.Body.find("Please acknowledge it by Jan 15, 2027.") != std::string::npos, dueAhead);
    // The HTML part says the same, escaped.
    EXPECT_NE(m.HTMLBody.find(base::EscapeHtml(c.lead)), std::string::npos) << c.lead;
    EXPECT_NE(m.HTMLBody.find("Hello Ann Lee,"), std::string::npos);
    EXPECT_EQ(m.HTMLBody.find("<policy>"), std::string::npos);
    // The ampersand in the link becomes &amp; inside the attribute; a browser turns it back, so
    // the token and the parameter after it arrive intact.
    EXPECT_NE(m.HTMLBody.find("href=\"https://v.example/doc/travel?t=TOKEN&amp;x=1\""),
              std::string::npos);
    EXPECT_NE(m.HTMLBody.find(
                  "<img src=\"https://v.example/branding/logo\" alt=\"Acme Corp logo\""),
              std::string::npos);
    EXPECT_NE(m.HTMLBody.find("mailto:policies@acme.example"), std::string::npos);
    // The link is a button and a short text, never printed whole.
    EXPECT_EQ(m.HTMLBody.find(">https://"), std::string::npos);
    // A shared chat room gets the short text without the personal link.
    EXPECT_EQ(m.ChatText.find("TOKEN"), std::string::npos);
  }
}

TEST_F(ComposedMessage, ContactWithoutOrganisationSpeaksAsTheProduct) {
  facts.recipientName = "  ";
  // A contact address is enough to get the composed texts. With no organisation the product's name
  // takes its place in the subject and the signature, and a blank recipient name leaves a bare
  // "Hello,".
  const auto m = composeMessage(facts, Branding{"", "help@acme.example", ""});
  EXPECT_TRUE(m.Subject.starts_with("Veridy: Please read and acknowledge")) << m.Subject;
  EXPECT_TRUE(m.Body.starts_with("Hello,\n\n")) << m.Body;
  EXPECT_TRUE(m.Body.ends_with("\n-- \nSent by Veridy\n"));
  EXPECT_EQ(m.HTMLBody.find("<img"), std::string::npos);
}

TEST(BrandingOf, LogoOnlyFromOutsideAndNotAsSvg) {
  config::Config cfg;
  cfg.OrganisationName = " Acme ";
  cfg.ContactAddress = "a@acme.example";
  cfg.BrandingLogo = "branding/logo.png";
  EXPECT_EQ(brandingOf(cfg).logoURL, "");  // no base URL: nothing outside could fetch it
  cfg.BaseURL = "https://v.example/sub";
  const Branding b = brandingOf(cfg);
  EXPECT_EQ(b.organisation, "Acme");
  // The base URL's path "/sub" and the file name "logo.png" both disappear: the logo has one fixed
  // address on the host.
  EXPECT_EQ(b.logoURL, "https://v.example/branding/logo");
  // The ending is compared without regard to case, so ".SVG" is left out like ".svg".
  cfg.BrandingLogo = "branding/logo.SVG";
  EXPECT_EQ(brandingOf(cfg).logoURL, "");
  EXPECT_TRUE(brandingOf(config::Config{}).empty());
}

TEST(NotifierMessage, AnAnnouncementSaysHowManyWereAskedAndByWhen) {
  const base::Time due = *base::ParseDueDate("2025-03-31");
  // The rows cover the singular for one person, trimming and backslashes for a name with quotes,
  // the "Document" fallback for a blank name, and the missing "by" without a due date.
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
  // Given Slack first, the list still comes out in alphabetical order.
  EXPECT_EQ(formatChannelCounts({{"Slack", 2}, {"Email", 3}}), "Email (3), Slack (2)");
  // A run's counts by raw name: messages as before, announcement posts named as such.
  EXPECT_EQ(formatRunCounts({}, {}), "none");
  EXPECT_EQ(formatRunCounts({{"slack", 2}, {"email", 3}}, {}), "Email (3), Slack (2)");
  // A channel with posts but no personal messages shows the posts alone, with the plural following
  // the number. Where it has both, as in the next case, they share one bracket.
  EXPECT_EQ(formatRunCounts({{"email", 3}}, {{"slack", 1}, {"rocketchat", 3}}),
            "Email (3), Rocket.Chat (3 announcement posts), Slack (1 announcement)");
  EXPECT_EQ(formatRunCounts({{"slack", 2}}, {{"slack", 1}}), "Slack (2, 1 announcement)");
  db::User u;
  u.ID = "00000000-0000-4000-8000-000000000001";
  // The label takes the first of name, email and ID that is set, trimmed. The test fills them in
  // from the last choice to the first.
  EXPECT_EQ(userLabel(u), u.ID);
  u.Email = "  ann@example.org ";
  EXPECT_EQ(userLabel(u), "ann@example.org");
  u.Name = " Ann ";
  EXPECT_EQ(userLabel(u), "Ann");
}

}  // namespace
}  // namespace veridy::delivery
