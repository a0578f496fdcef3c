#pragma once
// The one rule for where a recipient stands with a document. Every page, the per-document
// counts and, later, exports and reports ask it rather than restating it.

#include <optional>
#include <string_view>

#include "base/timefmt.h"

namespace veridy::store {

enum class RecipientStatus { kRed, kYellow, kGreen };

// Green once acknowledged, whatever the access log holds; yellow when opened at least once;
// red otherwise.
RecipientStatus recipientStatus(bool acknowledged, bool opened);

inline RecipientStatus recipientStatus(const std::optional<base::Time>& acknowledgedAt,
                                       const std::optional<base::Time>& lastOpened) {
  return recipientStatus(acknowledgedAt.has_value(), lastOpened.has_value());
}

// "green", "yellow", "red": the value pages and templates compare.
std::string_view statusName(RecipientStatus status);

// "Acknowledged", "Viewed", "Not Started".
std::string_view statusLabel(RecipientStatus status);

}  // namespace veridy::store
