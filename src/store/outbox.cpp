/*
 * Stores outgoing messages as rows of the outbox table and moves them from state to state with the
 * SQL constants at the top. Rows come in through enqueue, are taken by claimDue, and then leave or
 * wait for another attempt through the mark methods; the remaining methods recover held rows,
 * report progress or serve manual retries. The table is the only state that workers and processes
 * share. Its central rule is that claimed_by and claimed_at are set together with 'sending' and
 * cleared by the statements that put a row back into another state.
 */
#include "store/outbox.h"

#include <nlohmann/json.hpp>

#include "db/models.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

// The order is a contract with entryFromRow, which reads by position: id is column 0, mentions
// column 19. A column added at the end needs a line there and moves the document name that kList
// appends from 20 to 21, a number list() has written out. It is a macro because only literals can
// be joined to the neighbouring SQL text at compile time.
#define VERIDY_OUTBOX_COLUMNS                                                                      \
  "id, kind, document_id, user_id, channel, recipient_name, recipient_email, slack_handle, "       \
  "rocket_chat_username, subject, body, html_body, chat_text, status, attempts, next_attempt_at, " \
  "last_error, created_at, run_id, mentions"

// The literal 0 is attempts, sitting between status and next_attempt_at, so enqueue binds 21
// arguments for 22 columns.
constexpr std::string_view kInsert =
    "INSERT INTO outbox (id, created_at, updated_at, kind, document_id, user_id, channel, "
    "recipient_name, recipient_email, slack_handle, rocket_chat_username, subject, body, "
    "html_body, chat_text, status, attempts, next_attempt_at, claimed_by, claimed_at, run_id, "
    "mentions) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?)";
// Picking and marking are one statement. The ORDER BY decides which rows are taken when more than
// ?3 are due; RETURNING does not promise to hand them back in that order. The returned values are
// those after the update, so the status already reads 'sending'. next_attempt_at is left alone,
// which keeps a released row due.
constexpr std::string_view kClaim =
    "UPDATE outbox SET status = 'sending', claimed_by = ?1, claimed_at = ?2, updated_at = ?2 "
    "WHERE id IN (SELECT id FROM outbox WHERE status IN ('queued', 'retrying') "
    "AND next_attempt_at <= ?2 ORDER BY next_attempt_at LIMIT ?3) "
    "RETURNING " VERIDY_OUTBOX_COLUMNS;
constexpr std::string_view kNextDue =
    "SELECT min(next_attempt_at) FROM outbox WHERE status IN ('queued', 'retrying')";
constexpr std::string_view kDelete = "DELETE FROM outbox WHERE id = ?";
// Selecting without a table gives one row when both EXISTS hold and none otherwise, so a purged
// document or user makes this insert nothing instead of failing. The parameters are positional,
// which is why both ids are bound a second time at the end.
constexpr std::string_view kLogAccepted =
    "INSERT INTO notification_logs (id, created_at, updated_at, document_id, user_id, channel, "
    "sent_at, run_id) "
    "SELECT ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM documents WHERE id = ?) "
    "AND EXISTS (SELECT 1 FROM users WHERE id = ?)";
constexpr std::string_view kChatPostAccepted =
    "INSERT INTO chat_posts (id, created_at, updated_at, document_id, channel, kind, mentions, "
    "posted_at, run_id) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? "
    "WHERE EXISTS (SELECT 1 FROM documents WHERE id = ?)";
// The one channel whose messages go to their recipient alone: every other one posts in a room.
constexpr std::string_view kEmailChannel = "email";
// The NULL check guarantees that a row found here has a name to read, as replaceWithParts reads
// the column as plain text.
constexpr std::string_view kHolder =
    "SELECT claimed_by FROM outbox WHERE id = ? AND status = 'sending' AND claimed_by IS NOT NULL";
constexpr std::string_view kRetrying =
    "UPDATE outbox SET status = 'retrying', attempts = ?, next_attempt_at = ?, last_error = ?, "
    "claimed_by = NULL, claimed_at = NULL, updated_at = ? WHERE id = ?";
// The empty next_attempt_at means a failed row has no due time, so whatever puts it back in the
// queue must also set one: kClaim's comparison with NULL never matches.
constexpr std::string_view kFailed =
    "UPDATE outbox SET status = 'failed', attempts = ?, next_attempt_at = NULL, last_error = ?, "
    "claimed_by = NULL, claimed_at = NULL, updated_at = ? WHERE id = ?";
// Rows written by releases without a claimant count as gone.
constexpr std::string_view kRequeue =
    "UPDATE outbox SET status = 'queued', claimed_by = NULL, claimed_at = NULL, updated_at = ?1 "
    "WHERE status = 'sending' AND (claimed_by IS NULL OR (claimed_by <> ?2 AND (?3 <> 0 OR "
    "julianday(claimed_at) < julianday(?4))))";
constexpr std::string_view kRelease =
    "UPDATE outbox SET status = 'queued', claimed_by = NULL, claimed_at = NULL, updated_at = ? "
    "WHERE status = 'sending' AND claimed_by = ?";
// One row per run and channel: the rows still in the outbox by state, and the run's accepted
// messages from the notification log.
constexpr std::string_view kRunsInProgress =
    "WITH runs AS (SELECT run_id, min(created_at) AS started, max(document_id) AS document_id "
    "FROM outbox WHERE run_id IS NOT NULL AND (?1 IS NULL OR document_id = ?1) "
    "GROUP BY run_id HAVING count(*) FILTER (WHERE status IN ('queued', 'sending', 'retrying')) > "
    "0), "
    "pending AS (SELECT o.run_id, o.channel, count(*) FILTER (WHERE o.status IN ('queued', "
    "'sending')) AS queued, "
    "count(*) FILTER (WHERE o.status = 'retrying') AS retrying, count(*) FILTER (WHERE o.status = "
    "'failed') AS failed "
    "FROM outbox o JOIN runs r ON r.run_id = o.run_id GROUP BY o.run_id, o.channel), "
    "sent AS (SELECT l.run_id, l.channel, count(*) AS sent FROM notification_logs l "
    "JOIN runs r ON r.run_id = l.run_id WHERE l.channel = 'email' GROUP BY l.run_id, l.channel "
    "UNION ALL SELECT p.run_id, p.channel, count(*) FROM chat_posts p "
    "JOIN runs r ON r.run_id = p.run_id GROUP BY p.run_id, p.channel), "
    "channels AS (SELECT run_id, channel FROM pending UNION SELECT run_id, channel FROM sent) "
    "SELECT r.run_id, r.document_id, coalesce(d.friendly_name, ''), r.started, c.channel, "
    "coalesce(p.queued, 0), coalesce(s.sent, 0), coalesce(p.retrying, 0), coalesce(p.failed, 0) "
    "FROM runs r JOIN channels c ON c.run_id = r.run_id "
    "LEFT JOIN pending p ON p.run_id = c.run_id AND p.channel = c.channel "
    "LEFT JOIN sent s ON s.run_id = c.run_id AND s.channel = c.channel "
    "LEFT JOIN documents d ON d.id = r.document_id "
    "ORDER BY r.started DESC, r.run_id, c.channel";
// The name comes from a subquery rather than a join, so a message without a document stays in the
// list, with NULL in column 20.
constexpr std::string_view kList =
    "SELECT " VERIDY_OUTBOX_COLUMNS
    ", (SELECT friendly_name FROM documents d WHERE d.id = outbox.document_id) "
    "FROM outbox ORDER BY created_at DESC LIMIT ? OFFSET ?";
constexpr std::string_view kCounts =
    "SELECT count(*) FILTER (WHERE status IN ('queued', 'sending')), coalesce(count(*) FILTER "
    "(WHERE status = 'retrying'), "
    "0), "
    "count(*) FILTER (WHERE status = 'failed') FROM outbox";
// Only states without a holder qualify, so a row being sent is not queued a second time. attempts
// and last_error stay as they were.
constexpr std::string_view kRetryNow =
    "UPDATE outbox SET status = 'queued', next_attempt_at = ?, updated_at = ? WHERE id = ? "
    "AND status IN ('retrying', 'failed')";
// A NULL filter switches its condition off: with ?2 NULL and ?3 'email', the failed e-mails of all
// documents are queued, those without a document included.
constexpr std::string_view kRetryFailed =
    "UPDATE outbox SET status = 'queued', next_attempt_at = ?1, updated_at = ?1 "
    "WHERE status = 'failed' AND (?2 IS NULL OR document_id = ?2) AND (?3 IS NULL OR channel = ?3)";
// From the failed rows, which are few, rather than from every document.
constexpr std::string_view kFailedDocuments =
    "SELECT DISTINCT d.id, d.friendly_name FROM outbox o JOIN documents d ON d.id = o.document_id "
    "WHERE o.status = 'failed' ORDER BY d.friendly_name, d.id";
constexpr std::string_view kReminderWanted =
    "SELECT EXISTS (SELECT 1 FROM assignments asg JOIN documents d ON d.id = asg.document_id AND "
    "d.deleted_at IS NULL "
    "JOIN users u ON u.id = asg.user_id AND u.deleted_at IS NULL WHERE asg.document_id = ? AND "
    "asg.user_id = ? "
    "AND NOT EXISTS (SELECT 1 FROM acknowledgments a WHERE a.document_id = asg.document_id AND "
    "a.user_id = asg.user_id))";
// Refusing 'sending' rows keeps a message from vanishing under the worker that is delivering it.
constexpr std::string_view kDiscard = "DELETE FROM outbox WHERE id = ? AND status <> 'sending'";

// An announcement's mentions as the row keeps them: [{"user": id, "text": mention}, ...]; null
// for the rows that mention nobody of their own.
std::optional<std::string> encodeMentions(const std::vector<OutboxMention>& mentions) {
  // Stored as NULL rather than as an empty array; decodeMentions turns it back into an empty list.
  if (mentions.empty()) return std::nullopt;
  nlohmann::json out = nlohmann::json::array();
  // The nested braces become an object because each inner pair starts with a string: user u1 with
  // text @ann is stored as an object with the keys "user" and "text".
  for (const OutboxMention& m : mentions) out.push_back({{"user", m.UserID}, {"text", m.Text}});
  // dump throws on text that is not valid UTF-8, so such a mention makes the enqueue fail.
  return out.dump();
}

// Reads back what encodeMentions wrote, in the same order. Malformed JSON or a missing key throws,
// and the exception reaches whoever was loading the rows, claimDue and list included.
std::vector<OutboxMention> decodeMentions(const std::optional<std::string>& stored) {
  std::vector<OutboxMention> out;
  if (!stored || stored->empty()) return out;
  const nlohmann::json list = nlohmann::json::parse(*stored);
  for (const nlohmann::json& m : list)
    out.push_back({m.at("user").get<std::string>(), m.at("text").get<std::string>()});
  return out;
}

// Expects the columns of VERIDY_OUTBOX_COLUMNS first in the row; further columns may follow, as in
// kList. The opt readers mark the columns that may be NULL.
OutboxEntry entryFromRow(const db::Row& r) {
  OutboxEntry e;
  e.ID = r.text(0);
  e.Kind = r.text(1);
  e.DocumentID = r.optText(2);
  e.UserID = r.optText(3);
  e.Channel = r.text(4);
  e.RecipientName = r.text(5);
  e.RecipientEmail = r.optText(6);
  e.SlackHandle = r.optText(7);
  e.RocketChatUsername = r.optText(8);
  e.Subject = r.text(9);
  e.Body = r.text(10);
  e.HTMLBody = r.text(11);
  e.ChatText = r.text(12);
  e.Status = r.text(13);
  e.Attempts = r.int64(14);
  e.NextAttemptAt = r.optTime(15);
  e.LastError = r.optText(16);
  e.CreatedAt = r.time(17);
  e.RunID = r.optText(18);
  e.Mentions = decodeMentions(r.optText(19));
  return e;
}

}  // namespace

void Outbox::enqueue(db::Connection& c, std::vector<OutboxEntry>& entries, base::Time now,
                     std::string_view claimant) {
  // One flag drives status, claimed_by and claimed_at, so they cannot disagree. With claimant "w1"
  // the row is 'sending', held by w1 since now; with none it is 'queued' and both claim columns
  // are NULL. A 'sending' row without a name would be queued again by kRequeue.
  const bool held = !claimant.empty();
  const std::optional<std::string> claimedBy =
      held ? std::optional<std::string>(claimant) : std::nullopt;
  const std::optional<base::Time> claimedAt = held ? std::optional<base::Time>(now) : std::nullopt;
  for (OutboxEntry& e : entries) {
    db::BaseModel base;
    db::BeforeCreate(base, now);
    e.ID = base.ID;
    e.CreatedAt = now;
    e.Status = std::string(held ? kOutboxSending : kOutboxQueued);
    e.Attempts = 0;
    // Set for held rows too: kRelease and kRequeue do not touch next_attempt_at, so a row given
    // back is due at once only because it was filled here.
    e.NextAttemptAt = now;
    c.exec(kInsert, e.ID, now, now, e.Kind, e.DocumentID, e.UserID, e.Channel, e.RecipientName,
           e.RecipientEmail, e.SlackHandle, e.RocketChatUsername, e.Subject, e.Body, e.HTMLBody,
           e.ChatText, e.Status, now, claimedBy, claimedAt, e.RunID, encodeMentions(e.Mentions));
  }
}

void Outbox::enqueueAll(std::vector<OutboxEntry>& entries, std::string_view claimant) {
  withContext("queue messages", [&] {
    db_.transaction([&](db::Connection& c) { enqueue(c, entries, base::Now(), claimant); });
  });
}

void Outbox::enqueueAll(std::vector<std::vector<OutboxEntry>>& groups, std::string_view claimant) {
  withContext("queue messages", [&] {
    db_.transaction([&](db::Connection& c) {
      // Taken once before the loop, so the rows of all groups share one creation and due time.
      const base::Time now = base::Now();
      for (auto& entries : groups) enqueue(c, entries, now, claimant);
    });
  });
}

std::vector<OutboxEntry> Outbox::claimDue(base::Time now, std::int64_t limit,
                                          std::string_view claimant) {
  return withContext("claim outbox messages", [&] {
    return db_.transaction([&](db::Connection& c) {
      std::vector<OutboxEntry> out;
      // The arguments follow the numbers in kClaim: ?1 claimant, ?2 now, ?3 limit. now is both the
      // limit for what is due and the recorded time of the claim.
      c.each(
          kClaim, [&](const db::Row& r) { out.push_back(entryFromRow(r)); }, claimant, now, limit);
      return out;
    });
  });
}

std::optional<base::Time> Outbox::nextDue() {
  return withContext("load next outbox attempt", [&] {
    // min over no rows still returns one row, holding NULL, so find yields an optional inside an
    // optional; value_or flattens the two into a single "nothing due".
    return db_.acquire()
        ->find(kNextDue, [](const db::Row& r) { return r.optTime(0); })
        .value_or(std::nullopt);
  });
}

void Outbox::markAccepted(const OutboxEntry& entry, base::Time now,
                          const std::vector<std::string>& reached) {
  withContext("record delivery", [&] {
    db_.grouped([&](db::Connection& c) {
      c.exec(kDelete, entry.ID);
      // Leaves only the lambda, after the delete, so the row still goes. Anything without a
      // document ends here, since both record tables are keyed to one.
      if (entry.Kind == kKindReport || !entry.DocumentID) return;
      // A document or recipient purged meanwhile leaves nothing to record against.
      for (const std::string& user : reached) {
        db::NotificationLog log;
        db::BeforeCreate(log, now);
        c.exec(kLogAccepted, log.ID, now, now, *entry.DocumentID, user, entry.Channel, now,
               entry.RunID, *entry.DocumentID, user);
      }
      // A chat post that reached three people writes three log rows but one chat_posts row with
      // mentions 3; one that reached nobody writes just the latter, with 0. runsInProgress relies
      // on this split: it counts e-mails from the log and other channels from chat_posts, so the
      // post counts as one message sent, not three.
      if (entry.Channel != kEmailChannel) {
        db::BaseModel post;
        db::BeforeCreate(post, now);
        c.exec(kChatPostAccepted, post.ID, now, now, *entry.DocumentID, entry.Channel, entry.Kind,
               static_cast<std::int64_t>(reached.size()), now, entry.RunID, *entry.DocumentID);
      }
    });
  });
}

void Outbox::markUnreachable(const OutboxEntry& entry) {
  withContext("record delivery",
              [&] { db_.grouped([&](db::Connection& c) { c.exec(kDelete, entry.ID); }); });
}

// attempts is the new total, not an increment; the caller does the counting. Dropping the claim
// lets any worker take the row once `next` has passed.
void Outbox::markRetrying(const OutboxEntry& entry, std::int64_t attempts, base::Time next,
                          std::string_view error) {
  withContext("record delivery", [&] {
    db_.grouped([&](db::Connection& c) {
      c.exec(kRetrying, attempts, next, error, base::Now(), entry.ID);
    });
  });
}

void Outbox::markFailed(const OutboxEntry& entry, std::int64_t attempts, std::string_view error) {
  withContext("record delivery", [&] {
    db_.grouped(
        [&](db::Connection& c) { c.exec(kFailed, attempts, error, base::Now(), entry.ID); });
  });
}

std::vector<OutboxEntry> Outbox::replaceWithParts(const OutboxEntry& entry,
                                                  std::vector<OutboxEntry> parts) {
  return withContext("split message", [&] {
    return db_.transaction([&](db::Connection& c) {
      // The holder is read from the table because an OutboxEntry does not carry its claimant.
      // Reading, deleting and inserting share one transaction, so the message is never both whole
      // and in parts.
      const std::optional<std::string> holder = c.find(
          kHolder, [](const db::Row& r) { return r.text(0); }, entry.ID);
      if (!holder) return std::vector<OutboxEntry>{};
      c.exec(kDelete, entry.ID);
      // Fills in the ids, times and status of `parts`, which is why they are returned afterwards.
      // The parts start over with 0 attempts.
      enqueue(c, parts, base::Now(), *holder);
      return parts;
    });
  });
}

bool Outbox::reminderStillWanted(const OutboxEntry& entry) {
  // Without both ids there is no assignment to look up, so the answer is no.
  if (!entry.DocumentID || !entry.UserID) return false;
  return withContext("check reminder", [&] {
    return db_.acquire()->scalar(kReminderWanted, *entry.DocumentID, *entry.UserID) != 0;
  });
}

// With self "b" and claimedBefore 10:00, a row "a" claimed at 9:50 is queued again, while one it
// claimed at 10:05 stays unless othersAreGone. Rows held by "b" stay in either case. The times are
// compared through julianday, as numbers rather than as text. The result is the number of rows
// queued again.
std::int64_t Outbox::requeueInterrupted(std::string_view self, base::Time claimedBefore,
                                        bool othersAreGone) {
  return withContext("requeue interrupted messages", [&] {
    return db_.transaction([&](db::Connection& c) {
      return c.exec(kRequeue, base::Now(), self, othersAreGone ? 1 : 0, claimedBefore);
    });
  });
}

// Takes each 'sending' row of the claimant and cannot tell whether an attempt is under way, so
// deliveries must have ended and recorded their outcome first; otherwise a message may go out
// twice.
std::int64_t Outbox::releaseClaims(std::string_view claimant) {
  return withContext("release outbox messages", [&] {
    return db_.transaction(
        [&](db::Connection& c) { return c.exec(kRelease, base::Now(), claimant); });
  });
}

// Each result row is one channel of one run. A run with two e-mails queued, five logged and one
// chat post accepted gives e-mail 2 queued and 5 sent, and the chat channel 0 and 1. A run whose
// remaining rows have all failed is left out. StartedAt is the earliest creation time among the
// rows still in the outbox.
std::vector<RunProgress> Outbox::runsInProgress(const std::optional<std::string>& documentID) {
  return withContext("load notification runs", [&] {
    std::vector<RunProgress> out;
    db_.acquire()->each(
        kRunsInProgress,
        [&](const db::Row& r) {
          std::string run = r.text(0);
          // Comparing with the last run is enough because the query sorts by start and then
          // run_id, which keeps a run's rows together even when two runs started at the same
          // moment.
          if (out.empty() || out.back().RunID != run) {
            RunProgress p;
            p.RunID = std::move(run);
            p.DocumentID = r.optText(1).value_or("");
            p.DocumentName = r.text(2);
            p.StartedAt = r.time(3);
            out.push_back(std::move(p));
          }
          out.back().Channels.push_back(
              {r.text(4), r.int64(5), r.int64(6), r.int64(7), r.int64(8)});
        },
        documentID);
    return out;
  });
}

std::vector<OutboxListing> Outbox::list(std::int64_t limit, std::int64_t offset) {
  return withContext("load outbox", [&] {
    std::vector<OutboxListing> out;
    db_.acquire()->each(
        kList,
        [&](const db::Row& r) {
          out.push_back({entryFromRow(r), r.optText(20).value_or("")});
        },
        limit, offset);
    return out;
  });
}

OutboxCounts Outbox::counts() {
  return withContext("count outbox", [&] {
    // An aggregate without GROUP BY returns exactly one row, even for an empty table, so mustFirst
    // has one to read.
    return db_.acquire()->mustFirst(kCounts, [](const db::Row& r) {
      return OutboxCounts{r.int64(0), r.int64(1), r.int64(2)};
    });
  });
}

bool Outbox::retryNow(std::string_view id, base::Time now) {
  return withContext("retry message", [&] {
    // now is bound twice, for next_attempt_at and updated_at, as kRetryNow uses unnumbered
    // parameters; kRetryFailed numbers its own and takes it once.
    return db_.transaction([&](db::Connection& c) { return c.exec(kRetryNow, now, now, id) > 0; });
  });
}

std::int64_t Outbox::retryFailed(const std::optional<std::string>& documentID,
                                 const std::optional<std::string>& channel, base::Time now) {
  return withContext("retry failed messages", [&] {
    return db_.transaction(
        [&](db::Connection& c) { return c.exec(kRetryFailed, now, documentID, channel); });
  });
}

// The inner join drops failed messages that have no document, so counts() can report failures
// while this list is empty.
std::vector<OutboxDocument> Outbox::failedDocuments() {
  return withContext("load documents with failed messages", [&] {
    std::vector<OutboxDocument> out;
    db_.acquire()->each(kFailedDocuments, [&](const db::Row& r) {
      out.push_back({r.text(0), r.text(1)});
    });
    return out;
  });
}

// Also false when a worker claimed the row just before; the message is then on its way.
bool Outbox::discard(std::string_view id) {
  return withContext("discard message", [&] {
    return db_.transaction([&](db::Connection& c) { return c.exec(kDiscard, id) > 0; });
  });
}

}  // namespace veridy::store
