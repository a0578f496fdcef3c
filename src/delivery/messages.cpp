/*
 * Words the messages and renders them as subject, plain body, HTML body and chat text.
 * composeMessage is the entry for a document message: it picks the plain texts of notifierMessage
 * and reminderMessage, or the branded ones, where wordingOf supplies plain sentences that go into
 * both the text body and brandedHTML. Text is kept unescaped until the HTML is put together, and
 * each piece is escaped once there. The chat text carries the public link and not the personal
 * one, since others may read it.
 */
#include "delivery/messages.h"

#include <fmt/format.h>

#include <vector>

#include "base/due_date.h"
#include "base/quote.h"
#include "base/strings.h"
#include "delivery/link_builder.h"

namespace veridy::delivery {

namespace {

// Expects text that is already escaped: run the other way round, the escaping would turn the
// inserted tags into visible text. "a\nb" becomes "a<br>b".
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

// The organisation's mail: layout tables and attributes rather than style sheets, since desktop
// mail clients ignore most CSS (widths, colours and the button all survive without it), and a
// card that narrows to the screen on a phone.
constexpr std::string_view kBrandedPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
</head>
<body style="margin:0;padding:0;background-color:#f4f6fb;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0" bgcolor="#f4f6fb" style="width:100%;background-color:#f4f6fb;">
<tr><td align="center" style="padding:24px 12px;">
<table role="presentation" width="600" cellpadding="0" cellspacing="0" border="0" bgcolor="#ffffff" style="width:100%;max-width:600px;background-color:#ffffff;border:1px solid #e5e7eb;border-radius:8px;">
{logo}<tr><td style="padding:24px 32px 4px;font-family:Arial,Helvetica,sans-serif;font-size:15px;line-height:22px;color:#1f2937;">{greeting}</td></tr>
<tr><td style="padding:0 32px;font-family:Arial,Helvetica,sans-serif;"><h1 style="margin:8px 0 12px;font-size:22px;line-height:28px;color:#111827;word-wrap:break-word;overflow-wrap:anywhere;">{name}</h1></td></tr>
<tr><td style="padding:0 32px 8px;font-family:Arial,Helvetica,sans-serif;font-size:15px;line-height:22px;color:#1f2937;">{lead}</td></tr>
{details}<tr><td align="left" style="padding:16px 32px 20px;">
<table role="presentation" cellpadding="0" cellspacing="0" border="0"><tr><td bgcolor="#2563eb" style="background-color:#2563eb;border-radius:6px;"><a href="{link}" style="display:inline-block;padding:12px 24px;font-family:Arial,Helvetica,sans-serif;font-size:16px;line-height:20px;font-weight:bold;color:#ffffff;text-decoration:none;">Open the document</a></td></tr></table>
</td></tr>
<tr><td style="padding:0 32px 24px;font-family:Arial,Helvetica,sans-serif;font-size:13px;line-height:19px;color:#6b7280;">If the button does not work, <a href="{link}" style="color:#2563eb;">open your personal link</a>. It records that you opened and acknowledged the document, so please do not forward this message.{contact}</td></tr>
</table>
<table role="presentation" width="600" cellpadding="0" cellspacing="0" border="0" style="width:100%;max-width:600px;">
<tr><td align="center" style="padding:16px 12px;font-family:Arial,Helvetica,sans-serif;font-size:12px;line-height:18px;color:#9ca3af;">{footer}</td></tr>
</table>
</td></tr>
</table>
</body>
</html>
)";

// A complete table row, since the page template puts {details} directly between two rows; with no
// details nothing is left behind, not even an empty row.
constexpr std::string_view kDetailRow =
    R"(<tr><td style="padding:0 32px 8px;font-family:Arial,Helvetica,sans-serif;font-size:15px;line-height:22px;color:#1f2937;">{text}</td></tr>
)";

// What a branded message says, as plain text; the HTML part escapes each piece.
struct Wording {
  // Also the title of the HTML page.
  std::string subject;
  // The sentence under the document's name that says what is asked.
  std::string lead;
  std::vector<std::string> details;  // the due date, what changed
};

// Chooses the sentences by the kind of message, and for a notification also by the document's
// version. `name` must already be trimmed and non-empty, because it is quoted here as it stands.
// An unset due date makes both `due` and `by` empty, so a subject such as "Please read and
// acknowledge "Handbook"" simply ends there, while a set one adds " by " and the date.
Wording wordingOf(const MessageFacts& f, const Branding& b, const std::string& name) {
  const std::string q = "\"" + name + "\"";
  const std::string due = f.dueAt ? base::FormatDueDate(*f.dueAt) : "";
  const std::string by = due.empty() ? "" : " by " + due;
  const std::string brand = b.name();
  Wording w;
  switch (f.kind) {
    case MessageKind::Notification:
      // Version 1 is a first request; from version 2 on, the text explains why an earlier
      // acknowledgment does not count, and the version note is shown if it holds more than blanks.
      if (f.document->Version > 1) {
        w.subject = brand + ": New version of " + q + ": please read and acknowledge" + by;
        w.lead = q + " has a new version (version " + std::to_string(f.document->Version) +
                 ") that needs your acknowledgment, even if you acknowledged an earlier one.";
        if (f.document->VersionNote) {
          if (const std::string_view note = base::TrimSpace(*f.document->VersionNote); !note.empty())
            w.details.push_back("What changed: " + std::string(note));
        }
      } else {
        w.subject = brand + ": Please read and acknowledge " + q + by;
        w.lead = "Please read " + q + " and confirm that you have read it.";
      }
      break;
    case MessageKind::Reminder:
      // Strictly later: at the very moment of the due date the message is still an ordinary
      // reminder. `due` cannot be an unset date in this branch, as dueAt is checked first.
      if (f.dueAt && f.now > *f.dueAt) {
        w.subject = brand + ": Overdue: please acknowledge " + q + " (due " + due + ")";
        w.lead = q + " was due on " + due +
                 " and your acknowledgment is still missing. Please read it and acknowledge it now.";
        return w;  // the lead names the due date already
      }
      w.subject = brand + ": Reminder: please acknowledge " + q + by;
      w.lead = "This is a reminder: your acknowledgment of " + q + " is still missing.";
      break;
    case MessageKind::JoinNotice:
      w.subject = brand + ": You have been asked to read " + q + by;
      w.lead = "You have joined a group that is asked to read " + q +
               ". Please read it and confirm that you have read it.";
      break;
    case MessageKind::NewLink:
      // The subject leaves the due date out; if there is one, it still appears among the details.
      w.subject = brand + ": Your new link to " + q;
      w.lead = "You asked for a new personal link to " + q +
               " because your earlier one had expired. This one replaces it.";
      w.details.push_back("If you did not ask for it, you can ignore this message.");
      break;
  }
  // Put in front, so that the date comes before a version note or the remark about an unrequested
  // link. A new version due on a date with a note thus has two details: the date, then "What
  // changed: ...".
  if (!due.empty()) w.details.insert(w.details.begin(), "Please acknowledge it by " + due + ".");
  return w;
}

// Fills the branded page. `logo`, `details` and `contact` are finished markup whose variable parts
// were escaped while they were built, so they go in as they are; the other arguments are plain
// text and are escaped in the call at the end. Escaping a piece in both places would show entities
// to the reader, and leaving it out in both would let a document name such as "A <b>" alter the
// page.
std::string brandedHTML(const MessageFacts& f, const Branding& b, const std::string& name,
                        const Wording& w, const std::string& greeting) {
  std::string logo;
  // Without a logo the string stays empty and the card begins with the greeting row.
  if (!b.logoURL.empty()) {
    logo = fmt::format(
        R"(<tr><td style="padding:24px 32px 0;"><img src="{}" alt="{}" height="40" style="display:block;height:40px;width:auto;max-width:100%;border:0;"></td></tr>
)",
        base::EscapeHtml(b.logoURL), base::EscapeHtml(b.name() + " logo"));
  }
  std::string details;
  // One row per detail, in the order wordingOf gave them.
  for (const std::string& d : w.details)
    details += fmt::format(fmt::runtime(kDetailRow), fmt::arg("text", base::EscapeHtml(d)));
  std::string contact;
  // The leading blank in the template separates the question from the sentence it follows. The
  // same escaped address serves as the mailto target and as the visible text.
  if (!b.contact.empty()) {
    contact = fmt::format(R"( Questions? Write to <a href="mailto:{0}" style="color:#2563eb;">{0}</a>.)",
                          base::EscapeHtml(b.contact));
  }
  // The templates are constants passed through fmt::runtime, so their placeholders are matched
  // when the call runs: renaming one in the page without its fmt::arg here compiles, but throws
  // fmt::format_error when a message is composed.
  return fmt::format(fmt::runtime(kBrandedPage), fmt::arg("title", base::EscapeHtml(w.subject)),
                     fmt::arg("logo", logo), fmt::arg("greeting", base::EscapeHtml(greeting)),
                     fmt::arg("name", base::EscapeHtml(name)),
                     fmt::arg("lead", base::EscapeHtml(w.lead)), fmt::arg("details", details),
                     fmt::arg("link", base::EscapeHtml(base::TrimSpace(f.personalLink))),
                     fmt::arg("contact", contact),
                     fmt::arg("footer", base::EscapeHtml(b.organisation.empty()
                                                             ? std::string("Sent by Veridy")
                                                             : b.organisation)));
}

// The name as every message writes it: trimmed, "Document" when there is none.
std::string documentName(std::string_view friendlyName) {
  std::string name(base::TrimSpace(friendlyName));
  return name.empty() ? "Document" : name;
}

}  // namespace

// Reduces the configuration to what a message shows. Values are trimmed, so a setting of blanks
// counts as not set.
Branding brandingOf(const config::Config& cfg) {
  Branding b;
  b.organisation = std::string(base::TrimSpace(cfg.OrganisationName));
  b.contact = std::string(base::TrimSpace(cfg.ContactAddress));
  const std::string_view baseURL = base::TrimSpace(cfg.BaseURL);
  const std::string logo = base::ToLower(base::TrimSpace(cfg.BrandingLogo));
  // A mail has no request whose host could stand in, so the logo needs a configured base URL. SVG
  // files are left out because many mail clients do not display them; the name is lowercased
  // first, so "Logo.SVG" is left out as well. The link names the logo route, not the configured
  // file.
  if (!baseURL.empty() && !logo.empty() && !logo.ends_with(".svg"))
    b.logoURL = absoluteURL(baseURL, "", "/branding/logo");
  return b;
}

// Chooses between plain and branded texts. Without branding, a notification, a reminder or a join
// notice gets the plain form, and a new link still gets the branded one. Without a personal link
// the plain form is used for each kind, since the branded page is built around that link.
// `f.document` is dereferenced on both paths and must be set.
notifier::Message composeMessage(const MessageFacts& f, const Branding& b) {
  // A new link is always worded as such: the plain notification would read as a new request.
  if ((b.empty() && f.kind != MessageKind::NewLink) || f.personalLink.empty()) {
    if (f.kind == MessageKind::Reminder) {
      return reminderMessage(f.document->FriendlyName, f.personalLink, f.publicLink,
                             f.emailConfigured, f.dueAt, f.now);
    }
    return notifierMessage(f.document->FriendlyName, f.personalLink, f.publicLink,
                           f.emailConfigured);
  }
  std::string name(base::TrimSpace(f.document->FriendlyName));
  // The same fallback as documentName, needed here because wordingOf and brandedHTML take the name
  // as given.
  if (name.empty()) name = "Document";
  const Wording w = wordingOf(f, b, name);
  const std::string_view recipient = base::TrimSpace(f.recipientName);
  // A recipient without a usable name is greeted with "Hello," alone.
  const std::string greeting =
      recipient.empty() ? std::string("Hello,") : "Hello " + std::string(recipient) + ",";

  // The chat channels keep their own short texts: a shared room is no place for greetings.
  notifier::Message m =
      f.kind == MessageKind::Reminder
          ? reminderMessage(name, f.personalLink, f.publicLink, f.emailConfigured, f.dueAt, f.now)
          : notifierMessage(name, f.personalLink, f.publicLink, f.emailConfigured);
  // From here the subject and both bodies of the plain message are replaced; ChatText is the part
  // that stays.
  m.Subject = w.subject;
  m.Body = greeting + "\n\n" + w.lead + "\n";
  // The same details as in the HTML part, one to a line, so the two forms of the mail say the
  // same.
  for (const std::string& d : w.details) m.Body += d + "\n";
  m.Body += "\nOpen the document:\n" + std::string(base::TrimSpace(f.personalLink)) + "\n\n" +
            "This link records that you opened and acknowledged the document, so please do not "
            "forward this message.\n";
  if (!b.contact.empty()) m.Body += "Questions? Write to " + b.contact + ".\n";
  // Two dashes and a blank on their own line are the customary signature mark, by which mail
  // programs can set the footer apart; the trailing blank belongs to it.
  m.Body += "\n-- \n" + (b.organisation.empty() ? std::string("Sent by Veridy") : b.organisation) + "\n";
  m.HTMLBody = brandedHTML(f, b, name, w, greeting);
  return m;
}

// Renders the plain page, or nothing when the link is blank, because both the button and the
// address to copy depend on it. The summary is escaped first and then given its line breaks.
std::string buildDocumentNotificationHTML(std::string_view name, std::string_view summary,
                                          std::string_view link) {
  const std::string_view trimmed = base::TrimSpace(link);
  if (trimmed.empty()) return "";
  return fmt::format(fmt::runtime(kPage), fmt::arg("name", base::EscapeHtml(name)),
                     fmt::arg("summary", lineBreaks(base::EscapeHtml(summary))),
                     fmt::arg("link", base::EscapeHtml(trimmed)));
}

// Falls back from the name to the e-mail address to the ID, passing over values that are only
// blanks. A user named "  " with an address on file is labelled by the address. The ID is returned
// untrimmed.
std::string userLabel(const db::User& user) {
  if (const std::string_view name = base::TrimSpace(user.Name); !name.empty())
    return std::string(name);
  if (user.Email) {
    if (const std::string_view email = base::TrimSpace(*user.Email); !email.empty())
      return std::string(email);
  }
  return user.ID;
}

// The plain message that reminderMessage and the branded form also start from. The personal link
// goes into the two bodies, the public one into the chat text. With a blank personal link the HTML
// body is empty.
notifier::Message notifierMessage(std::string_view friendlyName, std::string_view personalLink,
                                  std::string_view publicLink, bool emailConfigured) {
  const std::string name = documentName(friendlyName);
  const std::string summary = "Please review and acknowledge " + base::Quote(name) + ".";
  notifier::Message m;
  m.Subject = "Veridy: " + name;
  m.Body = summary + "\n\nAccess your document here:\n" + std::string(personalLink) + "\n";
  m.HTMLBody = buildDocumentNotificationHTML(name, summary, personalLink);
  // A chat reader gets no personal link here, so the last line says where to find it: in the
  // mailbox if e-mail is configured, otherwise from the administrator.
  m.ChatText =
      summary + "\n" + std::string(publicLink) + "\n" +
      (emailConfigured ? "(Check your email for your personal acknowledgment link.)"
                       : "(Ask your administrator for your personal acknowledgment link.)");
  return m;
}

// One sentence for a whole run, with a number in place of names. 1 gives "1 person was asked",
// while 3 gives "3 people were asked" and 0 takes the plural too. The due date is named without
// regard to whether it has passed.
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
  // Takes the finished notification and puts the reminder wording around it, so changes to
  // notifierMessage reach reminders as well. The HTML body is kept as it is and does not mention
  // the reminder or its date.
  notifier::Message m = notifierMessage(friendlyName, personalLink, publicLink, emailConfigured);
  std::string when;
  if (dueAt)
    when = (now > *dueAt ? " (overdue since " : " (due ") + base::FormatDueDate(*dueAt) + ")";
  // For a document named "Handbook" the subject becomes "Reminder: Veridy: Handbook", followed by
  // the date in brackets if there is one.
  m.Subject = "Reminder: " + m.Subject + when;
  m.Body = "Reminder" + when + ".\n\n" + m.Body;
  m.ChatText = "Reminder" + when + ": " + m.ChatText;
  return m;
}

}  // namespace veridy::delivery
