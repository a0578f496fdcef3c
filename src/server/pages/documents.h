#pragma once
// The documents pages: DocumentsPage feeds admin/documents/index, DocumentNewPage
// admin/documents/new, DocumentEditPage admin/documents/edit.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"

namespace veridy::server::pages {

struct DocumentsPage {
  static constexpr std::string_view kTemplate = "admin/documents/index";
  // An active document with the state of its active recipients.
  struct Row {
    db::Document Document;
    std::int64_t TotalAssigned = 0;
    std::int64_t Green = 0;
    std::int64_t Yellow = 0;
    std::int64_t Red = 0;
    std::int64_t Sent = 0;
  };
  std::vector<Row> Documents;  // in display order

  nlohmann::json data() const;
};

struct DocumentNewPage {
  static constexpr std::string_view kTemplate = "admin/documents/new";
  // What a refused submission held, shown again (the slug already sanitised).
  struct Entered {
    std::string FriendlyName;
    std::string Slug;
    std::string Type;
    std::string LinkTarget;
  };
  std::optional<std::string> Error;  // why the submission was refused
  std::optional<Entered> Form;       // absent on the blank form

  nlohmann::json data() const;
};

struct DocumentEditPage {
  static constexpr std::string_view kTemplate = "admin/documents/edit";
  db::Document Document;

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
