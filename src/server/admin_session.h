#pragma once
// Who is signed in: the administrator named by the session behind the veridy_session cookie,
// and the guard of the back office.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/models.h"
#include "http/context.h"
#include "http/session.h"
#include "store/admins.h"

namespace veridy::server {

class AdminSessions {
 public:
  AdminSessions(std::shared_ptr<http::SessionStore> sessions, store::Admins& admins)
      : sessions_(std::move(sessions)), admins_(admins) {}

  // The signed-in administrator; nullopt when the session names none (or one that no longer
  // exists). A database failure is thrown.
  std::optional<db::Admin> currentAdmin(http::Context& ctx);

  // Signs the administrator in under a fresh session identifier, with an optional flash
  // message for the next page.
  void setAdminSession(http::Context& ctx, const db::Admin& admin, std::string_view flashKey = {},
                       std::string_view flashValue = {});

  void clearSession(http::Context& ctx);

  // Signs out: the old session is destroyed and the next page's flash lives in a session with
  // a new identifier, so the old cookie can never be revived.
  void signOut(http::Context& ctx, std::string_view flashKey, std::string_view flashValue);

  // Deletes every session of this administrator but the request's own.
  void endOtherSessions(http::Context& ctx, const std::string& adminID);
  // Deletes every session of this administrator.
  void endAllSessions(const std::string& adminID);

  // The back office's guard step: lets a signed-in administrator through (available to the
  // handlers as the request local "admin") and sends anyone else to the sign-in page. While
  // the administrator must choose a new password, every page but the password page and
  // sign-out leads there: a temporary password is good for nothing else.
  void requireAdmin(http::Context& ctx);

 private:
  std::shared_ptr<http::SessionStore> sessions_;
  store::Admins& admins_;
};

}  // namespace veridy::server
