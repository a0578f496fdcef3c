#pragma once
// Test rows written through the stores, the way the product itself writes them, so that a
// fixture never holds a second copy of the schema. Mixed into a fixture that owns the stores.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "base/timefmt.h"
#include "db/models.h"
#include "store/stores.h"

namespace veridy::testing {

class StoreSeeding {
 protected:
  virtual ~StoreSeeding() = default;
  virtual store::Stores& stores() = 0;

  // An active link document; created now unless `createdAt` says when. Returns its id.
  std::string createDocument(const std::string& name, const std::string& slug,
                             const std::string& target = "https://example.org/doc.pdf",
                             base::Time createdAt = {}) {
    db::Document doc;
    doc.CreatedAt = createdAt;
    doc.UpdatedAt = createdAt;
    doc.FriendlyName = name;
    doc.Type = db::kDocumentTypeLink;
    doc.LinkSlug = slug;
    doc.LinkTarget = target;
    stores().documents.create(doc);
    return doc.ID;
  }

  // An active recipient; returns their id.
  std::string createUser(const std::string& name, std::optional<std::string> email = std::nullopt,
                         std::optional<std::string> slackHandle = std::nullopt) {
    store::UserFields fields;
    fields.Name = name;
    fields.Email = std::move(email);
    fields.SlackHandle = std::move(slackHandle);
    return stores().users.create(fields).ID;
  }

  // Adds an active user to the document's recipients and keeps the others. Archived
  // recipients are made as the product makes them: assigned first, archived afterwards.
  void assign(const std::string& documentID, const std::string& userID) {
    std::set<std::string> ids{userID};
    for (const store::RecipientProgress& p : stores().assignments.candidates(documentID)) {
      if (p.Assigned) ids.insert(p.User.ID);
    }
    stores().assignments.replaceActive(documentID, ids);
  }

  // One opening, one acknowledgment, one sent notification, each recorded now.
  void recordOpening(const std::string& documentID, const std::string& userID) {
    stores().accessLogs.record(documentID, userID, store::Origin{"127.0.0.1", "test"});
  }
  void acknowledge(const std::string& documentID, const std::string& userID) {
    EXPECT_EQ(stores().acknowledgments.acknowledge(documentID, userID,
                                                   store::Origin{"127.0.0.1", "test"}),
              store::AckOutcome::kRecorded)
        << "an acknowledgment needs an active document and user";
  }
  void recordNotification(const std::string& documentID, const std::string& userID,
                          const std::string& channel = "email") {
    stores().notificationLogs.record(documentID, userID, channel);
  }
};

}  // namespace veridy::testing
