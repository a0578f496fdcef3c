/*
 * Restores a backup archive into the configured installation, and refuses on any doubt before it
 * replaces anything. The archive is unpacked into a staging directory beside the data directory
 * while digests are taken of the bytes read, and these are then compared with the manifest that
 * ends the archive. Engine, schema version and cookie secret are checked next, still without
 * touching the installation. Only then is a PostgreSQL dump loaded, a secret written if one is
 * needed, and the staged directory renamed into place. That order must hold: many error messages
 * promise that nothing was changed.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "db/data_dir_lock.h"
#include "db/migrate.h"
#include "db/postgres_driver.h"
#include "ops/backup.h"
#include "ops/files.h"
#include "ops/installation.h"
#include "ops/manifest.h"
#include "ops/pg_tools.h"

namespace veridy::ops {

namespace {

namespace fs = std::filesystem;

// Serves both as libarchive's block size when it opens the file and as the size of the buffer that
// read() hands to its sink.
constexpr std::size_t kChunk = std::size_t{64} * 1024;
// The description, manifest and configuration are small; anything larger is not ours.
constexpr std::size_t kSmallEntryLimit = std::size_t{4} * 1024 * 1024;

// Builds the error and leaves the throwing to the caller. Its text promises that nothing was
// changed, so it fits only the steps before Restore starts to replace the database or the data
// directory.
base::Error damaged(const std::string& why) {
  return base::Error("restore: the archive is damaged or incomplete (" + why +
                     "); nothing was changed");
}

// What an archive holds once unpacked into the staging directory and checked.
struct Unpacked {
  Manifest computed;  // every entry but the manifest, with the digest of the bytes read
  // Empty until the manifest arrives. unpack refuses whatever comes after it, so a set value also
  // marks the end of the archive.
  std::optional<std::string> manifest;
  std::optional<std::string> info;
  // May stay empty without an error: verify insists on the manifest and the description, but not
  // on the configuration.
  std::optional<std::string> configText;
  // This and bytes count the entries under the data prefix, a PostgreSQL dump included, but not
  // the manifest, description or configuration.
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Owns the libarchive handle, hence no copies: two owners would free it twice. Call next() first,
// then read() at most once for that entry; the entry pointer belongs to libarchive and holds only
// until the following next().
class ArchiveReader {
 public:
  explicit ArchiveReader(const std::string& path) : a_(archive_read_new()) {
    if (a_ == nullptr) throw base::Error("restore: out of memory");
    // Only plain or gzip-compressed tar is enabled, so a file in another format fails here or at
    // its first header instead of being unpacked.
    archive_read_support_filter_gzip(a_);
    archive_read_support_filter_none(a_);
    archive_read_support_format_tar(a_);
    if (archive_read_open_filename(a_, path.c_str(), kChunk) != ARCHIVE_OK) {
      const int err = archive_errno(a_);
      // A positive archive_errno is reported as a system error for the path. substr(5) drops the
      // leading operation word, five characters for "open" and a space, since the message already
      // says "cannot read". Otherwise libarchive's own text is used.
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
    // Anything but a clean header counts as damage, even a result libarchive calls a warning. Data
    // of the previous entry that was not read is skipped by libarchive, so the caller may ignore
    // an entry.
    if (rc != ARCHIVE_OK) throw damaged(error());
    return entry;
  }

  // Streams the current entry's bytes to sink(data, size) and returns their digest.
  template <typename Sink>
  std::string read(Sink&& sink) {
    // The digest covers exactly the bytes passed to the sink, in the same order, so what is stored
    // and what verify compares come from a single pass. An entry without data gives the digest of
    // empty input and never calls the sink.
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

// Takes the path without the data prefix. SQLite would apply a leftover "-wal" or "-journal" file
// to the database beside it when opening it, so a backup that carries one is refused, as is
// anything under "tmp".
bool isAllowedDataPath(const std::string& rel) {
  return rel != "veridy.db-wal" && rel != "veridy.db-shm" && rel != "veridy.db-journal" &&
         rel != "tmp" && !rel.starts_with("tmp/");
}

// Creates the directories above a file, not the file itself. For rel "a/b/c" the slashes at 1 and
// 3 give root/a and then root/a/b; a name without a slash creates nothing. Directories that exist
// already are accepted, because several files can share a parent.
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

// The data directory's files go to `stagedData`; a PostgreSQL dump, which is loaded into the
// database rather than kept, goes beside it into `staging`.
Unpacked unpack(const std::string& archivePath, const std::string& staging,
                const std::string& stagedData) {
  Unpacked u;
  // Entries are handled strictly in archive order. An exception leaves a partial tree in staging,
  // which is the caller's to remove.
  ArchiveReader reader(archivePath);
  while (archive_entry* entry = reader.next()) {
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr) throw damaged("an entry has no name");
    const std::string name = rawName;
    // Comes before every other check, so a directory or a second manifest after the manifest is
    // refused too. Nothing can slip in behind the list that vouches for the contents.
    if (u.manifest) throw damaged(name + " follows the manifest");
    // Runs before the name is joined to a directory, and before directories are skipped, so it
    // applies to every named entry.
    if (!IsSafeArchivePath(name)) {
      throw base::Error("restore: the archive names an unsafe path \"" + name +
                        "\"; nothing was changed");
    }
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;  // directories follow from the files
    if (archive_entry_filetype(entry) != AE_IFREG) {
      throw base::Error("restore: " + name +
                        " in the archive is not a regular file; nothing was changed");
    }
    // Points at the slot for one of the three small entries, which are kept in memory, or is null
    // for a file that goes to disk.
    std::optional<std::string>* small = name == kManifestName ? &u.manifest
                                        : name == kInfoName   ? &u.info
                                        : name == kConfigName ? &u.configText
                                                              : nullptr;
    if (small != nullptr) {
      if (*small) throw damaged(name + " appears twice");
      std::string content;
      const std::string digest = reader.read([&](const char* p, std::size_t n) {
        // Tested before each append against the bytes that really arrive, so the string never
        // grows past the limit whatever size the header claims. Exactly 4 MiB still passes.
        if (content.size() + n > kSmallEntryLimit) throw damaged(name + " is too large");
        content.append(p, n);
      });
      // The manifest cannot contain its own digest, so it stays out of the set that verify
      // compares with it.
      if (name != kManifestName) u.computed.add(name, digest);
      *small = std::move(content);
      continue;
    }
    // The prefix test must stand first: substr is meant only for a name that has the prefix.
    if (!name.starts_with(kDataPrefix) || !isAllowedDataPath(name.substr(kDataPrefix.size()))) {
      throw base::Error("restore: " + name +
                        " does not belong in a Veridy backup; nothing was changed");
    }
    const std::string rel = name.substr(kDataPrefix.size());
    // Keeping the dump out of stagedData matters because that directory becomes the data directory
    // as a whole.
    const std::string& root = rel == kPostgresDumpName ? staging : stagedData;
    makeParents(root, rel);
    std::string path = root;
    path += '/';
    path += rel;
    // O_EXCL makes a second entry with the same path fail with EEXIST instead of overwriting the
    // first, and O_NOFOLLOW keeps the write from going through a link. Files get mode 0600
    // whatever mode the archive gives.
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
    // Flushed before the directory is renamed into place, so the installation does not come to
    // depend on data that is still only in memory.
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
  // The manifest is the last entry, so its absence is what a truncated archive looks like.
  if (!u.manifest) throw damaged("it has no manifest; it may have been cut short");
  Manifest listed;
  try {
    listed = Manifest::Parse(*u.manifest);
  } catch (const std::exception& e) {
    throw damaged(e.what());
  }
  // The two loops together demand equal sets of names. With a and b unpacked but a and c listed,
  // this loop stops at b; with only a unpacked, the second loop stops at c.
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
  // The comparison above cannot notice a description that is neither packed nor listed, so it is
  // asked for by name. readInfo dereferences u.info and relies on this.
  if (!u.info) throw damaged(std::string(kInfoName) + " is missing");
}

// Call it after verify. Valid JSON that is not an object, such as a list or a number, falls
// through to the same error as text that does not parse.
nlohmann::json readInfo(const Unpacked& u) {
  try {
    nlohmann::json info = nlohmann::json::parse(*u.info);
    if (info.is_object()) return info;
  } catch (const nlohmann::json::exception&) {
  }
  throw damaged(std::string(kInfoName) + " is not readable");
}

// The engine whose database the archive holds, as its description says (archives from before
// PostgreSQL say nothing: SQLite), and that it holds that database and no other.
db::Engine archivedEngine(const Unpacked& u, const nlohmann::json& info) {
  std::string name;
  try {
    // A missing key gives "sqlite", while a value that is not a string throws and is reported as
    // damage.
    name = info.value("database", "sqlite");
  } catch (const nlohmann::json::exception&) {
    throw damaged(std::string(kInfoName) + " is not readable");
  }
  if (name != "sqlite" && name != "postgresql") {
    throw base::Error("restore: the archive holds a database of the kind \"" + name +
                      "\", which this release cannot restore; nothing was changed");
  }
  const db::Engine engine = name == "sqlite" ? db::Engine::kSQLite : db::Engine::kPostgres;
  const auto holds = [&](std::string_view file) {
    return u.computed.entries().contains(std::string(kDataPrefix) + std::string(file));
  };
  const bool sqlite = holds(kSQLiteName);
  const bool dump = holds(kPostgresDumpName);
  // The description must agree with the files: "postgresql" with only an SQLite file inside counts
  // as no database. The next check then refuses a second database beside the right one.
  if (!(engine == db::Engine::kSQLite ? sqlite : dump)) throw damaged("it holds no database");
  if (sqlite && dump) throw damaged("it holds two databases");
  return engine;
}

// An archive goes back into an installation of its own engine: a restore is no migration.
void checkEngineMatches(db::Engine archived, const config::Config& config) {
  // Two pairs pass: a PostgreSQL backup with a database_url, and an SQLite backup without one.
  if (archived == db::Engine::kPostgres && config.DatabaseURL.empty()) {
    throw base::Error(
        "restore: the backup holds a PostgreSQL database, but the configuration sets no "
        "database_url; set database_url to an empty PostgreSQL database (createdb "
        "--locale=C --encoding=UTF8 --template=template0) and run the restore again; nothing "
        "was changed");
  }
  if (archived == db::Engine::kSQLite && !config.DatabaseURL.empty()) {
    throw base::Error(
        "restore: the backup holds an SQLite database, but the configuration sets "
        "database_url (" +
        db::RedactURL(config.DatabaseURL) +
        "); restore it with a configuration without database_url, which puts the database "
        "back into the data directory; nothing was changed");
  }
}

void checkSchemaVersion(int version) {
  // Equal and older versions pass.
  if (version > db::kSchemaVersion) {
    throw base::Error("restore: " + std::string(db::NewerSchema(version).what()) +
                      "; nothing was changed");
  }
}

// A database this release can run: intact, and not from a newer release.
void checkDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result;
  int version = 0;
  // Without SQLITE_OPEN_CREATE a missing file is an error; with it, SQLite would make an empty
  // database that passes the check.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      version = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
      // SQLite answers with the single row "ok" for an intact database, or with one row for each
      // problem. The rows are joined, so only a lone "ok" equals the value tested below.
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(st, 0);
        if (text != nullptr) result += reinterpret_cast<const char*>(text);
      }
    }
    sqlite3_finalize(st);
    // No row at all means the check could not run, so SQLite's error text takes its place and the
    // comparison with "ok" fails. The text is copied before the connection that owns it is closed.
    if (result.empty()) result = sqlite3_errmsg(db);
  } else {
    result = sqlite3_errmsg(db);
  }
  sqlite3_close_v2(db);
  // Comes before the integrity result, so a database from a newer release is reported as such even
  // if the check failed as well. The version stays 0 when it could not be read, which leaves the
  // verdict to the result below.
  checkSchemaVersion(version);
  if (result != "ok") {
    throw base::Error("restore: the database in the archive fails its integrity check (" + result +
                      "); nothing was changed");
  }
}

// The backup's cookie secret, written into the configuration file when none is configured.
// A different secret already in force would leave every personal link sent before unusable.
std::string secretToWrite(const config::Options& configOptions, const Unpacked& u,
                          const nlohmann::json& info, bool force) {
  // The fingerprint identifies the secret in force at backup time without containing it; it is
  // empty when the description records none.
  const std::string fingerprint = info.value("/cookie_secret/fingerprint"_json_pointer, "");
  const std::string source = info.value("/cookie_secret/source"_json_pointer, "");
  std::string archived = u.configText ? SecretInConfigText(*u.configText) : "";
  // A secret in the archived configuration counts only if it has the recorded fingerprint. One
  // that differs was not the secret in use, and writing it would not make the old links work.
  if (!archived.empty() && SecretFingerprint(archived) != fingerprint) archived.clear();

  const CookieSecret current = ConfiguredSecret(configOptions);
  if (current.source != CookieSecret::Source::kNone) {
    // An empty result tells Restore to leave the configuration file alone. That is the answer when
    // the secrets match, when no fingerprint exists to compare, and below when -force keeps a
    // different secret.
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
  // The backup used a secret but the archive does not hold it, so the operator has to supply it.
  // This only warns; the restore goes on and returns the empty string.
  if (archived.empty() && !fingerprint.empty()) {
    log::Warn("the backup's cookie secret came from " +
              std::string(source == "environment" ? "VERIDY_COOKIE_SECRET" : "elsewhere") +
              "; set VERIDY_COOKIE_SECRET to the same value before starting, or personal links "
              "sent before will be refused");
  }
  return archived;
}

// The configured database, checked before anything is loaded into it: it must be one a server can
// run on, no server may be using it, and it must hold no Veridy tables unless they are to go.
void checkTargetDatabase(const std::string& url, bool force) {
  const std::string shown = db::RedactURL(url);
  try {
    db::Connection conn(db::OpenPostgres(url), true);
    const std::string collation =
        conn.mustFirst("SELECT datcollate FROM pg_database WHERE datname = current_database()",
                       [](const db::Row& r) { return r.text(0); });
    // "C" and "POSIX" are two names for the same byte-by-byte ordering.
    if (collation != "C" && collation != "POSIX") {
      throw base::Error("restore: the database " + shown + " uses the collation \"" + collation +
                        "\", but Veridy needs the C collation; create it with createdb "
                        "--locale=C --encoding=UTF8 --template=template0; nothing was changed");
    }
    // Servers connect under the application name "veridy". A connection that has just been
    // closed can still be listed for a moment while its server process exits.
    std::int64_t others = 0;
    // Up to 20 looks, 100 ms apart, give a closing connection about two seconds to vanish. The
    // loop ends at the first count of zero, and pg_backend_pid() keeps this connection from
    // counting itself.
    for (int attempt = 0; attempt < 20; ++attempt) {
      others = conn.scalar(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
          "AND application_name = 'veridy' AND pid <> pg_backend_pid()");
      if (others == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (others > 0) {
      throw base::Error("restore: " + std::to_string(others) +
                        " other Veridy connection(s) to the database " + shown +
                        " are open; stop every server that uses it before restoring; nothing was "
                        "changed");
    }
    // With -force the tables may stay for now; restorePostgres drops what it replaces in the same
    // transaction that loads the dump.
    const std::vector<std::string> tables = VeridyTables(conn);
    if (!tables.empty() && !force) {
      std::string names;
      for (const std::string& t : tables) names += (names.empty() ? "" : ", ") + t;
      throw base::Error("restore: the database " + shown + " is not empty (it holds " + names +
                        "); pass -force to replace its contents, or set database_url to an empty "
                        "database; nothing was changed");
    }
  } catch (const db::Error& e) {
    throw base::Error("restore: " + std::string(e.what()) + "; nothing was changed");
  }
}

// pg_restore in one transaction, stopping at the first error: a failure leaves the database as
// it was. Objects are created as the restoring role, whoever owned them where the dump was taken.
void restorePostgres(const std::string& url, const std::string& dump, bool force) {
  std::vector<std::string> args{"--exit-on-error", "--single-transaction", "--no-owner"};
  if (force) {
    // --clean drops the objects named in the dump before creating them. --if-exists has to go with
    // it: dropping an object the target lacks would otherwise be an error, and --exit-on-error
    // would end the restore there.
    args.emplace_back("--clean");
    args.emplace_back("--if-exists");
  }
  args.push_back(dump);
  try {
    RunPostgresTool("pg_restore", url, args);
  } catch (const std::exception& e) {
    throw base::Error("restore into " + db::RedactURL(url) + ": " + e.what() +
                      "; nothing was changed");
  }
}

// UTC time to the second as sixteen characters: eight digits, "T", six digits and "Z". It has no
// colons or spaces, so it suits a directory name.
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
  // symlink_status does not follow links, so a data directory that is itself a symbolic link is
  // refused as not a directory. The renames below would otherwise move the link and not what it
  // points to.
  const fs::file_status status = fs::symlink_status(target, ec);
  const bool exists = fs::exists(status);
  if (exists && !fs::is_directory(status)) {
    throw base::Error("restore: " + target + " exists and is not a directory; nothing was changed");
  }
  // A directory that does not exist counts as empty and needs no -force.
  const bool empty = !exists || fs::is_empty(target, ec);
  if (!empty && !options.force) {
    throw base::Error("restore: the data directory " + target +
                      " is not empty; pass -force to replace it (its contents are moved aside, "
                      "not deleted); nothing was changed");
  }
  // Held in a local until Restore returns, so it covers the long unpack and the final renames as
  // well. An absent directory has nothing to lock, which is why a missing lock is an error only
  // when the directory exists.
  const std::optional<db::DataDirLock> lock =
      exists ? db::DataDirLock::Try(target, db::DataDirLock::Mode::kExclusive) : std::nullopt;
  if (exists) {
    if (!lock) {
      throw base::Error("restore: a Veridy server is running on " + target +
                        "; stop it before restoring; nothing was changed");
    }
  }

  // Before a long unpack: a configuration on PostgreSQL can only take a PostgreSQL backup.
  if (!config.DatabaseURL.empty()) {
    try {
      // The result is dropped; only the exception for a missing tool matters here.
      FindPostgresTool("pg_restore");
    } catch (const std::exception& e) {
      throw base::Error("restore: " + std::string(e.what()) + "; nothing was changed");
    }
  }

  // Unpacked beside the data directory, on the same file system, so that putting it in place is
  // one rename; a failure anywhere before that leaves the data directory as it was.
  fs::create_directories(parent, ec);
  // For a target /srv/veridy this gives /srv/.veridy.restore-XXXXXX. mkdtemp overwrites the six
  // X's in place, so the string must be writable, and afterwards it holds the real name. An error
  // from create_directories is not examined, since mkdtemp then fails and reports the path.
  std::string staging =
      (parent / ("." + fs::path(target).filename().string() + ".restore-XXXXXX")).string();
  if (::mkdtemp(staging.data()) == nullptr) {
    throw base::Error("restore: cannot write beside the data directory (" +
                      base::PathErrorText("create", staging, errno) + "); nothing was changed");
  }
  // Declared as soon as the directory exists, so that it is in scope for every throw below.
  Cleanup removeStaging(staging);
  const std::string stagedData = staging + "/data";
  // Mode 0700 outlasts the staging: a rename keeps it, so it becomes the mode of the new data
  // directory.
  if (::mkdir(stagedData.c_str(), 0700) != 0) {
    throw base::Error("restore: " + base::PathErrorText("create dir", stagedData, errno));
  }

  const Unpacked unpacked = unpack(archivePath, staging, stagedData);
  // Must come before readInfo and the later checks, which take the description, configuration and
  // files as they arrived.
  verify(unpacked);
  const nlohmann::json info = readInfo(unpacked);
  const db::Engine engine = archivedEngine(unpacked, info);
  checkEngineMatches(engine, config);
  const bool postgres = engine == db::Engine::kPostgres;
  if (postgres) {
    int version = 0;
    try {
      // A dump cannot be opened and queried like an SQLite file, so the version comes from the
      // description. A missing one reads as 0 and passes.
      version = info.value("schema_version", 0);
    } catch (const nlohmann::json::exception&) {
      throw damaged(std::string(kInfoName) + " is not readable");
    }
    checkSchemaVersion(version);
  } else {
    checkDatabase(stagedData + "/" + std::string(kSQLiteName));
  }
  // Decided while a refusal still costs nothing; the secret itself is written only after the
  // database has been loaded.
  const std::string secret = secretToWrite(configOptions, unpacked, info, options.force);

  RestoreResult result;
  result.dataDir = target;
  result.files = unpacked.files;
  result.bytes = unpacked.bytes;
  SyncDir(stagedData);
  // From here on the database is replaced first, and the data directory only once that worked.
  std::string untouched = "nothing was changed";
  if (postgres) {
    checkTargetDatabase(config.DatabaseURL, options.force);
    restorePostgres(config.DatabaseURL, staging + "/" + std::string(kPostgresDumpName),
                    options.force);
    result.database = db::RedactURL(config.DatabaseURL);
    // By now pg_restore has committed, and a failed rename cannot undo that, so later errors have
    // to say so.
    untouched = "the database was restored, but the data directory was left as it was";
  }
  if (!secret.empty()) {
    config::persistCookieSecret(configOptions, secret);
    result.wroteCookieSecret = true;
  }
  if (exists && !empty) {
    // The old contents are kept under a name beside the target, for example /srv/veridy.replaced-
    // and the time. The move is needed because rename cannot replace a directory that is not
    // empty.
    result.setAside = target + ".replaced-" + timestamp();
    if (::rename(target.c_str(), result.setAside.c_str()) != 0) {
      throw base::Error("restore: " + base::PathErrorText("rename", target, errno) + "; " +
                        untouched);
    }
  } else if (exists && ::rmdir(target.c_str()) != 0) {
    // rmdir refuses a directory that has gained a file since it was found empty, so such a file is
    // not deleted.
    throw base::Error("restore: " + base::PathErrorText("remove", target, errno) + "; " +
                      untouched);
  }
  if (::rename(stagedData.c_str(), target.c_str()) != 0) {
    // Saved at once, because the rename that puts the old directory back can overwrite errno
    // before the message is built.
    const int err = errno;
    if (!result.setAside.empty()) ::rename(result.setAside.c_str(), target.c_str());
    throw base::Error("restore: " + base::PathErrorText("rename", stagedData, err) + "; " +
                      (postgres ? untouched : "the data directory was left as it was"));
  }
  // The renames are entries in the parent directory, so that is the directory to flush for them to
  // last.
  SyncDir(parent.string());
  return result;
}

}  // namespace veridy::ops
