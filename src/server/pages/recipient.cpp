#include "server/pages/recipient.h"

#include "base/strings.h"
#include "server/pages/page.h"

namespace veridy::server::pages {

namespace {

constexpr std::size_t kMaxLinkText = 60;
constexpr std::string_view kEllipsis = "\u2026";

// At most `bytes` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view prefixOf(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0U) == 0x80U) --bytes;
  return text.substr(0, bytes);
}

}  // namespace

std::string shortLinkText(std::string_view url) {
  if (url.size() <= kMaxLinkText) return std::string(url);
  const std::size_t scheme = url.find("://");
  const std::size_t pathStart = scheme == std::string_view::npos ? scheme : url.find('/', scheme + 3);
  std::string out;
  if (pathStart != std::string_view::npos) {
    std::string_view path = url.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::string_view last = path.substr(path.rfind('/') + 1);
    out = std::string(url.substr(0, pathStart)) + "/" + std::string(kEllipsis);
    if (!last.empty()) out += "/" + std::string(last);
  }
  if (out.empty() || out.size() > kMaxLinkText + kEllipsis.size() + 1) {
    out = std::string(prefixOf(url, kMaxLinkText)) + std::string(kEllipsis);
  }
  return out;
}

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
  // A web address is a link; anything else (file://, smb://) is a path to copy, since
  // browsers refuse to open those from a web page.
  const bool web = base::AsciiStartsWithFold(DocumentURL, "http://") ||
                   base::AsciiStartsWithFold(DocumentURL, "https://");
  const bool acknowledged = Status == store::RecipientStatus::kGreen;
  nlohmann::json out = {{"PageTitle", Document.FriendlyName},
                        {"Document", documentView(Document)},
                        {"DocumentURL", DocumentURL},
                        {"DocumentURLIsWeb", web},
                        {"DocumentURLText", shortLinkText(DocumentURL)},
                        {"Preview", Preview},
                        {"User", userView(User)},
                        {"Token", Token},
                        {"Status", store::statusName(Status)},
                        {"Acknowledged", acknowledged}};
  if (AcknowledgedAt) out["AcknowledgedAt"] = longTime(*AcknowledgedAt);
  if (LinkExpires) out["LinkExpires"] = longTime(*LinkExpires);
  return out;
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
  return {{"PageTitle", "Invalid or Expired Link"}, {"Document", documentView(Document)}};
}

}  // namespace veridy::server::pages
