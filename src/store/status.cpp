/*
 * Derives a recipient's status from two flags, acknowledgment taking precedence over opening, and
 * maps a status to its fixed name and label.
 */
#include "store/status.h"

namespace veridy::store {

RecipientStatus recipientStatus(bool acknowledged, bool opened) {
  if (acknowledged) return RecipientStatus::kGreen;
  return opened ? RecipientStatus::kYellow : RecipientStatus::kRed;
}

std::string_view statusName(RecipientStatus status) {
  switch (status) {
    case RecipientStatus::kGreen:
      return "green";
    case RecipientStatus::kYellow:
      return "yellow";
    case RecipientStatus::kRed:
      // Red shares the final return, so a value outside the enumerators also reads as red, and as
      // "Not Started" in statusLabel.
      break;
  }
  return "red";
}

std::string_view statusLabel(RecipientStatus status) {
  switch (status) {
    case RecipientStatus::kGreen:
      return "Acknowledged";
    case RecipientStatus::kYellow:
      return "Viewed";
    case RecipientStatus::kRed:
      break;
  }
  return "Not Started";
}

}  // namespace veridy::store
