#pragma once
// The rules for a recipient's fields as an administrator types them, shared by the user form and
// the import file so that both refuse the same input with the same message.

#include <string>
#include <string_view>

#include "store/users.h"

namespace veridy::server {

struct UserInput {
  std::string_view name;
  std::string_view email;
  std::string_view slackHandle;
  std::string_view rocketChatUsername;
};

// The fields to store (trimmed, empty optional ones null), or the refusal shown to the
// administrator ("Name is required", "Email address is not valid").
struct CheckedUser {
  store::UserFields fields;
  std::string error;
};

CheckedUser CheckUserInput(const UserInput& input);

}  // namespace veridy::server
