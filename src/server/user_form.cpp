#include "server/user_form.h"

#include <optional>

#include "base/strings.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

std::optional<std::string> nullIfEmpty(std::string_view trimmed) {
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

CheckedUser CheckUserInput(const UserInput& input) {
  CheckedUser out;
  out.fields.Name = std::string(base::TrimSpace(input.name));
  if (out.fields.Name.empty()) {
    out.error = "Name is required";
    return out;
  }
  const std::string_view email = base::TrimSpace(input.email);
  if (!validator::ValidateEmail(email).ok()) {
    out.error = "Email address is not valid";
    return out;
  }
  out.fields.Email = nullIfEmpty(email);
  // The form asks for the handle without the "@", but people type it; the channel adds its own.
  std::string_view slack = base::TrimSpace(input.slackHandle);
  if (slack.starts_with('@')) slack = base::TrimSpace(slack.substr(1));
  out.fields.SlackHandle = nullIfEmpty(slack);
  out.fields.RocketChatUsername = nullIfEmpty(base::TrimSpace(input.rocketChatUsername));
  return out;
}

}  // namespace veridy::server
