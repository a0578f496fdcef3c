#pragma once
// The message a recipient receives about one document: subject, plain and HTML e-mail bodies
// with the personal link, and the chat text, which carries only the document's public link.

#include <string>
#include <string_view>

#include "notifier/notifier.h"

namespace veridy::server {

notifier::Message notifierMessage(std::string_view friendlyName, std::string_view personalLink,
                                  std::string_view publicLink, bool emailConfigured);

// The HTML e-mail body; empty (a plain-text e-mail) when the link is empty.
std::string buildDocumentNotificationHTML(std::string_view name, std::string_view summary, std::string_view link);

}  // namespace veridy::server
