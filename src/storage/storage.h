#pragma once
// Uploaded files in the data directory: document files under docs/, logos under branding/.
// Stateless operations over the file system; callers keep the returned relative path in the
// database and hand it back to Delete.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veridy::storage {

struct FileInfo {
  std::string RelativePath;  // "docs/<uuid>-<name>" or "branding/<name>"
  std::string MimeType;
  std::string OriginalName;  // as the caller passed it, unsanitised
};

// The stream was longer than the limit. Distinct so that callers can tell it from I/O failures.
class TooLarge : public base::Error {
 public:
  explicit TooLarge(std::int64_t maxSize);
};

// The logo's extension is not one of the accepted image types.
class BadLogoType : public base::Error {
 public:
  BadLogoType() : base::Error("logo must be a PNG, JPEG, GIF, SVG, or WebP image") {}
};

// ASCII letters, digits, '-', '.', '_' kept; anything else becomes '-' (one per character);
// leading and trailing '-', '.', '_' removed; at most 80 characters. May return "".
std::string SanitizeFilename(std::string_view name);

// Stores an uploaded file as docs/<new uuid>-<safe name>. `partPath` is a complete file the
// caller wrote on the data directory's file system (a form part); it is renamed into place,
// so its bytes are written once, and it is flushed to disk together with the directory entry
// that names it. A file over maxSize is refused with TooLarge. Whatever fails, docs/ holds
// nothing new and a part file still at `partPath` stays the caller's to remove; a part on
// another file system is copied instead of renamed.
FileInfo MoveUpload(const std::string& dataDir, std::string_view friendlyName, std::int64_t maxSize,
                    const std::string& partPath);

// Stores a logo as branding/<safe name> the way MoveUpload stores a document; a logo of the
// same name is replaced only by the complete new file.
FileInfo MoveBrandingLogo(const std::string& dataDir, std::string_view filename,
                          std::int64_t maxSize, const std::string& partPath);

// SHA-256 (64 lower-case hex digits) of a stored file, read in pieces; throws base::Error when
// it cannot be read.
std::string FileSha256(const std::string& dataDir, std::string_view relPath);

// Removes a stored file. Empty or missing is fine; a path leaving the data directory is refused.
void Delete(const std::string& dataDir, std::string_view relPath);

// The extension of a file name: from its last '.', when no '/' or '\' follows; else "".
std::string extensionOf(std::string_view name);

// Lexical join: one separator between the parts, then cleaned ("." dropped, ".." resolved).
std::string joinPath(std::string_view base, std::string_view rel);

// The content type of a stored file: by extension (host registry, then the built-in table),
// else by sniffing its first 512 bytes.
std::string detectMimeType(const std::string& path, std::string_view name);

// The type registered for a lower-case extension such as ".pdf"; "" when none.
std::string mimeTypeByExtension(std::string_view ext);

// WHATWG content sniffing of the first bytes of a resource.
std::string sniffContentType(std::string_view data);

}  // namespace veridy::storage
