/*
 * Serves files from an in-memory tree and caches the bodies it sends. A request passes the method
 * and prefix checks, its path is reduced to a tree key, and the file found is answered either
 * compressed or as it is. Both forms come from Shared, whose mutex guards the one map of bodies.
 * Copies of the handler point to the same Shared, so they also share that cache.
 */
#include "http/static_files.h"

#include <mutex>
#include <vector>

#include "base/strings.h"
#include "http/compress.h"
#include "http/http_error.h"

namespace veridy::http {

struct StaticFiles::Shared {
  std::shared_ptr<const FileTree> tree;
  StaticOptions options;
  std::mutex mu;
  // Keys come from files found in the tree, so the map holds at most one entry per file and coding
  // and needs no eviction.
  std::map<std::pair<std::string, Encoding>, std::shared_ptr<const std::string>> variants;

  // The file's own bytes as a shared body, made once.
  std::shared_ptr<const std::string> identity(const std::string& key, std::string_view data) {
    std::lock_guard lock(mu);
    // operator[] creates a null entry on first use, which the next line fills while the lock is
    // still held.
    auto& kept = variants[{key, Encoding::kIdentity}];
    if (!kept) kept = std::make_shared<const std::string>(data);
    return kept;
  }

  // The compressed form of a file, or null when compressing does not make it smaller.
  std::shared_ptr<const std::string> variant(const std::string& key, std::string_view data,
                                             Encoding enc) {
    {
      std::lock_guard lock(mu);
      auto it = variants.find({key, enc});
      // A stored null is a result too: it records that compression did not pay, so the work is not
      // repeated.
      if (it != variants.end()) return it->second;
    }
    // Computed outside the lock; two racing requests may both compress, one result is kept.
    auto packed = std::make_shared<const std::string>(Compress(enc, data, CompressionLevel::kBest));
    std::shared_ptr<const std::string> keep = packed->size() < data.size() ? packed : nullptr;
    std::lock_guard lock(mu);
    // emplace leaves an existing entry alone, so the loser of a race returns the winner's body and
    // drops its own.
    return variants.emplace(std::make_pair(key, enc), keep).first->second;
  }
};

StaticFiles::StaticFiles(std::shared_ptr<const FileTree> tree, StaticOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->tree = std::move(tree);
  shared_->options = std::move(options);
}

std::string CleanRelativePath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The test is <= so that the last segment is handled even when it is empty; start then becomes
  // size + 1 and the loop ends. "/css//x/../app.css" gives css, pushes x, drops it again at "..",
  // and yields "css/app.css".
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      // With nothing left to drop, ".." is ignored, which keeps the result at or below the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

std::string_view ContentTypeByExtension(std::string_view name) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"pdf", "application/pdf"},
      {"webmanifest", "application/manifest+json"},
  };
  const auto dot = name.rfind('.');
  const auto slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension, while
  // "img/LOGO.PNG" is looked up as "png".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const auto it = kTypes.find(base::AsciiLower(name.substr(dot + 1)));
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

void StaticFiles::operator()(Context& ctx) const {
  Request& req = ctx.request();
  const bool head = req.method() == "HEAD";
  if (req.method() != "GET" && !head) {
    ctx.Next();
    return;
  }
  const Shared& s = *shared_;
  const std::string& path = req.path();
  if (!base::AsciiStartsWithFold(path, s.options.prefix)) {
    ctx.Next();
    return;
  }
  const std::string_view rest = std::string_view(path).substr(s.options.prefix.size());
  if (!rest.empty() && rest.front() != '/') {
    ctx.Next();  // "/assetsfoo" is not under "/assets"
    return;
  }
  const std::string key = CleanRelativePath(rest);
  const FileTree& tree = *s.tree;
  // An empty key means the mount point itself, which is handled as a directory below.
  const auto it = key.empty() ? tree.end() : tree.find(key);
  if (it == tree.end()) {
    const std::string dir = key.empty() ? std::string() : key + "/";
    // Directories are not stored, only implied by the keys under them. For "css" the search starts
    // at "css/", and the first key from there, such as "css/app.css", shows whether the directory
    // exists; "css-old/a.css" does not match.
    const auto below = tree.lower_bound(dir);
    if (below != tree.end() && below->first.starts_with(dir)) {
      throw HttpError(403, "Forbidden");
    }
    ctx.Next();
    return;
  }

  Response& res = ctx.response();
  const std::string_view type = ContentTypeByExtension(key);
  res.SetStatus(200);
  res.Set("Content-Type", type);
  if (!head) res.Set("Cache-Control", s.options.cacheControl);
  const std::string_view data = it->second;
  if (data.size() >= s.options.compressMinSize && IsCompressibleType(type)) {
    // Set even when the plain bytes are sent, because a cache must know that the answer depends on
    // this request header.
    res.headers().AppendToken("Vary", "Accept-Encoding");
    const Encoding enc = NegotiateEncoding(req.Header("Accept-Encoding"));
    if (enc != Encoding::kIdentity) {
      // Null means the compressed form was no smaller, and the plain body below is sent without
      // Content-Encoding.
      if (auto packed = shared_->variant(key, data, enc)) {
        res.Set("Content-Encoding", EncodingName(enc));
        res.SetSharedBody(std::move(packed));
        return;
      }
    }
  }
  res.SetSharedBody(shared_->identity(key, data));
}

}  // namespace veridy::http
