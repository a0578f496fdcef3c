#include "server/exports.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "base/csv.h"
#include "base/error.h"
#include "http/http_error.h"
#include "http/temp_file.h"
#include "server/delivery.h"
#include "server/lookups.h"
#include "server/pages/evidence.h"
#include "storage/storage.h"

namespace veridy::server {

namespace {

constexpr std::string_view kCsvContentType = "text/csv; charset=utf-8; header=present";

// A CSV answer built on disk: records are written as they come, in blocks, and the finished
// file is sent from there. The file's name is removed as soon as the answer holds it open,
// so nothing is left behind once the answer has been sent, or when the export fails half-way.
class CsvSpool {
 public:
  explicit CsvSpool(const std::filesystem::path& dir)
      : file_(http::TempFile::Create(dir, "export")) {
    buffer_.reserve(kBlock + 4096);
    buffer_ += base::kUtf8ByteOrderMark;
  }

  void record(std::initializer_list<std::string_view> fields) {
    base::AppendCsvRecord(buffer_, fields);
    if (buffer_.size() >= kBlock) flush();
  }

  void send(http::Response& res, const std::string& fileName) {
    flush();
    file_.Close();
    http::FileHandle fd(::open(file_.path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw base::Error(base::Wrap("open export", std::strerror(errno)));
    res.SendFile(std::move(fd), file_.size(), kCsvContentType);
    res.Set("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    res.Set("Cache-Control", "no-store");
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;

  void flush() {
    file_.Write(buffer_);
    buffer_.clear();
  }

  http::TempFile file_;
  std::string buffer_;
};

// The rows come through the store, which adds its context to whatever a row's writing
// throws; a full disk must still answer as a full disk.
template <typename Fn>
void writingRows(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (!base::IsCausedBy<http::InsufficientStorageError>(e)) throw;
    throw http::InsufficientStorageError(e.what());
  }
}

// ASCII letters and digits of `text`, every other run of characters one dash, at most 60;
// `fallback` when nothing is left. Safe in a quoted header parameter and in every file system.
std::string safeFileStem(std::string_view text, std::string_view fallback) {
  std::string out;
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      if (out.size() >= 60) break;
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string(fallback) : out;
}

std::string csvTime(const std::optional<base::Time>& t) {
  return t ? base::FormatISO8601UTC(*t) : "";
}

std::string today() {
  return base::FormatISO8601UTC(base::Now()).substr(0, 10);
}

// "1: <time>; 2: <time>" for the acknowledgments of earlier versions; empty without any.
std::string earlierAcks(const store::Engagement& a) {
  std::string out;
  for (const auto& e : a.EarlierAcks) {
    if (!out.empty()) out += "; ";
    out += std::to_string(e.Version) + ": " + base::FormatISO8601UTC(e.At);
  }
  return out;
}

std::string ackVersion(const store::Engagement& a) {
  return a.AckVersion > 0 ? std::to_string(a.AckVersion) : std::string();
}

// The acknowledgment's audit chain entry, "#<position>", or empty without one.
std::string chainEntry(const store::Engagement& a) {
  return a.AckChainPosition > 0 ? "#" + std::to_string(a.AckChainPosition) : std::string();
}

}  // namespace

void ExportsArea::registerRoutes(http::RouteGroup& admin) {
  admin.Get("/documents/:id/export.csv",
            [this](http::Context& c) { handleAdminDocumentExport(c); });
  admin.Get("/documents/:id/evidence",
            [this](http::Context& c) { handleAdminDocumentEvidence(c); });
  admin.Get("/users/:id/export.csv", [this](http::Context& c) { handleAdminUserExport(c); });
  admin.Get("/documents/:id/versions/:version/file",
            [this](http::Context& c) { handleAdminDocumentVersionFile(c); });
}

void ExportsArea::handleAdminDocumentVersionFile(http::Context& ctx) {
  // Archived documents keep their record, and with it the files their versions were.
  const db::Document doc = findAnyDocumentByParam(ctx, documents_);
  const std::string_view param = ctx.request().Param("version");
  std::int64_t version = 0;
  const auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), version);
  if (ec != std::errc() || end != param.data() + param.size() || version < 1) notFound();

  db::Document file = doc;  // the current version's, or an earlier one's below
  if (version != doc.Version) {
    const std::vector<store::DocumentVersion> earlier = documents_.versions(doc.ID);
    const auto it = std::find_if(earlier.begin(), earlier.end(),
                                 [&](const store::DocumentVersion& v) { return v.Version == version; });
    if (it == earlier.end()) notFound();
    file.Type = it->Type;
    file.UploadedPath = it->UploadedPath;
    file.OriginalFilename = it->OriginalFilename;
  }
  if (file.Type != db::kDocumentTypeUpload || !file.UploadedPath || file.UploadedPath->empty()) notFound();
  std::optional<OpenFile> opened =
      openFile(storage::joinPath(config_()->DataDir, *file.UploadedPath), "uploaded file", Missing::kIfAbsent);
  if (!opened) notFound();
  // Always a download, whatever the stored type: the back office's origin never renders an
  // uploaded file.
  ctx.response().Set("Content-Disposition",
                     contentDisposition("attachment", "v" + std::to_string(version) + "-" + sanitizeDownloadName(file)));
  ctx.response().SendFile(std::move(opened->handle), opened->size, "application/octet-stream");
}

void ExportsArea::handleAdminDocumentExport(http::Context& ctx) {
  // Archived documents keep their record, so they keep their export.
  const db::Document doc = findAnyDocumentByParam(ctx, documents_);
  CsvSpool csv(spoolDir_);
  csv.record({"Name", "Email", "Archived", "Status", "First Opened", "Last Opened", "Openings",
              "Acknowledged At", "Acknowledgment IP", "Acknowledgment User Agent", "Emails Sent",
              "Slack Messages Sent", "Rocket.Chat Messages Sent", "Acknowledged Content SHA-256",
              "Acknowledgment Chain Entry", "Acknowledged Version",
              "Earlier Versions Acknowledged", "Chain Head At Export", "Document First Opened",
              "Document Openings"});
  writingRows([&] {
    store::ChainHead head;
    std::string headText;
    evidence_.eachRecipient(
        doc.ID,
        [&](const store::RecipientEvidence& r) {
          if (headText.empty()) headText = head.display();
          const store::Engagement& a = r.Activity;
          csv.record({r.Name, r.Email, r.Archived ? "yes" : "", store::statusLabel(a.status()),
                      csvTime(a.FirstOpened), csvTime(a.LastOpened), std::to_string(a.Openings),
                      csvTime(a.AcknowledgedAt), a.AckIP, a.AckUserAgent, std::to_string(a.EmailsSent),
                      std::to_string(a.SlackSent), std::to_string(a.RocketChatSent), a.AckContentSha256,
                      chainEntry(a), ackVersion(a), earlierAcks(a), headText,
                      csvTime(a.DocumentOpenedFirst), std::to_string(a.DocumentOpenings)});
        },
        &head);
  });
  csv.send(ctx.response(),
           safeFileStem(doc.LinkSlug, "document") + "-recipients-" + today() + ".csv");
}

void ExportsArea::handleAdminUserExport(http::Context& ctx) {
  // An archived recipient's history is still evidence.
  const db::User user = findAnyUserByParam(ctx, users_);
  CsvSpool csv(spoolDir_);
  csv.record({"Document", "Slug", "Document Archived", "Assigned", "Status", "First Opened",
              "Last Opened", "Openings", "Acknowledged At", "Acknowledgment IP",
              "Acknowledgment User Agent", "Emails Sent", "Slack Messages Sent",
              "Rocket.Chat Messages Sent", "Acknowledged Content SHA-256", "Acknowledgment Chain Entry",
              "Acknowledged Version", "Earlier Versions Acknowledged", "Chain Head At Export",
              "Document First Opened", "Document Openings"});
  writingRows([&] {
    store::ChainHead head;
    std::string headText;
    evidence_.eachDocument(
        user.ID,
        [&](const store::DocumentEvidence& d) {
          if (headText.empty()) headText = head.display();
          const store::Engagement& a = d.Activity;
          csv.record({d.DocumentName, d.Slug, d.DocumentArchived ? "yes" : "",
                      d.Assigned ? "yes" : "no", store::statusLabel(a.status()), csvTime(a.FirstOpened),
                      csvTime(a.LastOpened), std::to_string(a.Openings), csvTime(a.AcknowledgedAt),
                      a.AckIP, a.AckUserAgent, std::to_string(a.EmailsSent),
                      std::to_string(a.SlackSent), std::to_string(a.RocketChatSent), a.AckContentSha256,
                      chainEntry(a), ackVersion(a), earlierAcks(a), headText,
                      csvTime(a.DocumentOpenedFirst), std::to_string(a.DocumentOpenings)});
        },
        &head);
  });
  csv.send(ctx.response(),
           "recipient-" + safeFileStem(user.Name, "history") + "-" + today() + ".csv");
}

void ExportsArea::handleAdminDocumentEvidence(http::Context& ctx) {
  pages::DocumentEvidencePage page;
  page.Document = findAnyDocumentByParam(ctx, documents_);
  page.GeneratedAt = base::Now();
  evidence_.eachRecipient(
      page.Document.ID, [&](const store::RecipientEvidence& r) { page.Rows.push_back(r); },
      &page.ChainHead, &page.ChannelPosts);
  renderer_.render(ctx, 200, page);
}

}  // namespace veridy::server
