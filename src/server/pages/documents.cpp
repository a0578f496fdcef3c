#include "server/pages/documents.h"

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
  nlohmann::json rows = nlohmann::json::array();
  rows.get_ref<nlohmann::json::array_t&>().reserve(Documents.size());
  for (const store::documentSummary& r : Documents) {
    // Thousands of rows: each carries only what the template reads (no dates to format).
    const bool upload = r.Document.Type == db::kDocumentTypeUpload;
    // Built in place: the initializer-list form checks the list's shape and then copies
    // every value.
    nlohmann::json::object_t row;
    row.emplace("ID", r.Document.ID);
    row.emplace("FriendlyName", r.Document.FriendlyName);
    row.emplace("LinkSlug", r.Document.LinkSlug);
    row.emplace("IsUpload", upload);
    row.emplace("IsLink", !upload);
    row.emplace("TotalAssigned", r.TotalAssigned);
    row.emplace("Green", r.Green);
    row.emplace("Yellow", r.Yellow);
    row.emplace("Red", r.Red);
    row.emplace("Sent", r.Sent);
    // Nobody to wait for is not "0 not started": the row says so instead of red.
    row.emplace("HasAssigned", r.TotalAssigned > 0);
    if (const auto it = Overdue.find(r.Document.ID); it != Overdue.end() && it->second > 0) {
      row.emplace("Overdue", it->second);
    }
    rows.get_ref<nlohmann::json::array_t&>().emplace_back(std::move(row));
  }
  // The table is drawn once around the rows, so the page asks a flag rather than the list.
  const bool any = !rows.empty();
  return {{"PageTitle", "Documents"}, {"HasDocuments", any}, {"Documents", std::move(rows)}};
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
                   {"LinkTarget", Form->LinkTarget}};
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
