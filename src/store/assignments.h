#pragma once
// The assignments table and where each assigned recipient stands: who is to read which
// document, who opened it and who acknowledged it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/database.h"
#include "db/models.h"
#include "store/status.h"

namespace veridy::store {

// The lookups of one document, keyed by user id: who is assigned (archived users too), when
// each acknowledged, when each last opened its page, and when each first opened the document.
// Looked up once for every user listed, tens of thousands on the assign page: hashed.
struct DocumentUserState {
  std::unordered_set<std::string> assigned;
  std::unordered_map<std::string, base::Time> acks;
  std::unordered_map<std::string, base::Time> lastAccess;
  // The first opening of the document itself, of its current version.
  std::unordered_map<std::string, base::Time> documentOpened;
};

// A recipient's acknowledgment of an earlier version of a document.
struct EarlierAcknowledgment {
  std::int64_t Version = 1;
  base::Time At{};
};

// A user with their standing on one document.
struct RecipientProgress {
  db::User User;
  bool Assigned = false;
  std::optional<base::Time> AcknowledgedAt;
  std::optional<base::Time> LastAccess;
  std::optional<base::Time> DocumentOpenedAt;  // the document itself, this version

  RecipientStatus status() const { return recipientStatus(AcknowledgedAt, LastAccess); }
};

// What a change of assignments did: how many were added and how many removed.
struct AssignmentChange {
  std::int64_t Added = 0;
  std::int64_t Removed = 0;
};

class Assignments {
 public:
  explicit Assignments(db::Database& database) : db_(database) {}

  DocumentUserState documentUserState(const std::string& documentID);

  // Every active user, in the plain text order of their names, with whether they are
  // assigned and their standing: the choices of the assign page. A large organisation has
  // tens of thousands, so each user carries only the id, name and e-mail address the page
  // shows.
  std::vector<RecipientProgress> candidates(const std::string& documentID);

  // Every assigned user, archived ones included, ordered by their lower-cased names.
  std::vector<RecipientProgress> recipients(const std::string& documentID);

  // The assigned users who are active, in no particular order.
  std::vector<db::User> activeRecipients(const std::string& documentID);

  bool isAssigned(const std::string& documentID, const std::string& userID);

  // Each user's acknowledgment of the latest earlier version they acknowledged, by user id.
  std::map<std::string, EarlierAcknowledgment> earlierAcknowledgments(const std::string& documentID);

  // Makes the assignments of the document's active users one per selected user, in one
  // transaction: those no longer selected are removed, the newly selected added, and the rest
  // left as they are (their reminders, due dates and owed notices with them). Archived users
  // keep theirs.
  void replaceActive(const std::string& documentID, const std::set<std::string>& userIDs);

  // Adds the assignments of `add` that do not exist yet (each with the own due date `due`, when
  // given) and removes those of `remove` that belong to active users, in one transaction;
  // every other assignment stays as it is. The callers pass active users only: a user archived
  // meanwhile keeps what is added for them, as with replaceActive.
  AssignmentChange change(const std::string& documentID, const std::set<std::string>& add,
                          const std::set<std::string>& remove, const std::optional<base::Time>& due);

  // Assignments of active users to active documents without an acknowledgment.
  std::int64_t countPending();

 private:
  db::Database& db_;
};

}  // namespace veridy::store
