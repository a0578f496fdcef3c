// Process entry: command line, logger, container, then either the one maintenance task or the
// server (with the application's background services) until a signal arrives.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/verify.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/quote.h"
#include "ops/backup.h"
#include "ops/installation.h"
#include "server/server.h"
#include "veridy_version.h"

namespace {

using namespace veridy;

constexpr const char* kVersion = VERIDY_VERSION;

// The container, or null after logging why it could not be built.
std::unique_ptr<app::App> buildApp(const app::Options& options) {
  try {
    return app::App::New(options);
  } catch (const std::exception& e) {
    log::Error("failed to initialize application", {{"error", e}});
    return nullptr;
  }
}

int resetAdmin(const app::Options& options, const std::string& email) {
  const std::unique_ptr<app::App> application = buildApp(options);
  if (!application) return 1;
  try {
    const std::string password = application->ResetAdminPassword(email);
    std::printf("Temporary password for %s: %s\n", email.c_str(), password.c_str());
    std::printf("They will be required to choose a new password at next login.\n");
    std::fflush(stdout);
  } catch (const std::exception& e) {
    log::Error("password reset failed", {{"email", email}, {"error", e}});
    return 1;
  }
  return 0;
}

int backup(const app::Options& options, const std::string& target) {
  try {
    const ops::BackupResult done = ops::Backup(options.Config, target);
    std::printf("Backup written to %s (%zu data files, %llu bytes before compression)\n",
                done.path.c_str(), done.files, static_cast<unsigned long long>(done.bytes));
    std::fflush(stdout);
  } catch (const std::exception& e) {
    log::Error("backup failed", {{"error", e}});
    return 1;
  }
  return 0;
}

int restore(const app::Options& options, const std::string& archive, bool force) {
  try {
    const ops::RestoreResult done = ops::Restore(options.Config, archive, {.force = force});
    if (!done.database.empty())
      std::printf("Restored the database into %s\n", done.database.c_str());
    std::printf("Restored %zu data files (%llu bytes) into %s\n", done.files,
                static_cast<unsigned long long>(done.bytes), done.dataDir.c_str());
    if (!done.setAside.empty())
      std::printf("The previous contents are in %s\n", done.setAside.c_str());
    if (done.wroteCookieSecret) {
      std::printf("The backup's cookie secret was written into %s\n",
                  ops::ConfigPath(options.Config).c_str());
    }
    std::fflush(stdout);
  } catch (const std::exception& e) {
    log::Error("restore failed", {{"error", e}});
    return 1;
  }
  return 0;
}

// Every connection costs a descriptor; the common soft limit of 1,024 would let a thousand
// idle sockets lock everyone out, while the hard limit is usually far higher.
void raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    log::Warn("could not raise the open-file limit",
              {{"limit", static_cast<long long>(files.rlim_max)}});
  }
}

// glibc gives each thread that allocates its own heap, up to eight per core. A long page (a form
// listing every user) leaves megabytes free in whichever heap built it, and with a dozen threads
// that adds up to over a hundred MiB held for nothing; a heap per core keeps the resident size
// near what is in use, and on a few cores threads rarely wait for one.
void limitMallocArenas() {
  const unsigned cores = std::thread::hardware_concurrency();
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, cores)));
}

}  // namespace

int main(int argc, char** argv) {
  limitMallocArenas();
  base::FlagSet flags("veridy");
  flags.Text("config", "config.yaml", "Path to config file");
  flags.Switch("init",
               "With -config: create the named configuration file, and a new installation, when "
               "it does not exist");
  flags.Switch("check-config",
               "Check the configuration file (unknown keys, values), print the result, and exit "
               "(1 on a problem)");
  flags.Text("listen", "", "Address to listen on (overrides config)");
  flags.Switch("version", "Print the version and exit");
  flags.Text("reset-admin", "",
             "Reset the password for the admin with this email, print a temporary password, and "
             "exit");
  flags.Switch("verify-audit", "Check the audit chain of the configured database, print its head, and exit");
  flags.Text("verify-receipt", "", "Check this acknowledgment receipt file offline, and exit");
  flags.Text("public-key", "",
             "With -verify-receipt: the public key (PEM) to check against, as published at "
             "/.well-known/veridy-signing-key; default: this installation's key");
  flags.Text("backup", "",
             "Write a backup of the database (SQLite's file, or a pg_dump of database_url), the "
             "data directory and the configuration file to this archive (.tar, or "
             "gzip-compressed otherwise), and exit");
  flags.Text("restore", "",
             "Restore the database and the data directory from this backup archive (every server "
             "must be stopped; a PostgreSQL backup goes into the empty database of "
             "database_url), and exit");
  flags.Switch("force",
               "With -restore: replace a data directory that is not empty and the contents of a "
               "PostgreSQL database that is not, and keep a configured cookie secret that "
               "differs from the backup's");
  raiseDescriptorLimit();
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case base::FlagSet::Outcome::kHelp:
      std::cerr << flags.usage();
      return 0;
    case base::FlagSet::Outcome::kError:
      std::cerr << flags.error() << "\n" << flags.usage();
      return 2;
    case base::FlagSet::Outcome::kOk:
      break;
  }
  // Every command is a flag: a word left over ("veridy backup x.tar") is a mistyped command
  // that would otherwise start the server in its stead.
  if (!flags.rest().empty()) {
    std::cerr << "unexpected argument " << base::Quote(flags.rest().front())
              << ": every command and option is a flag, such as -backup <file>\n"
              << flags.usage();
    return 2;
  }
  if (flags.on("version")) {
    std::printf("veridy %s\n", kVersion);
    return 0;
  }

  log::SetDefault(std::make_shared<log::Logger>(log::StderrSink()));

  // Block the stop signals before any thread exists, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  app::Options options;
  options.Config.ConfigPath = flags.text("config");
  // A named file that is not there is more likely a wrong path than a wish for a new
  // installation; the default file keeps making one on the first start.
  options.Config.MustExist = flags.given("config") && !flags.on("init");

  if (flags.on("check-config")) return app::CheckConfig(options, std::cout, std::cerr);
  if (flags.on("verify-audit")) return app::VerifyAudit(options, std::cout, std::cerr);
  if (const std::string& receipt = flags.text("verify-receipt"); !receipt.empty()) {
    return app::VerifyReceiptFile(options, receipt, flags.text("public-key"), std::cout, std::cerr);
  }

  if (const std::string& email = flags.text("reset-admin"); !email.empty()) {
    return resetAdmin(options, email);
  }

  if (const std::string& target = flags.text("backup"); !target.empty()) {
    return backup(options, target);
  }
  if (const std::string& archive = flags.text("restore"); !archive.empty()) {
    return restore(options, archive, flags.on("force"));
  }

  log::Info("starting Veridy", {{"version", kVersion}});
  options.Serve = true;
  const std::unique_ptr<app::App> application = buildApp(options);
  if (!application) return 1;
  if (const std::string& listen = flags.text("listen"); !listen.empty()) {
    application->OverrideListenAddr(listen);
  }

  std::unique_ptr<server::Server> srv;
  try {
    srv = server::Server::New(application.get(), kVersion);
  } catch (const std::exception& e) {
    log::Error("failed to initialize server", {{"error", e}});
    return 1;
  }

  try {
    srv->Start();
  } catch (const std::exception& e) {
    log::Error("server error", {{"error", e}});
    std::fflush(stdout);
    // Straight out, as a failed server leaves nothing worth a graceful stop.
    std::_Exit(1);
  }
  // Only once the address is bound: a taken port must not first be reported as listening.
  log::Info("server listening",
            {{"addr", application->Config()->ListenAddr}, {"bound", srv->boundAddress()}});
  const std::string banner = srv->Banner();
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  // The stop signals stay blocked in every thread: this wait takes the first one, and a second
  // one during shutdown stays pending and is ignored.
  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  log::Info("shutting down gracefully");
  try {
    srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  } catch (const std::exception& e) {
    log::Error("server shutdown error", {{"error", e}});
  }
  application->DB().close();
  log::Info("server stopped");
  return 0;
}
