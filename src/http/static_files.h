#pragma once
// Static files from an in-memory tree (the embedded assets). Mounted on a prefix with
// Router::Use(prefix, ...): GET and HEAD of a file answer 200 with the type by extension; a
// directory answers 403; a missing file and other methods fall through to the rest of the
// chain. Dot segments are resolved inside the tree, so no path leaves it. Compressed variants
// are computed once per file and coding and kept.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/context.h"

namespace veridy::http {

// Relative paths without a leading slash ("css/app.css") to the file's bytes, which must
// outlive the step (embedded data).
using FileTree = std::map<std::string, std::string_view, std::less<>>;

struct StaticOptions {
  std::string prefix = "/assets";  // the mount point, as given to Router::Use
  std::string cacheControl = "public, max-age=86400";
  std::size_t compressMinSize = 1024;
};

class StaticFiles final {
 public:
  StaticFiles(std::shared_ptr<const FileTree> tree, StaticOptions options);
  void operator()(Context& ctx) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The content type for a file name by its extension; "application/octet-stream" if unknown.
std::string_view ContentTypeByExtension(std::string_view name);

// Resolves "." and ".." segments and empty segments of a relative path without ever going
// above its root: "a/../../b" → "b".
std::string CleanRelativePath(std::string_view path);

}  // namespace veridy::http
