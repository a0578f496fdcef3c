#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "db/data_dir_lock.h"
#include "db/migrate.h"
#include "ops/backup.h"
#include "ops/files.h"
#include "ops/installation.h"
#include "ops/manifest.h"

namespace veridy::ops {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = std::size_t{64} * 1024;
// The description, manifest and configuration are small; anything larger is not ours.
constexpr std::size_t kSmallEntryLimit = std::size_t{4} * 1024 * 1024;

base::Error damaged(const std::string& why) {
  return base::Error("restore: the archive is damaged or incomplete (" + why +
                     "); nothing was changed");
}

// What an archive holds once unpacked into the staging directory and checked.
struct Unpacked {
  Manifest computed;  // every entry but the manifest, with the digest of the bytes read
  std::optional<std::string> manifest;
  std::optional<std::string> info;
  std::optional<std::string> configText;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

class ArchiveReader {
 public:
  explicit ArchiveReader(const std::string& path) : a_(archive_read_new()) {
    if (a_ == nullptr) throw base::Error("restore: out of memory");
    archive_read_support_filter_gzip(a_);
    archive_read_support_filter_none(a_);
    archive_read_support_format_tar(a_);
    if (archive_read_open_filename(a_, path.c_str(), kChunk) != ARCHIVE_OK) {
      const int err = archive_errno(a_);
      throw base::Error(
          "restore: cannot read " +
          (err > 0 ? base::PathErrorText("open", path, err).substr(5) : path + ": " + error()));
    }
  }
  ~ArchiveReader() { archive_read_free(a_); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry, or null at the end.
  archive_entry* next() {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a_, &entry);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc != ARCHIVE_OK) throw damaged(error());
    return entry;
  }

  // Streams the current entry's bytes to sink(data, size) and returns their digest.
  template <typename Sink>
  std::string read(Sink&& sink) {
    Sha256Stream sum;
    std::vector<char> buf(kChunk);
    while (true) {
      const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
      if (n < 0) throw damaged(error());
      if (n == 0) break;
      sum.update(buf.data(), static_cast<std::size_t>(n));
      sink(buf.data(), static_cast<std::size_t>(n));
    }
    return sum.hex();
  }

 private:
  std::string error() const {
    return archive_error_string(a_) != nullptr ? archive_error_string(a_) : "unreadable";
  }
  archive* a_;
};

bool isAllowedDataPath(const std::string& rel) {
  return rel != "veridy.db-wal" && rel != "veridy.db-shm" && rel != "veridy.db-journal" &&
         rel != "tmp" && !rel.starts_with("tmp/");
}

void makeParents(const std::string& root, const std::string& rel) {
  std::string dir = root;
  std::size_t pos = 0;
  while ((pos = rel.find('/', pos)) != std::string::npos) {
    dir = root + "/" + rel.substr(0, pos);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      throw base::Error("restore: " + base::PathErrorText("create dir", dir, errno));
    }
    ++pos;
  }
}

Unpacked unpack(const std::string& archivePath, const std::string& stagedData) {
  Unpacked u;
  ArchiveReader reader(archivePath);
  while (archive_entry* entry = reader.next()) {
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr) throw damaged("an entry has no name");
    const std::string name = rawName;
    if (u.manifest) throw damaged(name + " follows the manifest");
    if (!IsSafeArchivePath(name)) {
      throw base::Error("restore: the archive names an unsafe path \"" + name +
                        "\"; nothing was changed");
    }
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;  // directories follow from the files
    if (archive_entry_filetype(entry) != AE_IFREG) {
      throw base::Error("restore: " + name +
                        " in the archive is not a regular file; nothing was changed");
    }
    std::optional<std::string>* small = name == kManifestName ? &u.manifest
                                        : name == kInfoName   ? &u.info
                                        : name == kConfigName ? &u.configText
                                                              : nullptr;
    if (small != nullptr) {
      if (*small) throw damaged(name + " appears twice");
      std::string content;
      const std::string digest = reader.read([&](const char* p, std::size_t n) {
        if (content.size() + n > kSmallEntryLimit) throw damaged(name + " is too large");
        content.append(p, n);
      });
      if (name != kManifestName) u.computed.add(name, digest);
      *small = std::move(content);
      continue;
    }
    if (!name.starts_with(kDataPrefix) || !isAllowedDataPath(name.substr(kDataPrefix.size()))) {
      throw base::Error("restore: " + name +
                        " does not belong in a Veridy backup; nothing was changed");
    }
    const std::string rel = name.substr(kDataPrefix.size());
    makeParents(stagedData, rel);
    std::string path = stagedData;
    path += '/';
    path += rel;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) throw damaged(name + " appears twice");
      throw base::Error("restore: " + base::PathErrorText("create", path, errno));
    }
    std::uint64_t size = 0;
    const std::string digest = reader.read([&](const char* p, std::size_t n) {
      WriteAll(fd.get(), p, n, path);
      size += n;
    });
    SyncFd(fd.get(), path);
    fd.close(path);
    u.computed.add(name, digest);
    ++u.files;
    u.bytes += size;
  }
  return u;
}

// Every entry must be listed with the digest of the bytes that arrived, and every listed file
// must have arrived.
void verify(const Unpacked& u) {
  if (!u.manifest) throw damaged("it has no manifest; it may have been cut short");
  Manifest listed;
  try {
    listed = Manifest::Parse(*u.manifest);
  } catch (const std::exception& e) {
    throw damaged(e.what());
  }
  for (const auto& [name, digest] : u.computed.entries()) {
    const auto it = listed.entries().find(name);
    if (it == listed.entries().end()) throw damaged(name + " is not in the manifest");
    if (it->second != digest) {
      throw base::Error("restore: " + name +
                        " does not match its checksum in the manifest: the archive was altered "
                        "or damaged; nothing was changed");
    }
  }
  for (const auto& [name, digest] : listed.entries()) {
    if (!u.computed.entries().contains(name)) throw damaged(name + " is missing");
  }
  if (!u.info) throw damaged(std::string(kInfoName) + " is missing");
  if (!u.computed.entries().contains(std::string(kDataPrefix) + "veridy.db")) {
    throw damaged("it holds no database");
  }
}

// A database this release can run: intact, and not from a newer release.
void checkDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result;
  int version = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      version = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(st, 0);
        if (text != nullptr) result += reinterpret_cast<const char*>(text);
      }
    }
    sqlite3_finalize(st);
    if (result.empty()) result = sqlite3_errmsg(db);
  } else {
    result = sqlite3_errmsg(db);
  }
  sqlite3_close_v2(db);
  if (version > db::kSchemaVersion) {
    throw base::Error("restore: " + std::string(db::NewerSchema(version).what()) +
                      "; nothing was changed");
  }
  if (result != "ok") {
    throw base::Error("restore: the database in the archive fails its integrity check (" + result +
                      "); nothing was changed");
  }
}

// The backup's cookie secret, written into the configuration file when none is configured.
// A different secret already in force would leave every personal link sent before unusable.
std::string secretToWrite(const config::Options& configOptions, const Unpacked& u, bool force) {
  nlohmann::json info;
  try {
    info = nlohmann::json::parse(*u.info);
  } catch (const nlohmann::json::exception&) {
    throw damaged(std::string(kInfoName) + " is not readable");
  }
  const std::string fingerprint = info.value("/cookie_secret/fingerprint"_json_pointer, "");
  const std::string source = info.value("/cookie_secret/source"_json_pointer, "");
  std::string archived = u.configText ? SecretInConfigText(*u.configText) : "";
  if (!archived.empty() && SecretFingerprint(archived) != fingerprint) archived.clear();

  const CookieSecret current = ConfiguredSecret(configOptions);
  if (current.source != CookieSecret::Source::kNone) {
    if (fingerprint.empty() || SecretFingerprint(current.value) == fingerprint) return {};
    if (!force) {
      throw base::Error(
          "restore: the cookie secret configured here (" +
          std::string(current.source == CookieSecret::Source::kFile
                          ? "cookie_secret in " + ConfigPath(configOptions)
                          : "VERIDY_COOKIE_SECRET") +
          ") differs from the backup's, so every personal link sent before would be refused; "
          "remove it to have the backup's secret written into the configuration file, or pass "
          "-force to keep it; nothing was changed");
    }
    log::Warn(
        "restore keeps a cookie secret that differs from the backup's: personal links sent "
        "before the backup will be refused");
    return {};
  }
  if (archived.empty() && !fingerprint.empty()) {
    log::Warn("the backup's cookie secret came from " +
              std::string(source == "environment" ? "VERIDY_COOKIE_SECRET" : "elsewhere") +
              "; set VERIDY_COOKIE_SECRET to the same value before starting, or personal links "
              "sent before will be refused");
  }
  return archived;
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

}  // namespace

RestoreResult Restore(const config::Options& configOptions, const std::string& archivePath,
                      const RestoreOptions& options) {
  const config::Config config = LoadQuietly(configOptions);
  const std::string target = config.DataDir;
  const fs::path parent = fs::path(target).parent_path();

  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  const bool exists = fs::exists(status);
  if (exists && !fs::is_directory(status)) {
    throw base::Error("restore: " + target + " exists and is not a directory; nothing was changed");
  }
  const bool empty = !exists || fs::is_empty(target, ec);
  if (!empty && !options.force) {
    throw base::Error("restore: the data directory " + target +
                      " is not empty; pass -force to replace it (its contents are moved aside, "
                      "not deleted); nothing was changed");
  }
  const std::optional<db::DataDirLock> lock =
      exists ? db::DataDirLock::Try(target, db::DataDirLock::Mode::kExclusive) : std::nullopt;
  if (exists) {
    if (!lock) {
      throw base::Error("restore: a Veridy server is running on " + target +
                        "; stop it before restoring; nothing was changed");
    }
  }

  // Unpacked beside the data directory, on the same file system, so that putting it in place is
  // one rename; a failure anywhere before that leaves the data directory as it was.
  fs::create_directories(parent, ec);
  std::string staging =
      (parent / ("." + fs::path(target).filename().string() + ".restore-XXXXXX")).string();
  if (::mkdtemp(staging.data()) == nullptr) {
    throw base::Error("restore: cannot write beside the data directory (" +
                      base::PathErrorText("create", staging, errno) + "); nothing was changed");
  }
  Cleanup removeStaging(staging);
  const std::string stagedData = staging + "/data";
  if (::mkdir(stagedData.c_str(), 0700) != 0) {
    throw base::Error("restore: " + base::PathErrorText("create dir", stagedData, errno));
  }

  const Unpacked unpacked = unpack(archivePath, stagedData);
  verify(unpacked);
  checkDatabase(stagedData + "/veridy.db");
  const std::string secret = secretToWrite(configOptions, unpacked, options.force);

  RestoreResult result;
  result.dataDir = target;
  result.files = unpacked.files;
  result.bytes = unpacked.bytes;
  SyncDir(stagedData);
  if (!secret.empty()) {
    config::persistCookieSecret(configOptions, secret);
    result.wroteCookieSecret = true;
  }
  if (exists && !empty) {
    result.setAside = target + ".replaced-" + timestamp();
    if (::rename(target.c_str(), result.setAside.c_str()) != 0) {
      throw base::Error("restore: " + base::PathErrorText("rename", target, errno) +
                        "; nothing was changed");
    }
  } else if (exists && ::rmdir(target.c_str()) != 0) {
    throw base::Error("restore: " + base::PathErrorText("remove", target, errno) +
                      "; nothing was changed");
  }
  if (::rename(stagedData.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (!result.setAside.empty()) ::rename(result.setAside.c_str(), target.c_str());
    throw base::Error("restore: " + base::PathErrorText("rename", stagedData, err) +
                      "; the data directory was left as it was");
  }
  SyncDir(parent.string());
  return result;
}

}  // namespace veridy::ops
