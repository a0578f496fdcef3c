// Account messages: the queued row never holds a usable link; the link is made as the message is
// sent, bound to the account's password then, and an account that is gone gets nothing.

#include "delivery/account_mail.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/store_fixture.h"

namespace veridy::delivery {
namespace {

class AccountMailTest : public testing::StoreTest {
 protected:
  db::Admin addAdmin(const std::string& email, const std::string& hash) {
    db::Admin a;
    a.Email = email;
    a.PasswordHash = hash;
    EXPECT_TRUE(stores().admins.create(a));
    return a;
  }

  store::OutboxEntry queued(AccountMailKind kind, const std::string& email) {
    const notifier::Message m =
        accountMessage(kind, email, "https://veridy.example/admin/set-password", Branding{});
    store::OutboxEntry e;
    e.Kind = std::string(outboxKindOf(kind));
    e.RecipientEmail = email;
    e.Subject = m.Subject;
    e.Body = m.Body;
    e.HTMLBody = m.HTMLBody;
    return e;
  }

  static std::string tokenIn(const std::string& text) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(set-password\?t=([A-Za-z0-9_-]+))"))) return "";
    return m[1];
  }

  tokens::AccountLinks links{"secret"};
};

TEST_F(AccountMailTest, TheLinkIsMadeAtSendingAndBoundToThePasswordThen) {
  const db::Admin admin = addAdmin("ada@example.org", "$2b$10$hash-one");
  for (const AccountMailKind kind :
       {AccountMailKind::kPasswordReset, AccountMailKind::kInvitation}) {
    const store::OutboxEntry entry = queued(kind, "ada@example.org");
    EXPECT_EQ(tokenIn(entry.Body), "") << "a queued row holds no link";
    EXPECT_EQ(tokenIn(entry.HTMLBody), "");

    const std::optional<notifier::Message> sent =
        completeAccountMessage(entry, stores().admins, links);
    ASSERT_TRUE(sent);
    const std::string token = tokenIn(sent->Body);
    ASSERT_FALSE(token.empty());
    EXPECT_NE(
        sent->HTMLBody.find("href=\"https://veridy.example/admin/set-password?t=" + token + "\""),
        std::string::npos);
    const auto hashOf = [&](const std::string&) -> std::optional<std::string> {
      return stores().admins.findByID(admin.ID)->PasswordHash;
    };
    const tokens::AccountLink link = links.Verify(token, hashOf);
    EXPECT_EQ(link.AdminID, admin.ID);
    EXPECT_EQ(link.Purpose, kind == AccountMailKind::kInvitation
                                ? tokens::AccountLinkPurpose::kInvite
                                : tokens::AccountLinkPurpose::kReset);
    EXPECT_EQ(link.ExpiresAt - std::chrono::floor<std::chrono::seconds>(base::Now()),
              kind == AccountMailKind::kInvitation ? kInvitationLifetime : kPasswordResetLifetime);
  }
  // Gone before it was sent: nobody to send it to.
  addAdmin("other@example.org", "$2b$10$other");
  stores().admins.deleteUnlessLast(admin.ID);
  EXPECT_FALSE(completeAccountMessage(queued(AccountMailKind::kPasswordReset, "ada@example.org"),
                                      stores().admins, links));
  store::OutboxEntry notAccount = queued(AccountMailKind::kPasswordReset, "other@example.org");
  notAccount.Kind = std::string(store::kKindNotification);
  EXPECT_FALSE(completeAccountMessage(notAccount, stores().admins, links));
}

}  // namespace
}  // namespace veridy::delivery
