#include "server/pages/documents.h"

#include "server/pages/listing.h"
#include "server/pages/page.h"

namespace veridy::server::pages {

namespace {

std::string capitalised(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') {
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  }
  return out;
}

}  // namespace

nlohmann::json DocumentsPage::data() const {
  const bool filtered = !Search.empty() || !Type.empty() || !Due.empty();
  const auto option = [](std::string_view value, std::string_view label, const std::string& current) {
    return nlohmann::json{{"Value", value}, {"Label", label}, {"Selected", current == value}};
  };
  const auto shown = static_cast<std::int64_t>(Documents.size());
  // The table is drawn once around the rows, so the page asks a flag rather than the list.
  return {{"PageTitle", "Documents"},
          {"HasDocuments", !Documents.empty()},
          {"NoDocuments", All == 0},
          {"NoMatch", All > 0 && Documents.empty()},
          {"ShowFilters", All > 0},
          {"Search", Search},
          {"Filtered", filtered},
          {"TypeOptions", nlohmann::json::array({option("", "Any type", Type), option("upload", "Uploads", Type),
                                                   option("link", "Links", Type)})},
          {"DueOptions",
           nlohmann::json::array({option("", "Any due date", Due), option("overdue", "Someone overdue", Due),
                                  option("week", "Due within a week", Due)})},
          {"TotalText", filtered ? groupedNumber(shown) + " of " + groupedNumber(All) + " documents"
                                 : groupedNumber(All) + (All == 1 ? " document" : " documents")}};
}

web::TemplateList DocumentsPage::list() const {
  return {"Documents", Documents.size(), [this](std::size_t i, web::TemplateRow& row) {
            // Thousands of rows: each carries only what the template reads (no dates to format).
            const store::documentSummary& r = Documents[i];
            const bool upload = r.Document.Type == db::kDocumentTypeUpload;
            row.text("ID", r.Document.ID);
            row.text("FriendlyName", r.Document.FriendlyName);
            row.text("LinkSlug", r.Document.LinkSlug);
            row.flag("IsUpload", upload);
            row.flag("IsLink", !upload);
            row.number("TotalAssigned", r.TotalAssigned);
            row.number("Green", r.Green);
            row.number("Yellow", r.Yellow);
            row.number("Red", r.Red);
            row.number("Sent", r.Sent);
            // Nobody to wait for is not "0 not started": the row says so instead of red.
            row.flag("HasAssigned", r.TotalAssigned > 0);
            const auto overdue = Overdue.find(r.Document.ID);
            row.number("Overdue", overdue == Overdue.end() ? 0 : overdue->second);
          }};
}

nlohmann::json DocumentNewPage::data() const {
  // Without a page script, the block of the type chosen on the server is the one shown.
  nlohmann::json out = {{"PageTitle", "Create Document"},
                        {"TypeUpload", Form && Form->Type == db::kDocumentTypeUpload}};
  if (Error) out["Error"] = *Error;
  out["Deadline"] = Deadline.data();
  if (Form) {
    out["Form"] = {{"FriendlyName", Form->FriendlyName},
                   {"Slug", Form->Slug},
                   {"Type", Form->Type},
                   {"LinkTarget", Form->LinkTarget},
                   {"RequireOpening", Form->RequireOpening}};
  }
  return out;
}

nlohmann::json DocumentEditPage::data() const {
  nlohmann::json view = documentView(Document);
  // The templates' "else" does not work inside a nested object for values that are set, so
  // each alternative gets its own flag.
  view["TypeLabel"] = capitalised(Document.Type);
  view["IsLink"] = Document.Type != db::kDocumentTypeUpload;
  view["NoFileRecorded"] = Document.OriginalFilename.value_or("").empty();
  view["UnknownType"] = Document.MimeType.value_or("").empty();
  view["Deadline"] = Deadline.data();
  return {{"PageTitle", "Edit Document"}, {"Document", std::move(view)}};
}

}  // namespace veridy::server::pages
