// Assignments of a document and the status of its recipients.

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/timefmt.h"
#include "server/links.h"
#include "server/server.h"
#include "server/views.h"

namespace veridy::server {

namespace {

// Lets an administrator choose a document's recipients and see how far each has got. The form and
// the status page both load the document, then users, then a DocumentUserState snapshot that they
// look up by user id. Submitting replaces the assignments of active users in one transaction and
// redirects to the status page. Archived users keep their assignments throughout: the form does
// not list them, the submit does not touch them, and the status page marks them as archived.
constexpr std::size_t kAssignBatch = 500;

// Who is assigned, who acknowledged (and when), who last opened the document (and when).
struct DocumentUserState {
  // Read by the assignment form only; the status page gets its recipients from a join of its own.
  std::set<std::string> assigned;
  // A user missing here has not acknowledged the document.
  std::map<std::string, base::Time> acks;
  std::map<std::string, base::Time> lastAccess;
};

DocumentUserState documentUserState(db::Database& database, const std::string& docID) {
  DocumentUserState state;
  auto lease = database.acquire();
  try {
    lease->each("SELECT user_id FROM assignments WHERE document_id = ?",
                [&](const db::Row& r) { state.assigned.insert(r.text(0)); }, docID);
  } catch (const std::exception&) {
    base::RethrowWrapped("load assignments");
  }
  try {
    lease->each("SELECT user_id, acknowledged_at FROM acknowledgments WHERE document_id = ?",
                [&](const db::Row& r) { state.acks.emplace(r.text(0), r.time(1)); }, docID);
  } catch (const std::exception&) {
    base::RethrowWrapped("load acknowledgments");
  }
  try {
    // Newest first, so the first time seen for a user is their latest.
    lease->each(
        "SELECT user_id, accessed_at FROM access_logs WHERE document_id = ? ORDER BY accessed_at DESC",
        [&](const db::Row& r) { state.lastAccess.try_emplace(r.text(0), r.time(1)); }, docID);
  } catch (const std::exception&) {
    base::RethrowWrapped("load access logs");
  }
  return state;
}

// Whatever is neither "green" nor "yellow" falls through to "Not Started", which covers the "red"
// every status row starts with.
std::string statusLabel(std::string_view status) {
  if (status == "green") return "Acknowledged";
  if (status == "yellow") return "Viewed";
  return "Not Started";
}

}  // namespace

void Server::registerAssignmentRoutes(http::RouteGroup& admin) {
  admin.Get("/documents/:id/assign", [this](http::Context& c) { handleAdminDocumentAssignForm(c); });
  admin.Post("/documents/:id/assign", [this](http::Context& c) { handleAdminDocumentAssignSubmit(c); });
  admin.Get("/documents/:id/status", [this](http::Context& c) { handleAdminDocumentStatus(c); });
}

std::string Server::magicLink(http::Context& ctx, const db::Document& doc, const std::string& userID) {
  std::string token;
  try {
    token = app_.TokenManager().Generate(doc.ID, userID);
  } catch (const std::exception&) {
    // An empty link stands for a token that could not be generated, so one failure costs one link
    // and not the whole status page.
    return "";
  }
  return absoluteURL(app_.Config()->BaseURL, requestHost(ctx), "/doc/" + doc.LinkSlug + "?t=" + token);
}

void Server::handleAdminDocumentAssignForm(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx);
  std::vector<db::User> users;
  try {
    // The connection is held by a temporary that ends with this statement, so it is given back
    // before documentUserState acquires its own.
    app_.DB().acquire()->each(
        std::string("SELECT ") + kUserColumns + " FROM users WHERE deleted_at IS NULL ORDER BY name ASC",
        [&](const db::Row& r) { users.push_back(userFromRow(r)); });
  } catch (const std::exception&) {
    base::RethrowWrapped("load users");
  }
  const DocumentUserState state = documentUserState(app_.DB(), doc.ID);

  nlohmann::json rows = nlohmann::json::array();
  for (const db::User& u : users) {
    // Every key is always present: the template's "else" branches need them inside a list.
    nlohmann::json row = {{"User", userView(u)},
                          {"Assigned", state.assigned.contains(u.ID)},
                          {"AcknowledgedAt", ""},
                          {"LastAccess", ""}};
    // An acknowledgment takes precedence: the last access is filled in only for users who have not
    // acknowledged. The status page differs and shows both times.
    if (const auto it = state.acks.find(u.ID); it != state.acks.end()) {
      row["AcknowledgedAt"] = base::FormatShortTime(it->second);
    } else if (const auto at = state.lastAccess.find(u.ID); at != state.lastAccess.end()) {
      row["LastAccess"] = base::FormatShortTime(at->second);
    }
    rows.push_back(std::move(row));
  }
  render(ctx, 200, "admin/documents/assign",
         {{"PageTitle", "Assign Recipients"}, {"Document", documentView(doc)}, {"Users", std::move(rows)}});
}

void Server::handleAdminDocumentAssignSubmit(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx);
  // The ids a submission may assign. Anything else posted, such as the id of a user archived since
  // the form was opened, is dropped without an error.
  std::set<std::string> active;
  try {
    app_.DB().acquire()->each("SELECT id FROM users WHERE deleted_at IS NULL",
                              [&](const db::Row& r) { active.insert(r.text(0)); });
  } catch (const std::exception&) {
    base::RethrowWrapped("load users");
  }

  auto& req = ctx.request();
  std::set<std::string> selected;
  // This choice overrides individual ticks and uses the users active now, not those listed when
  // the form was rendered.
  if (req.FormValue("assign_all") == "on") {
    selected = active;
  } else if (base::AsciiStartsWithFold(req.Header("Content-Type"), "multipart/form-data")) {
    // The field repeats once per ticked user; the set absorbs duplicates, which would otherwise
    // become two rows for the same user.
    for (const auto& [name, value] : req.form().values()) {
      if (name == "user_ids" && active.contains(value)) selected.insert(value);
    }
  }

  try {
    // Delete and insert belong to one transaction, so a failed insert does not leave the document
    // stripped of its recipients.
    app_.DB().transaction([&](db::Connection& c) {
      // Only rows of active users go. With A, B and archived C assigned and B and D selected, A
      // disappears, C stays, and B is created anew beside D with a fresh id and creation time.
      c.exec(
          "DELETE FROM assignments WHERE document_id = ? AND user_id IN "
          "(SELECT id FROM users WHERE deleted_at IS NULL)",
          doc.ID);
      // Selecting nobody is a valid submission: the delete alone leaves the document without
      // active recipients.
      if (selected.empty()) return;
      // Multi-row inserts in full batches that stay well inside SQLite's limit on bound
      // parameters (so assigning every recipient of a large organisation works), and the rest
      // one by one, so only two statement texts are ever prepared.
      const std::vector<std::string> ids(selected.begin(), selected.end());
      const base::Time now = base::Now();
      // Inserts ids[start] up to ids[start + n - 1]; the caller must keep start + n within the
      // list.
      const auto insertRows = [&](std::size_t start, std::size_t n) {
        std::string sql = "INSERT INTO assignments (id, created_at, updated_at, document_id, user_id) VALUES ";
        // For n = 2 the text ends in "(?, ?, ?, ?, ?), (?, ?, ?, ?, ?)". Values are bound, never
        // pasted into the SQL.
        for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
        auto q = c.query(sql);
        // Parameter numbers start at 1 and run on across rows: the first row takes 1 to 5, the
        // second 6 to 10. The bind order below must follow the column list above.
        int idx = 1;
        for (std::size_t i = start; i < start + n; ++i) {
          db::Assignment a;
          db::BeforeCreate(a, now);
          q->bind(idx++, a.ID);
          q->bind(idx++, a.CreatedAt);
          q->bind(idx++, a.UpdatedAt);
          q->bind(idx++, doc.ID);
          q->bind(idx++, ids[i]);
        }
        while (q->step()) {
        }
      };
      std::size_t start = 0;
      // With 1203 ids this runs twice, for 0 to 499 and 500 to 999, at 2500 parameters each; the
      // next loop inserts the remaining 203 singly. The comparison uses <= so that exactly 500 ids
      // still make a full batch.
      for (; start + kAssignBatch <= ids.size(); start += kAssignBatch) insertRows(start, kAssignBatch);
      for (; start < ids.size(); ++start) insertRows(start, 1);
    });
  } catch (const std::exception&) {
    base::RethrowWrapped("save assignments");
  }
  redirectFlash(ctx, "/admin/documents/" + doc.ID + "/status", kFlashSuccess, "Assignments updated");
}

void Server::handleAdminDocumentStatus(http::Context& ctx) {
  // This lookup also accepts an archived document, whose status stays viewable.
  const db::Document doc = findAnyDocumentByParam(ctx);
  const bool archived = doc.DeletedAt.has_value();
  std::vector<db::User> users;
  try {
    // Archived users are included on purpose of the UserArchived mark below. The columns carry the
    // "u." prefix because both tables have id and timestamps, and they must match what userFromRow
    // reads.
    app_.DB().acquire()->each(
        "SELECT u.id, u.created_at, u.updated_at, u.name, u.email, u.slack_handle, "
        "u.rocket_chat_username, u.deleted_at FROM assignments a JOIN users u ON u.id = a.user_id "
        "WHERE a.document_id = ?",
        [&](const db::Row& r) { users.push_back(userFromRow(r)); }, doc.ID);
  } catch (const std::exception&) {
    base::RethrowWrapped("load assignments");
  }
  const DocumentUserState state = documentUserState(app_.DB(), doc.ID);

  struct Line {
    std::string sortKey;
    nlohmann::json row;
  };
  std::vector<Line> lines;
  lines.reserve(users.size());
  for (const db::User& u : users) {
    // The status only climbs: red, then yellow with an access, then green with an acknowledgment.
    // The acknowledgment is tested last, so it wins even when no access was logged.
    std::string status = "red";
    nlohmann::json row = {{"User", userView(u)},
                          {"UserArchived", u.DeletedAt.has_value()},
                          {"AcknowledgedAt", ""},
                          {"LastAccess", ""},
                          {"Link", ""}};
    // No link is issued when either the document or the user is archived; the template then gets
    // the empty string.
    if (!archived && !u.DeletedAt) row["Link"] = magicLink(ctx, doc, u.ID);
    if (const auto at = state.lastAccess.find(u.ID); at != state.lastAccess.end()) {
      row["LastAccess"] = base::FormatShortTime(at->second);
      status = "yellow";
    }
    if (const auto it = state.acks.find(u.ID); it != state.acks.end()) {
      row["AcknowledgedAt"] = base::FormatShortTime(it->second);
      status = "green";
    }
    row["Status"] = status;
    row["StatusLabel"] = statusLabel(status);
    lines.push_back({base::ToLower(u.Name), std::move(row)});
  }
  // Names compare in lower case, so "anna" precedes "Bert"; recipients with equal keys keep the
  // order the query gave.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.sortKey < b.sortKey; });
  nlohmann::json rows = nlohmann::json::array();
  for (Line& l : lines) rows.push_back(std::move(l.row));
  render(ctx, 200, "admin/documents/status",
         {{"PageTitle", "Document Status"},
          {"Document", documentView(doc)},
          {"Archived", archived},
          {"Rows", std::move(rows)}});
}

}  // namespace veridy::server
