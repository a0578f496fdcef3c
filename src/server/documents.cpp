/*
 * Serves the administrator's document list and forms while keeping the rows in the store and the
 * uploaded files in the data directory in step. A submitted form is checked field by field, the
 * first problem ending the request, and an upload is saved only once the other checks have passed.
 * No transaction spans row and file, so the order of steps does the work: a new file is stored
 * before the row that names it and deleted again if that row is not written, while an old file is
 * deleted only after the store has let go of it.
 */
#include "server/documents.h"

#include <chrono>
#include <map>
#include <optional>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "server/deadline_form.h"
#include "server/lookups.h"
#include "server/pages/documents.h"
#include "storage/storage.h"
#include "validator/validator.h"

namespace veridy::server {

namespace {

constexpr std::string_view kInvalidLinkTarget = "Link target must be an http(s), file://, or smb:// URL";

// Counted with characters(), not in bytes, and enforced only when a new version is published.
constexpr std::size_t kMaxChangeNote = 2000;

// UTF-8 characters: every byte that does not continue a sequence.
std::size_t characters(std::string_view text) {
  // Continuation bytes have the top bits 10: "né" is the bytes 6E C3 A9, of which A9 & 0xC0 gives
  // 0x80 and is skipped, so the result is 2.
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The refusal of a title or link target that is too long, or a title with control characters.
std::string titleProblem(std::string_view title) {
  // An empty result means accepted. An empty title passes too, so callers refuse that case before
  // they ask here.
  if (base::CountCharacters(title) > validator::kMaxTextLength)
    return "Friendly name can have at most " + std::to_string(validator::kMaxTextLength) +
           " characters";
  if (base::HasControlCharacter(title))
    return "Friendly name cannot contain control characters such as line breaks";
  return {};
}

// Checks the length alone; the form of the URL is left to ValidateLinkTarget, which callers run
// afterwards.
std::string linkTargetProblem(std::string_view target) {
  if (base::CountCharacters(target) > validator::kMaxLinkTargetLength)
    return "Link target can have at most " + std::to_string(validator::kMaxLinkTargetLength) +
           " characters";
  return {};
}

// A refusal of the uploaded file that is shown to the administrator with its own text.
class UploadRefused final : public base::Error {
 public:
  using base::Error::Error;
};

std::string documentsPath(std::string_view id, std::string_view action) {
  return "/admin/documents/" + std::string(id) + "/" + std::string(action);
}

// What follows the last '/' or '\': browsers on some systems send the whole client path.
std::string_view lastPathElement(std::string_view name) {
  // "C:\docs\plan.pdf" gives "plan.pdf", a name without separators comes back whole, and one that
  // ends in a separator gives an empty view. The result points into the argument and must not
  // outlive it.
  const auto sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

// Moves the uploaded part into docs/; from then on the request no longer owns its file. A
// failure comes back as UploadRefused carrying the text the administrator sees (the size
// limit, a write failure), and the part stays the request's to remove.
storage::FileInfo saveUploadedDocument(const config::Config& cfg, http::Request& req,
                                       const http::FormFile& part) {
  storage::FileInfo info;
  try {
    info = storage::MoveUpload(cfg.DataDir, lastPathElement(part.fileName), cfg.MaxUploadSize,
                               part.tempPath.string());
  } catch (const std::exception& e) {
    throw UploadRefused(e.what());
  }
  // Reached only when the move succeeded. Releasing any earlier would leave a part whose move
  // failed with nobody to remove it.
  req.ReleaseFormFile(part);
  return info;
}

// Best effort, with a warning: the database no longer refers to the file, or never did.
void deleteUpload(const std::string& dataDir, const std::string& relPath, std::string_view message) {
  // Nothing derived from std::exception leaves this function, so it can run inside a catch block
  // whose closing `throw;` must still pass on the first error.
  try {
    storage::Delete(dataDir, relPath);
  } catch (const std::exception& e) {
    log::Warn(message, {{"path", relPath}, {"error", e}});
  }
}

}  // namespace

// The handlers capture `this`, so the object must stay at its address for as long as the routes
// can be called.
void DocumentsArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/documents", [this](http::Context& c) { handleAdminDocumentsList(c); });
  admin.Get("/documents/new", [this](http::Context& c) { handleAdminDocumentNewForm(c); });
  admin.Post("/documents", [this](http::Context& c) { handleAdminDocumentCreate(c); });
  admin.Get("/documents/:id/edit", [this](http::Context& c) { handleAdminDocumentEditForm(c); });
  admin.Post("/documents/:id", [this](http::Context& c) { handleAdminDocumentUpdate(c); });
  admin.Post("/documents/:id/archive", [this](http::Context& c) { handleAdminDocumentArchive(c); });
  admin.Post("/documents/:id/restore", [this](http::Context& c) { handleAdminDocumentRestore(c); });
  admin.Post("/documents/:id/purge", [this](http::Context& c) { handleAdminDocumentPurge(c); });
}

void DocumentsArea::handleAdminDocumentsList(http::Context& ctx) {
  auto& req = ctx.request();
  // One instant serves both deadline queries, so the overdue and this-week sets cannot disagree
  // about what the current time is.
  const base::Time now = base::Now();
  pages::DocumentsPage page;
  page.Documents = documents_.summaries();
  page.Overdue = deadlines_.overdueByDocument(now);
  // Taken before the filters shrink the list, so it stays the total whatever the query asks for.
  page.All = static_cast<std::int64_t>(page.Documents.size());
  page.Search = base::TrimSpace(req.Query("q"));
  // Unknown values filter nothing.
  if (const std::string_view type = req.Query("type"); type == db::kDocumentTypeLink || type == db::kDocumentTypeUpload) {
    page.Type = std::string(type);
  }
  if (const std::string_view due = req.Query("due"); due == "overdue" || due == "week") page.Due = std::string(due);
  std::map<std::string, std::int64_t> dueSoon;
  if (page.Due == "week") dueSoon = deadlines_.dueThisWeekByDocument(now);
  const std::string needle = base::ToLower(page.Search);
  // Returning true drops the row. Type, due date and search must all match for a document to stay,
  // and an unset filter drops nothing.
  std::erase_if(page.Documents, [&](const store::documentSummary& d) {
    if (!page.Type.empty() && d.Document.Type != page.Type) return true;
    if (page.Due == "overdue" && !page.Overdue.contains(d.Document.ID)) return true;
    if (page.Due == "week" && !dueSoon.contains(d.Document.ID)) return true;
    // A hit in either name or slug is enough. Only the name is lowered here, because slugs are
    // accepted in lowercase only: "HR" becomes "hr" and finds both "HR Policy" and "hr-policy".
    return !needle.empty() && base::ToLower(d.Document.FriendlyName).find(needle) == std::string::npos &&
           d.Document.LinkSlug.find(needle) == std::string::npos;
  });
  renderer_.render(ctx, 200, page);
}

void DocumentsArea::handleAdminDocumentNewForm(http::Context& ctx) {
  renderer_.render(ctx, 200, pages::DocumentNewPage{});
}

void DocumentsArea::handleAdminDocumentCreate(http::Context& ctx) {
  const http::Form& form = ctx.request().form();
  // Filled by position, so the values must follow the member order of documentFormData. They are
  // kept apart from the document so that a refusal can show the form again as entered.
  pages::documentFormData entered{std::string(base::TrimSpace(form.Value("friendly_name"))),
                                          validator::SanitizeSlug(form.Value("link_slug")),
                                          std::string(base::TrimSpace(form.Value("type"))),
                                          std::string(base::TrimSpace(form.Value("link_target"))),
                                          !form.Value("require_opening").empty()};
  // Parsed ahead of every check because refuse() needs the typed fields; its own error waits until
  // the other common fields have been accepted.
  const DeadlineInput deadline = deadlineFromForm(form, base::Now());
  // Captures by reference: a refusal after the slug was derived below shows the derived slug in
  // the form, not the blank one that was sent.
  const auto refuse = [&](std::string_view message) {
    renderer_.render(ctx, 200,
                     pages::DocumentNewPage{.Error = std::string(message), .Form = entered, .Deadline = deadline.Fields});
  };

  if (entered.FriendlyName.empty()) return refuse("Friendly name is required");
  if (const std::string p = titleProblem(entered.FriendlyName); !p.empty()) return refuse(p);
  if (entered.Type != db::kDocumentTypeLink && entered.Type != db::kDocumentTypeUpload) {
    return refuse("Invalid document type");
  }
  std::string& slug = entered.Slug;
  // A blank slug is derived from the title, and a title that yields nothing falls back to a UUID.
  // Whatever the source, the result still goes through ValidateSlug.
  if (slug.empty()) slug = validator::SlugFromTitle(entered.FriendlyName);
  if (slug.empty()) slug = base::NewUUID();
  if (!validator::ValidateSlug(slug).ok()) {
    return refuse("Slug may only contain lowercase letters, numbers, dashes, and underscores");
  }
  if (documents_.slugTaken(slug)) return refuse("Slug already in use");
  // Nothing has been stored up to here, so none of these refusals has anything to undo.
  if (!deadline.Error.empty()) return refuse(deadline.Error);

  db::Document doc;
  doc.FriendlyName = entered.FriendlyName;
  doc.Type = entered.Type;
  doc.LinkSlug = slug;
  doc.RequireOpening = entered.RequireOpening;
  // Held for the rest of the request, so that saving the file and removing it after a failure use
  // the same DataDir.
  const auto cfg = config_();
  if (doc.Type == db::kDocumentTypeLink) {
    if (entered.LinkTarget.empty()) return refuse("Link target is required");
    if (const std::string p = linkTargetProblem(entered.LinkTarget); !p.empty()) return refuse(p);
    if (!validator::ValidateLinkTarget(entered.LinkTarget).ok()) return refuse(kInvalidLinkTarget);
    doc.LinkTarget = entered.LinkTarget;
  } else {
    const http::FormFile* part = form.File("upload");
    if (part == nullptr) return refuse("Upload is required");
    try {
      // Read before the save, which releases the part, so the hash does not depend on what the
      // release leaves behind.
      doc.ContentSha256 = part->sha256;
      storage::FileInfo info = saveUploadedDocument(*cfg, ctx.request(), *part);
      doc.UploadedPath = std::move(info.RelativePath);
      doc.MimeType = std::move(info.MimeType);
      doc.OriginalFilename = std::move(info.OriginalName);
    } catch (const UploadRefused& e) {
      // Only a failed save becomes a message on the form; other exceptions pass through to the
      // caller.
      return refuse(e.what());
    }
  }

  try {
    documents_.create(doc);
  } catch (const std::exception&) {
    // The row that would have named the new file does not exist: the file must not stay.
    if (doc.UploadedPath) deleteUpload(cfg->DataDir, *doc.UploadedPath, "could not delete orphaned upload");
    throw;
  }
  // Has to follow create(), which fills in doc.ID; nothing above sets it.
  deadlines_.setForDocument(doc.ID, deadline.Deadline);
  // The past date does not stop the creation, so this warning goes out in addition to the success
  // message.
  if (deadline.PastDue) renderer_.setFlash(ctx, kFlashError, kPastDueWarning);
  renderer_.redirectFlash(ctx, documentsPath(doc.ID, "assign"), kFlashSuccess,
                          "Document created. Assign recipients next.");
}

void DocumentsArea::handleAdminDocumentEditForm(http::Context& ctx) {
  db::Document doc = findDocumentByParam(ctx, documents_);
  // Looked up before the render call, because doc is moved into the page there and its ID must be
  // read first.
  const pages::DeadlineFields deadline = pages::DeadlineFields::From(deadlines_.forDocument(doc.ID));
  renderer_.render(ctx, 200, pages::DocumentEditPage{std::move(doc), deadline});
}

void DocumentsArea::handleAdminDocumentUpdate(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, documents_);
  const std::string editPath = documentsPath(doc.ID, "edit");
  // Unlike in the create handler, a refusal redirects to the edit page, which loads the stored
  // document again, so the typed values are not kept.
  const auto refuse = [&](std::string_view message) {
    renderer_.redirectFlash(ctx, editPath, kFlashError, message);
  };
  const http::Form& form = ctx.request().form();

  store::DocumentChange change;
  change.FriendlyName = std::string(base::TrimSpace(form.Value("friendly_name")));
  if (change.FriendlyName.empty()) return refuse("Friendly name is required");
  if (const std::string p = titleProblem(change.FriendlyName); !p.empty()) return refuse(p);
  // Browsers leave an unticked checkbox out of the form, so a missing value means false.
  change.RequireOpening = !form.Value("require_opening").empty();
  std::string& slug = change.LinkSlug;
  slug = validator::SanitizeSlug(form.Value("link_slug"));
  if (slug.empty()) slug = validator::SlugFromTitle(change.FriendlyName);
  // The last resort is the slug the document already has, where creation would make up a UUID.
  if (slug.empty()) slug = doc.LinkSlug;
  if (!validator::ValidateSlug(slug).ok()) return refuse("Invalid slug format");
  // An unchanged slug skips the lookup, so a document is never refused over the slug it already
  // holds.
  if (slug != doc.LinkSlug && documents_.slugTaken(slug, doc.ID)) return refuse("Slug already in use");
  const DeadlineInput deadline = deadlineFromForm(form, base::Now());
  if (!deadline.Error.empty()) return refuse(deadline.Error);
  // A new version keeps the replaced upload: the earlier version's acknowledgments name it.
  const bool newVersion = !form.Value("new_version").empty();
  const std::string note(base::TrimSpace(form.Value("change_note")));
  // A plain update does not store the note, so its length matters only for a new version.
  if (newVersion && characters(note) > kMaxChangeNote) {
    return refuse("The change note can have at most " + std::to_string(kMaxChangeNote) + " characters");
  }

  const auto cfg = config_();
  // The stored type decides. The form's own type is not read, so an edit cannot turn a link into
  // an upload or the reverse.
  if (doc.Type == db::kDocumentTypeLink) {
    change.LinkTarget = std::string(base::TrimSpace(form.Value("link_target")));
    if (change.LinkTarget->empty()) return refuse("Link target is required");
    if (const std::string p = linkTargetProblem(*change.LinkTarget); !p.empty()) return refuse(p);
    if (!validator::ValidateLinkTarget(*change.LinkTarget).ok()) return refuse(kInvalidLinkTarget);
  } else if (const http::FormFile* part = form.File("upload"); part != nullptr && part->size > 0) {
    // An empty part is what a browser sends when no file was chosen: keep the current file.
    try {
      std::string sha256 = part->sha256;
      storage::FileInfo info = saveUploadedDocument(*cfg, ctx.request(), *part);
      // From here on a set NewFile means that a file lies in docs/ which no row names yet; each
      // failure path below uses it to decide whether to clean up.
      change.NewFile = {std::move(info.RelativePath), std::move(info.MimeType), std::move(info.OriginalName),
                        std::move(sha256)};
    } catch (const UploadRefused& e) {
      return refuse(e.what());
    }
  }

  // Both calls report "no such active document" without throwing, update() by false and
  // publishVersion() by an empty optional, and `changed` joins the two for the check below.
  bool changed = false;
  std::optional<std::int64_t> version;
  try {
    if (newVersion) {
      version = documents_.publishVersion(doc.ID, change, note);
      changed = version.has_value();
    } else {
      changed = documents_.update(doc.ID, change);
    }
  } catch (const std::exception&) {
    if (change.NewFile) deleteUpload(cfg->DataDir, change.NewFile->RelativePath, "could not delete orphaned upload");
    throw;
  }
  if (!changed) {
    // Archived or purged since the lookup: the row still names the old file (or is gone), so
    // the new file is the one to drop and the old one must stay.
    if (change.NewFile) deleteUpload(cfg->DataDir, change.NewFile->RelativePath, "could not delete orphaned upload");
    // Must not return: the lines below would go on to delete the old upload, which the row may
    // still name.
    notFound();
  }
  // Safe to reach only after the store accepted the change, since until then the row names the old
  // file. A link, or an upload edited without a new file, has nothing to delete.
  if (!newVersion && change.NewFile && doc.UploadedPath && !doc.UploadedPath->empty()) {
    deleteUpload(cfg->DataDir, *doc.UploadedPath, "could not delete replaced upload");
  }
  deadlines_.setForDocument(doc.ID, deadline.Deadline);
  if (deadline.PastDue) renderer_.setFlash(ctx, kFlashError, kPastDueWarning);
  // Set only by publishVersion, so a plain update falls through to the document list instead of
  // the status page.
  if (version) {
    return renderer_.redirectFlash(
        ctx, documentsPath(doc.ID, "status"), kFlashSuccess,
        "Version " + std::to_string(*version) +
            " published: every recipient must acknowledge it again. Use Notify All to tell them.");
  }
  renderer_.redirectFlash(ctx, "/admin/documents", kFlashSuccess, "Document updated");
}

void DocumentsArea::handleAdminDocumentArchive(http::Context& ctx) {
  const db::Document doc = findDocumentByParam(ctx, documents_);
  // Uploaded files are left in place, so a restored document still has them; removing them is left
  // to the purge.
  documents_.archive(doc.ID);
  renderer_.redirectFlash(ctx, "/admin/documents", kFlashSuccess,
                          "Document archived. Its acknowledgment history is preserved under Archive.");
}

void DocumentsArea::handleAdminDocumentRestore(http::Context& ctx) {
  const db::Document doc = findArchivedDocumentByParam(ctx, documents_);
  // The document may have changed since the lookup, and its slug may have been taken while it was
  // archived, hence the two refusals. Each case returns by itself, so a newly added outcome needs
  // its own answer here.
  switch (documents_.restore(doc.ID)) {
    case store::RestoreOutcome::kRestored:
      return renderer_.redirectFlash(ctx, "/admin/archive", kFlashSuccess, "Document restored");
    case store::RestoreOutcome::kGone:
      return renderer_.redirectFlash(ctx, "/admin/archive", kFlashError,
                                     "Document was already restored or permanently deleted");
    case store::RestoreOutcome::kSlugTaken:
      return renderer_.redirectFlash(ctx, "/admin/archive", kFlashError,
                                     "Cannot restore: an active document already uses the slug " +
                                         base::Quote(doc.LinkSlug) + ". Rename it first.");
  }
}

void DocumentsArea::handleAdminDocumentPurge(http::Context& ctx) {
  const db::Document doc = findArchivedDocumentByParam(ctx, documents_);
  std::vector<std::string> uploads;
  try {
    // The store goes first and hands back the paths to delete. There can be several, because
    // publishing a version keeps the upload it replaces. If the purge is cancelled, no file has
    // been touched.
    uploads = documents_.purge(doc.ID);
  } catch (const store::errNoLongerArchived&) {
    return renderer_.redirectFlash(ctx, "/admin/archive", kFlashError,
                                   "Purge cancelled: the document was restored or already deleted");
  }
  for (const std::string& path : uploads) {
    // A file that cannot be deleted is only logged; the rest are still tried and the purge is
    // reported as done.
    deleteUpload(config_()->DataDir, path, "could not delete upload for purged document");
  }
  renderer_.redirectFlash(ctx, "/admin/archive", kFlashSuccess, "Document permanently deleted");
}

}  // namespace veridy::server
