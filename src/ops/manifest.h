#pragma once
// The archive's table of contents: every file it holds with its SHA-256, in the format of
// `sha256sum` ("<64 hex digits>  <path>" per line), so that an extracted archive can also be
// checked by hand with `sha256sum -c MANIFEST.sha256`. It guards against a damaged or altered
// archive, not against someone who rewrites the manifest too: keep backups where only you can
// write.

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace veridy::ops {

// Names inside the archive.
inline constexpr std::string_view kManifestName = "MANIFEST.sha256";
inline constexpr std::string_view kInfoName = "backup.json";
inline constexpr std::string_view kConfigName = "config/config.yaml";
inline constexpr std::string_view kDataPrefix = "data/";
// The database under kDataPrefix: the SQLite file, or pg_dump's custom format of a PostgreSQL
// database (restored with pg_restore, never placed in the data directory).
inline constexpr std::string_view kSQLiteName = "veridy.db";
inline constexpr std::string_view kPostgresDumpName = "veridy.pgdump";

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(const void* data, std::size_t size);
  // Lower-case hexadecimal digest; the stream is finished afterwards.
  std::string hex();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

class Manifest {
 public:
  // Throws base::Error on a second entry for the same path.
  void add(const std::string& path, std::string sha256Hex);
  const std::map<std::string, std::string>& entries() const { return entries_; }

  std::string format() const;
  // Throws base::Error naming the first malformed line.
  static Manifest Parse(std::string_view text);

 private:
  std::map<std::string, std::string> entries_;  // path -> digest, sorted by path
};

// A path as the archive may name it: relative, '/'-separated, no empty, "." or ".." part.
bool IsSafeArchivePath(std::string_view path);

}  // namespace veridy::ops
