#pragma once
// The read-only file set compiled into the executable: templates, assets and branding.
// Everything here is immutable after start and safe to use from any thread; the returned
// views point into the executable's own data and stay valid for the whole process.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veridy::web {

// One embedded file; `path` is relative to src/web, e.g. "assets/css/app.css".
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The whole file set in the order of the build's list (generated at build time).
std::span<const EmbeddedFile> EmbeddedFiles();

// A read-only tree over the part of the file set below one folder.
class FileTree {
 public:
  enum class Kind { kNotFound, kFile, kDirectory };
  struct Entry {
    Kind kind = Kind::kNotFound;
    std::string_view data;  // the bytes of a file; empty for a directory
  };

  // `root` without trailing slash, e.g. "assets".
  FileTree(std::span<const EmbeddedFile> files, std::string_view root);

  // Looks up a path relative to the root; one leading "/" is ignored, so the rest of a URL
  // after its prefix can be passed as it is. "" and "/" name the root directory, and a
  // trailing "/" is accepted on directories only. Paths with empty, "." or ".." segments
  // name nothing: the tree never resolves its way out of the root.
  Entry Open(std::string_view path) const;

  // Every file's path relative to the root, sorted (e.g. to precompute compressed copies).
  std::vector<std::string_view> Files() const;

 private:
  struct Item {
    std::string path;
    Kind kind;
    std::string_view data;
  };
  std::vector<Item> items_;  // sorted by path
};

// The tree rooted at "assets": the URL /assets/css/app.css maps to Open("/css/app.css").
const FileTree& AssetsFS();

// The not-found error of BrandingFile, told apart by its type.
class BrandingNotFound : public base::Error {
 public:
  using base::Error::Error;
};

// The bytes of branding/<name>; one leading "/" of `name` is removed first.
// Throws BrandingNotFound when the set holds no such file.
std::string_view BrandingFile(std::string_view name);

// The first 10 lower-case hex digits of SHA-256 over app.css, evidence.css and theme.js, computed
// once on first use (safe under concurrent first calls). Layouts append it as "?v=" to the
// asset URLs, so a changed asset gets a new URL despite long browser caching.
const std::string& AssetVersion();

}  // namespace veridy::web
