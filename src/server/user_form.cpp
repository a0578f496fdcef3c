#include "server/user_form.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

std::optional<std::string> nullIfEmpty(std::string_view trimmed) {
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The refusal of a field that is too long or holds control characters, naming the field.
std::string textProblem(std::string_view field, std::string_view value) {
  if (base::CountCharacters(value) > validator::kMaxTextLength)
    return std::string(field) + " can have at most " + std::to_string(validator::kMaxTextLength) +
           " characters";
  if (base::HasControlCharacter(value))
    return std::string(field) + " cannot contain control characters such as line breaks";
  return {};
}

std::string firstProblem(std::string_view name, std::string_view email, std::string_view slack,
                         std::string_view rocket) {
  if (name.empty()) return "Name is required";
  if (std::string p = textProblem("Name", name); !p.empty()) return p;
  if (base::CountCharacters(email) > validator::kMaxTextLength)
    return "Email address can have at most " + std::to_string(validator::kMaxTextLength) +
           " characters";
  if (!validator::ValidateEmail(email).ok()) return "Email address is not valid";
  if (std::string p = textProblem("Slack handle", slack); !p.empty()) return p;
  return textProblem("Rocket.Chat username", rocket);
}

// Enough of a refused name for the administrator to find the row (an import's preview lists
// it beside the line), never the whole of a long one; cut where a character starts.
std::string_view shownPart(std::string_view text) {
  constexpr std::size_t kShownBytes = 100;
  std::size_t size = std::min(text.size(), kShownBytes);
  while (size < text.size() && size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
    --size;
  return text.substr(0, size);
}

}  // namespace

CheckedUser CheckUserInput(const UserInput& input) {
  CheckedUser out;
  // Checked before anything is copied: a field may be as long as the request or file allowed.
  const std::string_view name = base::TrimSpace(input.name);
  const std::string_view email = base::TrimSpace(input.email);
  // The form asks for the handle without the "@", but people type it; the channel adds its own.
  std::string_view slack = base::TrimSpace(input.slackHandle);
  if (slack.starts_with('@')) slack = base::TrimSpace(slack.substr(1));
  const std::string_view rocket = base::TrimSpace(input.rocketChatUsername);
  out.error = firstProblem(name, email, slack, rocket);
  if (!out.error.empty()) {
    out.fields.Name = std::string(shownPart(name));
    return out;
  }
  out.fields.Name = std::string(name);
  out.fields.Email = nullIfEmpty(email);
  out.fields.SlackHandle = nullIfEmpty(slack);
  out.fields.RocketChatUsername = nullIfEmpty(rocket);
  return out;
}

}  // namespace veridy::server
