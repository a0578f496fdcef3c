/*
 * Assembles the application's long-lived state at start and changes its configuration while it
 * runs. App::New works in a fixed order: configuration, directory lock when serving, database and
 * migration, upkeep of earlier records, signing key, stored settings, then the token objects. The
 * effective configuration is an immutable snapshot behind an atomic pointer, so a caller holding
 * the old one is undisturbed when a reload publishes another. fileConfig_ is the base each reload
 * starts from, so a change that must last has to be made there too.
 */
#include "app/app.h"

#include "app/settings.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/password.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/timezone.h"
#include "db/migrate.h"
#include "storage/storage.h"
#include "store/admins.h"
#include "store/audit_chain.h"
#include "store/documents.h"

namespace veridy::app {

namespace {

// Openings and acknowledgments recorded before the audit chain existed enter it once, oldest
// first, so the chain covers the whole record from the first upgrade on.
void chainEarlierRecords(db::Database& database) {
  const std::int64_t chained = store::AuditChain(database).chainEarlierRows();
  if (chained > 0) log::Info("entered earlier records into the audit chain", {{"records", chained}});
}

// Documents stored before content hashes were taken get one now: receipts name them. A file
// that cannot be read is left without one (and said so) rather than stopping the start.
void hashEarlierDocuments(db::Database& database, const std::string& dataDir) {
  store::Documents documents(database);
  // The try sits inside the loop so that one unreadable file costs only its own hash. An error
  // from the query itself is not caught and ends the start.
  for (const db::Document& doc : documents.withoutContentHash()) {
    try {
      if (doc.Type == db::kDocumentTypeLink) {
        // A link has no file, so its target is hashed; a missing target counts as empty text.
        documents.setContentHash(doc.ID, store::LinkContentHash(doc.LinkTarget.value_or("")));
      } else if (doc.UploadedPath && !doc.UploadedPath->empty()) {
        // An upload without a recorded path gets neither a hash nor a warning.
        documents.setContentHash(doc.ID, storage::FileSha256(dataDir, *doc.UploadedPath));
      }
    } catch (const std::exception& e) {
      log::Warn("could not take the content hash of a document", {{"document", doc.ID}, {"error", e}});
    }
  }
}

// The settings page and the file's validation refuse a bad zone; one typed into the
// database by hand is said once per reload and times are shown in UTC meanwhile.
std::shared_ptr<const base::TimeZone> displayZoneOf(const config::Config& cfg) {
  const std::string_view name = base::TrimSpace(cfg.TimeZone);
  // A blank setting means UTC by choice and is not logged, unlike a name that fails to load.
  if (name.empty()) return base::TimeZone::UTC();
  try {
    return base::TimeZone::Load(name);
  } catch (const base::TimeZoneError& e) {
    log::Warn("time zone not usable, showing times in UTC",
              {{"time_zone", std::string(name)}, {"error", e}});
    return base::TimeZone::UTC();
  }
}

}  // namespace

std::string SigningKeyPath(const std::string& dataDir) { return dataDir + "/signing-key.pem"; }

// Leaves the object half built: no snapshot, signing key or token objects yet. New fills these in
// before handing it out, and until publish has run Config() would return null.
App::App(std::optional<db::ServerLock> serverLock, std::shared_ptr<db::Database> database,
         config::Config fileConfig)
    : serverLock_(std::move(serverLock)),
      db_(std::move(database)),
      fileConfig_(std::move(fileConfig)) {}

std::unique_ptr<App> App::New(const Options& options) {
  config::Config loaded = config::Load(options.Config);
  for (const std::string& key : loaded.UnknownKeys) {
    log::Warn(
        "unknown configuration key",
        {{"key", key},
         {"nearest", config::NearestKey(key)},
         {"file", options.Config.ConfigPath.empty() ? "config.yaml" : options.Config.ConfigPath}});
  }
  // Before anything touches the directory: a second server would otherwise migrate the
  // database under the first and, once its workers start, send the first one's messages again.
  std::optional<db::ServerLock> serverLock;
  if (options.Serve) {
    // The directory has to exist before its lock can be taken.
    config::EnsureDataDirectories(loaded.DataDir);
    serverLock.emplace(db::ServerLock::Take(loaded.DataDir));
  }
  std::shared_ptr<db::Database> database = db::Open(loaded);
  try {
    // Must precede the steps below, which query tables the migration brings up to date.
    db::Automigrate(*database);
  } catch (const std::exception&) {
    base::RethrowWrapped("automigrate");
  }

  try {
    chainEarlierRecords(*database);
  } catch (const std::exception&) {
    base::RethrowWrapped("audit chain");
  }
  hashEarlierDocuments(*database, loaded.DataDir);

  // Receives a copy of `loaded`, which the steps below go on reading.
  std::unique_ptr<App> app(new App(std::move(serverLock), database, loaded));
  bool createdKey = false;
  app->signingKey_ = std::make_unique<base::SigningKey>(
      base::SigningKey::LoadOrCreate(SigningKeyPath(loaded.DataDir), &createdKey));
  if (createdKey) {
    log::Info("created the receipt signing key; keep it with the backups of the data directory",
              {{"path", SigningKeyPath(loaded.DataDir)}});
  }
  try {
    // Runs before ApplySettings so that the overlay reads settings already in their present form.
    normalizeLegacySettings(database.get());
  } catch (const std::exception&) {
    base::RethrowWrapped("normalize settings");
  }
  try {
    app->publish(std::make_shared<const config::Config>(ApplySettings(database.get(), loaded)));
  } catch (const std::exception&) {
    base::RethrowWrapped("apply settings");
  }

  // A zero or negative option falls back to the configured lifetime. An override of 24 hours
  // reaches the manager as 86,400 seconds.
  app->tokenTTL_ = options.TokenTTL.count() > 0 ? options.TokenTTL : loaded.TokenTTL();
  app->tokenManager_ = std::make_unique<tokens::Manager>(
      loaded.CookieSecret, std::chrono::duration_cast<std::chrono::seconds>(app->tokenTTL_));
  app->accountLinks_ = std::make_unique<tokens::AccountLinks>(loaded.CookieSecret);

  // The code is kept in memory only, so each start without an administrator makes a new one.
  if (store::Admins(*database).count() == 0) {
    try {
      app->setupCode_ = generateSetupCode();
    } catch (const std::exception&) {
      base::RethrowWrapped("generate setup code");
    }
    log::Info("no admin account exists yet — open /admin/login and use this setup code to create one",
              {{"setup_code", app->setupCode_}});
  }
  return app;
}

void App::publish(std::shared_ptr<const config::Config> next) {
  // Must come before the store: displayZoneOf reads *next, and the move below leaves `next` null.
  base::SetDisplayZone(displayZoneOf(*next));
  current_.store(std::move(next));
}

std::shared_ptr<const config::Config> App::ReloadSettings() {
  // Starts from the file's configuration and not from the current snapshot, so a setting no longer
  // stored falls back to the file's value.
  auto next = std::make_shared<const config::Config>(ApplySettings(db_.get(), fileConfig_));
  publish(next);
  return next;
}

void App::OverrideListenAddr(const std::string& address) {
  // Published snapshots are const and may be in use elsewhere, so the change goes into a clone.
  config::Config copy = current_.load()->Clone();
  copy.ListenAddr = address;
  // Without this the next ReloadSettings would bring back the file's address.
  fileConfig_.ListenAddr = address;
  publish(std::make_shared<const config::Config>(std::move(copy)));
}

std::string App::ResetAdminPassword(std::string_view email) {
  const std::string normalized(base::TrimSpace(base::ToLower(email)));
  store::Admins admins(*db_);
  std::optional<db::Admin> admin;
  try {
    admin = admins.findByEmail(normalized);
    // Thrown inside the try so that a missing account and a failed lookup leave with the same
    // wrapping text.
    if (!admin) throw db::NotFound();
  } catch (const std::exception&) {
    base::RethrowWrapped("admin " + base::Quote(normalized) + " not found");
  }
  std::string password = base::RandomHex(12);
  std::string hash;
  try {
    hash = base::HashPassword(password);
  } catch (const std::exception&) {
    base::RethrowWrapped("hash password");
  }
  try {
    // Only the hash is stored; the returned plain text is the one copy. `true` marks the password
    // as one to be changed.
    admins.setPassword(admin->ID, hash, true);
  } catch (const std::exception&) {
    base::RethrowWrapped("update admin");
  }
  return password;
}

std::string generateSetupCode() {
  // Six random bytes give exactly the twelve digits the three cuts below need; `true` selects
  // upper case.
  const std::string hex = base::HexEncode(base::RandomBytes(6), true);
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4);
}

}  // namespace veridy::app
