#include "server/recipient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "app/receipt.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "server/delivery.h"
#include "server/lookups.h"
#include "server/pages/recipient.h"
#include "storage/storage.h"
#include "web/embedded_fs.h"

namespace veridy::server {

namespace {

std::string trimmedQueryToken(http::Context& ctx) {
  return std::string(base::TrimSpace(ctx.request().Query("t")));
}

[[noreturn]] void unauthorized() { throw http::HttpError(401, "Unauthorized"); }

store::Origin originOf(http::Context& ctx) {
  return {ctx.request().clientAddress(), std::string(ctx.request().Header("User-Agent"))};
}

}  // namespace

void RecipientArea::registerRoutes(http::RouteGroup& root) {
  root.Get("/", [this](http::Context& c) { handleHome(c); });
  root.Get("/doc/:slug", [this](http::Context& c) { handleDocumentView(c); });
  root.Post("/doc/:slug/ack", [this](http::Context& c) { handleDocumentAck(c); });
  root.Get("/doc/:slug/receipt", [this](http::Context& c) { handleReceipt(c); });
  root.Get("/f/:slug", [this](http::Context& c) { handleFileServe(c); });
  root.Get("/.well-known/veridy-signing-key", [this](http::Context& c) { handleSigningKey(c); });
  root.Get("/branding/logo", [this](http::Context& c) { handleBrandingLogo(c); });
  root.Get("/favicon.ico", [this](http::Context& c) { handleFavicon(c); });
}

void RecipientArea::handleHome(http::Context& ctx) {
  pages::HomePage page;
  page.ShowDirectory = config_()->AllowPublicDirectory;
  if (page.ShowDirectory) {
    for (store::DirectoryEntry& e : stores_.documents.directory()) {
      page.Documents.push_back({std::move(e.FriendlyName), std::move(e.Slug)});
    }
  }
  renderer_.render(ctx, 200, page);
}

RecipientArea::Authorization RecipientArea::authorizeDocumentRequest(const std::string& slug,
                                                                     const std::string& token) {
  std::optional<tokens::TokenData> data;
  try {
    data = tokens_.Parse(token);
  } catch (const tokens::TokenError&) {
    // An unusable token admits to nothing; the document may still be found by its slug.
  }

  Authorization out;
  std::optional<db::Document> doc = stores_.documents.findActiveBySlug(slug);
  if (!doc) {
    // A renamed document is still reached through the token.
    if (data) doc = stores_.documents.findActive(data->DocumentID);
    if (!doc) notFound();
  } else if (!data || data->DocumentID != doc->ID) {
    out.document = std::move(*doc);
    return out;
  }
  out.document = std::move(*doc);
  if (data->ExpiresAt) out.linkExpires = base::Time(*data->ExpiresAt);
  out.user = stores_.users.findActive(data->UserID);
  if (!out.user) return out;
  out.outcome = stores_.assignments.isAssigned(out.document.ID, out.user->ID) ? Authorization::kAuthorized
                                                                              : Authorization::kNotAssigned;
  return out;
}

void RecipientArea::handleDocumentView(http::Context& ctx) {
  const std::string slug(ctx.request().Param("slug"));
  const std::string token = trimmedQueryToken(ctx);
  if (token.empty()) {
    std::optional<db::Document> doc = stores_.documents.findActiveBySlug(slug);
    if (!doc) notFound();
    renderer_.render(ctx, 401, pages::DocumentTokenRequiredPage{std::move(*doc)});
    return;
  }

  Authorization auth = authorizeDocumentRequest(slug, token);
  if (auth.outcome != Authorization::kAuthorized) {
    renderer_.render(ctx, 401, pages::DocumentInvalidTokenPage{std::move(auth.document)});
    return;
  }
  if (auth.document.LinkSlug != slug) {
    ctx.response().Redirect("/doc/" + auth.document.LinkSlug + "?t=" + token);
    return;
  }

  pages::DocumentViewPage page;
  page.Document = std::move(auth.document);
  page.User = std::move(*auth.user);
  page.Token = token;
  page.LinkExpires = auth.linkExpires;
  // An administrator checking a link from the status page is not the recipient: recording the
  // opening would put a view in the recipient's name that never happened.
  page.Preview = admins_.currentAdmin(ctx).has_value();
  // The standing shown is the one before this opening is recorded.
  page.AcknowledgedAt = stores_.acknowledgments.acknowledgedAt(page.Document.ID, page.User.ID);
  const bool opened = !page.AcknowledgedAt && stores_.accessLogs.hasOpened(page.Document.ID, page.User.ID);
  page.Status = store::recipientStatus(page.AcknowledgedAt.has_value(), opened);
  try {
    if (!page.Preview) stores_.accessLogs.record(page.Document.ID, page.User.ID, originOf(ctx));
  } catch (const std::exception& e) {
    // The recipient still gets the document; the missing opening is in the error log.
    log::Error("failed to record document access",
               {{"document", page.Document.ID}, {"user", page.User.ID}, {"error", e}});
  }
  page.DocumentURL = links_.documentAccessLink(page.Document, token, requestHost(ctx));
  renderer_.render(ctx, 200, page);
}

void RecipientArea::handleDocumentAck(http::Context& ctx) {
  const std::string slug(ctx.request().Param("slug"));
  std::string token = trimmedQueryToken(ctx);
  if (token.empty()) token = std::string(base::TrimSpace(ctx.request().FormValue("t")));
  if (token.empty()) throw http::HttpError(400, "Bad Request");

  Authorization auth = authorizeDocumentRequest(slug, token);
  if (auth.outcome != Authorization::kAuthorized) unauthorized();
  // Only the recipient acknowledges; the administrator's preview never does.
  if (admins_.currentAdmin(ctx)) {
    throw http::HttpError(403, "Signed in as an administrator: sign out to acknowledge as the recipient");
  }
  pages::DocumentAckPage page;
  page.Document = std::move(auth.document);
  page.User = std::move(*auth.user);

  // Pages shown since versions exist name the version they showed; a press without one (an
  // older page, a script) acknowledges the current version.
  std::optional<std::int64_t> shown;
  if (const std::string_view v = base::TrimSpace(ctx.request().FormValue("version")); !v.empty()) {
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || ptr != v.data() + v.size() || n < 1) throw http::HttpError(400, "Bad Request");
    shown = n;
  }
  switch (stores_.acknowledgments.acknowledge(page.Document.ID, page.User.ID, originOf(ctx), shown)) {
    case store::AckOutcome::kRecorded:
      break;
    case store::AckOutcome::kVersionChanged:
      // Back to the page, which now shows the new version and what changed.
      ctx.response().Redirect("/doc/" + page.Document.LinkSlug + "?t=" + token, 303);
      return;
    case store::AckOutcome::kDocumentGone:
      notFound();
    case store::AckOutcome::kUserGone:
      unauthorized();
  }
  // The time of the first press, also when this one changed nothing.
  const std::optional<base::Time> at = stores_.acknowledgments.acknowledgedAt(page.Document.ID, page.User.ID);
  if (!at) throw base::Error("load acknowledgment: record not found");
  page.AcknowledgedAt = *at;
  page.Token = token;
  renderer_.render(ctx, 200, page);
}

// The recipient's own signed record of the acknowledgment. Reading it records nothing.
void RecipientArea::handleReceipt(http::Context& ctx) {
  const std::string slug(ctx.request().Param("slug"));
  const std::string token = trimmedQueryToken(ctx);
  if (token.empty()) unauthorized();
  Authorization auth = authorizeDocumentRequest(slug, token);
  if (auth.outcome != Authorization::kAuthorized) unauthorized();
  const db::Document& doc = auth.document;
  const db::User& user = *auth.user;
  const std::optional<store::AcknowledgmentRecord> ack = stores_.acknowledgments.record(doc.ID, user.ID);
  if (!ack) throw http::HttpError(404, "No acknowledgment recorded for this link yet");
  if (ack->ChainPosition <= 0 || ack->ChainEntryHash.empty()) {
    throw base::Error("acknowledgment " + ack->ID + " has no audit chain entry");
  }
  app::ReceiptFields fields;
  // Names who issued it and where its key is published, so that anyone can check it.
  const std::string host = requestHost(ctx);
  constexpr std::string_view kKeyPath = ".well-known/veridy-signing-key";
  fields.KeyURL = delivery::absoluteURL(config_()->BaseURL, host, "/" + std::string(kKeyPath));
  fields.Server = fields.KeyURL.substr(0, fields.KeyURL.size() - kKeyPath.size());
  fields.DocumentID = doc.ID;
  fields.DocumentName = doc.FriendlyName;
  fields.DocumentType = doc.Type;
  fields.DocumentVersion = ack->Version;
  fields.ContentSha256 = ack->ContentSha256;
  fields.RecipientID = user.ID;
  fields.RecipientName = user.Name;
  fields.RecipientEmail = user.Email.value_or("");
  const std::optional<base::Time> at = base::ParseDBTime(ack->AcknowledgedAt);
  if (!at) throw base::Error("acknowledgment " + ack->ID + " has an unreadable time");
  fields.AcknowledgedAt = base::FormatISO8601UTCPrecise(*at);
  fields.ChainPosition = ack->ChainPosition;
  fields.ChainEntryHash = ack->ChainEntryHash;
  auto& res = ctx.response();
  res.Set("Cache-Control", "no-store");
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("Content-Disposition", contentDisposition("attachment", "receipt-" + doc.LinkSlug + "-v" +
                                                             std::to_string(ack->Version) + ".txt"));
  res.SetBody(app::SignReceipt(fields, signingKey_));
}

void RecipientArea::handleSigningKey(http::Context& ctx) {
  auto& res = ctx.response();
  res.Set("Cache-Control", "public, max-age=3600");
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.SetBody(publicKeyPem_);
}

void RecipientArea::handleFileServe(http::Context& ctx) {
  const std::string slug(ctx.request().Param("slug"));
  const std::string token = trimmedQueryToken(ctx);
  if (token.empty()) unauthorized();
  const Authorization auth = authorizeDocumentRequest(slug, token);
  if (auth.outcome != Authorization::kAuthorized) unauthorized();
  const db::Document& doc = auth.document;
  if (doc.Type != db::kDocumentTypeUpload || !doc.UploadedPath || doc.UploadedPath->empty()) notFound();

  std::optional<OpenFile> file = openFile(storage::joinPath(config_()->DataDir, *doc.UploadedPath), "uploaded file",
                                       Missing::kIfAbsent);
  if (!file) notFound();
  const std::string type = doc.MimeType && !doc.MimeType->empty() ? *doc.MimeType : "application/octet-stream";
  const bool unsafe = inlineUnsafe(type);
  ctx.response().Set("Content-Disposition",
                     contentDisposition(unsafe ? "attachment" : "inline", sanitizeDownloadName(doc)));
  ctx.response().SendFile(std::move(file->handle), file->size, unsafe ? "application/octet-stream" : type);
}

void RecipientArea::handleBrandingLogo(http::Context& ctx) {
  auto& res = ctx.response();
  res.Set("Cache-Control", "public, max-age=300");
  const auto setImageSafetyHeaders = [&](const std::string& type) {
    res.Set("Content-Type", type);
    if (type.starts_with("image/svg")) {
      res.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    }
  };
  const auto cfg = config_();
  const std::string configured(base::TrimSpace(cfg->BrandingLogo));
  if (!configured.empty()) {
    const std::string path = storage::joinPath(cfg->DataDir, configured);
    if (std::optional<OpenFile> file = openFile(path, "logo", Missing::kIfUnreadable)) {
      std::string type = storage::mimeTypeByExtension(base::AsciiLower(storage::extensionOf(configured)));
      if (type.empty()) type = "application/octet-stream";
      setImageSafetyHeaders(type);
      res.SendFile(std::move(file->handle), file->size, type);
      return;
    }
    log::Warn("configured branding logo missing, serving default", {{"path", path}});
  }
  std::string_view svg;
  try {
    svg = web::BrandingFile("default-logo.svg");
  } catch (const web::BrandingNotFound&) {
    notFound();
  }
  setImageSafetyHeaders("image/svg+xml");
  res.SetBody(std::string(svg));
}

// Browsers ask for /favicon.ico on their own; the small mark answers instead of a 404.
void RecipientArea::handleFavicon(http::Context& ctx) {
  auto& res = ctx.response();
  res.Set("Cache-Control", "public, max-age=86400");
  res.Set("Content-Type", "image/svg+xml");
  res.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.SetBody(std::string(web::BrandingFile("favicon.svg")));
}

}  // namespace veridy::server
