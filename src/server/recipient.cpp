/*
 * Answers the requests a recipient makes with a personal link. The token from the `t` parameter
 * goes through authorizeDocumentRequest, which looks up document, recipient and assignment again
 * on each call, so a withdrawn assignment closes a link already mailed; the handlers behind a link
 * go on only with kAuthorized. The document page leads to /f/, where a GET records the opening;
 * the acknowledgment comes after that, and the receipt is built from the stored acknowledgment. An
 * expired link can instead lead to a renewal, which repeats the same checks. A signed-in
 * administrator may look, but leaves no opening or acknowledgment.
 */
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

// A token of nothing but spaces comes back empty, which the callers treat as no token at all.
std::string trimmedQueryToken(http::Context& ctx) {
  return std::string(base::TrimSpace(ctx.request().Query("t")));
}

// The same answer for an unusable token, an archived recipient and a withdrawn assignment, so a
// refusal does not tell them apart. Being [[noreturn]], it lets callers use auth.user right after
// their check.
[[noreturn]] void unauthorized() { throw http::HttpError(401, "Unauthorized"); }

// Stored as evidence with openings and acknowledgments. The User-Agent is whatever the client
// chose to send.
store::Origin originOf(http::Context& ctx) {
  return {ctx.request().clientAddress(), std::string(ctx.request().Header("User-Agent"))};
}

// The scheme counts in any letter case. The answer decides between a redirect and the location
// page in handleFileServe, and it is what allows viewPage to call hostOf.
bool isWebAddress(std::string_view target) {
  return base::AsciiStartsWithFold(target, "http://") || base::AsciiStartsWithFold(target, "https://");
}

// "example.org" of "https://user@example.org:8443/a/b".
std::string hostOf(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Drops the port, leaving "example.org". A bracketed IPv6 host is left whole, since its first
  // colon is part of the address.
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  return base::AsciiLower(rest);
}

}  // namespace

// The handlers capture `this`, so the area must live as long as the routes can be called.
// Acknowledging and renewing are POST routes: merely following a link does neither.
void RecipientArea::registerRoutes(http::RouteGroup& root) {
  root.Get("/", [this](http::Context& c) { handleHome(c); });
  root.Get("/doc/:slug", [this](http::Context& c) { handleDocumentView(c); });
  root.Post("/doc/:slug/ack", [this](http::Context& c) { handleDocumentAck(c); });
  root.Post("/doc/:slug/renew", [this](http::Context& c) { handleRenewal(c); });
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
    // Runs only when the directory is allowed; otherwise the list stays empty and the store is not
    // asked.
    for (store::DirectoryEntry& e : stores_.documents.directory()) {
      page.Documents.push_back({std::move(e.FriendlyName), std::move(e.Slug)});
    }
  }
  renderer_.render(ctx, 200, page);
}

// Looks for the document by slug first and by the token's document ID second. The outcome starts
// as kTokenInvalid and changes only when token, document and recipient all fit; `user` is set for
// kAuthorized and kNotAssigned alone, so check the outcome before dereferencing it.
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
    // From here on a document found through the token implies that `data` is set.
    if (!doc) notFound();
  } else if (!data || data->DocumentID != doc->ID) {
    // The slug leads to a document, but the token is unusable or names another one. The document
    // is returned all the same, because the refusal page shows it. This also covers an old slug
    // now used by a different document: the slug wins and the link is refused.
    out.document = std::move(*doc);
    return out;
  }
  out.document = std::move(*doc);
  if (data->ExpiresAt) out.linkExpires = base::Time(*data->ExpiresAt);
  out.user = stores_.users.findActive(data->UserID);
  // An archived or deleted recipient leaves the outcome at kTokenInvalid, although the token
  // itself verified.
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
    // The slug alone shows that the document exists but gives no way to open it; that takes a
    // token.
    renderer_.render(ctx, 401, pages::DocumentTokenRequiredPage{std::move(*doc)});
    return;
  }

  Authorization auth = authorizeDocumentRequest(slug, token);
  if (auth.outcome != Authorization::kAuthorized) {
    pages::DocumentInvalidTokenPage page{std::move(auth.document)};
    // Has to run before rendering, as it fills in the renewal part of the page. It reads the
    // document ID from the page because `auth.document` has been moved there.
    offerRenewal(page, token);
    renderer_.render(ctx, 401, page);
    return;
  }
  // Happens after a rename, when the document was found through the token. The redirect names the
  // current slug, so the next request finds the same document by slug and does not come back here.
  if (auth.document.LinkSlug != slug) {
    ctx.response().Redirect("/doc/" + auth.document.LinkSlug + "?t=" + token);
    return;
  }

  // An administrator checking a link from the status page is not the recipient: recording the
  // opening would put a view in the recipient's name that never happened.
  const bool preview = admins_.currentAdmin(ctx).has_value();
  // `auth` is moved into the page, so document and recipient are read from `page` from here on.
  pages::DocumentViewPage page = viewPage(std::move(auth), token, preview);
  try {
    if (!preview) stores_.accessLogs.record(page.Document.ID, page.User.ID, originOf(ctx));
  } catch (const std::exception& e) {
    // The recipient still gets the document; the missing opening is in the error log.
    log::Error("failed to record document access",
               {{"document", page.Document.ID}, {"user", page.User.ID}, {"error", e}});
  }
  renderer_.render(ctx, 200, page);
}

// Requires an authorized request, since it dereferences `auth.user`. Used for the normal view and
// again by handleDocumentAck when an acknowledgment was turned down.
pages::DocumentViewPage RecipientArea::viewPage(Authorization auth, const std::string& token, bool preview) {
  pages::DocumentViewPage page;
  page.Document = std::move(auth.document);
  page.User = std::move(*auth.user);
  page.Token = token;
  page.LinkExpires = auth.linkExpires;
  page.Preview = preview;
  page.Now = base::Now();
  // The standing shown is the one before this opening is recorded.
  page.AcknowledgedAt = stores_.acknowledgments.acknowledgedAt(page.Document.ID, page.User.ID);
  // The access log is not asked once an acknowledgment exists, so `opened` is then false whatever
  // the log holds; it means something only together with the first argument of recipientStatus.
  const bool opened = !page.AcknowledgedAt && stores_.accessLogs.hasOpened(page.Document.ID, page.User.ID);
  page.Status = store::recipientStatus(page.AcknowledgedAt.has_value(), opened);
  page.DocumentOpenedAt = stores_.fileOpenings.firstOfCurrentVersion(page.Document.ID, page.User.ID);
  page.DueAt = stores_.deadlines.dueFor(page.Document.ID, page.User.ID);
  const db::Document& doc = page.Document;
  // The file route gets the same token and authorizes it afresh.
  const std::string open = "/f/" + doc.LinkSlug + "?t=" + token;
  if (doc.Type == db::kDocumentTypeUpload) {
    if (doc.UploadedPath && !doc.UploadedPath->empty()) {
      struct stat st {};
      const std::string path = storage::joinPath(config_()->DataDir, *doc.UploadedPath);
      // The open link is offered only if the upload is a regular file on disk at this moment.
      // Otherwise OpenURL stays unset, in line with the 404 handleFileServe gives for an absent
      // file.
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        page.OpenURL = open;
        page.OpenDetail = pages::fileDetail(doc.MimeType.value_or(""), doc.OriginalFilename.value_or(""),
                                            static_cast<std::uint64_t>(st.st_size));
      }
    }
  } else if (doc.LinkTarget && !base::TrimSpace(*doc.LinkTarget).empty()) {
    page.OpenURL = open;
    // Trimmed exactly as in handleFileServe, so both judge the same target and the detail shown
    // matches what the link does.
    const std::string target(base::TrimSpace(*doc.LinkTarget));
    if (isWebAddress(target)) {
      page.OpenDetail = "Opens " + hostOf(target);
    } else {
      page.OpenDetail = "A location on your organisation's network";
    }
  }
  return page;
}

// Parse is called here for the exception it throws: only ErrExpiredToken leads on to an offer, and
// each other result returns with the page unchanged.
void RecipientArea::offerRenewal(pages::DocumentInvalidTokenPage& page, const std::string& token) {
  std::optional<tokens::TokenData> data;
  try {
    tokens_.Parse(token);
    return;  // a link that is still valid was refused for another reason: a new one would be too
  } catch (const tokens::ErrExpiredToken&) {
    // The expired case is caught ahead of the general TokenError, which gives up. ParseExpired can
    // still refuse the token, and then there is no offer either.
    try {
      data = tokens_.ParseExpired(token);
    } catch (const tokens::TokenError&) {
      return;
    }
  } catch (const tokens::TokenError&) {
    return;  // tampered or truncated: it names no one
  }
  // The page's document may have been found by its slug while the token names another; a renewal
  // would then be for the wrong document.
  if (data->DocumentID != page.Document.ID) return;
  const std::optional<db::User> user = stores_.users.findActive(data->UserID);
  // The same conditions as in renew, so the offer appears only where pressing it would succeed as
  // things stand. canSendNewLink also stands for having an address, which the dereference of Email
  // below relies on.
  if (!user || !stores_.assignments.isAssigned(page.Document.ID, user->ID) || !delivery_.canSendNewLink(*user)) {
    return;
  }
  page.OfferRenewal = true;
  // Whoever holds the link sees only the masked form of the address.
  page.MaskedAddress = pages::maskedAddress(base::TrimSpace(*user->Email));
  page.Token = token;
}

void RecipientArea::handleRenewal(http::Context& ctx) {
  const std::string token(base::TrimSpace(ctx.request().FormValue("t")));
  std::string documentID;
  std::string userID;
  // Stands unless ParseExpired succeeds and renew replaces it, so a rejected token is logged with
  // this reason and empty IDs.
  std::string outcome = "refused: the link is not authentic";
  try {
    const tokens::TokenData data = tokens_.ParseExpired(token);
    documentID = data.DocumentID;
    userID = data.UserID;
    // Only TokenError is caught below; a database failure in renew goes on to the caller and no
    // confirmation page is shown.
    outcome = renew(data);
  } catch (const tokens::TokenError&) {
    // Answered like every other request below: the answer tells nothing about who exists.
  }
  // The outcome is told to the log alone. The token is left out, as it may still be usable.
  log::Info("personal link renewal requested",
            {{"document", documentID}, {"user", userID}, {"outcome", outcome}, {"ip", ctx.request().clientAddress()}});
  ctx.response().Set("Cache-Control", "no-store");
  renderer_.render(ctx, 200, pages::RenewalRequestedPage{});
}

// The token proves only what held when it was issued, so document, recipient, assignment and
// address are all checked again. The refreshed link takes its due date from the deadlines store,
// not from the old token.
std::string RecipientArea::renew(const tokens::TokenData& data) {
  const std::optional<db::Document> doc = stores_.documents.findActive(data.DocumentID);
  if (!doc) return "refused: the document is archived or gone";
  const std::optional<db::User> user = stores_.users.findActive(data.UserID);
  if (!user) return "refused: the recipient is archived or gone";
  if (!stores_.assignments.isAssigned(doc->ID, user->ID)) return "refused: the document is no longer assigned";
  if (!delivery_.canSendNewLink(*user)) return "refused: no e-mail channel or address";
  if (!delivery_.queueNewLink(*doc, *user, stores_.deadlines.dueFor(doc->ID, user->ID))) {
    return "refused: no link could be issued";
  }
  // Means that queueNewLink accepted the request; nothing here waits to learn whether the mail
  // arrived.
  return "sent";
}

void RecipientArea::handleDocumentAck(http::Context& ctx) {
  const std::string slug(ctx.request().Param("slug"));
  std::string token = trimmedQueryToken(ctx);
  // The query parameter takes precedence; the form field is read only when that is missing or
  // blank.
  if (token.empty()) token = std::string(base::TrimSpace(ctx.request().FormValue("t")));
  if (token.empty()) throw http::HttpError(400, "Bad Request");

  Authorization auth = authorizeDocumentRequest(slug, token);
  if (auth.outcome != Authorization::kAuthorized) unauthorized();
  // Only the recipient acknowledges; the administrator's preview never does.
  if (admins_.currentAdmin(ctx)) {
    throw http::HttpError(403, "Signed in as an administrator: sign out to acknowledge as the recipient");
  }

  // Pages shown since versions exist name the version they showed; a press without one (an
  // older page, a script) acknowledges the current version.
  std::optional<std::int64_t> shown;
  if (const std::string_view v = base::TrimSpace(ctx.request().FormValue("version")); !v.empty()) {
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole field must be one number from 1 upwards. "3" gives 3, while "3x" stops early at
    // the x, "0" is too small and a number beyond 64 bits sets `ec`: all three are answered with
    // 400.
    if (ec != std::errc() || ptr != v.data() + v.size() || n < 1) throw http::HttpError(400, "Bad Request");
    shown = n;
  }
  // Copies, because `auth` is moved from further down while both IDs are still needed.
  const std::string documentID = auth.document.ID;
  const std::string userID = auth.user->ID;
  // `shown` lets the store compare the version the recipient saw with the current one; when empty
  // there is nothing to compare.
  switch (stores_.acknowledgments.acknowledge(documentID, userID, originOf(ctx), shown)) {
    case store::AckOutcome::kRecorded:
      break;
    case store::AckOutcome::kVersionChanged:
    case store::AckOutcome::kNotOpened: {
      // Nothing was stored: the page again, as it stands now, saying why. The press is not an
      // opening of the page, so none is recorded.
      std::optional<db::Document> current = stores_.documents.findActive(documentID);
      if (!current) notFound();
      // Replaces the document read during authorization, which may be older than the one the store
      // judged by. The page then shows the current version.
      auth.document = std::move(*current);
      // Preview is false because administrators were already refused above.
      pages::DocumentViewPage page = viewPage(std::move(auth), token, false);
      // The versions decide the wording, not the outcome: shown 2 with the document now at 3 gives
      // the update notice, while an equal or missing version gives the request to open the
      // document first.
      if (shown && *shown != page.Document.Version) {
        page.Notice = "This document was updated to version " + std::to_string(page.Document.Version) +
                      " while your page was open, so your acknowledgment was not recorded. Please review "
                      "the new version below, then acknowledge it.";
      } else {
        page.Notice = "Please open the document before acknowledging it: use the \u201cOpen document\u201d "
                      "button, then press \u201cI Acknowledge This Document\u201d again.";
      }
      renderer_.render(ctx, 409, page);
      return;
    }
    case store::AckOutcome::kDocumentGone:
      notFound();
    case store::AckOutcome::kUserGone:
      unauthorized();
  }
  pages::DocumentAckPage page;
  page.Document = std::move(auth.document);
  page.User = std::move(*auth.user);
  // The time of the first press, also when this one changed nothing.
  const std::optional<store::AcknowledgmentRecord> ack = stores_.acknowledgments.record(documentID, userID);
  // The store has just reported success, so a missing record is a server failure and not a 404.
  if (!ack) throw base::Error("load acknowledgment: record not found");
  const std::optional<base::Time> at = base::ParseDBTime(ack->AcknowledgedAt);
  if (!at) throw base::Error("acknowledgment " + ack->ID + " has an unreadable time");
  page.AcknowledgedAt = *at;
  // The version acknowledged, which the page names: a second press after a new version was
  // published still shows the one on record.
  page.Document.Version = ack->Version;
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
  // References into `auth`, which therefore must not be moved from in this method.
  const db::Document& doc = auth.document;
  const db::User& user = *auth.user;
  const std::optional<store::AcknowledgmentRecord> ack = stores_.acknowledgments.record(doc.ID, user.ID);
  if (!ack) throw http::HttpError(404, "No acknowledgment recorded for this link yet");
  // Without a position above 0 and an entry hash the receipt could not point to its place in the
  // audit chain, so none is signed.
  if (ack->ChainPosition <= 0 || ack->ChainEntryHash.empty()) {
    throw base::Error("acknowledgment " + ack->ID + " has no audit chain entry");
  }
  app::ReceiptFields fields;
  // Names who issued it and where its key is published, so that anyone can check it.
  const std::string host = requestHost(ctx);
  constexpr std::string_view kKeyPath = ".well-known/veridy-signing-key";
  fields.KeyURL = delivery::absoluteURL(config_()->BaseURL, host, "/" + std::string(kKeyPath));
  // Cuts the 30 characters of kKeyPath off the end, leaving the server's address with its closing
  // slash, as the constant has no leading one. This holds only while absoluteURL ends its result
  // with the path it was given.
  fields.Server = fields.KeyURL.substr(0, fields.KeyURL.size() - kKeyPath.size());
  fields.DocumentID = doc.ID;
  fields.DocumentName = doc.FriendlyName;
  fields.DocumentType = doc.Type;
  // Version and content hash come from the acknowledgment, because the document may have moved on:
  // with version 3 acknowledged and 4 current, the receipt says 3. Name and type are those of the
  // document today.
  fields.DocumentVersion = ack->Version;
  fields.ContentSha256 = ack->ContentSha256;
  fields.RecipientID = user.ID;
  fields.RecipientName = user.Name;
  fields.RecipientEmail = user.Email.value_or("");
  const std::optional<base::Time> at = base::ParseDBTime(ack->AcknowledgedAt);
  if (!at) throw base::Error("acknowledgment " + ack->ID + " has an unreadable time");
  fields.AcknowledgedAt = base::FormatISO8601UTCPrecise(*at);
  // Asks for the acknowledged version, unlike viewPage, which asks for the current one. Without a
  // readable opening time the field stays unset and the receipt is still issued.
  if (const std::optional<std::string> opened = stores_.fileOpenings.firstOfVersion(doc.ID, user.ID, ack->Version)) {
    if (const std::optional<base::Time> t = base::ParseDBTime(*opened)) {
      fields.DocumentOpenedAt = base::FormatISO8601UTCPrecise(*t);
    }
  }
  fields.ChainPosition = ack->ChainPosition;
  fields.ChainEntryHash = ack->ChainEntryHash;
  auto& res = ctx.response();
  res.Set("Cache-Control", "no-store");
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("Content-Disposition", contentDisposition("attachment", "receipt-" + doc.LinkSlug + "-v" +
                                                             std::to_string(ack->Version) + ".txt"));
  // Signing comes last, since it covers the fields as they stand at this point.
  res.SetBody(app::SignReceipt(fields, signingKey_));
}

// Needs no token, as only the public half of the key is given out. The PEM text is made once, in
// the constructor; clients may keep it for an hour.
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

  std::optional<OpenFile> file;
  std::string target;
  if (doc.Type == db::kDocumentTypeUpload) {
    if (!doc.UploadedPath || doc.UploadedPath->empty()) notFound();
    // Opened before the opening is recorded, so that a file that is not there leaves no evidence
    // of having been read. The handle obtained here is the one sent below.
    file = openFile(storage::joinPath(config_()->DataDir, *doc.UploadedPath), "uploaded file", Missing::kIfAbsent);
    if (!file) notFound();
  } else {
    target = std::string(base::TrimSpace(doc.LinkTarget.value_or("")));
    if (target.empty()) notFound();
  }

  // The document itself is reached now: that is the evidence. A HEAD fetches nothing, and an
  // administrator's preview is not the recipient.
  if (ctx.request().method() == "GET" && !admins_.currentAdmin(ctx)) {
    bool archived = false;
    try {
      // The store returns false when the document can no longer be opened. An exception leaves
      // `archived` false, so a failed recording does not withhold the document.
      archived = !stores_.fileOpenings.record(doc.ID, auth.user->ID, originOf(ctx));
    } catch (const std::exception& e) {
      // The recipient still gets the document; the missing opening is in the error log.
      log::Error("failed to record document opening", {{"document", doc.ID}, {"user", auth.user->ID}, {"error", e}});
    }
    // Thrown outside the try, so that the catch above does not take the 404 for a failed
    // recording.
    if (archived) notFound();
  }

  auto& res = ctx.response();
  // Without a cached copy, each opening comes back here to be authorized and recorded.
  res.Set("Cache-Control", "no-store");
  if (file) {
    const std::string type = doc.MimeType && !doc.MimeType->empty() ? *doc.MimeType : "application/octet-stream";
    // Types that inlineUnsafe reports are sent as a download and under a neutral type, so the
    // browser does not display them as a page of this site. Others open in the browser.
    const bool unsafe = inlineUnsafe(type);
    res.Set("Content-Disposition", contentDisposition(unsafe ? "attachment" : "inline", sanitizeDownloadName(doc)));
    res.SendFile(std::move(file->handle), file->size, unsafe ? "application/octet-stream" : type);
    return;
  }
  if (isWebAddress(target)) {
    res.Redirect(target, 303);
    return;
  }
  // Browsers do not open file:// or smb:// from a web page: the location, to copy.
  renderer_.render(ctx, 200, pages::DocumentLocationPage{doc, target, token});
}

bool RecipientArea::ownsErrorsOf(std::string_view path) {
  for (const std::string_view prefix : {"/admin", "/assets", "/metrics", "/health"}) {
    // A prefix counts only as a whole path segment, in any letter case: "/admin" and
    // "/Admin/users" are not the recipient's, "/administer" is. The length is compared first, so
    // the index is read only when a character follows the prefix.
    if (base::AsciiStartsWithFold(path, prefix) &&
        (path.size() == prefix.size() || path[prefix.size()] == '/')) {
      return false;
    }
  }
  return true;
}

void RecipientArea::renderError(http::Context& ctx, const http::ErrorAnswer& answer) {
  ctx.response().Set("Cache-Control", "no-store");
  // The router's "Cannot GET <path>" comes escaped for its plain-text answer; the page escapes
  // what it shows itself.
  std::string message = answer.message;
  // Left escaped, a "<" in the path would be escaped a second time and appear as "&lt;" on the
  // page.
  if (message.starts_with("Cannot ")) message = base::UnescapeHtml(message);
  renderer_.render(ctx, answer.status, pages::RecipientErrorPage{answer.status, std::move(message)});
}

void RecipientArea::handleBrandingLogo(http::Context& ctx) {
  auto& res = ctx.response();
  // Five minutes, for requests to the plain address. Pages add a fingerprint to it, so a replaced
  // logo has a new address and shows at once.
  res.Set("Cache-Control", "public, max-age=300");
  const auto setImageSafetyHeaders = [&](const std::string& type) {
    res.Set("Content-Type", type);
    // An SVG opened on its own is a document that may carry scripts; this policy blocks them and
    // external loads, while inline styles still work.
    if (type.starts_with("image/svg")) {
      res.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    }
  };
  const auto cfg = config_();
  const std::string configured(base::TrimSpace(cfg->BrandingLogo));
  if (!configured.empty()) {
    const std::string path = storage::joinPath(cfg->DataDir, configured);
    // An unreadable logo gives no file instead of an error, and the default below is served.
    if (std::optional<OpenFile> file = openFile(path, "logo", Missing::kIfUnreadable)) {
      // Lower-cased first, so "LOGO.SVG" is recognised as an SVG and gets the policy above.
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
  // A day, far longer than for the logo, since this mark is built in and cannot be configured.
  res.Set("Cache-Control", "public, max-age=86400");
  res.Set("Content-Type", "image/svg+xml");
  res.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.SetBody(std::string(web::BrandingFile("favicon.svg")));
}

}  // namespace veridy::server
