#pragma once
// The public pages (layout public): HomePage feeds public/home, DocumentViewPage
// public/document_view, DocumentAckPage public/document_ack, DocumentTokenRequiredPage
// public/document_token_required, DocumentInvalidTokenPage public/document_invalid_token,
// DocumentLocationPage public/document_location, RenewalRequestedPage public/renewal_requested,
// RecipientErrorPage public/error.

#include <nlohmann/json.hpp>
#include <cstdint>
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
  // Where the document itself is opened (through the service, which records the opening);
  // empty when it cannot be reached.
  std::string OpenURL;
  // What the button opens: the file's type and size, the link's host, or a file share.
  std::string OpenDetail;
  std::optional<base::Time> DocumentOpenedAt;  // the first opening of this version
  std::optional<base::Time> DueAt;             // the recipient's own, else the document's
  base::Time Now{};                            // what "overdue" is judged against
  // Why a press did not go through: the page was older than the version, or the document was
  // not opened yet. Empty on a plain view.
  std::string Notice;
  // A signed-in administrator looking at a recipient's link: nothing is recorded and the page
  // offers no acknowledgment.
  bool Preview = false;
  std::optional<base::Time> LinkExpires;  // absent for a link that never expires

  nlohmann::json data() const;
};

// What the open-document button says about an uploaded file: "PDF, 1.2 MB".
std::string fileDetail(std::string_view mimeType, std::string_view filename, std::uint64_t size);
// An address as a recipient may safely be shown it: "a•••@example.org".
std::string maskedAddress(std::string_view email);

// A link document outside the web (a file:// URL, an smb:// share), which browsers do not open
// from a web page: its location, to copy into a file manager.
struct DocumentLocationPage {
  static constexpr std::string_view kTemplate = "public/document_location";
  db::Document Document;
  std::string Location{};
  std::string Token{};  // back to the document page

  nlohmann::json data() const;
};


struct DocumentAckPage {
  static constexpr std::string_view kTemplate = "public/document_ack";
  db::Document Document;  // its version is the one acknowledged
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
  // An expired link that is authentic and whose recipient can be sent a new one: the offer,
  // with the address it goes to, masked, and the expired token that names the recipient.
  bool OfferRenewal = false;
  std::string MaskedAddress{};
  std::string Token{};

  nlohmann::json data() const;
};

// The answer to "Send me a new link": the same whatever the link named, so that it tells
// nothing about who exists.
struct RenewalRequestedPage {
  static constexpr std::string_view kTemplate = "public/renewal_requested";

  nlohmann::json data() const;
};

// Every other error on the recipient's side, in their layout: what happened, with the answer's
// own status and text, and whom to ask.
struct RecipientErrorPage {
  static constexpr std::string_view kTemplate = "public/error";
  int Status = 404;
  std::string Message;  // the answer's text: "Not Found", "Unauthorized", "Too Many Requests", ...

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
