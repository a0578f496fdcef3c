#pragma once
// The documents pages: DocumentsPage feeds admin/documents/index, DocumentNewPage
// admin/documents/new, DocumentEditPage admin/documents/edit.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"
#include "server/pages/deadline.h"
#include "store/summaries.h"
#include "web/template_engine.h"

namespace veridy::server::pages {

struct DocumentsPage {
  static constexpr std::string_view kTemplate = "admin/documents/index";
  std::vector<store::documentSummary> Documents;  // in display order: those the filters keep
  std::map<std::string, std::int64_t> Overdue;     // overdue recipients by document id
  // The filters: a name or slug containing Search (any letter case), the type ("link",
  // "upload" or ""), and "overdue" (someone is overdue) or "week" (someone pending is due
  // within seven days) or "" for Due. All counts the active documents before filtering.
  std::string Search{};
  std::string Type{};
  std::string Due{};
  std::int64_t All = 0;

  nlohmann::json data() const;
  // The rows of Documents, straight into the template: thousands of them.
  web::TemplateList list() const;
};

// What a refused submission held, shown again (the slug already sanitised). The system's own
// record name.
struct documentFormData {
  std::string FriendlyName;
  std::string Slug;
  std::string Type;
  std::string LinkTarget;
  bool RequireOpening = false;
};

struct DocumentNewPage {
  static constexpr std::string_view kTemplate = "admin/documents/new";
  std::optional<std::string> Error;       // why the submission was refused
  std::optional<documentFormData> Form;   // absent on the blank form
  DeadlineFields Deadline;

  nlohmann::json data() const;
};

struct DocumentEditPage {
  static constexpr std::string_view kTemplate = "admin/documents/edit";
  db::Document Document;
  DeadlineFields Deadline;

  nlohmann::json data() const;
};

}  // namespace veridy::server::pages
