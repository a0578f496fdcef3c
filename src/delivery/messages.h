#pragma once
// The message a recipient receives about one document: subject, plain and HTML e-mail bodies
// with the personal link, and the chat text, which carries only the document's public link.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "config/config.h"
#include "db/models.h"
#include "notifier/notifier.h"

namespace veridy::delivery {

notifier::Message notifierMessage(std::string_view friendlyName, std::string_view personalLink,
                                  std::string_view publicLink, bool emailConfigured);

// The same message as a reminder: the subject begins with "Reminder:" and, like the texts, says
// when the document is due (or was: "overdue since"), judged at `now`.
notifier::Message reminderMessage(std::string_view friendlyName, std::string_view personalLink,
                                  std::string_view publicLink, bool emailConfigured,
                                  const std::optional<base::Time>& dueAt, base::Time now);

// How the organisation presents itself in mail. Empty (no organisation name and no contact
// address): the product's own texts, exactly as notifierMessage and reminderMessage write them.
struct Branding {
  std::string organisation;  // in place of the product's name in subjects and footers
  std::string contact;       // the address recipients may write to
  std::string logoURL;       // absolute; empty: no logo

  bool empty() const { return organisation.empty() && contact.empty(); }
  // The name subjects and footers give: the organisation's, else the product's.
  std::string name() const { return organisation.empty() ? "Veridy" : organisation; }
};

// The branding of this configuration. The logo is shown only when it can be fetched from
// outside (a base URL is set) and in a form mail clients display (not SVG).
Branding brandingOf(const config::Config& cfg);

enum class MessageKind {
  Notification,  // a run: the document, or its new version when it has one
  Reminder,      // a pending recipient's reminder; overdue once the due date passed
  JoinNotice,    // a recipient who joined a group the document is assigned to
  NewLink,       // a fresh personal link the recipient asked for after theirs expired
};

// What one recipient's message says.
struct MessageFacts {
  MessageKind kind = MessageKind::Notification;
  const db::Document* document = nullptr;
  std::string recipientName;
  std::optional<base::Time> dueAt;  // the recipient's own, else the document's
  std::string personalLink;
  std::string publicLink;
  bool emailConfigured = false;
  base::Time now{};
};

// The message in the organisation's look; with an empty branding, the product's own texts.
notifier::Message composeMessage(const MessageFacts& facts, const Branding& branding);
// The sentence of a run's chat announcement: "137 people were asked to acknowledge "Policy" by
// Jan 15, 2025: <public link>" ("1 person was asked ..."; without a due date "... "Policy":
// <link>"), the name quoted as the recipients' own messages quote it.
std::string announcementSentence(std::int64_t people, std::string_view friendlyName,
                                 const std::optional<base::Time>& dueAt,
                                 std::string_view publicLink);

// How log lines name a recipient: the name, else the address, else the id.
std::string userLabel(const db::User& user);

// The HTML e-mail body; empty (a plain-text e-mail) when the link is empty.
std::string buildDocumentNotificationHTML(std::string_view name, std::string_view summary,
                                          std::string_view link);

}  // namespace veridy::delivery
