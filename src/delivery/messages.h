#pragma once
// The message a recipient receives about one document: subject, plain and HTML e-mail bodies
// with the personal link, and the chat text, which carries only the document's public link.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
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
