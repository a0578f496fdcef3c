#pragma once
// Mail to administrators about their own account: the link to choose a new password that the
// sign-in page's "Forgot password?" asks for, and the invitation sent when an account is added.
//
// Such a message enters the outbox like any other (retries, the Outbox page), but its row never
// holds a usable link: the text marks the link's place, and the link is made when the message
// is sent, bound to the account's password at that moment. A row left failed, a backup or a
// look at the database gives nobody a way into an account; a retry simply carries a fresh link.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/messages.h"
#include "notifier/notifier.h"
#include "store/admins.h"
#include "store/outbox.h"
#include "tokens/account_links.h"

namespace veridy::delivery {

inline constexpr std::chrono::seconds kPasswordResetLifetime = std::chrono::hours(1);
inline constexpr std::chrono::seconds kInvitationLifetime = std::chrono::hours(24 * 7);

// The path the links open; the token follows in the query as t.
inline constexpr std::string_view kSetPasswordPath = "/admin/set-password";

enum class AccountMailKind { kPasswordReset, kInvitation };

// The outbox kind of such a message, and the other way round (none for any other kind).
std::string_view outboxKindOf(AccountMailKind kind);
std::optional<AccountMailKind> accountMailKindOf(std::string_view outboxKind);

// The message as queued. `setPasswordURL` is the absolute address of kSetPasswordPath; the link
// is that followed by "?t=" and the token, which only completeAccountMessage fills in. Never
// carries a password.
notifier::Message accountMessage(AccountMailKind kind, std::string_view adminEmail,
                                 std::string_view setPasswordURL, const Branding& branding);

// The queued text of `entry` with a freshly made link in place; none when the message is not
// an account message or its administrator no longer exists (then it has nobody to go to).
std::optional<notifier::Message> completeAccountMessage(const store::OutboxEntry& entry,
                                                        store::Admins& admins,
                                                        const tokens::AccountLinks& links);

}  // namespace veridy::delivery
