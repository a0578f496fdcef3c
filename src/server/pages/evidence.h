#pragma once
// The evidence page of one document (admin/documents/evidence): what it is, when the record
// was taken, and where every assigned recipient stands, laid out to be printed or saved as PDF.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "db/models.h"
#include "store/evidence.h"

namespace veridy::server::pages {

struct DocumentEvidencePage {
  static constexpr std::string_view kTemplate = "admin/documents/evidence";
  db::Document Document;
  base::Time GeneratedAt{};
  std::vector<store::RecipientEvidence> Rows;  // in the export's order
  store::ChainHead ChainHead;                  // read with the rows
  store::ChannelPosts ChannelPosts;            // read with the rows

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
