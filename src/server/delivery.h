#pragma once
// Pure pieces of file delivery, kept apart for their unit tests.

#include <string>
#include <string_view>

#include "db/models.h"

namespace veridy::server {

// True when a stored type must not be rendered by the browser from this origin (HTML, XHTML,
// SVG, XML, scripts) or does not parse as a media type.
bool inlineUnsafe(std::string_view type);

// The file name offered to the browser: the original name, or the friendly name with '_' for
// spaces and ".bin"; control characters removed, invalid UTF-8 replaced by U+FFFD.
std::string sanitizeDownloadName(const db::Document& doc);

// "inline; filename=\"...\"" with the name in the %q form.
std::string contentDisposition(std::string_view disposition, const std::string& name);

}  // namespace veridy::server
