#pragma once
// Pieces of file delivery shared by the recipient's and the administrator's downloads; the pure
// ones are kept apart for their unit tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/models.h"
#include "http/response.h"

namespace veridy::server {

// True when a stored type must not be rendered by the browser from this origin (HTML, XHTML,
// SVG, XML, scripts) or does not parse as a media type.
bool inlineUnsafe(std::string_view type);

// The file name offered to the browser: the original name, or the friendly name with '_' for
// spaces and ".bin"; control characters removed, invalid UTF-8 replaced by U+FFFD.
std::string sanitizeDownloadName(const db::Document& doc);

// "inline; filename=\"...\"" with the name in the %q form.
std::string contentDisposition(std::string_view disposition, const std::string& name);

struct OpenFile {
  http::FileHandle handle;
  std::uint64_t size = 0;
};

enum class Missing { kIfAbsent, kIfUnreadable };

// The file with its size; nullopt when it does not exist, or with kIfUnreadable when it cannot
// be opened for any reason. Throws for any other failure, naming `what`.
std::optional<OpenFile> openFile(const std::string& path, std::string_view what, Missing missing);

}  // namespace veridy::server
