#pragma once
// The application container: lives for the whole process and owns the database, the token
// manager, the first-admin setup code, the effective configuration snapshot, the background
// workers and, in a serving process, the lock that keeps its data directory its own.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/services.h"
#include "base/signing.h"
#include "config/config.h"
#include "db/database.h"
#include "db/server_lock.h"
#include "tokens/account_links.h"
#include "tokens/tokens.h"

namespace veridy::app {

struct Options {
  config::Options Config;
  std::chrono::hours TokenTTL{0};  // zero: no override
  // The process will serve: it takes its data directory for itself (db::ServerLock) before
  // anything opens it, and holds it until the container goes. The maintenance commands, which
  // run beside a server, leave it off.
  bool Serve = false;
};

// Where the signing key lives in a data directory.
std::string SigningKeyPath(const std::string& dataDir);

class App {
 public:
  // Loads the configuration, takes the data directory when asked to serve, opens and migrates
  // the database, overlays the stored settings and prepares the setup code when no
  // administrator exists. Throws with the wrapped text.
  static std::unique_ptr<App> New(const Options& options);

  // The current effective configuration; a snapshot that is never modified once published.
  std::shared_ptr<const config::Config> Config() const { return current_.load(); }

  // Re-applies the stored settings to the file configuration and publishes the result. On a
  // database error the current snapshot stays in force and the error is thrown.
  std::shared_ptr<const config::Config> ReloadSettings();

  // Makes `address` the listen address of the current snapshot and of every later reload.
  void OverrideListenAddr(const std::string& address);

  // Gives the administrator a random temporary password that must be changed at the next
  // sign-in, and returns it.
  std::string ResetAdminPassword(std::string_view email);

  db::Database& DB() const { return *db_; }
  const std::shared_ptr<db::Database>& DBHandle() const { return db_; }
  const std::string& SetupCode() const { return setupCode_; }
  std::chrono::hours TokenTTL() const { return tokenTTL_; }
  // Keyed by the cookie secret's bytes at start; settings saved later never reach it.
  const tokens::Manager& TokenManager() const { return *tokenManager_; }
  // The administrators' password links, keyed by the same cookie secret under a name of their
  // own.
  const tokens::AccountLinks& AccountLinks() const { return *accountLinks_; }
  // Signs acknowledgment receipts; kept in <data_dir>/signing-key.pem and never shown.
  const base::SigningKey& SigningKey() const { return *signingKey_; }
  // The background workers, started and stopped with the server.
  Services& Background() { return background_; }

 private:
  App(std::optional<db::ServerLock> serverLock, std::shared_ptr<db::Database> database,
      config::Config fileConfig);

  // Makes `next` the current snapshot, and its time zone the one times are shown in.
  void publish(std::shared_ptr<const config::Config> next);

  // Declared first: given up only once everything that uses the directory has gone.
  std::optional<db::ServerLock> serverLock_;
  std::shared_ptr<db::Database> db_;
  config::Config fileConfig_;
  std::atomic<std::shared_ptr<const config::Config>> current_;
  std::string setupCode_;
  std::chrono::hours tokenTTL_{168};
  std::unique_ptr<tokens::Manager> tokenManager_;
  std::unique_ptr<tokens::AccountLinks> accountLinks_;
  std::unique_ptr<base::SigningKey> signingKey_;
  // Declared last: the workers stop before anything they use goes away.
  Services background_;
};

// Three groups of four upper-case hexadecimal digits joined by hyphens: "1A2B-3C4D-5E6F".
std::string generateSetupCode();

}  // namespace veridy::app
