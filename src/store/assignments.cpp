/*
 * Tells who is assigned to a document and how far each person got, and changes those assignments.
 * For the progress lists, documentUserState loads a document's assignments, acknowledgments and
 * openings into lookups keyed by user id, and progressOf picks out one user's share, which avoids
 * a query per user. The two writers read the current assignments inside their transaction, then
 * delete and insert only the difference. They leave the assignments of archived users in place.
 */
#include "store/assignments.h"

#include <algorithm>

#include "base/strings.h"
#include "store/rows.h"
#include "store/users.h"

namespace veridy::store {

namespace {

constexpr std::string_view kAssignedUsers = "SELECT user_id FROM assignments WHERE document_id = ?";
constexpr std::string_view kAcknowledgedAt =
    "SELECT user_id, acknowledged_at FROM acknowledgments WHERE document_id = ?";
// Newest first, so the first time seen for a user is their latest.
constexpr std::string_view kAccessTimes =
    "SELECT user_id, accessed_at FROM access_logs WHERE document_id = ? ORDER BY accessed_at DESC";

// Each recipient's first opening of the document itself, of its current version.
constexpr std::string_view kFileOpenedTimes =
    "SELECT f.user_id, min(f.opened_at) FROM file_openings f JOIN documents d ON d.id = f.document_id "
    "AND f.version = d.version WHERE f.document_id = ? GROUP BY f.user_id";

// In the order of the users list (Users::listActivePage).
constexpr std::string_view kCandidateUsers =
    "SELECT id, name, email FROM users INDEXED BY idx_users_active_name "
    "WHERE deleted_at IS NULL ORDER BY name asc, id";
// Has no filter on the user's deleted_at, so archived recipients are listed too; kActiveRecipients
// below leaves them out.
constexpr std::string_view kAssignedUserRecords =
    "SELECT u.id, u.created_at, u.updated_at, u.name, u.email, u.slack_handle, "
    "u.rocket_chat_username, u.deleted_at FROM assignments a JOIN users u ON u.id = a.user_id "
    "WHERE a.document_id = ?";

constexpr std::string_view kActiveRecipients =
    "SELECT u.id, u.created_at, u.updated_at, u.name, u.email, u.slack_handle, "
    "u.rocket_chat_username, u.deleted_at FROM assignments a "
    "JOIN users u ON u.id = a.user_id AND u.deleted_at IS NULL WHERE a.document_id = ?";

// Each user's latest earlier acknowledgment: one probe of the (document, user, version) index
// per row.
constexpr std::string_view kEarlierAcknowledgments =
    "SELECT s.user_id, s.version, s.acknowledged_at FROM superseded_acknowledgments s "
    "WHERE s.document_id = ?1 AND s.version = (SELECT max(version) FROM "
    "superseded_acknowledgments l WHERE l.document_id = ?1 AND l.user_id = s.user_id)";

constexpr std::string_view kIsAssigned =
    "SELECT count(*) FROM assignments WHERE document_id = ? AND user_id = ?";

// The second column is true for an active user and false for an archived one. Both writers need
// it, since they may only remove assignments of active users.
constexpr std::string_view kAssignedWithState =
    "SELECT a.user_id, u.deleted_at IS NULL FROM assignments a JOIN users u ON u.id = a.user_id "
    "WHERE a.document_id = ?";
constexpr std::string_view kDeleteOne = "DELETE FROM assignments WHERE document_id = ? AND user_id = ?";
constexpr std::string_view kInsertPrefix =
    "INSERT INTO assignments (id, created_at, updated_at, document_id, user_id, due_at) VALUES ";
// Full batches stay well inside SQLite's limit on bound parameters, so assigning every
// recipient of a large organisation works; the rest go one by one, so only two statement texts
// are ever prepared.
constexpr std::size_t kInsertBatch = 500;

// Pending = assigned to an active user of an active document and not acknowledged: the
// documents list's counters hold exactly that per document (assigned - green), so the
// dashboard reads one row a document instead of every assignment.
constexpr std::string_view kCountPending =
    "SELECT coalesce(sum(s.assigned - s.green), 0) FROM document_summaries s "
    "JOIN documents d ON d.id = s.document_id AND d.deleted_at IS NULL";

// Combines one user with the state loaded for the document. A user missing from a map leaves that
// field at its default, which is how "not yet" is told from a time.
RecipientProgress progressOf(db::User user, const DocumentUserState& state) {
  RecipientProgress p;
  p.Assigned = state.assigned.contains(user.ID);
  if (const auto it = state.acks.find(user.ID); it != state.acks.end()) p.AcknowledgedAt = it->second;
  if (const auto it = state.lastAccess.find(user.ID); it != state.lastAccess.end()) {
    p.LastAccess = it->second;
  }
  if (const auto it = state.documentOpened.find(user.ID); it != state.documentOpened.end()) {
    p.DocumentOpenedAt = it->second;
  }
  // Moved last, because the lookups above still need user.ID.
  p.User = std::move(user);
  return p;
}

// Inserts ids[start] to ids[start + n - 1] with one statement. The caller ensures that n is at
// least 1, as VALUES needs a row, and that the range lies within `ids`.
void insertBatch(db::Connection& c, const std::string& documentID, const std::vector<std::string>& ids,
                 std::size_t start, std::size_t n, base::Time now, const std::optional<base::Time>& due) {
  std::string sql(kInsertPrefix);
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
  auto q = c.query(sql);
  // SQLite numbers parameters from 1 and each row takes six: the first row binds 1 to 6, the
  // second 7 to 12. The binds must follow the column order of kInsertPrefix.
  int idx = 1;
  for (std::size_t i = start; i < start + n; ++i) {
    db::Assignment a;
    db::BeforeCreate(a, now);
    q->bind(idx++, a.ID);
    q->bind(idx++, a.CreatedAt);
    q->bind(idx++, a.UpdatedAt);
    q->bind(idx++, documentID);
    q->bind(idx++, ids[i]);
    q->bind(idx++, due);
  }
  // The insert runs only when stepped, although it yields no rows.
  while (q->step()) {
  }
}

// Inserts an assignment per id, in full batches and then one by one, so that only two
// statement texts are ever prepared.
void insertAll(db::Connection& c, const std::string& documentID, const std::vector<std::string>& ids,
               const std::optional<base::Time>& due) {
  // Read once, so all rows of one save share the same time, whichever batch they fall in.
  const base::Time now = base::Now();
  std::size_t start = 0;
  // With 1203 ids, two batches cover 0 to 999 and the loop below inserts the last 203. Adding to
  // `start`, rather than subtracting from the size, avoids unsigned wrap-around when there are
  // fewer than 500 ids.
  for (; start + kInsertBatch <= ids.size(); start += kInsertBatch) {
    insertBatch(c, documentID, ids, start, kInsertBatch, now, due);
  }
  for (; start < ids.size(); ++start) insertBatch(c, documentID, ids, start, 1, now, due);
}

}  // namespace

// Runs four reads over one leased connection, each under its own context, so that an error names
// the load that failed.
DocumentUserState Assignments::documentUserState(const std::string& documentID) {
  DocumentUserState state;
  auto lease = db_.acquire();
  withContext("load assignments", [&] {
    lease->each(kAssignedUsers, [&](const db::Row& r) { state.assigned.insert(r.text(0)); }, documentID);
  });
  withContext("load acknowledgments", [&] {
    lease->each(kAcknowledgedAt, [&](const db::Row& r) { state.acks.emplace(r.text(0), r.time(1)); },
                documentID);
  });
  withContext("load access logs", [&] {
    // try_emplace keeps the entry already there, so this relies on the query's newest-first order:
    // of openings at 12:00 and 09:00, 12:00 arrives first and stays.
    lease->each(kAccessTimes, [&](const db::Row& r) { state.lastAccess.try_emplace(r.text(0), r.time(1)); },
                documentID);
  });
  withContext("load document openings", [&] {
    lease->each(kFileOpenedTimes, [&](const db::Row& r) { state.documentOpened.emplace(r.text(0), r.time(1)); },
                documentID);
  });
  return state;
}

// Lists all active users, assigned or not, with their progress on this document. Only id, name and
// email are filled in; the other user fields keep their defaults.
std::vector<RecipientProgress> Assignments::candidates(const std::string& documentID) {
  const DocumentUserState state = documentUserState(documentID);
  std::vector<RecipientProgress> out;
  // Only a size hint: a user added between this count and the scan just makes the vector grow.
  out.reserve(static_cast<std::size_t>(Users(db_).countActive()));
  withContext("load users", [&] {
    db_.acquire()->each(kCandidateUsers, [&](const db::Row& r) {
      db::User u;
      u.ID = r.text(0);
      u.Name = r.text(1);
      u.Email = r.optText(2);
      out.push_back(progressOf(std::move(u), state));
    });
  });
  return out;
}

std::vector<RecipientProgress> Assignments::recipients(const std::string& documentID) {
  std::vector<db::User> users = withContext("load assignments", [&] {
    std::vector<db::User> found;
    db_.acquire()->each(kAssignedUserRecords, [&](const db::Row& r) { found.push_back(userFromRow(r)); },
                        documentID);
    return found;
  });
  const DocumentUserState state = documentUserState(documentID);

  // Holds the lower-cased name beside each entry, so it is computed once per user and not at every
  // comparison of the sort.
  struct Keyed {
    std::string key;
    RecipientProgress progress;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(users.size());
  for (db::User& u : users) {
    // Taken before the next line moves `u` away, which would leave its name unspecified.
    std::string key = base::ToLower(u.Name);
    keyed.push_back({std::move(key), progressOf(std::move(u), state)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<RecipientProgress> out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) out.push_back(std::move(k.progress));
  return out;
}

std::vector<db::User> Assignments::activeRecipients(const std::string& documentID) {
  return withContext("load assignments", [&] {
    std::vector<db::User> users;
    db_.acquire()->each(kActiveRecipients, [&](const db::Row& r) { users.push_back(userFromRow(r)); }, documentID);
    return users;
  });
}

// With superseded acknowledgments of versions 1 and 3, a user's entry holds version 3 and its
// time. A user who has none gets no entry.
std::map<std::string, EarlierAcknowledgment> Assignments::earlierAcknowledgments(
    const std::string& documentID) {
  return withContext("load earlier acknowledgments", [&] {
    std::map<std::string, EarlierAcknowledgment> out;
    db_.acquire()->each(
        kEarlierAcknowledgments,
        [&](const db::Row& r) { out[r.text(0)] = {r.int64(1), r.time(2)}; }, documentID);
    return out;
  });
}

// Looks at the assignment alone, so it is also true for an archived user.
bool Assignments::isAssigned(const std::string& documentID, const std::string& userID) {
  return withContext("load assignment",
                     [&] { return db_.acquire()->scalar(kIsAssigned, documentID, userID) > 0; });
}

// Takes `userIDs` as the full set of active recipients wanted. With A and B active, C archived and
// {B, D} given, A is deleted, D is inserted, and B and C stay untouched. An empty set removes
// every active user's assignment. Rows that stay keep their due time; new ones get none.
void Assignments::replaceActive(const std::string& documentID, const std::set<std::string>& userIDs) {
  withContext("save assignments", [&] {
    db_.transaction([&](db::Connection& c) {
      // Read whole before anything is deleted: a table changed under a running scan may skip
      // or repeat rows.
      std::set<std::string> assigned;
      std::vector<std::string> dropped;
      c.each(
          kAssignedWithState,
          [&](const db::Row& r) {
            std::string user = r.text(0);
            if (r.boolean(1) && !userIDs.contains(user)) {
              dropped.push_back(std::move(user));
            } else {
              // Also collects archived users, so one named in `userIDs` is not inserted a second
              // time.
              assigned.insert(std::move(user));
            }
          },
          documentID);
      for (const std::string& user : dropped) c.exec(kDeleteOne, documentID, user);
      std::vector<std::string> ids;
      for (const std::string& user : userIDs) {
        if (!assigned.contains(user)) ids.push_back(user);
      }
      insertAll(c, documentID, ids, std::nullopt);
    });
  });
}

// Applies a difference, unlike replaceActive: users in neither set are left alone. `due` goes to
// newly inserted rows only, so adding someone already assigned does not alter their due time.
AssignmentChange Assignments::change(const std::string& documentID, const std::set<std::string>& add,
                                     const std::set<std::string>& remove, const std::optional<base::Time>& due) {
  return withContext("save assignments", [&] {
    return db_.transaction([&](db::Connection& c) {
      AssignmentChange done;
      std::set<std::string> assigned, assignedActive;
      c.each(
          kAssignedWithState,
          [&](const db::Row& r) {
            std::string user = r.text(0);
            // Copied here because the next line moves the string.
            if (r.boolean(1)) assignedActive.insert(user);
            assigned.insert(std::move(user));
          },
          documentID);
      for (const std::string& user : remove) {
        // A user in both sets stays. With A and B assigned, add {B, C} and remove {A, B}, A is
        // deleted, B is kept and C is inserted: one removed, one added.
        if (!assignedActive.contains(user) || add.contains(user)) continue;
        c.exec(kDeleteOne, documentID, user);
        ++done.Removed;
      }
      std::vector<std::string> ids;
      for (const std::string& user : add) {
        if (!assigned.contains(user)) ids.push_back(user);
      }
      insertAll(c, documentID, ids, due);
      // Counts the rows inserted, not the size of `add`, which may name users assigned before.
      done.Added = static_cast<std::int64_t>(ids.size());
      return done;
    });
  });
}

// SQL's sum over no rows is NULL; the query's coalesce turns that into 0, so a store without
// active documents still gives a number.
std::int64_t Assignments::countPending() {
  return withContext("count pending acknowledgments", [&] { return db_.acquire()->scalar(kCountPending); });
}

}  // namespace veridy::store
