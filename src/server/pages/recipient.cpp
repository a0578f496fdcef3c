/*
 * Builds the dictionaries for the pages that recipients see, from the document view through
 * acknowledgment to the error page, along with two text helpers for file descriptions and masked
 * addresses. Document and user fields come from documentView and userView, and times that are
 * shown go through longTime or FormatDueDate. The handler decides the state, such as the status,
 * the current time or a renewal offer, and data() only derives flags and wording from it.
 */
#include "server/pages/recipient.h"

#include <fmt/format.h>

#include "base/due_date.h"
#include "base/strings.h"
#include "server/pages/page.h"

namespace veridy::server::pages {

nlohmann::json HomePage::data() const {
  // ShowDirectory is always present: its "else" branch is the notice that documents are
  // reached only through personal links.
  if (!ShowDirectory) return {{"ShowDirectory", false}};
  nlohmann::json documents = nlohmann::json::array();
  for (const Entry& e : Documents) {
    documents.push_back({{"FriendlyName", e.FriendlyName}, {"Slug", e.Slug}});
  }
  return {{"ShowDirectory", true}, {"Documents", std::move(documents)}};
}

nlohmann::json DocumentViewPage::data() const {
  // Green is the one status that counts as acknowledged; it also switches off the Overdue and
  // NotOpenedYet flags below.
  const bool acknowledged = Status == store::RecipientStatus::kGreen;
  // Overdue needs a due time that lies strictly before Now, so a page built at the very due
  // instant is not overdue yet. NotOpenedYet applies only to documents that require opening and
  // have no opening recorded.
  nlohmann::json out = {{"PageTitle", Document.FriendlyName},
                        {"Document", documentView(Document)},
                        {"OpenURL", OpenURL},
                        {"OpenDetail", OpenDetail},
                        {"Preview", Preview},
                        {"User", userView(User)},
                        {"Token", Token},
                        {"Status", store::statusName(Status)},
                        {"Acknowledged", acknowledged},
                        {"Notice", Notice},
                        {"Overdue", !acknowledged && DueAt && Now > *DueAt},
                        {"NotOpenedYet", Document.RequireOpening && !DocumentOpenedAt && !acknowledged}};
  // These keys exist only when the time is known, so a template can test for the key itself.
  if (AcknowledgedAt) out["AcknowledgedAt"] = longTime(*AcknowledgedAt);
  if (LinkExpires) out["LinkExpires"] = longTime(*LinkExpires);
  if (DocumentOpenedAt) out["DocumentOpenedAt"] = longTime(*DocumentOpenedAt);
  if (DueAt) out["DueDate"] = base::FormatDueDate(*DueAt);
  return out;
}

// Joins a type word and a size: "application/pdf" with 1258291 bytes is 1228.8 KB, then 1.2 MB,
// and gives "PDF, 1.2 MB". The MIME type decides first, and the file extension helps only where
// that is not enough.
std::string fileDetail(std::string_view mimeType, std::string_view filename, std::uint64_t size) {
  std::string type;
  // Cuts parameters off, so "text/plain; charset=utf-8" compares as "text/plain". Without a
  // semicolon, find returns npos and substr keeps the whole string.
  const std::string mime = base::AsciiLower(base::TrimSpace(mimeType.substr(0, mimeType.find(';'))));
  const std::size_t dot = filename.rfind('.');
  // Only the part after the last dot counts: "a.tar.gz" gives "gz". A name without a dot, or
  // ending in one, gives "".
  std::string extension(dot == std::string_view::npos ? std::string_view() : filename.substr(dot + 1));
  for (char& c : extension) {
    // Changes ASCII letters only, so the bytes of multi-byte characters stay intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (mime == "application/pdf") {
    type = "PDF";
  } else if (mime.starts_with("image/")) {
    type = (extension.empty() ? std::string("Image") : extension + " image");
  } else if (mime == "text/plain") {
    type = "Text";
  } else if (!extension.empty() && extension.size() <= 5) {
    type = extension;
  } else {
    type = "File";
  }
  std::string amount;
  constexpr double kKiB = 1024.0;
  const double bytes = static_cast<double>(size);
  // Below 1024 the exact count is shown, with the singular for 1.
  if (size < 1024) {
    amount = std::to_string(size) + (size == 1 ? " byte" : " bytes");
  } else {
    const char* unit = "KB";
    double value = bytes / kKiB;
    // Each step divides by 1024 again only if the value is still that large. GB is the last unit,
    // so 2048 GB stays in GB.
    if (value >= kKiB) {
      value /= kKiB;
      unit = "MB";
    }
    if (value >= kKiB) {
      value /= kKiB;
      unit = "GB";
    }
    // One decimal below ten, none from there on: 1536 bytes give "1.5 KB" and 20480 give "20 KB".
    amount = value < 10 ? fmt::format("{:.1f} {}", value, unit) : fmt::format("{:.0f} {}", value, unit);
  }
  return type + ", " + amount;
}

// Splits at the last @, since a quoted local part may contain one itself. With no @, or nothing
// before it, only the dots are returned and no part of the input is shown.
std::string maskedAddress(std::string_view email) {
  const std::size_t at = email.rfind('@');
  if (at == std::string_view::npos || at == 0) return "\u2022\u2022\u2022";
  // The first character whole, even when it takes several bytes.
  std::size_t first = 1;
  while (first < at && (static_cast<unsigned char>(email[first]) & 0xC0U) == 0x80U) ++first;
  // The number of dots is fixed, so the length of the name is not revealed; the domain stays
  // readable.
  return std::string(email.substr(0, first)) + "\u2022\u2022\u2022" + std::string(email.substr(at));
}

nlohmann::json DocumentLocationPage::data() const {
  return {{"PageTitle", Document.FriendlyName},
          {"Document", documentView(Document)},
          {"Location", Location},
          {"Token", Token}};
}

nlohmann::json DocumentAckPage::data() const {
  return {{"PageTitle", Document.FriendlyName},
          {"Document", documentView(Document)},
          {"User", userView(User)},
          {"Token", Token},
          {"AcknowledgedAt", longTime(AcknowledgedAt)}};
}

nlohmann::json DocumentTokenRequiredPage::data() const {
  return {{"PageTitle", "Personal Access Link Required"}, {"Document", documentView(Document)}};
}

nlohmann::json DocumentInvalidTokenPage::data() const {
  return {{"PageTitle", "Invalid or Expired Link"},
          {"Document", documentView(Document)},
          {"OfferRenewal", OfferRenewal},
          {"MaskedAddress", MaskedAddress},
          {"Token", Token}};
}

nlohmann::json RenewalRequestedPage::data() const { return {{"PageTitle", "Check Your E-mail"}}; }

// Each status gets its own title and advice, while Message carries the answer's text unchanged.
nlohmann::json RecipientErrorPage::data() const {
  std::string title;
  std::string explanation;
  switch (Status) {
    case 400:
      title = "Request Not Understood";
      explanation = "The request was incomplete or malformed. Please open your personal link again.";
      break;
    case 401:
      title = "Link Not Accepted";
      explanation = "This link does not admit you to the document: it may be incomplete, changed, or meant "
                    "for another document. Please open the link from the most recent message you received.";
      break;
    case 403:
      title = "Not Allowed";
      explanation = "This action is not allowed here.";
      break;
    case 404:
      title = "Document Not Found";
      explanation = "There is no document at this address: it may have been archived, or the address was "
                    "mistyped.";
      break;
    case 429:
      title = "Too Many Requests";
      explanation = "Too many requests came from this link or this network in a short time. Please wait a "
                    "minute and try again.";
      break;
    default:
      // Statuses without a case are split by class: 503 asks to try again in a moment, while 409
      // asks to open the personal link again.
      if (Status >= 500) {
        title = "Something Went Wrong";
        explanation = "The service could not complete this request. Please try again in a moment.";
      } else {
        title = "Request Not Completed";
        explanation = "The request could not be completed. Please open your personal link again.";
      }
  }
  return {{"PageTitle", title}, {"Title", title}, {"Explanation", explanation},
          {"Status", Status},   {"Message", Message}};
}

}  // namespace veridy::server::pages
