/*
 * Writes the mail about an administrator's own account in two steps that may lie far apart.
 * accountMessage composes a plain-text and an HTML body from one set of words and leaves
 * kTokenMark where the token belongs. completeAccountMessage takes the queued row, finds the
 * administrator by the row's address, generates a token and puts it over each mark. The steps
 * share nothing but the mark and the outbox kind, so changing either strands the rows already
 * queued.
 */
#include "delivery/account_mail.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace veridy::delivery {

namespace {

// Where the token goes. Letters, digits and signs that neither HTML escaping nor the mail
// encoding change, and that no link or address contains.
constexpr std::string_view kTokenMark = "@@veridy-account-link@@";

// E-mail clients ignore style sheets, so every style is written on its element.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{subject}</title>
</head>
<body style="margin:0;padding:24px 12px;background-color:#f4f6fb;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0">
<tr><td align="center">
<table role="presentation" width="560" cellpadding="0" cellspacing="0" border="0" bgcolor="#ffffff" style="width:100%;max-width:560px;background-color:#ffffff;border:1px solid #e5e7eb;border-radius:8px;">
<tr><td style="padding:24px 32px 8px;font-family:Arial,Helvetica,sans-serif;font-size:15px;line-height:22px;color:#1f2937;">Hello,</td></tr>
<tr><td style="padding:0 32px 8px;font-family:Arial,Helvetica,sans-serif;font-size:15px;line-height:22px;color:#1f2937;">{lead}</td></tr>
<tr><td style="padding:16px 32px 20px;"><table role="presentation" cellpadding="0" cellspacing="0" border="0"><tr><td bgcolor="#2563eb" style="background-color:#2563eb;border-radius:6px;"><a href="{link}" style="display:inline-block;padding:12px 24px;font-family:Arial,Helvetica,sans-serif;font-size:16px;line-height:20px;font-weight:bold;color:#ffffff;text-decoration:none;">{button}</a></td></tr></table></td></tr>
<tr><td style="padding:0 32px 24px;font-family:Arial,Helvetica,sans-serif;font-size:13px;line-height:19px;color:#6b7280;">{note} If the button does not work, copy this link into your browser:<br><a href="{link}" style="color:#2563eb;word-break:break-all;">{link}</a></td></tr>
</table>
<p style="font-family:Arial,Helvetica,sans-serif;font-size:12px;color:#9ca3af;margin:16px 0 0;">{footer}</p>
</td></tr>
</table>
</body>
</html>
)";

// One message's words, unescaped: the plain-text body takes them as they are, and accountMessage
// escapes each one for the HTML page.
struct Wording {
  std::string subject, lead, button, note;
};

// Any kind other than kInvitation gets the password-reset words. The periods in the notes are
// written out by hand and must be kept in step with kInvitationLifetime and
// kPasswordResetLifetime, which the token is generated with.
Wording wordingOf(AccountMailKind kind, std::string_view adminEmail, const Branding& b) {
  const std::string account(adminEmail);
  if (kind == AccountMailKind::kInvitation) {
    return {b.name() + ": You are now a Veridy administrator",
            "An administrator added you to the Veridy back office of " + b.name() +
                ". Your account is " + account + ". Choose your password to sign in.",
            "Choose your password", "The link works once, within 7 days."};
  }
  return {b.name() + ": Choose a new Veridy password",
          "Someone asked for a new password for the Veridy administrator account " + account +
              ". If it was you, choose a new one.",
          "Choose a new password",
          "The link works once, within one hour. If you did not ask for it, ignore this message: "
          "your password stays as it is."};
}

// Works in place and resumes the search behind the inserted text, so a replacement that itself
// contains `what` is not replaced again. `what` must not be empty: an empty string is found at
// every position and the loop would not end.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

// A further kind needs its own branch here and in accountMailKindOf; without one it would be
// queued as a password reset and completed as one.
std::string_view outboxKindOf(AccountMailKind kind) {
  return kind == AccountMailKind::kInvitation ? store::kKindInvitation : store::kKindPasswordReset;
}

std::optional<AccountMailKind> accountMailKindOf(std::string_view outboxKind) {
  if (outboxKind == store::kKindPasswordReset) return AccountMailKind::kPasswordReset;
  if (outboxKind == store::kKindInvitation) return AccountMailKind::kInvitation;
  return std::nullopt;
}

notifier::Message accountMessage(AccountMailKind kind, std::string_view adminEmail,
                                 std::string_view setPasswordURL, const Branding& branding) {
  const Wording w = wordingOf(kind, adminEmail, branding);
  // "?t=" is appended unconditionally, so setPasswordURL must carry no query of its own. A URL
  // ending in /admin/set-password gives a queued link ending in
  // /admin/set-password?t=@@veridy-account-link@@.
  const std::string link = std::string(setPasswordURL) + "?t=" + std::string(kTokenMark);
  const std::string footer =
      branding.organisation.empty() ? "Sent by Veridy" : branding.organisation;
  notifier::Message m;
  m.Subject = w.subject;
  // Plain text, so nothing is escaped. The line "-- " with its trailing space is the customary
  // separator before a mail signature; the space has to stay.
  m.Body = "Hello,\n\n" + w.lead + "\n\n" + w.button + ":\n" + link + "\n\n" + w.note +
           "\n\n-- \n" + footer + "\n";
  // fmt::runtime puts off the check of the page until it is formatted: a placeholder in kPage
  // without an argument here throws then, and a literal brace in the page would have to be
  // doubled. Named arguments let {link} stand in three places.
  m.HTMLBody = fmt::format(
      fmt::runtime(kPage), fmt::arg("subject", base::EscapeHtml(w.subject)),
      fmt::arg("lead", base::EscapeHtml(w.lead)), fmt::arg("link", base::EscapeHtml(link)),
      fmt::arg("button", base::EscapeHtml(w.button)), fmt::arg("note", base::EscapeHtml(w.note)),
      fmt::arg("footer", base::EscapeHtml(footer)));
  return m;
}

std::optional<notifier::Message> completeAccountMessage(const store::OutboxEntry& entry,
                                                        store::Admins& admins,
                                                        const tokens::AccountLinks& links) {
  const std::optional<AccountMailKind> kind = accountMailKindOf(entry.Kind);
  if (!kind || !entry.RecipientEmail) return std::nullopt;
  // Addresses of administrators are stored lower-case; the row keeps the address as stored.
  const std::optional<db::Admin> admin =
      admins.findByEmail(base::ToLower(base::TrimSpace(*entry.RecipientEmail)));
  if (!admin) return std::nullopt;
  const bool invitation = *kind == AccountMailKind::kInvitation;
  // One flag picks both purpose and lifetime: an invitation gets kInvite and seven days, a reset
  // kReset and one hour. The password hash is the one just read with the administrator, not one
  // from the time of queueing.
  const std::string token = links.Generate(
      admin->ID,
      invitation ? tokens::AccountLinkPurpose::kInvite : tokens::AccountLinkPurpose::kReset,
      admin->PasswordHash, invitation ? kInvitationLifetime : kPasswordResetLifetime);
  // A copy is filled in and the entry keeps its marks, so a later attempt can start from the same
  // row. The subject needs no replacement because accountMessage puts no mark there.
  notifier::Message m{entry.Subject, entry.Body, entry.HTMLBody, ""};
  replaceAll(m.Body, kTokenMark, token);
  replaceAll(m.HTMLBody, kTokenMark, token);
  return m;
}

}  // namespace veridy::delivery
