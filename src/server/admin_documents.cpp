// Documents: list, create, edit, archive, restore, purge.

#include <fstream>
#include <optional>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "http/http_error.h"
#include "server/server.h"
#include "server/summaries.h"
#include "server/views.h"
#include "storage/storage.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

// A refusal of the uploaded file that is shown to the administrator with its own text.
class UploadRefused final : public base::Error {
 public:
  using base::Error::Error;
};

// What the new-document page shows again after a refused submission.
struct documentFormData {  // NOLINT(readability-identifier-naming): the system's own name
  // Trimmed before it is stored here, so a name made of blanks counts as empty and is refused.
  std::string FriendlyName;
  std::string Slug;
  // Keeps the posted text, even an invalid one, until it has been compared with the two type
  // constants of the database layer.
  std::string Type;
  // Required for a link only. For an upload it is shown again after a refusal but never copied to
  // the document.
  std::string LinkTarget;
};

// An empty action gives the document's own path: id "42" yields /admin/documents/42, and with
// action "edit" /admin/documents/42/edit. The parts are joined as they are; the callers here pass
// the ID of a loaded or newly built row.
std::string documentsPath(std::string_view id, std::string_view action) {
  std::string path = "/admin/documents/";
  path += id;
  if (!action.empty()) {
    path += '/';
    path += action;
  }
  return path;
}

// What follows the last '/' or '\': browsers on some systems send the whole client path.
std::string_view lastPathElement(std::string_view name) {
  // The last separator of either kind counts: "C:\docs\a.pdf" gives "a.pdf", a name without a
  // separator comes back whole, and one that ends in a separator gives an empty view. The result
  // points into the argument and lasts only as long as that text.
  const auto sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

// Stores the uploaded part under docs/. A failure comes back as UploadRefused carrying the text
// the administrator sees (the size limit, a write failure).
storage::FileInfo saveUploadedDocument(const config::Config& cfg, const http::FormFile& part) {
  // Binary mode keeps the bytes as uploaded on platforms that translate line ends in text mode.
  std::ifstream in(part.tempPath, std::ios::binary);
  if (!in) throw UploadRefused("failed to read upload");
  try {
    // Storage gets the open stream together with the size limit, and the bare file name without
    // any directories of the client.
    return storage::SaveUpload(cfg.DataDir, lastPathElement(part.fileName), cfg.MaxUploadSize, in);
  } catch (const std::exception& e) {
    // Turning every standard exception into one type lets the handlers catch UploadRefused alone
    // and answer with their form instead of failing the request.
    throw UploadRefused(e.what());
  }
}

// Best effort: the database no longer refers to the file, or never did.
void discardUpload(const std::string& dataDir, const std::string& relPath) {
  // Errors are swallowed because the callers are already reporting another failure, which a failed
  // delete must not replace.
  try {
    storage::Delete(dataDir, relPath);
  } catch (const std::exception&) {
  }
}

// For files whose database change has already gone through: a failed delete leaves a stray file
// and a warning with its path, but the request still succeeds. discardUpload serves the cases
// where the request itself fails.
void deleteUploadOrWarn(const std::string& dataDir, const std::string& relPath,
                        std::string_view message) {
  try {
    storage::Delete(dataDir, relPath);
  } catch (const std::exception& e) {
    log::Warn(message, {{"path", relPath}, {"error", e}});
  }
}

nlohmann::json summaryView(const documentSummary& s) {
  nlohmann::json view = documentView(s.Document);
  // Everything that is not an upload is shown as a link; the edit form uses the same test.
  view["IsLink"] = s.Document.Type != db::kDocumentTypeUpload;
  view["TotalAssigned"] = s.TotalAssigned;
  view["Green"] = s.Green;
  view["Yellow"] = s.Yellow;
  view["Red"] = s.Red;
  view["Sent"] = s.Sent;
  return view;
}

// Raises only an ASCII lower-case first letter, by its distance from 'a': "upload" becomes
// "Upload" (117 - 97 + 65 = 85). Empty text and text starting with another character come back
// unchanged.
std::string capitalised(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

// The lambdas capture this, so the server has to outlive the routes. Pages are GET and every
// change is a POST.
void Server::registerDocumentRoutes(http::RouteGroup& admin) {
  admin.Get("/documents", [this](http::Context& c) { handleAdminDocumentsList(c); });
  admin.Get("/documents/new", [this](http::Context& c) { handleAdminDocumentNewForm(c); });
  admin.Post("/documents", [this](http::Context& c) { handleAdminDocumentCreate(c); });
  admin.Get("/documents/:id/edit", [this](http::Context& c) { handleAdminDocumentEditForm(c); });
  admin.Post("/documents/:id", [this](http::Context& c) { handleAdminDocumentUpdate(c); });
  admin.Post("/documents/:id/archive", [this](http::Context& c) { handleAdminDocumentArchive(c); });
  admin.Post("/documents/:id/restore", [this](http::Context& c) { handleAdminDocumentRestore(c); });
  admin.Post("/documents/:id/purge", [this](http::Context& c) { handleAdminDocumentPurge(c); });
}

void Server::handleAdminDocumentsList(http::Context& ctx) {
  nlohmann::json documents = nlohmann::json::array();
  for (const auto& s : documentSummaries(app_.DB())) documents.push_back(summaryView(s));
  // Taken before the array is moved into the model, after which its size could no longer be relied
  // on.
  const bool any = !documents.empty();
  render(ctx, 200, "admin/documents/index",
         {{"PageTitle", "Documents"}, {"HasDocuments", any}, {"Documents", std::move(documents)}});
}

void Server::handleAdminDocumentNewForm(http::Context& ctx) {
  // TypeUpload is passed on the blank form as well, since a refused submission sets the same flag
  // from the posted type.
  render(ctx, 200, "admin/documents/new", {{"PageTitle", "Create Document"}, {"TypeUpload", false}});
}

// The text fields are checked first, then the slug against the database, and the file is stored
// last, so a refusal leaves no file behind from this handler. Once the file is stored only the
// insert remains, and if that fails the file is removed again.
void Server::handleAdminDocumentCreate(http::Context& ctx) {
  const http::Form& form = ctx.request().form();
  documentFormData entered{std::string(base::TrimSpace(form.Value("friendly_name"))),
                           validator::SanitizeSlug(form.Value("link_slug")),
                           std::string(base::TrimSpace(form.Value("type"))),
                           std::string(base::TrimSpace(form.Value("link_target")))};
  // Renders the page directly instead of redirecting, which is how the entered text survives a
  // refusal.
  const auto refuse = [&](std::string_view message) {
    render(ctx, 200, "admin/documents/new",
           {{"PageTitle", "Create Document"},
            {"Error", message},
            {"TypeUpload", entered.Type == db::kDocumentTypeUpload},
            {"Form",
             {{"FriendlyName", entered.FriendlyName},
              {"Slug", entered.Slug},
              {"Type", entered.Type},
              {"LinkTarget", entered.LinkTarget}}}});
  };

  if (entered.FriendlyName.empty()) return refuse("Friendly name is required");
  // With both constants checked here, the else branch further down can take whatever is not a link
  // as an upload.
  if (entered.Type != db::kDocumentTypeLink && entered.Type != db::kDocumentTypeUpload) {
    return refuse("Invalid document type");
  }
  // A reference, so the fallbacks below also change the slug that refuse puts back into the form.
  std::string& slug = entered.Slug;
  // The typed slug comes first, then one made from the name, and finally a new UUID for a name of
  // which sanitising leaves nothing.
  if (slug.empty()) slug = validator::SanitizeSlug(entered.FriendlyName);
  if (slug.empty()) slug = base::NewUUID();
  // One check covers all three sources, so a derived slug that does not pass is refused just like
  // a typed one.
  if (!validator::ValidateSlug(slug).ok()) {
    return refuse("Slug may only contain lowercase letters, numbers, dashes, and underscores");
  }
  bool taken = false;
  try {
    // A new document has no ID yet, so the second argument is empty where the update handler
    // passes its document's ID.
    taken = slugExists(slug, "");
  } catch (const std::exception&) {
    // Works on the exception being handled, so it has to be called from inside the catch block.
    base::RethrowWrapped("validate slug");
  }
  if (taken) return refuse("Slug already in use");

  db::Document doc;
  doc.FriendlyName = entered.FriendlyName;
  doc.Type = entered.Type;
  doc.LinkSlug = slug;
  // Held for the whole request, so the data directory a file is saved in is also the one it is
  // removed from after a failure.
  const auto cfg = app_.Config();
  if (doc.Type == db::kDocumentTypeLink) {
    if (entered.LinkTarget.empty()) return refuse("Link target is required");
    if (!validator::ValidateLinkTarget(entered.LinkTarget).ok()) {
      return refuse("Link target must be an http(s), file://, or smb:// URL");
    }
    doc.LinkTarget = entered.LinkTarget;
  } else {
    // A new document must come with a file, whereas the update handler takes a missing one to mean
    // that the current file stays.
    const http::FormFile* part = form.File("upload");
    if (part == nullptr) return refuse("Upload is required");
    try {
      storage::FileInfo info = saveUploadedDocument(*cfg, *part);
      // Only this branch fills these three optionals; for a link they stay empty.
      doc.UploadedPath = std::move(info.RelativePath);
      doc.MimeType = std::move(info.MimeType);
      doc.OriginalFilename = std::move(info.OriginalName);
    } catch (const UploadRefused& e) {
      return refuse(e.what());
    }
  }

  try {
    // Has to run before the insert, which binds the ID and both times; nothing else in this
    // handler sets them.
    db::BeforeCreate(doc, base::Now());
    app_.DB().acquire()->exec(
        "INSERT INTO documents (id, created_at, updated_at, friendly_name, type, link_slug, "
        "link_target, uploaded_path, original_filename, mime_type) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        doc.ID, doc.CreatedAt, doc.UpdatedAt, doc.FriendlyName, doc.Type, doc.LinkSlug,
        doc.LinkTarget, doc.UploadedPath, doc.OriginalFilename, doc.MimeType);
  } catch (const std::exception&) {
    // Any exception inside discardUpload is caught and finished there, so the one wrapped on the
    // next line is still the insert's.
    if (doc.UploadedPath) discardUpload(cfg->DataDir, *doc.UploadedPath);
    base::RethrowWrapped("create document");
  }
  redirectFlash(ctx, documentsPath(doc.ID, "assign"), kFlashSuccess,
                "Document created. Assign recipients next.");
}

void Server::handleAdminDocumentEditForm(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx);
  nlohmann::json view = documentView(doc);
  // The templates' "else" does not work inside a nested object for values that are set, so
  // each alternative gets its own flag.
  view["TypeLabel"] = capitalised(doc.Type);
  view["IsLink"] = doc.Type != db::kDocumentTypeUpload;
  // value_or folds null and empty text into one case, so either raises the flag.
  view["NoFileRecorded"] = doc.OriginalFilename.value_or("").empty();
  view["UnknownType"] = doc.MimeType.value_or("").empty();
  render(ctx, 200, "admin/documents/edit", {{"PageTitle", "Edit Document"}, {"Document", view}});
}

// A refusal here redirects to the edit page with a flash, so the form shows the stored values
// again. A new file is saved before the UPDATE and the old one deleted only after it, so this
// handler never deletes a file that the row still names.
void Server::handleAdminDocumentUpdate(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx);
  const std::string editPath = documentsPath(doc.ID, "edit");
  const auto refuse = [&](std::string_view message) {
    redirectFlash(ctx, editPath, kFlashError, message);
  };
  const http::Form& form = ctx.request().form();

  const std::string name(base::TrimSpace(form.Value("friendly_name")));
  if (name.empty()) return refuse("Friendly name is required");
  std::string slug = validator::SanitizeSlug(form.Value("link_slug"));
  if (slug.empty()) slug = validator::SanitizeSlug(name);
  // When neither the form nor the name gives a slug, the current one stays, where create would
  // generate a UUID.
  if (slug.empty()) slug = doc.LinkSlug;
  if (!validator::ValidateSlug(slug).ok()) return refuse("Invalid slug format");
  // An unchanged slug needs no lookup, since the document itself already holds it.
  if (slug != doc.LinkSlug) {
    bool taken = false;
    try {
      taken = slugExists(slug, doc.ID);
    } catch (const std::exception&) {
      base::RethrowWrapped("validate slug");
    }
    if (taken) return refuse("Slug already in use");
  }

  const auto cfg = app_.Config();
  // At most one of these two gets a value, and that choice picks the UPDATE statement below. The
  // document's type is never changed by an update.
  std::optional<std::string> target;
  std::optional<storage::FileInfo> stored;
  if (doc.Type == db::kDocumentTypeLink) {
    target = std::string(base::TrimSpace(form.Value("link_target")));
    if (target->empty()) return refuse("Link target is required");
    if (!validator::ValidateLinkTarget(*target).ok()) {
      return refuse("Link target must be an http(s), file://, or smb:// URL");
    }
  } else if (const http::FormFile* part = form.File("upload"); part != nullptr && part->size > 0) {
    // An empty part is what a browser sends when no file was chosen: keep the current file.
    try {
      stored = saveUploadedDocument(*cfg, *part);
    } catch (const UploadRefused& e) {
      return refuse(e.what());
    }
  }

  std::int64_t changed = 0;
  try {
    auto lease = app_.DB().acquire();
    // Each statement names only the columns it changes. With neither a link target nor a new file,
    // the last one leaves the upload columns as they are.
    if (target) {
      changed = lease->exec(
          "UPDATE documents SET friendly_name = ?, link_slug = ?, link_target = ?, updated_at = ? "
          "WHERE id = ? AND deleted_at IS NULL",
          name, slug, *target, base::Now(), doc.ID);
    } else if (stored) {
      changed = lease->exec(
          "UPDATE documents SET friendly_name = ?, link_slug = ?, uploaded_path = ?, mime_type = "
          "?, "
          "original_filename = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
          name, slug, stored->RelativePath, stored->MimeType, stored->OriginalName, base::Now(),
          doc.ID);
    } else {
      changed = lease->exec(
          "UPDATE documents SET friendly_name = ?, link_slug = ?, updated_at = ? "
          "WHERE id = ? AND deleted_at IS NULL",
          name, slug, base::Now(), doc.ID);
    }
  } catch (const std::exception&) {
    // The UPDATE did not go through, so the row still names the earlier file and only the new one
    // is dropped.
    if (stored) discardUpload(cfg->DataDir, stored->RelativePath);
    base::RethrowWrapped("update document");
  }
  if (changed == 0) {
    // Archived or purged since the lookup: the row still names the old file (or is gone), so
    // the new file is the one to drop and the old one must stay.
    if (stored) discardUpload(cfg->DataDir, stored->RelativePath);
    throw http::HttpError(404, "Not Found");
  }
  // Reached only once the row names the new file. A null or empty old path means there is nothing
  // to delete.
  if (stored && doc.UploadedPath && !doc.UploadedPath->empty()) {
    deleteUploadOrWarn(cfg->DataDir, *doc.UploadedPath, "could not delete replaced upload");
  }
  redirectFlash(ctx, "/admin/documents", kFlashSuccess, "Document updated");
}

// Archiving only stamps deleted_at; the row, its history and the uploaded file stay, which is what
// makes a restore possible.
void Server::handleAdminDocumentArchive(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx);
  try {
    // The condition keeps the first archiving time if a second request arrives after this one's
    // lookup.
    app_.DB().acquire()->exec(
        "UPDATE documents SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", base::Now(),
        doc.ID);
  } catch (const std::exception&) {
    base::RethrowWrapped("archive document");
  }
  redirectFlash(ctx, "/admin/documents", kFlashSuccess,
                "Document archived. Its acknowledgment history is preserved under Archive.");
}

void Server::handleAdminDocumentRestore(http::Context& ctx) {
  const db::Document doc = findArchivedDocumentByParam(ctx);
  std::int64_t changed = 0;
  try {
    // The condition lets only one of two simultaneous restores change the row; the other gets a
    // count of 0 and the message below.
    changed = app_.DB().acquire()->exec(
        "UPDATE documents SET deleted_at = NULL, updated_at = ? "
        "WHERE id = ? AND deleted_at IS NOT NULL",
        base::Now(), doc.ID);
  } catch (const db::Error& e) {
    // This handler must stand before the general one, because the first match wins. An exception
    // thrown from here leaves the whole try statement and is not caught again by the handler
    // below.
    if (!e.isUniqueViolation()) base::RethrowWrapped("restore document");
    // The partial unique index: an active document holds the slug meanwhile.
    return redirectFlash(ctx, "/admin/archive", kFlashError,
                         "Cannot restore: an active document already uses the slug " +
                             base::Quote(doc.LinkSlug) + ". Rename it first.");
  } catch (const std::exception&) {
    base::RethrowWrapped("restore document");
  }
  if (changed == 0) {
    return redirectFlash(ctx, "/admin/archive", kFlashError,
                         "Document was already restored or permanently deleted");
  }
  redirectFlash(ctx, "/admin/archive", kFlashSuccess, "Document restored");
}

// Dependent rows go first and the document last, all in one transaction. The file is removed only
// after that, because a deleted file cannot be rolled back with the rows.
void Server::handleAdminDocumentPurge(http::Context& ctx) {
  const db::Document doc = findArchivedDocumentByParam(ctx);
  // Declared outside the lambda to carry the path past the transaction. The lookup returns an
  // optional around an optional column, and value_or flattens it: no row and a null column both
  // end as nullopt.
  std::optional<std::string> uploadedPath;
  try {
    app_.DB().transaction([&](db::Connection& c) {
      // Read inside the transaction: the file to remove is the one the purged row names.
      uploadedPath =
          c.find(
               "SELECT uploaded_path FROM documents WHERE id = ? AND deleted_at IS NOT NULL",
               [](const db::Row& r) { return r.optText(0); }, doc.ID)
              .value_or(std::nullopt);
      c.exec("DELETE FROM assignments WHERE document_id = ?", doc.ID);
      c.exec("DELETE FROM access_logs WHERE document_id = ?", doc.ID);
      c.exec("DELETE FROM acknowledgments WHERE document_id = ?", doc.ID);
      c.exec("DELETE FROM notification_logs WHERE document_id = ?", doc.ID);
      // A count of 0 means the document was restored or deleted since the lookup. The throw then
      // abandons the transaction, so the four deletes above do not take effect and a restored
      // document keeps its history.
      if (c.exec("DELETE FROM documents WHERE id = ? AND deleted_at IS NOT NULL", doc.ID) == 0) {
        throw errNoLongerArchived();
      }
    });
  } catch (const errNoLongerArchived&) {
    return redirectFlash(ctx, "/admin/archive", kFlashError,
                         "Purge cancelled: the document was restored or already deleted");
  } catch (const std::exception&) {
    base::RethrowWrapped("purge document");
  }
  // Deleting the file any earlier could leave a document whose purge was cancelled without its
  // upload.
  if (uploadedPath && !uploadedPath->empty()) {
    deleteUploadOrWarn(app_.Config()->DataDir, *uploadedPath,
                       "could not delete upload for purged document");
  }
  redirectFlash(ctx, "/admin/archive", kFlashSuccess, "Document permanently deleted");
}

}  // namespace veridy::server
