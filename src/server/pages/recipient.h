#pragma once
// The public pages (layout public): HomePage feeds public/home, DocumentViewPage
// public/document_view, DocumentAckPage public/document_ack, DocumentTokenRequiredPage
// public/document_token_required, DocumentInvalidTokenPage public/document_invalid_token.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "db/models.h"
#include "store/status.h"

namespace veridy::server::pages {

struct HomePage {
  static constexpr std::string_view kTemplate = "public/home";
  struct Entry {
    std::string FriendlyName;
    std::string Slug;
  };
  bool ShowDirectory = false;    // the configuration allows listing documents publicly
  std::vector<Entry> Documents;  // active documents in display order; ignored unless listed

  nlohmann::json data() const;
};

struct DocumentViewPage {
  static constexpr std::string_view kTemplate = "public/document_view";
  db::Document Document;
  db::User User;
  std::string Token;  // the personal link's token, carried into the acknowledgment form
  // As it stood before this opening was recorded.
  store::RecipientStatus Status = store::RecipientStatus::kRed;
  std::optional<base::Time> AcknowledgedAt;
  std::string DocumentURL;  // where the document is reached; empty when it cannot be
  // A signed-in administrator looking at a recipient's link: nothing is recorded and the page
  // offers no acknowledgment.
  bool Preview = false;
  std::optional<base::Time> LinkExpires;  // absent for a link that never expires

  nlohmann::json data() const;
};

// How a document address is shown as link text: whole when short, otherwise its scheme and
// host, an ellipsis and its last path segment, at most about 60 characters.
std::string shortLinkText(std::string_view url);

struct DocumentAckPage {
  static constexpr std::string_view kTemplate = "public/document_ack";
  db::Document Document;
  db::User User;
  base::Time AcknowledgedAt{};  // as stored, also when acknowledged before
  std::string Token;            // the personal link's token, for the receipt link

  nlohmann::json data() const;
};

struct DocumentTokenRequiredPage {
  static constexpr std::string_view kTemplate = "public/document_token_required";
  db::Document Document;

  nlohmann::json data() const;
};

struct DocumentInvalidTokenPage {
  static constexpr std::string_view kTemplate = "public/document_invalid_token";
  db::Document Document;  // the one the slug or the token named

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
