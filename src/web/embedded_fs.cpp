/*
 * Answers lookups in the compiled-in file set in two ways. FileTree copies the paths below one
 * root, adds the folders they imply and finds entries by binary search, while findFile scans the
 * whole set for BrandingFile and AssetVersion. Paths handed in by callers pass isCanonical before
 * they are looked up. AssetsFS and AssetVersion build their value on the first call and return
 * that same object afterwards.
 */
#include "web/embedded_fs.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/quote.h"

namespace veridy::web {
namespace {

// Accepts only canonical relative paths, so lookups cannot be steered by "." or "..".
bool isCanonical(std::string_view path) {
  // Open needs this for the root directory; BrandingFile refuses an empty name itself.
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

const EmbeddedFile* findFile(std::string_view path) {
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace

FileTree::FileTree(std::span<const EmbeddedFile> files, std::string_view root) {
  // The added slash keeps a sibling such as "assets2/x" out of the tree for "assets".
  const std::string prefix = std::string(root) + "/";
  items_.push_back({"", Kind::kDirectory, {}});
  for (const EmbeddedFile& file : files) {
    if (!file.path.starts_with(prefix)) continue;
    const std::string_view relative = file.path.substr(prefix.size());
    items_.push_back({std::string(relative), Kind::kFile, file.data});
    // Folders are derived from the file paths: "css/a/b.css" adds "css" and "css/a". Files sharing
    // a folder add it repeatedly.
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
      items_.push_back({std::string(relative.substr(0, slash)), Kind::kDirectory, {}});
    }
  }
  // Sorting must come first: std::unique drops only neighbouring duplicates, and the binary search
  // in Open relies on this order.
  std::sort(items_.begin(), items_.end(),
            [](const Item& a, const Item& b) { return a.path < b.path; });
  items_.erase(std::unique(items_.begin(), items_.end(),
                           [](const Item& a, const Item& b) { return a.path == b.path; }),
               items_.end());
}

FileTree::Entry FileTree::Open(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  bool wantsDirectory = false;
  if (path.ends_with('/')) {
    path.remove_suffix(1);
    wantsDirectory = true;
  }
  if (!isCanonical(path)) return {};
  const auto it =
      std::lower_bound(items_.begin(), items_.end(), path,
                       [](const Item& item, std::string_view p) { return item.path < p; });
  // lower_bound gives the first path not less than the one asked for, which may be a different
  // one.
  if (it == items_.end() || it->path != path) return {};
  if (wantsDirectory && it->kind != Kind::kDirectory) return {};
  return {it->kind, it->data};
}

// The views point into the tree's own path strings, so they must not outlive it.
std::vector<std::string_view> FileTree::Files() const {
  std::vector<std::string_view> out;
  for (const Item& item : items_) {
    if (item.kind == Kind::kFile) out.push_back(item.path);
  }
  return out;
}

const FileTree& AssetsFS() {
  static const FileTree kTree(EmbeddedFiles(), "assets");
  return kTree;
}

std::string_view BrandingFile(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  const std::string path = "branding/" + std::string(name);
  if (isCanonical(name) && !name.empty()) {
    if (const EmbeddedFile* file = findFile(path)) return file->data;
  }
  throw BrandingNotFound(fmt::format("open {}: file does not exist", base::Quote(path)));
}

const std::string& AssetVersion() {
  static const std::string kVersion = [] {
    std::string bytes;
    // The order of this list affects the hash, and a file absent from the set is skipped without
    // an error.
    for (const char* path : {"assets/css/app.css", "assets/css/evidence.css", "assets/js/theme.js"}) {
      if (const EmbeddedFile* file = findFile(path)) bytes.append(file->data);
    }
    return base::HexEncode(base::Sha256(bytes)).substr(0, 10);
  }();
  return kVersion;
}

}  // namespace veridy::web
