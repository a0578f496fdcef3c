/*
 * Writes one tar archive holding a consistent database copy, the files of the data directory, the
 * configuration file and a manifest of checksums. Backup first has the database copied into a
 * temporary file by SQLite's backup interface or by pg_dump, then streams everything through
 * ArchiveWriter, which adds each entry's SHA-256 to the shared Manifest. The database copy is
 * taken before the data files are listed, so a file stored in between may be in the archive though
 * the copy does not know it. The archive grows under a temporary name and takes its real one only
 * when it is complete and synced.
 */
#include "ops/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "db/database.h"
#include "db/migrate.h"
#include "db/postgres_driver.h"
#include "db/server_lock.h"
#include "ops/files.h"
#include "ops/installation.h"
#include "ops/manifest.h"
#include "ops/pg_tools.h"

namespace veridy::ops {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = std::size_t{64} * 1024;

// The live database and its journals are never read as files: the database goes in as the
// snapshot taken through SQLite, and the journals belong to the running server. The dump's name
// is the archive's own, whatever the engine.
bool isLiveDatabaseFile(const std::string& rel) {
  // The whole relative path is compared, so only files at the top of the data directory match; one
  // of the same name in a subdirectory is kept.
  return rel == kSQLiteName || rel == "veridy.db-wal" || rel == "veridy.db-shm" ||
         rel == "veridy.db-journal" || rel == kPostgresDumpName;
}

// Every file of the data directory worth keeping, relative and sorted: everything but tmp/
// (request bodies being received), the live database files, the running server's lock, and
// what is not a regular file.
std::vector<std::string> dataFiles(const std::string& dataDir) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dataDir, ec);
  if (ec) throw base::Error(base::PathErrorText("read", dataDir, ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw base::Error(base::PathErrorText("read", dataDir, ec.value()));
    const std::string rel = it->path().lexically_relative(dataDir).generic_string();
    // Only the top-level tmp is left out, not a deeper directory of that name. Without the call
    // below, the next increment would still descend into it.
    if (it.depth() == 0 && rel == "tmp") {
      it.disable_recursion_pending();
      continue;
    }
    // Has to come before the regular-file test, which follows links and would accept a link to a
    // file.
    if (it->is_symlink()) {
      log::Warn("backup skips a symbolic link", {{"path", it->path().string()}});
      continue;
    }
    if (!it->is_regular_file() || isLiveDatabaseFile(rel) || rel == db::kServerLockFile) continue;
    files.push_back(rel);
  }
  // Directory order is arbitrary; sorting gives the archive a stable order.
  std::sort(files.begin(), files.end());
  return files;
}

// A consistent copy of the database as of one moment, taken while the server may be writing.
// In write-ahead-log mode the copy's read transaction never holds up the server's writers.
void snapshotDatabase(const std::string& source, const std::string& dest, int& schemaVersion) {
  // Closes on every way out, throws included. SQLite can hand back a handle even when opening
  // fails, and that one needs closing too; closing a null handle does nothing.
  struct Closer {
    sqlite3* db = nullptr;
    ~Closer() { sqlite3_close_v2(db); }
  } src, dst;
  if (sqlite3_open_v2(source.c_str(), &src.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw base::Error("open database " + source + ": " + sqlite3_errmsg(src.db));
  }
  sqlite3_busy_timeout(src.db, 5000);
  // Without SQLITE_OPEN_CREATE the destination has to exist already. Backup makes it with mkstemp,
  // and SQLite takes an empty file as an empty database.
  if (sqlite3_open_v2(dest.c_str(), &dst.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw base::Error("open " + dest + ": " + sqlite3_errmsg(dst.db));
  }
  sqlite3_backup* copy = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (copy == nullptr) throw base::Error(std::string("copy database: ") + sqlite3_errmsg(dst.db));
  int rc = SQLITE_OK;
  // A step of -1 copies all remaining pages in one call, so success is SQLITE_DONE. Only a busy or
  // locked database is tried again, with pauses that add up to at most 200 x 50 ms = 10 s; any
  // other code ends the loop.
  for (int attempt = 0; attempt < 200; ++attempt) {
    rc = sqlite3_backup_step(copy, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Ends the copy and frees its object before the destination is queried. The verdict below rests
  // on the last step's code, because finishing does not report a step that was merely busy.
  sqlite3_backup_finish(copy);
  if (rc != SQLITE_DONE) {
    throw base::Error(std::string("copy database: ") + sqlite3_errstr(rc) + " (" +
                      sqlite3_errmsg(dst.db) + ")");
  }
  sqlite3_stmt* st = nullptr;
  // Asked of the copy, not of the live database, which may have been migrated since.
  if (sqlite3_prepare_v2(dst.db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    schemaVersion = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
}

// pg_dump reads the database as of one moment (a repeatable-read transaction of its own), so the
// dump is consistent while servers write. That moment is exported from a transaction of ours
// that reads the schema version too, so the version recorded beside the dump is the dump's.
void dumpPostgres(const std::string& url, const std::string& dest, int& schemaVersion) {
  db::Connection conn(db::OpenPostgres(url, {.readOnly = true}), true);
  conn.snapshot([&] {
    // Checked before the dump, so that a wrong database gives a clear message instead of an
    // archive without Veridy's data.
    if (VeridyTables(conn).empty()) {
      throw base::Error(db::RedactURL(url) +
                        " holds no Veridy database (is -config the server's?)");
    }
    schemaVersion = db::SchemaVersion(conn);
    const std::string moment =
        conn.mustFirst("SELECT pg_export_snapshot()", [](const db::Row& r) { return r.text(0); });
    // Must run inside this callback: an exported snapshot can be used only while the transaction
    // that exported it is open.
    RunPostgresTool("pg_dump", url, {"--format=custom", "--snapshot=" + moment, "--file=" + dest});
  });
}

// Writes entries one after another to a descriptor that stays the caller's to sync and close. The
// path serves only for error texts. Each add method sends the header, then exactly the announced
// number of bytes, then records the checksum; close() must follow the last entry.
class ArchiveWriter {
 public:
  ArchiveWriter(int fd, bool gzip, std::string path)
      : a_(archive_write_new()), path_(std::move(path)) {
    if (a_ == nullptr) throw base::Error("backup: out of memory");
    check(archive_write_set_format_pax_restricted(a_));
    check(gzip ? archive_write_add_filter_gzip(a_) : archive_write_add_filter_none(a_));
    check(archive_write_open_fd(a_, fd));
  }
  ~ArchiveWriter() { archive_write_free(a_); }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  void addBytes(const std::string& name, std::string_view bytes, Manifest& manifest) {
    header(name, bytes.size(), ::time(nullptr));
    write(bytes.data(), bytes.size());
    Sha256Stream sum;
    sum.update(bytes.data(), bytes.size());
    manifest.add(name, sum.hex());
  }

  // Copies the file as it is now; false when it vanished before it could be opened (an upload
  // purged in the meantime).
  bool addFile(const std::string& name, const std::string& source, Manifest& manifest,
               std::uint64_t& bytes) {
    // O_NOFOLLOW refuses a path that has become a symbolic link since the directory was listed.
    Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
      if (errno == ENOENT) return false;
      throw base::Error("backup: " + base::PathErrorText("open", source, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      throw base::Error("backup: " + base::PathErrorText("stat", source, errno));
    }
    // The tar header states the size before the data, so the size is fixed here. Bytes appended
    // later are not read, and a file that ends early is an error. With full reads, 100000 bytes
    // arrive as 65536 and then 34464.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    header(name, size, st.st_mtime);
    Sha256Stream sum;
    std::vector<char> buf(kChunk);
    std::uint64_t done = 0;
    while (done < size) {
      const ssize_t n =
          ::read(fd.get(), buf.data(), std::min<std::uint64_t>(buf.size(), size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw base::Error("backup: " + base::PathErrorText("read", source, errno));
      if (n == 0) throw base::Error("backup: " + source + " shrank while it was being copied");
      write(buf.data(), static_cast<std::size_t>(n));
      sum.update(buf.data(), static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
    }
    // The sum covers the bytes that went into the archive, even if the file changes afterwards.
    manifest.add(name, sum.hex());
    bytes += size;
    return true;
  }

  // Writes the end of the archive and whatever the compressor still holds. Errors at this point
  // show only here, since the destructor ignores the result of its own cleanup.
  void close() { check(archive_write_close(a_)); }

 private:
  void header(const std::string& name, std::uint64_t size, time_t mtime) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // Entries are readable by the owner alone, whatever the source's mode, because the archive
    // carries the configuration with its secret.
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry.get(), mtime, 0);
    check(archive_write_header(a_, entry.get()));
  }

  void write(const void* data, std::size_t size) {
    if (size == 0) return;
    // A short count is a failure too, as the entry would not match its header.
    if (archive_write_data(a_, data, size) != static_cast<la_ssize_t>(size)) fail();
  }

  // Stricter than libarchive requires: even a mere warning ends the backup.
  void check(int rc) {
    if (rc != ARCHIVE_OK) fail();
  }

  [[noreturn]] void fail() {
    const int err = archive_errno(a_);
    std::string why = archive_error_string(a_) != nullptr ? archive_error_string(a_) : "failed";
    // A positive code is taken as a system errno and reported with the path; otherwise
    // libarchive's own text stands.
    if (err > 0) why = base::PathErrorText("write", path_, err);
    throw base::Error("backup: " + why);
  }

  archive* a_;
  std::string path_;
};

bool endsWith(std::string_view text, std::string_view suffix) {
  // The length test comes first, since the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Compares path components, not characters: for the directory /data, /data/b.tar gives "b.tar" and
// is inside, while /datax/b.tar gives "../datax/b.tar" and is not. The directory itself gives "."
// and counts as inside.
bool isInside(const fs::path& path, const fs::path& dir) {
  const std::string rel = path.lexically_relative(dir).generic_string();
  return !rel.empty() && rel != ".." && !rel.starts_with("../");
}

}  // namespace

BackupResult Backup(const config::Options& configOptions, const std::string& target) {
  const config::Config config = LoadQuietly(configOptions);
  const bool postgres = !config.DatabaseURL.empty();
  const std::string database = config.DataDir + "/" + std::string(kSQLiteName);
  if (!postgres && ::access(database.c_str(), F_OK) != 0) {
    throw base::Error("backup: no database at " + database + " (is -config the server's?)");
  }
  const fs::path out = fs::absolute(target).lexically_normal();
  // A target ending in a slash, such as "/b/out/", has an empty last component.
  if (out.filename().empty())
    throw base::Error("backup: " + target + " names a directory, not a file");
  // Inside the data directory, the growing archive and the database copy would be listed as data
  // files themselves.
  if (isInside(out, config.DataDir)) {
    throw base::Error("backup: the archive must not be written inside the data directory " +
                      config.DataDir);
  }
  const std::string dir = out.parent_path().string();
  const std::string name = out.filename().string();

  // Both temporary files sit beside the archive, so the final rename never crosses file systems
  // and a disk too small for the copy fails here, not in the data directory.
  std::string partial = dir + "/." + name + ".partial-XXXXXX";
  // mkstemp replaces the six X in place, so from here on partial holds the real name. It creates
  // the file for the owner only, and the finished archive keeps that mode through the rename.
  Fd archiveFd(::mkstemp(partial.data()));
  if (archiveFd.get() < 0) {
    throw base::Error("backup: cannot write to " + dir + " (" +
                      base::PathErrorText("create", partial, errno) + ")");
  }
  Cleanup removePartial(partial);
  std::string snapshot = dir + "/." + name + (postgres ? ".pgdump-XXXXXX" : ".db-XXXXXX");
  Fd snapshotFd(::mkstemp(snapshot.data()));
  if (snapshotFd.get() < 0)
    throw base::Error("backup: " + base::PathErrorText("create", snapshot, errno));
  // Only the name is needed from here on. Closing later would be risky, because closing any
  // descriptor of a file drops the process's POSIX locks on it, SQLite's included.
  snapshotFd.close(snapshot);
  Cleanup removeSnapshot(snapshot);
  int schemaVersion = 0;
  try {
    if (postgres) {
      dumpPostgres(config.DatabaseURL, snapshot, schemaVersion);
    } else {
      snapshotDatabase(database, snapshot, schemaVersion);
    }
  } catch (const std::exception&) {
    base::RethrowWrapped("backup");
  }

  const CookieSecret secret = ConfiguredSecret(configOptions);
  nlohmann::json info = {
      {"format", 1},
      {"created_at", base::FormatISO8601UTC(base::Now())},
      {"data_dir", config.DataDir},
      {"database", postgres ? "postgresql" : "sqlite"},
      {"schema_version", schemaVersion},
      {"cookie_secret",
       {{"source", SourceName(secret.source)},
        {"fingerprint", secret.value.empty() ? "" : SecretFingerprint(secret.value)}}},
  };

  BackupResult result;
  result.path = out.string();
  Manifest manifest;
  // Compression goes by the target's name, as the partial one ends in random characters: "v.tar"
  // stays plain, "v.tar.gz" and "v.bak" are gzipped.
  ArchiveWriter writer(archiveFd.get(), !endsWith(name, ".tar"), partial);
  writer.addBytes(std::string(kInfoName), info.dump(2) + "\n", manifest);
  // The copy takes the database's usual name under the data prefix, which is why dataFiles must
  // leave that name out.
  writer.addFile(std::string(kDataPrefix) + std::string(postgres ? kPostgresDumpName : kSQLiteName),
                 snapshot, manifest, result.bytes);
  ++result.files;
  for (const std::string& rel : dataFiles(config.DataDir)) {
    // A file that vanished since the listing gets no entry, no manifest line and no count.
    if (writer.addFile(std::string(kDataPrefix) + rel, config.DataDir + "/" + rel, manifest,
                       result.bytes)) {
      ++result.files;
    }
  }
  // The configuration file holds the cookie secret that every personal link is signed with.
  const std::string configPath = ConfigPath(configOptions);
  if (::access(configPath.c_str(), F_OK) == 0) {
    // The configuration is not counted in the result, which covers the database and data files
    // only.
    std::uint64_t ignored = 0;
    writer.addFile(std::string(kConfigName), configPath, manifest, ignored);
  }
  if (secret.source == CookieSecret::Source::kEnvironment) {
    log::Warn(
        "the cookie secret comes from VERIDY_COOKIE_SECRET and is not in the backup; keep it "
        "with the backup, or personal links stop working after a restore");
  }
  // The text is formatted before addBytes records the entry, so the stored manifest does not list
  // itself.
  writer.addBytes(std::string(kManifestName), manifest.format(), manifest);
  writer.close();

  // The order matters: close() has flushed the last bytes to the descriptor, the sync puts them on
  // disk, and only then does the rename replace an older archive in one step. Syncing the
  // directory afterwards makes the new name durable.
  SyncFd(archiveFd.get(), partial);
  archiveFd.close(partial);
  if (::rename(partial.c_str(), result.path.c_str()) != 0) {
    throw base::Error("backup: " + base::PathErrorText("rename", result.path, errno));
  }
  // The partial name is gone after the rename, so there is nothing left to clean up.
  removePartial.release();
  SyncDir(dir);
  return result;
}

}  // namespace veridy::ops
