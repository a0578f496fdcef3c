/*
 * Builds the evidence listings: one row per assigned recipient of a document, or one per document
 * a user is tied to. Each listing is a single statement that joins the acknowledgment with grouped
 * openings and deliveries and ends in a shared run of columns, which one common reader turns into
 * an Engagement. A public method leases a connection, enters a read transaction, reads the chain
 * head if asked, then hands the rows to the callback one at a time. The SQL pieces, the column
 * offsets and the reader rely on the same column order, so they must change together.
 */
#include "store/evidence.h"

#include "base/strings.h"
#include "store/rows.h"

namespace veridy::store {

namespace {

// Both listings end in the same columns, which engagementFrom reads from a given column on.
#define VERIDY_ENGAGEMENT_COLUMNS                                                                 \
  "al.first_opened, al.last_opened, COALESCE(al.openings, 0), ack.acknowledged_at, "              \
  "ack.ip, ack.user_agent, COALESCE(nl.emails, 0), COALESCE(nl.slack, 0), "                       \
  "COALESCE(nl.rocketchat, 0), ack.content_sha256, ack.chain_seq, ack.version, fo.first_opened, " \
  "COALESCE(fo.openings, 0)"
// Openings of the document itself, of its current version, per pair (`by`: the column the
// listing groups by, `where` its condition).
#define VERIDY_FILE_OPENINGS(by, where)                                                         \
  "LEFT JOIN (SELECT f." by                                                                     \
  ", MIN(f.opened_at) AS first_opened, COUNT(*) AS openings "                                   \
  "FROM file_openings f JOIN documents fd ON fd.id = f.document_id AND f.version = fd.version " \
  "WHERE " where " GROUP BY f." by ") fo "
// "<version>@<stored time>" per earlier version acknowledged, ';'-separated, oldest first: one
// probe of the superseded rows' (document, user, version) index per row.
#define VERIDY_EARLIER_ACKS(document, user)                                             \
  "(SELECT group_concat(version || '@' || acknowledged_at, ';') FROM (SELECT version, " \
  "acknowledged_at FROM superseded_acknowledgments s WHERE s.document_id = " document   \
  " AND s.user_id = " user " ORDER BY version) e)"
// The aliases are the names the engagement columns read from nl. A pair without deliveries has no
// nl row at all, which is why those columns are coalesced to 0.
#define VERIDY_CHANNEL_SUMS                                                                \
  "count(*) FILTER (WHERE channel = 'email') AS emails, count(*) FILTER (WHERE channel = " \
  "'slack') AS slack, "                                                                    \
  "count(*) FILTER (WHERE channel = 'rocketchat') AS rocketchat"

// The openings and deliveries are aggregated per user before the join, so each assignment
// meets one row of each instead of every opening times every delivery.
constexpr std::string_view kDocumentRecipients =
    "SELECT u.name, u.email, u.deleted_at, " VERIDY_ENGAGEMENT_COLUMNS
    ", " VERIDY_EARLIER_ACKS("a.document_id", "a.user_id") " FROM assignments a JOIN users u ON u.id = a.user_id "
    "LEFT JOIN acknowledgments ack ON ack.document_id = a.document_id AND ack.user_id = a.user_id "
    "LEFT JOIN (SELECT user_id, MIN(accessed_at) AS first_opened, MAX(accessed_at) AS last_opened, "
    "COUNT(*) AS openings FROM access_logs WHERE document_id = ?1 GROUP BY user_id) al "
    "ON al.user_id = a.user_id " VERIDY_FILE_OPENINGS("user_id", "f.document_id = ?1") "ON fo.user_id = a.user_id "
    "LEFT JOIN (SELECT user_id, " VERIDY_CHANNEL_SUMS
    " FROM notification_logs WHERE document_id = ?1 GROUP BY user_id) nl ON nl.user_id = a.user_id "
    "WHERE a.document_id = ?1 ORDER BY lower(u.name), u.name, u.id";
// Name, email and deleted_at take columns 0 to 2, so the shared columns start at 3. A column added
// in front of them must raise this number.
constexpr int kRecipientEngagement = 3;

// UNION, unlike UNION ALL, drops duplicates, so a document that was assigned, opened and
// acknowledged still yields one row. The superseded tables keep a document listed when the user's
// only history is with an earlier version. The inner join to documents leaves out ids whose
// document row is gone.
constexpr std::string_view kUserDocuments =
    "WITH touched AS (SELECT document_id FROM assignments WHERE user_id = ?1 "
    "UNION SELECT document_id FROM access_logs WHERE user_id = ?1 "
    "UNION SELECT document_id FROM acknowledgments WHERE user_id = ?1 "
    "UNION SELECT document_id FROM notification_logs WHERE user_id = ?1 "
    "UNION SELECT document_id FROM superseded_acknowledgments WHERE user_id = ?1 "
    "UNION SELECT document_id FROM superseded_access_logs WHERE user_id = ?1 "
    "UNION SELECT document_id FROM file_openings WHERE user_id = ?1) "
    "SELECT d.friendly_name, d.link_slug, d.deleted_at, "
    "EXISTS (SELECT 1 FROM assignments asg WHERE asg.document_id = d.id AND asg.user_id = "
    "?1), " VERIDY_ENGAGEMENT_COLUMNS ", " VERIDY_EARLIER_ACKS("d.id", "?1")
    " FROM touched t JOIN documents d ON d.id = t.document_id "
    "LEFT JOIN acknowledgments ack ON ack.document_id = d.id AND ack.user_id = ?1 "
    "LEFT JOIN (SELECT document_id, MIN(accessed_at) AS first_opened, MAX(accessed_at) AS "
    "last_opened, "
    "COUNT(*) AS openings FROM access_logs WHERE user_id = ?1 GROUP BY document_id) al "
    "ON al.document_id = d.id " VERIDY_FILE_OPENINGS("document_id", "f.user_id = ?1")
    "ON fo.document_id = d.id "
    "LEFT JOIN (SELECT document_id, " VERIDY_CHANNEL_SUMS
    " FROM notification_logs WHERE user_id = ?1 GROUP BY document_id) nl ON nl.document_id = d.id "
    "ORDER BY lower(d.friendly_name), d.friendly_name, d.id";
// Name, slug, deleted_at and the assigned flag take columns 0 to 3.
constexpr int kDocumentEngagement = 4;

// An aggregate without GROUP BY returns one row even when nothing matches, so a document without
// posts reads as two zeros.
constexpr std::string_view kChannelPosts =
    "SELECT count(*) FILTER (WHERE channel = 'slack'), count(*) FILTER (WHERE channel = "
    "'rocketchat') "
    "FROM chat_posts WHERE document_id = ? AND mentions = 0";

#undef VERIDY_ENGAGEMENT_COLUMNS
#undef VERIDY_CHANNEL_SUMS
#undef VERIDY_EARLIER_ACKS
#undef VERIDY_FILE_OPENINGS

// Reads fifteen consecutive columns: the fourteen shared ones at col to col + 13, then the list of
// earlier acknowledgments at col + 14. The left joins leave nulls where a pair has no such
// history; these become an empty optional, an empty string or 0. Each call starts from a new
// Engagement, so no earlier acknowledgment carries over from the previous row.
Engagement engagementFrom(const db::Row& r, int col) {
  Engagement e;
  e.FirstOpened = r.optTime(col);
  e.LastOpened = r.optTime(col + 1);
  e.Openings = r.int64(col + 2);
  e.AcknowledgedAt = r.optTime(col + 3);
  e.AckIP = r.optText(col + 4).value_or("");
  e.AckUserAgent = r.optText(col + 5).value_or("");
  e.EmailsSent = r.int64(col + 6);
  e.SlackSent = r.int64(col + 7);
  e.RocketChatSent = r.int64(col + 8);
  e.AckContentSha256 = r.optText(col + 9).value_or("");
  // chain_seq and version are not coalesced in the SQL, so the null of a missing acknowledgment is
  // turned into 0 here.
  e.AckChainPosition = r.isNull(col + 10) ? 0 : r.int64(col + 10);
  e.AckVersion = r.isNull(col + 11) ? 0 : r.int64(col + 11);
  e.DocumentOpenedFirst = r.optTime(col + 12);
  e.DocumentOpenings = r.int64(col + 13);
  // "1@T1;2@T2" gives two entries, versions 1 and 2, in the order the subquery sorted them.
  // Without earlier acknowledgments the column is null and the list stays empty.
  for (const std::string& item : base::Split(r.optText(col + 14).value_or(""), ';')) {
    const std::size_t at = item.find('@');
    if (at == std::string::npos) continue;
    // An entry whose time does not parse is left out, while the rest of the row is kept.
    const std::optional<base::Time> when = base::ParseDBTime(std::string_view(item).substr(at + 1));
    if (!when) continue;
    e.EarlierAcks.push_back({std::stoll(item.substr(0, at)), *when});
  }
  return e;
}

// Runs fn in one read transaction on `c`, after reading the chain head there, so that the head
// and every row come from the same snapshot.
template <typename Fn>
void withHead(db::Connection& c, ChainHead* head, Fn&& fn) {
  // fn has to read through this same connection: a second one would not share the snapshot, and
  // its rows could be newer than the head.
  c.snapshot([&] {
    if (head != nullptr) *head = AuditChain::headOf(c);
    fn();
  });
}

}  // namespace

// The callback runs while the read transaction is open and the connection is leased, so a slow one
// holds both for longer. The row it receives is reused for the next recipient; a caller that keeps
// data must copy it.
void Evidence::eachRecipient(const std::string& documentID,
                             const std::function<void(const RecipientEvidence&)>& fn,
                             ChainHead* head, ChannelPosts* posts) {
  withContext("load recipients", [&] {
    RecipientEvidence row;
    auto lease = db_.acquire();
    withHead(*lease, head, [&] {
      // Read inside the snapshot and before the first row, so a callback can already use the
      // channel counts.
      if (posts != nullptr) {
        // The order follows kChannelPosts: Slack first, then Rocket.Chat.
        const auto read = [](const db::Row& r) { return ChannelPosts{r.int64(0), r.int64(1)}; };
        *posts = lease->mustFirst(kChannelPosts, read, documentID);
      }
      lease->each(
          kDocumentRecipients,
          [&](const db::Row& r) {
            row.Name = r.text(0);
            row.Email = r.optText(1).value_or("");
            // A deletion time marks an archived user. Such recipients stay in the listing, since
            // the statement does not filter on it.
            row.Archived = !r.isNull(2);
            row.Activity = engagementFrom(r, kRecipientEngagement);
            fn(row);
          },
          documentID);
    });
  });
}

// Works like eachRecipient with the roles swapped: the user is fixed and the documents vary. The
// row is likewise reused between calls.
void Evidence::eachDocument(const std::string& userID,
                            const std::function<void(const DocumentEvidence&)>& fn,
                            ChainHead* head) {
  withContext("load documents", [&] {
    DocumentEvidence row;
    auto lease = db_.acquire();
    withHead(*lease, head, [&] {
      lease->each(
          kUserDocuments,
          [&](const db::Row& r) {
            row.DocumentName = r.text(0);
            row.Slug = r.text(1);
            row.DocumentArchived = !r.isNull(2);
            // Comes from the EXISTS test on assignments, so it is false for a document found only
            // through the user's history.
            row.Assigned = r.boolean(3);
            row.Activity = engagementFrom(r, kDocumentEngagement);
            fn(row);
          },
          userID);
    });
  });
}

}  // namespace veridy::store
