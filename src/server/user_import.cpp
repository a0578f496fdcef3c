/*
 * Takes a CSV of recipients through upload, preview and confirm or cancel, and sends the active
 * recipients out as CSV. An upload whose file passes ReadImportFile is moved into pendingDir_
 * under a random id, and the session records that id with the file's shown name. The later steps
 * go through pendingOf, which ties the route's id to the session's and checks the file's age.
 * Preview and confirm each parse the file anew, so no rows are held between requests. forget ends
 * an import by dropping the file and both session keys.
 */
#include "server/user_import.h"

#include <fcntl.h>
#include <malloc.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/crypto.h"
#include "base/csv.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "http/temp_file.h"
#include "server/import_file.h"
#include "server/pages/user_import.h"
#include "store/groups.h"

namespace veridy::server {

namespace {

// The two session keys are set together by an upload and deleted together by forget. There is one
// id per session, so a session has at most one import waiting.
constexpr std::string_view kSessionID = "user_import";
constexpr std::string_view kSessionName = "user_import_name";
constexpr std::string_view kGone =
    "This import is no longer waiting: it was confirmed, cancelled or has expired. Upload the file "
    "again.";

// What follows the last '/' or '\': browsers on some systems send the whole client path.
std::string lastPathElement(std::string_view name) {
  // Both separators count, whichever comes last: "C:\lists\staff.csv" gives "staff.csv", a bare
  // name stays as it is, and a name ending in a separator gives an empty string.
  const auto sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

// Accepts exactly 32 lowercase hex digits, the shape the upload's ids need to be found again. The
// id becomes part of a file path, so no separator or dot may get through.
bool isPendingID(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A file that is already gone is no error to std::filesystem::remove. Any other failure is logged
// and the caller goes on, since a leftover file must not fail the request.
void removeQuietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) log::Warn("remove import file", {{"path", path.string()}, {"error", ec.message()}});
}

// A file's rows (up to tens of megabytes) are freed in whichever allocator arena the request's
// thread used, and glibc keeps them there; the next step of the import runs on another thread
// and arena, so without this each step would add its own file's worth to the resident size.
void releaseFreedMemory() {
  ::malloc_trim(0);
}

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return pages::groupedNumber(n) + " " + std::string(n == 1 ? one : many);
}

// The column chosen to name each row's group, as the preview's select and the confirm's form
// field `group` send it: a column position; anything else chooses none.
std::optional<std::size_t> groupColumnOf(std::string_view value) {
  value = base::TrimSpace(value);
  std::size_t n = 0;
  // from_chars must consume the whole text: "3" gives 3, while "3a" stops early and gives none. A
  // sign is refused because the type is unsigned, and a number too large for size_t comes back as
  // an error.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace

// pendingDir_ is built from the member spoolDir_, not from the parameter, which has been moved
// from by then. This relies on spoolDir_ being declared before pendingDir_ in the class.
UserImportArea::UserImportArea(Renderer& renderer, std::shared_ptr<http::SessionStore> sessions,
                               db::Database& database, ConfigSource config,
                               std::filesystem::path spoolDir)
    : renderer_(renderer),
      sessions_(std::move(sessions)),
      import_(database),
      config_(std::move(config)),
      spoolDir_(std::move(spoolDir)),
      pendingDir_(spoolDir_ / "imports") {}

// The handlers capture this, so the area must outlive the routes and stay at the same address.
void UserImportArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/users/import", [this](http::Context& c) { handleAdminUserImportForm(c); });
  admin.Post("/users/import", [this](http::Context& c) { handleAdminUserImportUpload(c); });
  admin.Get("/users/import/:id", [this](http::Context& c) { handleAdminUserImportPreview(c); });
  admin.Post("/users/import/:id/confirm",
             [this](http::Context& c) { handleAdminUserImportConfirm(c); });
  admin.Post("/users/import/:id/cancel",
             [this](http::Context& c) { handleAdminUserImportCancel(c); });
  admin.Get("/users/export.csv", [this](http::Context& c) { handleAdminUsersExport(c); });
}

void UserImportArea::handleAdminUserImportForm(http::Context& ctx) {
  pages::UserImportPage page;
  page.MaxUploadSize = config_()->MaxUploadSize;
  renderer_.render(ctx, 200, page);
}

void UserImportArea::handleAdminUserImportUpload(http::Context& ctx) {
  const auto cfg = config_();
  http::Request& req = ctx.request();
  const http::FormFile* part = req.form().File("file");
  pages::UserImportPage page;
  page.MaxUploadSize = cfg->MaxUploadSize;
  // A refusal renders the upload page again with its problems and leaves the session alone, so an
  // import already waiting there survives a refused upload.
  const auto refuse = [&](std::vector<std::string> problems) {
    page.Problems = std::move(problems);
    renderer_.render(ctx, 200, page);
  };
  // A browser sends an empty name and no bytes when no file was chosen. A named file of zero bytes
  // passes here and is left to ReadImportFile to judge.
  if (part == nullptr || (part->fileName.empty() && part->size == 0))
    return refuse({"Choose a CSV file to import"});
  page.FileName = lastPathElement(part->fileName);
  if (part->size > static_cast<std::uint64_t>(cfg->MaxUploadSize)) {
    return refuse({"The file exceeds the maximum allowed size of " +
                   std::to_string(cfg->MaxUploadSize) + " bytes"});
  }
  // Only the verdict is kept: the rows are read again by the preview.
  std::vector<std::string> problems = ReadImportFile(part->tempPath).Problems;
  releaseFreedMemory();
  if (!problems.empty()) return refuse(std::move(problems));

  sweep();
  std::error_code ec;
  // Errors of these two calls are not examined by themselves: the rename resets ec and fails if
  // the directory is missing. The permissions keep the waiting files to the server's own account.
  std::filesystem::create_directories(pendingDir_, ec);
  std::filesystem::permissions(pendingDir_, std::filesystem::perms::owner_all, ec);
  const std::string id = base::RandomHex(16);
  const std::filesystem::path path = pendingDir_ / (id + ".csv");
  // A rename moves the file without copying it but works only within one filesystem, so the
  // request's temporary files and the spool directory must share one. It also keeps the
  // modification time, from which the file's age is counted.
  std::filesystem::rename(part->tempPath, path, ec);
  if (ec) throw base::Error(base::Wrap("keep import file", ec.message()));
  req.ReleaseFormFile(*part);

  http::Session& session = sessions_->Get(ctx);
  // Done only once the new file is in place. The stored id is checked for its shape again before
  // it goes into a path.
  if (const auto previous = session.Get(kSessionID); previous && isPendingID(*previous)) {
    removeQuietly(pendingDir_ / (*previous + ".csv"));
  }
  session.Set(kSessionID, id);
  session.Set(kSessionName, page.FileName);
  session.Save();
  ctx.response().Redirect("/admin/users/import/" + id);
}

void UserImportArea::handleAdminUserImportPreview(http::Context& ctx) {
  const auto pending = pendingOf(ctx);
  if (!pending) return renderer_.redirectFlash(ctx, "/admin/users/import", kFlashError, kGone);
  std::string problem;
  auto& req = ctx.request();
  // The page keeps what it shows; the file's rows go before it is rendered.
  std::optional<pages::UserImportPreviewPage> built =
      [&]() -> std::optional<pages::UserImportPreviewPage> {
    // A column that is not (or no longer) an ignored one maps nothing.
    const ImportFile file = ReadImportFile(pending->Path, groupColumnOf(req.Query("group")));
    // A refused file ends the import: the problem is carried out of the lambda and the empty
    // result makes the handler forget the file.
    if (!file.Problems.empty()) {
      problem = file.Problems.front();
      return std::nullopt;
    }
    pages::Listing list = pages::Listing::FromQuery("/admin/users/import/" + pending->ID, "",
                                                    req.Query("page"), req.Query("status"));
    // Taken from what the file accepted, not from the query, so a column that was refused is not
    // carried on in the listing.
    if (file.GroupColumn) list.Group = std::to_string(*file.GroupColumn);
    pages::UserImportPreviewPage page = pages::UserImportPreviewPage::Of(
        file.Rows, import_.preview(file.Rows, file.Columns), file.Columns.Groups, std::move(list));
    page.Ignored = file.Ignored;
    page.GroupColumn = file.GroupColumn;
    return page;
  }();
  releaseFreedMemory();
  if (!built) {
    forget(ctx, *pending);
    return renderer_.redirectFlash(ctx, "/admin/users/import", kFlashError, problem);
  }
  pages::UserImportPreviewPage& page = *built;
  page.ID = pending->ID;
  page.FileName = pending->FileName;
  renderer_.render(ctx, 200, page);
}

void UserImportArea::handleAdminUserImportConfirm(http::Context& ctx) {
  const auto pending = pendingOf(ctx);
  if (!pending) return renderer_.redirectFlash(ctx, "/admin/users", kFlashError, kGone);
  // The column mapped to groups, as the preview showed it; checked against the file again.
  const std::string_view asked = base::TrimSpace(ctx.request().FormValue("group"));
  const std::optional<std::size_t> groupColumn = groupColumnOf(asked);
  const ImportFile file = ReadImportFile(pending->Path, groupColumn);
  if (!file.Problems.empty()) {
    forget(ctx, *pending);
    return renderer_.redirectFlash(ctx, "/admin/users/import", kFlashError, file.Problems.front());
  }
  // An empty choice means importing without a group column, but a choice that maps nothing must
  // not silently do the same. The import stays pending, so the administrator can choose again on
  // the preview.
  if (!asked.empty() && !file.GroupColumn) {
    releaseFreedMemory();
    return renderer_.redirectFlash(ctx, "/admin/users/import/" + pending->ID, kFlashError,
                                   "The column chosen for groups is not one this file's import ignores: "
                                   "choose it again");
  }
  // Applied before forget: if this throws, the file and the session keys remain and the confirm
  // can be repeated.
  const store::ImportCounts counts = import_.apply(file.Rows, file.Columns);
  releaseFreedMemory();
  forget(ctx, *pending);
  log::Info("users imported", {{"file", pending->FileName},
                               {"created", counts.Created},
                               {"updated", counts.Updated},
                               {"unchanged", counts.Unchanged},
                               {"skipped", counts.Errors}});
  std::string message = "Import finished: " + pages::groupedNumber(counts.Created) + " created, " +
                        pages::groupedNumber(counts.Updated) + " updated, " +
                        pages::groupedNumber(counts.Unchanged) + " unchanged";
  if (counts.Errors > 0)
    message += ", " + plural(counts.Errors, "row", "rows") + " with errors skipped";
  renderer_.redirectFlash(ctx, "/admin/users", kFlashSuccess, message);
}

void UserImportArea::handleAdminUserImportCancel(http::Context& ctx) {
  if (const auto pending = pendingOf(ctx)) forget(ctx, *pending);
  renderer_.redirectFlash(ctx, "/admin/users", kFlashSuccess,
                          "Import cancelled: nothing was changed");
}

void UserImportArea::handleAdminUsersExport(http::Context& ctx) {
  // Written to a spool file as the rows come, then sent from it: the list may be long, and a
  // failure half-way must not leave a truncated download that looks whole.
  http::TempFile spool = http::TempFile::Create(spoolDir_, "export");
  // The byte order mark lets spreadsheet programs recognise the text as UTF-8.
  std::string buffer(base::kUtf8ByteOrderMark);
  // The header's order must match the order of the values written for each user below.
  base::AppendCsvRecord(buffer, {kImportColumns[0], kImportColumns[1], kImportColumns[2],
                                 kImportColumns[3], kImportColumns[4]});
  constexpr std::size_t kBlock = 64 * 1024;
  import_.eachActive([&](const db::User& u, const std::vector<std::string>& groups) {
    base::AppendCsvRecord(buffer,
                          {u.Name, u.Email.value_or(""), u.SlackHandle.value_or(""),
                           u.RocketChatUsername.value_or(""), store::Groups::formatList(groups)});
    // Checked after a whole record is appended, so the buffer may pass 64 KiB by part of one
    // record, and memory stays bounded however long the list is.
    if (buffer.size() >= kBlock) {
      spool.Write(buffer);
      buffer.clear();
    }
  });
  // Writes what is left under a full block. With no active recipients that is just the mark and
  // the header.
  spool.Write(buffer);
  spool.Close();
  // A descriptor of its own, because spool is destroyed when the handler returns; on Linux an open
  // file stays readable even after its path is removed.
  http::FileHandle fd(::open(spool.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw base::Error(base::Wrap("open export", std::strerror(errno)));
  http::Response& res = ctx.response();
  res.SendFile(std::move(fd), spool.size(), "text/csv; charset=utf-8; header=present");
  // The first ten characters of the timestamp are its date, so the file is named for the UTC day.
  res.Set("Content-Disposition", "attachment; filename=\"recipients-" +
                                     base::FormatISO8601UTC(base::Now()).substr(0, 10) + ".csv\"");
  // The list holds names and addresses, which should not stay in a browser's or proxy's cache.
  res.Set("Cache-Control", "no-store");
}

std::optional<UserImportArea::Pending> UserImportArea::pendingOf(http::Context& ctx) {
  const std::string id(ctx.request().Param("id"));
  http::Session& session = sessions_->Get(ctx);
  const auto held = session.Get(kSessionID);
  // The id must be the session's own, so knowing another session's id is not enough, and the path
  // is built only after this check.
  if (!held || *held != id || !isPendingID(id)) return std::nullopt;
  Pending p{id, session.Get(kSessionName).value_or("import.csv"), pendingDir_ / (id + ".csv")};
  std::error_code ec;
  // One call tells both whether the file still exists and how old it is. When it is missing the
  // session keys stay until the next upload overwrites them.
  const auto written = std::filesystem::last_write_time(p.Path, ec);
  if (ec) return std::nullopt;
  if (std::filesystem::file_time_type::clock::now() - written > kPendingLifetime) {
    forget(ctx, p);
    return std::nullopt;
  }
  return p;
}

// The session is cleared even if the file could not be removed; a later sweep then finds the
// leftover by its age.
void UserImportArea::forget(http::Context& ctx, const Pending& pending) {
  removeQuietly(pending.Path);
  http::Session& session = sessions_->Get(ctx);
  session.Delete(kSessionID);
  session.Delete(kSessionName);
  session.Save();
}

void UserImportArea::sweep() {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  // Before the first upload the directory does not exist; the error goes into ec and the loop has
  // nothing to visit.
  for (const auto& entry : std::filesystem::directory_iterator(pendingDir_, ec)) {
    std::error_code ignored;
    // Another request may remove the file between the listing and this call, so an unreadable time
    // skips the entry.
    const auto written = entry.last_write_time(ignored);
    if (!ignored && now - written > kPendingLifetime) removeQuietly(entry.path());
  }
}

}  // namespace veridy::server
