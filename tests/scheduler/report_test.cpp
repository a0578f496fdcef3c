// The daily report: its text, the rows it reads, and a run against real peers (an SMTP server
// and a chat webhook), with the watermark that decides the next window.

#include "store/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/due_date.h"
#include "base/timezone.h"
#include "notifier/email.h"
#include "notifier/http_peer.h"
#include "notifier/smtp_peers.h"
#include "notifier/webhook.h"
#include "scheduler/scheduler.h"
#include "support/delivery_fixture.h"

namespace veridy::scheduler {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using veridy::testing::ClosedPort;
using veridy::testing::DatabaseTest;
using veridy::testing::HttpPeer;
using veridy::testing::LogCapture;
using veridy::testing::SMTPPeer;
using veridy::testing::strftimeUTC;
using veridy::testing::strptimeUTC;

// The tests take the daily report in three layers. First buildReport() turns given rows into text,
// with no database involved; then store::Reports selects those rows from a real database; last,
// Scheduler::runDailyReport() joins the two, sends the text through its channels and stores the
// time of the run under kWatermarkKey. That stored time is where the next window starts, so many
// of the run tests check both what the peers received and whether the watermark moved. This
// constant is the window start most of the text tests share.
const base::Time kMay14At9 = sys_days{2024y / May / 14} + 9h;

// ---- the text ------------------------------------------------------------------------------

TEST(BuildReportTest, NothingNewAndNothingPending) {
  // The two empty sections differ: the first shrinks to one sentence, while the pending list keeps
  // its heading over a "None!" line. The overdue section is left out altogether.
  EXPECT_EQ(buildReport(kMay14At9, {}, {}),
            "Veridy Daily Report\n"
            "\n"
            "Reporting window start: Tue, 14 May 2024 09:00:00 UTC\n"
            "\n"
            "No new acknowledgments.\n"
            "\n"
            "Pending acknowledgments:\n"
            " - None!\n");
}

TEST(BuildReportTest, OverdueRecipientsFollowWithTheirDueDates) {
  const store::PendingAssignments pending{{{"Safety Policy", "Bo Li"}}, 1};
  const base::Time due = *base::ParseDueDate("2024-05-10");
  // Matching the end of the text pins the order too: the overdue list comes after the pending one,
  // and nothing follows it when no failure count is passed.
  EXPECT_THAT(buildReport(kMay14At9, {}, pending, {{"Safety Policy", "Bo Li", due}}),
              ::testing::EndsWith("Pending acknowledgments:\n"
                                  " - Bo Li (for Safety Policy)\n"
                                  "\n"
                                  "Overdue acknowledgments:\n"
                                  " - Bo Li (for Safety Policy, due May 10, 2024)\n"));
}

TEST(BuildReportTest, FailedMessagesEndTheReportOnlyWhenThereAreAny) {
  const store::PendingAssignments pending{{{"Safety Policy", "Bo Li"}}, 1};
  const std::vector<store::OverdueAssignment> overdue{
      {"Safety Policy", "Bo Li", *base::ParseDueDate("2024-05-10")}};
  const std::string plain = buildReport(kMay14At9, {}, pending, overdue);
  // An explicit zero must give the same text as leaving the argument out, with no stray blank
  // line.
  EXPECT_EQ(buildReport(kMay14At9, {}, pending, overdue, 0), plain);
  EXPECT_EQ(buildReport(kMay14At9, {}, pending, overdue, 7),
            plain + "\nUndelivered messages: 7 failed for good; see Settings \u2192 Outbox.\n");
}

TEST(BuildReportTest, ListsAcknowledgmentsAndPendingInTheGivenOrder) {
  // The 2024 row stands before the 2009 one, so the expected text also shows that buildReport()
  // does not sort. Times are cut to the minute, not rounded: 07:04:59.9 prints as 07:04.
  const std::vector<store::NewAcknowledgment> acks = {
      {"Safety Policy", "Ana Diaz", sys_days{2024y / May / 14} + 10h + 3min + 27s},
      {"Code of Conduct", "Émile Zola", sys_days{2009y / March / 5} + 7h + 4min + 59s + 900ms},
  };
  const store::PendingAssignments pending{
      {{"Safety Policy", "Bo Li"}, {"Code of Conduct", "Ana Diaz"}}, 2};
  // The extra 999 milliseconds must vanish from the window start, which still prints as 09:00:00.
  EXPECT_EQ(buildReport(sys_days{2024y / May / 14} + 9h + 0min + 0s + 999ms, acks, pending),
            "Veridy Daily Report\n"
            "\n"
            "Reporting window start: Tue, 14 May 2024 09:00:00 UTC\n"
            "\n"
            "New acknowledgments:\n"
            " - Safety Policy by Ana Diaz at 14 May 24 10:03 UTC\n"
            " - Code of Conduct by Émile Zola at 05 Mar 09 07:04 UTC\n"
            "\n"
            "Pending acknowledgments:\n"
            " - Bo Li (for Safety Policy)\n"
            " - Ana Diaz (for Code of Conduct)\n");
}

// In the organisation's zone each time carries the abbreviation in force at its own instant,
// and a due date is that zone's calendar day.
TEST(BuildReportTest, TimesAreInTheOrganisationsZone) {
  // Berlin is two hours ahead of UTC in May and one hour ahead in early March. So 22:03 UTC on 14
  // May prints as 00:03 CEST on the 15th, and 07:04 UTC on 5 March as 08:04 CET.
  const base::ScopedDisplayZone zone("Europe/Berlin");
  const std::vector<store::NewAcknowledgment> acks = {
      {"Safety Policy", "Ana Diaz", sys_days{2024y / May / 14} + 22h + 3min},
      {"Code of Conduct", "Bo Li", sys_days{2009y / March / 5} + 7h + 4min}};
  const store::PendingAssignments pending{{{"Safety Policy", "Bo Li"}}, 1};
  // The due date is parsed after the zone is set, so reading and printing it use the same
  // calendar.
  EXPECT_EQ(buildReport(kMay14At9, acks, pending,
                        {{"Safety Policy", "Bo Li", *base::ParseDueDate("2024-05-10")}}),
            "Veridy Daily Report\n"
            "\n"
            "Reporting window start: Tue, 14 May 2024 11:00:00 CEST\n"
            "\n"
            "New acknowledgments:\n"
            " - Safety Policy by Ana Diaz at 15 May 24 00:03 CEST\n"
            " - Code of Conduct by Bo Li at 05 Mar 09 08:04 CET\n"
            "\n"
            "Pending acknowledgments:\n"
            " - Bo Li (for Safety Policy)\n"
            "\n"
            "Overdue acknowledgments:\n"
            " - Bo Li (for Safety Policy, due May 10, 2024)\n");
}

TEST(BuildReportTest, ALongPendingListEndsWithHowManyMore) {
  // Builds n distinct rows, numbered from 0, so the last of 250 is "User 249".
  const auto rows = [](int n) {
    std::vector<store::PendingAssignment> out;
    for (int i = 0; i < n; ++i) out.push_back({"Handbook", "User " + std::to_string(i)});
    return out;
  };
  // The second member of pending is the total, which may exceed the rows read. At most 250 rows
  // are printed, and the rest become one closing line: 1234 - 250 = 984 more, which makes 251
  // lines. With 251 rows read, the last row is replaced by "1 more", so the line count is again
  // 251.
  const struct {
    const char* name;
    store::PendingAssignments pending;
    std::size_t pendingLines;
    const char* lastLine;
  } cases[] = {
      {"exactly the limit", {rows(250), 250}, 250, " - User 249 (for Handbook)"},
      {"more counted than read", {rows(250), 1234}, 251, " - and 984 more pending"},
      {"more read than the limit", {rows(251), 251}, 251, " - and 1 more pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = buildReport(kMay14At9, {}, c.pending);
    // 25 is the length of the heading with its line feed, so list starts at the first entry.
    const std::string list = text.substr(text.find("Pending acknowledgments:\n") + 25);
    ASSERT_EQ(list.back(), '\n');
    // Each entry ends in a line feed, so counting line feeds counts entries.
    EXPECT_EQ(static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')), c.pendingLines);
    // The search starts one character before the final line feed; otherwise it would find that one
    // and the last line would come out empty.
    EXPECT_EQ(list.substr(list.rfind('\n', list.size() - 2) + 1), std::string(c.lastLine) + "\n");
  }
}

// ---- the rows ------------------------------------------------------------------------------

class ReportRowsTest : public DatabaseTest {};

// Three documents for three users make nine assignments. Archiving two documents and one user
// leaves Handbook for Ana and Bo, hence a pending total of 2. The single acknowledgment, on the
// archived Policy, must still be found.
TEST_F(ReportRowsTest, ArchivedWorkIsReportedAsDoneButNeverAsPending) {
  const auto policy = createDocument("Policy", "policy");
  const auto handbook = createDocument("Handbook", "handbook");
  const auto retired = createDocument("Retired", "retired");
  const auto ana = createUser("Ana");
  const auto bo = createUser("Bo");
  const auto cy = createUser("Cy");
  for (const auto& doc : {policy, handbook, retired}) {
    for (const auto& user : {ana, bo, cy}) assign(doc, user);
  }
  acknowledge(policy, ana);
  ASSERT_TRUE(stores_.documents.archive(policy));
  ASSERT_TRUE(stores_.documents.archive(retired));
  ASSERT_TRUE(stores_.users.archive(cy));

  store::Reports reports(*database_);
  const auto acks = reports.newAcknowledgments(base::Now() - hours(1));
  ASSERT_EQ(acks.size(), 1U);
  EXPECT_EQ(acks[0].DocumentName, "Policy");
  EXPECT_EQ(acks[0].UserName, "Ana");
  // A start in the future must yield nothing, which shows that the argument really bounds the
  // rows.
  EXPECT_TRUE(reports.newAcknowledgments(base::Now() + seconds(1)).empty());

  const auto pending = reports.pendingAssignments(kMaxPendingLines);
  EXPECT_EQ(pending.Total, 2);
  ASSERT_EQ(pending.Rows.size(), 2U);
  EXPECT_EQ(pending.Rows[0].DocumentName + "/" + pending.Rows[0].UserName, "Handbook/Ana");
  EXPECT_EQ(pending.Rows[1].DocumentName + "/" + pending.Rows[1].UserName, "Handbook/Bo");

  // The limit cuts Rows but not Total; buildReport() needs the full total to say how many more are
  // pending.
  const auto cut = reports.pendingAssignments(1);
  EXPECT_EQ(cut.Total, 2);
  ASSERT_EQ(cut.Rows.size(), 1U);
  EXPECT_EQ(cut.Rows[0].UserName, "Ana");
}

// ---- a run ---------------------------------------------------------------------------------

class DailyReportTest : public DatabaseTest {
 protected:
  // Each call makes a new Scheduler over the fixture's database, so the watermark carries over
  // from one scheduler to the next through the settings store.
  std::shared_ptr<Scheduler> schedulerOver(
      std::vector<std::shared_ptr<notifier::Notifier>> channels) {
    return Scheduler::New(std::make_shared<config::Config>(), database_,
                          notifier::NewDispatcher(std::move(channels)));
  }
  static std::shared_ptr<notifier::Notifier> email(int port) {
    config::SMTPConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = port;
    cfg.FromAddress = "Veridy <veridy@example.org>";
    return notifier::NewEmailNotifier(cfg);
  }
  static std::shared_ptr<notifier::Notifier> slack(const std::string& url) {
    return notifier::NewSlackNotifier(url);
  }

  // Empty when no watermark has been stored, which the tests use to tell that a run did not record
  // itself.
  std::optional<std::string> watermark() { return stores_.settings.get(kWatermarkKey); }

  // The texts the webhook received, each with the line feed the chat post trims restored.
  static std::vector<std::string> posted(const HttpPeer& peer) {
    std::vector<std::string> out;
    for (const auto& request : peer.requests()) {
      out.push_back(nlohmann::json::parse(request.body)["text"].get<std::string>() + "\n");
    }
    return out;
  }

  // Runs one report and returns its error text, or "" when it succeeds. The default context
  // carries neither a cancellation nor a deadline of the test's own.
  static std::string errorOf(Scheduler& s, const notifier::Context& ctx = {}) {
    try {
      s.runDailyReport(ctx);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(DailyReportTest, ReachesEveryChatAndEveryAdministratorAndAdvancesTheWatermark) {
  const auto policy = createDocument("Safety Policy", "safety-policy");
  const auto ana = createUser("Ana Diaz", "ana@example.org", "U1");
  const auto bo = createUser("Bo Li");
  assign(policy, ana);
  assign(policy, bo);
  acknowledge(policy, ana);
  createAdmin("zoe@example.org");
  createAdmin("amy@example.org");
  // This administrator has no address and must be passed over without stopping the mails to the
  // other two.
  createAdmin("");
  // Stored with an offset on purpose: 11:00 at +02:00 is 09:00 UTC, the window start expected in
  // the text below.
  stores_.settings.put(kWatermarkKey, "2024-05-14T11:00:00+02:00");
  SMTPPeer smtp(dir_, {});
  HttpPeer hook;
  const auto s = schedulerOver({email(smtp.port()), slack(hook.url("/hook"))});
  LogCapture logs;

  // The stored watermark has whole seconds only. Without the floor, a run within the same second
  // could seem to have happened before this moment.
  const auto before = floor<seconds>(system_clock::now());
  s->runDailyReport({});
  const auto after = system_clock::now();

  // The acknowledgment got its time from the clock, so the expected text has to be built from the
  // stored value.
  const auto ackedAt = stores_.acknowledgments.acknowledgedAt(policy, ana);
  ASSERT_TRUE(ackedAt);
  const std::string expected =
      "Veridy Daily Report\n\nReporting window start: Tue, 14 May 2024 09:00:00 UTC\n\n"
      "New acknowledgments:\n - Safety Policy by Ana Diaz at " +
      strftimeUTC(*ackedAt, "%d %b %y %H:%M UTC") +
      "\n\nPending acknowledgments:\n - Bo Li (for Safety Policy)\n";
  // One post, mentioning nobody.
  EXPECT_EQ(posted(hook), std::vector<std::string>{expected});

  const auto mails = smtp.events("data");
  // One mail for each administrator with an address, so no recipient sees the others.
  ASSERT_EQ(mails.size(), 2U);
  std::string crlf;
  // Mail travels with CRLF line ends, so the expected text is converted before it is compared with
  // the raw message.
  for (const char ch : expected) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  for (std::size_t i = 0; i < mails.size(); ++i) {
    // zoe was created first, yet amy's mail comes first, so the sending order is not the order of
    // creation.
    EXPECT_EQ(mails[i]["rcpt_tos"],
              nlohmann::json::array({i == 0 ? "amy@example.org" : "zoe@example.org"}));
    const std::string content = testing::FromHex(mails[i]["content"].get<std::string>());
    EXPECT_THAT(content, HasSubstr("\r\nSubject: Veridy Daily Report\r\n"));
    // The blank line ends the mail headers, so this match ties the report to the very start of the
    // body.
    EXPECT_THAT(content, HasSubstr("\r\n\r\n" + crlf));
    EXPECT_THAT(content, ::testing::Not(HasSubstr("multipart")));
  }

  const auto stored = watermark();
  ASSERT_TRUE(stored);
  // The new value is written in UTC with a Z, whatever offset the old one had.
  const base::Time reportTime = strptimeUTC(*stored, "%Y-%m-%dT%H:%M:%SZ");
  EXPECT_GE(reportTime, before);
  EXPECT_LE(reportTime, after);
  EXPECT_EQ(
      logs.with({"level=INFO", "msg=\"daily report sent\"", "new_acknowledgments=1", "pending=1"})
          .size(),
      1U);

  // The next window starts at this report's time.
  s->runDailyReport({});
  // back() is the second run's post; its window start must equal the time the first run stored.
  EXPECT_THAT(posted(hook).back(), HasSubstr("Reporting window start: " +
                                             strftimeUTC(reportTime, "%a, %d %b %Y %H:%M:%S UTC")));
}

TEST_F(DailyReportTest, AReportThatReachesNobodyKeepsItsWindow) {
  createAdmin("");  // no address to write to
  stores_.settings.put(kWatermarkKey, "2024-05-14T11:00:00+02:00");
  SMTPPeer smtp(dir_, {});
  ClosedPort dead;
  const struct {
    const char* name;
    std::vector<std::shared_ptr<notifier::Notifier>> channels;
  } cases[] = {
      {"e-mail only, no administrator with an address", {email(smtp.port())}},
      {"the only chat peer is down",
       {slack("http://127.0.0.1:" + std::to_string(dead.port()) + "/hook")}},
  };
  // Both cases rely on the same stored watermark, so the second also depends on the first having
  // left it alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = schedulerOver(c.channels);
    // The error shows the window start converted to UTC, while the setting checked next must keep
    // its original text, offset included.
    EXPECT_EQ(errorOf(*s),
              "daily report could not be delivered on any channel; window start "
              "2024-05-14T09:00:00Z retained");
    EXPECT_EQ(watermark(), "2024-05-14T11:00:00+02:00");
  }
  EXPECT_TRUE(smtp.events("data").empty());
}

TEST_F(DailyReportTest, OneChannelThatWorksIsEnough) {
  // Gives the e-mail channel someone to write to, so that it really tries the closed port and
  // fails, instead of having nothing to send.
  createAdmin("amy@example.org");
  ClosedPort dead;
  HttpPeer hook;
  const auto s = schedulerOver({email(dead.port()), slack(hook.url("/hook"))});
  LogCapture logs;

  s->runDailyReport({});

  EXPECT_EQ(hook.requests().size(), 1U);
  // No watermark was stored beforehand, so finding one shows that a single working channel is
  // enough to close the window.
  EXPECT_TRUE(watermark());
  EXPECT_EQ(logs.with({"level=WARN", "notification delivery failed", "channel=email"}).size(), 1U);
}

TEST_F(DailyReportTest, AnUnreadableWatermarkFallsBackToTheLastDay) {
  const auto policy = createDocument("Policy", "policy");
  const auto ana = createUser("Ana");
  assign(policy, ana);
  acknowledge(policy, ana);
  // Not a timestamp, so the run has to choose its own window start: 24 hours before now.
  stores_.settings.put(kWatermarkKey, "yesterday");
  HttpPeer hook;
  const auto s = schedulerOver({slack(hook.url("/hook"))});

  // The window start is read back from text with whole seconds, so the lower bound is cut to the
  // second as well.
  const auto before = floor<seconds>(system_clock::now()) - hours(24);
  s->runDailyReport({});
  const auto after = system_clock::now() - hours(24);

  const auto texts = posted(hook);
  ASSERT_EQ(texts.size(), 1U);
  const std::string marker = "Reporting window start: ";
  const auto at = texts[0].find(marker);
  ASSERT_NE(at, std::string::npos);
  // Takes what stands between the marker and the end of its line. The length is the position of
  // the line feed less the start of the marker and its size.
  const std::string line =
      texts[0].substr(at + marker.size(), texts[0].find('\n', at) - at - marker.size());
  const base::Time windowStart = strptimeUTC(line, "%a, %d %b %Y %H:%M:%S UTC");
  EXPECT_GE(windowStart, before) << line;
  EXPECT_LE(windowStart, after) << line;
  EXPECT_THAT(texts[0], HasSubstr(" - Policy by Ana at "));
  // The run replaces the unreadable value, so the fallback is needed only once.
  EXPECT_NE(watermark(), "yesterday");
}

TEST_F(DailyReportTest, ArchivedDocumentsStayInTheNewsAndLeaveThePendingList) {
  const auto policy = createDocument("Policy", "policy");
  const auto handbook = createDocument("Handbook", "handbook");
  const auto ana = createUser("Ana");
  const auto bo = createUser("Bo");
  assign(policy, ana);
  assign(policy, bo);
  assign(handbook, ana);
  assign(handbook, bo);
  // Has to come before the archiving below, so that the acknowledged document is archived
  // afterwards, as in real use.
  acknowledge(policy, ana);
  ASSERT_TRUE(stores_.documents.archive(policy));
  ASSERT_TRUE(stores_.users.archive(bo));
  HttpPeer hook;
  const auto s = schedulerOver({slack(hook.url("/hook"))});

  s->runDailyReport({});

  const auto texts = posted(hook);
  ASSERT_EQ(texts.size(), 1U);
  EXPECT_THAT(texts[0], HasSubstr("\nNew acknowledgments:\n - Policy by Ana at "));
  // Of the four assignments, two fall away with the archived Policy and one with the archived Bo,
  // which leaves Ana's Handbook alone.
  EXPECT_THAT(texts[0],
              ::testing::EndsWith("\n\nPending acknowledgments:\n - Ana (for Handbook)\n"));
}

// The report's own copies enter the outbox too; only the failures already there are counted.
TEST_F(DailyReportTest, MessagesThatFailedForGoodAreCountedAtTheEnd) {
  const auto policy = createDocument("Policy", "policy");
  const auto ana = createUser("Ana", "ana@example.org");
  store::OutboxEntry e;
  e.Kind = store::kKindNotification;
  e.DocumentID = policy;
  e.UserID = ana;
  e.Channel = "email";
  e.RecipientName = "Ana";
  e.RecipientEmail = "ana@example.org";
  std::vector<store::OutboxEntry> failed{e, e};
  // The copies enter as already being sent and are then marked failed one by one, so both count as
  // failed for good before the report runs.
  stores_.outbox.enqueueAll(failed, store::kOutboxSending);
  for (const auto& f : failed) stores_.outbox.markFailed(f, 10, "535 authentication failed");
  HttpPeer hook;
  const auto s = schedulerOver({slack(hook.url("/hook"))});

  s->runDailyReport({});

  const auto texts = posted(hook);
  ASSERT_EQ(texts.size(), 1U);
  // Nothing was assigned, so the pending list reads "None!" and the count of 2 can come only from
  // the outbox.
  EXPECT_THAT(texts[0], ::testing::EndsWith(" - None!\n\nUndelivered messages: 2 failed for good; "
                                            "see Settings \u2192 Outbox.\n"));
}

TEST_F(DailyReportTest, ACancelledRunSendsNothing) {
  HttpPeer hook;
  const auto s = schedulerOver({slack(hook.url("/hook"))});
  notifier::Context cancelled;
  // The flag is set before the run begins, so the run must notice it at its first check.
  cancelled.cancelled = std::make_shared<std::atomic<bool>>(true);
  notifier::Context late;
  // A deadline already past takes the other way out, with its own error text.
  late.deadline = steady_clock::now() - seconds(1);

  // Both errors name the loading of the watermark, the step at which the run gave up, so no text
  // was built or posted.
  EXPECT_EQ(errorOf(*s, cancelled), "load report watermark: cancelled");
  EXPECT_EQ(errorOf(*s, late), "load report watermark: deadline exceeded");
  EXPECT_TRUE(hook.requests().empty());
  EXPECT_FALSE(watermark());
}

TEST_F(DailyReportTest, WithoutChannelsThereIsNothingToDo) {
  // A null dispatcher stands for having no channels. The run must return without an error and must
  // not store a watermark, since no report went out.
  const auto s = Scheduler::New(std::make_shared<config::Config>(), database_, nullptr);
  EXPECT_EQ(errorOf(*s), "");
  EXPECT_FALSE(watermark());
}

}  // namespace
}  // namespace veridy::scheduler
