#include "delivery/messages.h"

#include <fmt/format.h>

#include "base/due_date.h"
#include "base/quote.h"
#include "base/strings.h"

namespace veridy::delivery {

namespace {

std::string lineBreaks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

// E-mail clients ignore style sheets, so every style is written on its element.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Veridy Notification</title>
</head>
<body style="margin:0;padding:24px;background-color:#f4f6fb;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="width:100%;">
<tr><td align="center">
<table role="presentation" cellpadding="0" cellspacing="0" style="width:100%;max-width:520px;background-color:#ffffff;border-radius:12px;padding:32px;box-shadow:0 4px 16px rgba(15,23,42,0.08);font-family:'Segoe UI',Arial,sans-serif;color:#1f2937;">
<tr><td align="center" style="font-size:12px;font-weight:600;letter-spacing:0.08em;text-transform:uppercase;color:#6366f1;padding-bottom:8px;">Document Notification</td></tr>
<tr><td align="center"><h1 style="margin:0 0 16px;font-size:22px;line-height:1.3;color:#111827;">{name}</h1></td></tr>
<tr><td align="center" style="font-size:15px;line-height:1.6;padding-bottom:24px;">{summary}</td></tr>
<tr><td align="center" style="padding-bottom:24px;"><a href="{link}" style="display:inline-block;background-color:#2563eb;color:#ffffff;text-decoration:none;font-weight:600;padding:12px 28px;border-radius:999px;">Open Document</a></td></tr>
<tr><td align="center" style="font-size:12px;line-height:1.5;color:#6b7280;">If the button doesn't work, copy and paste this link:<br><a href="{link}" style="color:#2563eb;word-break:break-all;">{link}</a></td></tr>
</table>
<p style="font-family:'Segoe UI',Arial,sans-serif;font-size:12px;color:#9ca3af;margin:16px 0 0;">Powered by Veridy</p>
</td></tr>
</table>
</body>
</html>
)";

// The name as every message writes it: trimmed, "Document" when there is none.
std::string documentName(std::string_view friendlyName) {
  std::string name(base::TrimSpace(friendlyName));
  return name.empty() ? "Document" : name;
}

}  // namespace

std::string buildDocumentNotificationHTML(std::string_view name, std::string_view summary,
                                          std::string_view link) {
  const std::string_view trimmed = base::TrimSpace(link);
  if (trimmed.empty()) return "";
  return fmt::format(fmt::runtime(kPage), fmt::arg("name", base::EscapeHtml(name)),
                     fmt::arg("summary", lineBreaks(base::EscapeHtml(summary))),
                     fmt::arg("link", base::EscapeHtml(trimmed)));
}

std::string userLabel(const db::User& user) {
  if (const std::string_view name = base::TrimSpace(user.Name); !name.empty())
    return std::string(name);
  if (user.Email) {
    if (const std::string_view email = base::TrimSpace(*user.Email); !email.empty())
      return std::string(email);
  }
  return user.ID;
}

notifier::Message notifierMessage(std::string_view friendlyName, std::string_view personalLink,
                                  std::string_view publicLink, bool emailConfigured) {
  const std::string name = documentName(friendlyName);
  const std::string summary = "Please review and acknowledge " + base::Quote(name) + ".";
  notifier::Message m;
  m.Subject = "Veridy: " + name;
  m.Body = summary + "\n\nAccess your document here:\n" + std::string(personalLink) + "\n";
  m.HTMLBody = buildDocumentNotificationHTML(name, summary, personalLink);
  m.ChatText =
      summary + "\n" + std::string(publicLink) + "\n" +
      (emailConfigured ? "(Check your email for your personal acknowledgment link.)"
                       : "(Ask your administrator for your personal acknowledgment link.)");
  return m;
}

std::string announcementSentence(std::int64_t people, std::string_view friendlyName,
                                 const std::optional<base::Time>& dueAt,
                                 std::string_view publicLink) {
  std::string out =
      people == 1 ? "1 person was asked" : fmt::format("{} people were asked", people);
  out += " to acknowledge " + base::Quote(documentName(friendlyName));
  if (dueAt) out += " by " + base::FormatDueDate(*dueAt);
  return out + ": " + std::string(publicLink);
}

notifier::Message reminderMessage(std::string_view friendlyName, std::string_view personalLink,
                                  std::string_view publicLink, bool emailConfigured,
                                  const std::optional<base::Time>& dueAt, base::Time now) {
  notifier::Message m = notifierMessage(friendlyName, personalLink, publicLink, emailConfigured);
  std::string when;
  if (dueAt)
    when = (now > *dueAt ? " (overdue since " : " (due ") + base::FormatDueDate(*dueAt) + ")";
  m.Subject = "Reminder: " + m.Subject + when;
  m.Body = "Reminder" + when + ".\n\n" + m.Body;
  m.ChatText = "Reminder" + when + ": " + m.ChatText;
  return m;
}

}  // namespace veridy::delivery
