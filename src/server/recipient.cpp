// The recipient's side: the document page behind a personal link, the acknowledgment, and the
// delivery of uploaded files and of the logo.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "http/http_error.h"
#include "server/recipient.h"
#include "server/server.h"
#include "server/views.h"
#include "storage/storage.h"
#include "web/embedded_fs.h"

namespace veridy::server {

namespace {

std::optional<db::Document> activeDocumentBy(db::Connection& c, const char* column, const std::string& value) {
  return c.find(std::string("SELECT ") + kDocumentColumns + " FROM documents WHERE " + column +
                    " = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
                documentFromRow, value);
}

struct Acknowledgment {
  base::Time at;
};

std::optional<Acknowledgment> findAcknowledgment(db::Connection& c, const std::string& docID,
                                                 const std::string& userID) {
  return c.find("SELECT acknowledged_at FROM acknowledgments WHERE document_id = ? AND user_id = ?",
                [](const db::Row& r) { return Acknowledgment{r.time(0)}; }, docID, userID);
}

std::string trimmedQueryToken(http::Context& ctx) {
  return std::string(base::TrimSpace(ctx.request().Query("t")));
}

}  // namespace

bool inlineUnsafe(std::string_view type) {
  const std::string lowered = base::AsciiLower(base::TrimSpace(type));
  std::string_view media = lowered;
  if (const auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  media = base::TrimSpace(media);
  // A media type is "type/subtype", both non-empty tokens.
  const auto slash = media.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size() ||
      media.find('/', slash + 1) != std::string_view::npos) {
    return true;
  }
  for (const char c : media) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return true;
  }
  if (media == "text/html" || media == "application/xhtml+xml" || media == "image/svg+xml" ||
      media == "text/xml" || media == "application/xml") {
    return true;
  }
  return media.find("javascript") != std::string_view::npos ||
         media.find("ecmascript") != std::string_view::npos;
}

std::string sanitizeDownloadName(const db::Document& doc) {
  std::string name(base::TrimSpace(doc.OriginalFilename.value_or("")));
  if (name.empty()) {
    name = doc.FriendlyName;
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    name += ".bin";
  }
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const base::DecodedRune r = base::DecodeRune(name, i);
    if (!r.valid) {
      base::AppendUtf8(out, 0xFFFD);
    } else if (r.rune >= 0x20 && r.rune != 0x7F) {
      out.append(name, i, r.size);
    }
    i += r.size;
  }
  return out;
}

std::string contentDisposition(std::string_view disposition, const std::string& name) {
  return std::string(disposition) + "; filename=" + base::Quote(name);
}

Server::Authorization Server::authorizeDocumentRequest(const std::string& slug, const std::string& token) {
  std::optional<tokens::TokenData> data;
  try {
    data = app_.TokenManager().Parse(token);
  } catch (const tokens::TokenError&) {
  }

  auto lease = app_.DB().acquire();
  Authorization out;
  std::optional<db::Document> doc;
  try {
    doc = activeDocumentBy(*lease, "link_slug", slug);
  } catch (const std::exception&) {
    base::RethrowWrapped("document lookup");
  }
  if (!doc) {
    if (!data) throw http::HttpError(404, "Not Found");
    try {
      doc = activeDocumentBy(*lease, "id", data->DocumentID);
    } catch (const std::exception&) {
      doc.reset();
    }
    if (!doc) throw http::HttpError(404, "Not Found");
  } else if (!data || data->DocumentID != doc->ID) {
    out.document = std::move(doc);
    out.outcome = Authorization::kTokenInvalid;
    return out;
  }
  out.document = std::move(doc);

  std::optional<db::User> user = lease->find(
      std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
      userFromRow, data->UserID);
  if (!user) {
    out.outcome = Authorization::kTokenInvalid;
    return out;
  }
  out.user = std::move(user);
  const bool assigned =
      lease->scalar("SELECT count(*) FROM assignments WHERE document_id = ? AND user_id = ?",
                    out.document->ID, out.user->ID) > 0;
  out.outcome = assigned ? Authorization::kAuthorized : Authorization::kNotAssigned;
  return out;
}

void Server::handleDocumentView(http::Context& ctx) {
  const std::string slug(ctx.request().Param("slug"));
  const std::string token = trimmedQueryToken(ctx);
  if (token.empty()) {
    std::optional<db::Document> doc;
    try {
      doc = activeDocumentBy(*app_.DB().acquire(), "link_slug", slug);
    } catch (const std::exception&) {
      doc.reset();
    }
    if (!doc) throw http::HttpError(404, "Not Found");
    render(ctx, 401, "public/document_token_required", {{"Document", documentView(*doc)}});
    return;
  }

  Authorization auth = authorizeDocumentRequest(slug, token);
  if (auth.outcome != Authorization::kAuthorized) {
    render(ctx, 401, "public/document_invalid_token", {{"Document", documentView(*auth.document)}});
    return;
  }
  const db::Document& doc = *auth.document;
  const db::User& user = *auth.user;
  if (doc.LinkSlug != slug) {
    ctx.response().Redirect("/doc/" + doc.LinkSlug + "?t=" + token);
    return;
  }

  std::optional<Acknowledgment> ack;
  std::string status = "red";
  {
    auto lease = app_.DB().acquire();
    try {
      ack = findAcknowledgment(*lease, doc.ID, user.ID);
    } catch (const std::exception&) {
      base::RethrowWrapped("load acknowledgment");
    }
    if (ack) {
      status = "green";
    } else {
      bool seen = false;
      try {
        seen = lease->scalar("SELECT count(*) FROM access_logs WHERE document_id = ? AND user_id = ?",
                             doc.ID, user.ID) > 0;
      } catch (const std::exception&) {
        seen = false;
      }
      if (seen) status = "yellow";
    }
  }
  try {
    db::AccessLog entry;
    db::BeforeCreate(entry, base::Now());
    // Through the writers' queue: many recipients opening links at once must not meet in
    // SQLite's busy handler.
    app_.DB().transaction([&](db::Connection& c) {
      c.exec(
          "INSERT INTO access_logs (id, created_at, updated_at, document_id, user_id, ip, user_agent, "
          "accessed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          entry.ID, entry.CreatedAt, entry.UpdatedAt, doc.ID, user.ID, ctx.request().clientAddress(),
          std::string(ctx.request().Header("User-Agent")), entry.CreatedAt);
    });
  } catch (const std::exception& e) {
    log::Error("failed to record document access", {{"document", doc.ID}, {"user", user.ID}, {"error", e}});
  }

  const std::string url = documentAccessLink(ctx, &doc, token);
  nlohmann::json data = {{"PageTitle", doc.FriendlyName},
                         {"Document", documentView(doc)},
                         {"DocumentURL", url},
                         {"DocumentURLIsWeb", base::AsciiStartsWithFold(url, "http://") ||
                                                  base::AsciiStartsWithFold(url, "https://")},
                         {"User", userView(user)},
                         {"Token", token},
                         {"Status", status},
                         {"Acknowledged", status == "green"},
                         {"IsUpload", doc.Type == db::kDocumentTypeUpload}};
  if (ack) data["AcknowledgedAt"] = base::FormatLongTime(ack->at);
  render(ctx, 200, "public/document_view", data);
}

void Server::handleDocumentAck(http::Context& ctx) {
  const std::string slug(ctx.request().Param("slug"));
  std::string token = trimmedQueryToken(ctx);
  if (token.empty()) token = std::string(base::TrimSpace(ctx.request().FormValue("t")));
  if (token.empty()) throw http::HttpError(400, "Bad Request");

  Authorization auth = authorizeDocumentRequest(slug, token);
  if (auth.outcome != Authorization::kAuthorized) throw http::HttpError(401, "Unauthorized");
  const db::Document& doc = *auth.document;
  const db::User& user = *auth.user;

  db::Acknowledgment ack;
  db::BeforeCreate(ack, base::Now());
  try {
    app_.DB().transaction([&](db::Connection& c) {
      if (c.scalar("SELECT count(*) FROM documents WHERE id = ? AND deleted_at IS NULL", doc.ID) == 0) {
        throw http::HttpError(404, "Not Found");
      }
      if (c.scalar("SELECT count(*) FROM users WHERE id = ? AND deleted_at IS NULL", user.ID) == 0) {
        throw http::HttpError(401, "Unauthorized");
      }
      c.exec(
          "INSERT INTO acknowledgments (id, created_at, updated_at, document_id, user_id, "
          "acknowledged_at, ip, user_agent) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT (document_id, user_id) DO NOTHING",
          ack.ID, ack.CreatedAt, ack.UpdatedAt, doc.ID, user.ID, ack.CreatedAt,
          ctx.request().clientAddress(), std::string(ctx.request().Header("User-Agent")));
    });
  } catch (const http::HttpError&) {
    throw;
  } catch (const db::Error& e) {
    if (e.isForeignKeyViolation()) throw http::HttpError(404, "Not Found");
    base::RethrowWrapped("record acknowledgment");
  } catch (const std::exception&) {
    base::RethrowWrapped("record acknowledgment");
  }

  std::optional<Acknowledgment> stored;
  try {
    stored = findAcknowledgment(*app_.DB().acquire(), doc.ID, user.ID);
    if (!stored) throw db::NotFound();
  } catch (const std::exception&) {
    base::RethrowWrapped("load acknowledgment");
  }
  render(ctx, 200, "public/document_ack",
         {{"PageTitle", doc.FriendlyName},
          {"Document", documentView(doc)},
          {"User", userView(user)},
          {"AcknowledgedAt", base::FormatLongTime(stored->at)}});
}

void Server::handleFileServe(http::Context& ctx) {
  const std::string slug(ctx.request().Param("slug"));
  const std::string token = trimmedQueryToken(ctx);
  if (token.empty()) throw http::HttpError(401, "Unauthorized");
  Authorization auth = authorizeDocumentRequest(slug, token);
  if (auth.outcome != Authorization::kAuthorized) throw http::HttpError(401, "Unauthorized");
  const db::Document& doc = *auth.document;
  if (doc.Type != db::kDocumentTypeUpload || !doc.UploadedPath || doc.UploadedPath->empty()) {
    throw http::HttpError(404, "Not Found");
  }

  const std::string path = storage::joinPath(app_.Config()->DataDir, *doc.UploadedPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw http::HttpError(404, "Not Found");
    throw base::Error("open uploaded file: " + base::PathErrorText("open", path, errno));
  }
  http::FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw base::Error("stat uploaded file: " + base::PathErrorText("stat", path, errno));

  const std::string type = doc.MimeType && !doc.MimeType->empty() ? *doc.MimeType : "application/octet-stream";
  const bool unsafe = inlineUnsafe(type);
  ctx.response().Set("Content-Disposition",
                     contentDisposition(unsafe ? "attachment" : "inline", sanitizeDownloadName(doc)));
  ctx.response().SendFile(std::move(file), static_cast<std::uint64_t>(st.st_size),
                          unsafe ? "application/octet-stream" : type);
}

void Server::handleBrandingLogo(http::Context& ctx) {
  auto& res = ctx.response();
  res.Set("Cache-Control", "public, max-age=300");
  const auto setImageSafetyHeaders = [&](const std::string& type) {
    res.Set("Content-Type", type);
    if (type.starts_with("image/svg")) {
      res.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    }
  };
  const auto cfg = app_.Config();
  const std::string configured(base::TrimSpace(cfg->BrandingLogo));
  if (!configured.empty()) {
    const std::string path = storage::joinPath(cfg->DataDir, configured);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      http::FileHandle file(fd);
      std::string type = storage::mimeTypeByExtension(base::AsciiLower(storage::extensionOf(configured)));
      if (type.empty()) type = "application/octet-stream";
      struct stat st {};
      if (::fstat(fd, &st) != 0) throw base::Error("stat logo: " + base::PathErrorText("stat", path, errno));
      setImageSafetyHeaders(type);
      res.SendFile(std::move(file), static_cast<std::uint64_t>(st.st_size), type);
      return;
    }
    log::Warn("configured branding logo missing, serving default", {{"path", path}});
  }
  std::string_view svg;
  try {
    svg = web::BrandingFile("default-logo.svg");
  } catch (const web::BrandingNotFound&) {
    throw http::HttpError(404, "Not Found");
  }
  setImageSafetyHeaders("image/svg+xml");
  res.SetBody(std::string(svg));
}

}  // namespace veridy::server
