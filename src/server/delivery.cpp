/*
 * Prepares stored document files for the browser: which types may be shown in place, which name a
 * download carries, and an open descriptor with its size. A download name goes through
 * sanitizeDownloadName first and then contentDisposition, which only quotes it and drops nothing
 * itself. openFile is the one function here that touches the disk.
 */
#include "server/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/quote.h"
#include "base/strings.h"

namespace veridy::server {

bool inlineUnsafe(std::string_view type) {
  const std::string lowered = base::AsciiLower(base::TrimSpace(type));
  std::string_view media = lowered;
  // Parameters are cut off before the comparisons: "Text/HTML ; charset=utf-8" ends up as
  // "text/html", the second trim taking the space before the semicolon.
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
  // Browsers render every XML-based type (feeds, RDF, XSLT...) as a document that can pull in
  // XHTML and script, and the host's registry names many of them by their own "+xml" types.
  if (media.ends_with("+xml")) return true;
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
    // r.size has to be at least 1 for invalid bytes too, or the loop would not advance.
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

std::optional<OpenFile> openFile(const std::string& path, std::string_view what, Missing missing) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR counts as absent because a parent in the path is then not a directory, so the file
    // cannot exist.
    if (missing == Missing::kIfUnreadable || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw base::Error("open " + std::string(what) + ": " + base::PathErrorText("open", path, errno));
  }
  http::FileHandle handle(fd);
  struct stat st {};
  // Asking the descriptor, not the path, gives the size of the very file that was opened, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    throw base::Error("stat " + std::string(what) + ": " + base::PathErrorText("stat", path, errno));
  }
  return OpenFile{std::move(handle), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace veridy::server
