/*
 * Runs three command-line checks, each of which writes its result to one stream, its problems to
 * another, and returns 0 or 1 as an exit status. They share a configuration loader that does not
 * write and a file reader that refuses anything but a small regular file. The audit check opens
 * the configured database read-only and walks its chain, and the receipt check pairs a receipt
 * with a public key. Errors thrown while loading or checking are caught and become a message and a
 * 1.
 */
#include "app/verify.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/receipt.h"
#include "base/quote.h"
#include "db/postgres_driver.h"
#include "store/audit_chain.h"

namespace veridy::app {

namespace {

// The configuration as the server would read it, without writing a generated secret back.
config::Config readConfig(const Options& options) {
  // The copy gets a file reader that only opens and reads; the caller's options stay as they were.
  // A file that cannot be opened comes back as nullopt, not as empty text.
  config::Options readOnly = options.Config;
  readOnly.FS = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  return config::Load(readOnly);
}

std::optional<std::string> readSmallFile(const std::string& path, std::string& problem) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    problem = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Checked before the file is opened, since opening a named pipe would wait for a writer.
  if (!S_ISREG(st.st_mode)) {
    problem = "cannot read " + path + ": not a regular file";
    return std::nullopt;
  }
  // The limit is 1 MiB: 1048576 bytes pass, and one more is refused before anything is loaded.
  if (st.st_size > 1024 * 1024) {
    problem = path + " is too large to be what was asked for";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that could not be opened, for lack of permission for example, leaves the stream failed
  // and ends here. An empty file does not: it comes back as empty text for the caller to judge.
  if (!in.good() && !in.eof()) {
    problem = "cannot read " + path;
    return std::nullopt;
  }
  return text.str();
}

}  // namespace

int CheckConfig(const Options& options, std::ostream& out, std::ostream& err) {
  const std::string path =
      options.Config.ConfigPath.empty() ? "config.yaml" : options.Config.ConfigPath;
  config::Config loaded;
  try {
    loaded = readConfig(options);
  } catch (const std::exception& e) {
    err << "check-config: " << e.what() << "\n";
    return 1;
  }
  // Each unknown key is printed before the result is decided, so one run lists them all.
  for (const std::string& key : loaded.UnknownKeys) {
    err << "check-config: " << path << ": unknown key " << base::Quote(key)
        << " (the nearest known key is " << base::Quote(config::NearestKey(key)) << ")\n";
  }
  if (!loaded.UnknownKeys.empty()) return 1;
  out << path << ": OK\n";
  return 0;
}

int VerifyAudit(const Options& options, std::ostream& out, std::ostream& err) {
  config::Config loaded;
  try {
    loaded = readConfig(options);
  } catch (const std::exception& e) {
    err << "verify-audit: " << e.what() << "\n";
    return 1;
  }
  // A database URL selects Postgres; without one, the SQLite file in the data directory is used.
  // path appears in messages in both cases, so the URL goes into it redacted, and for SQLite it is
  // also the file that is opened.
  const bool postgres = !loaded.DatabaseURL.empty();
  const std::string path = postgres ? db::RedactURL(loaded.DatabaseURL) : loaded.DataDir + "/veridy.db";
  if (!postgres) {
    struct stat st {};
    // Settled before opening, so a wrong data directory is reported as a missing database and not
    // as an unreadable one.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      err << "verify-audit: no database at " << path << "\n";
      return 1;
    }
  }
  try {
    db::Connection conn(postgres ? db::OpenPostgres(loaded.DatabaseURL, {.readOnly = true})
                                 : db::OpenSQLite(path, true),
                        true);
    const db::Sql hasChain = db::Sql::PerEngine(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'audit_chain'",
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
        "AND table_name = 'audit_chain'");
    if (conn.scalar(hasChain) == 0) {
      err << "verify-audit: " << path
          << " is not a Veridy database with an audit chain (a database from before the chain gets "
             "one when the service starts)\n";
      return 1;
    }
    // The walk looks every entry's row up by id, all over two large tables: a page cache that
    // holds them, and the file mapped rather than read page by page, keep that off the disk and
    // out of the kernel (both are bounds, released when the check ends).
    if (!postgres) conn.execScript("PRAGMA cache_size=-262144; PRAGMA mmap_size=4294967296;");
    // One read transaction: the walk sees one snapshot while the service goes on writing.
    store::ChainReport report;
    conn.snapshot([&] { report = store::AuditChain::Verify(conn); });
    // A mismatch comes back in the report, not as an exception. The catch below covers a database
    // that could not be read, and its different message lets the two be told apart although both
    // return 1.
    if (report.Problem) {
      err << "audit chain BROKEN at " << report.Problem->Text << "\n";
      err << report.Entries << " entries checked before it\n";
      return 1;
    }
    out << "audit chain intact: " << report.Entries << " entries checked ("
        << report.Acknowledgments << " acknowledgments, " << report.Openings << " openings, "
        << report.FileOpenings << " document openings, " << report.Purges << " purges)\n";
    out << "chain head: " << report.Head.display() << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << "verify-audit: " << path << " cannot be read as a Veridy database: " << e.what() << "\n";
    return 1;
  }
}

int VerifyReceiptFile(const Options& options, const std::string& receiptPath,
                      const std::string& publicKeyPath, std::ostream& out, std::ostream& err) {
  std::string problem;
  const std::optional<std::string> receipt = readSmallFile(receiptPath, problem);
  if (!receipt) {
    err << "verify-receipt: " << problem << "\n";
    return 1;
  }
  try {
    // Each branch below fills this, returns or throws, so it holds a key when the check
    // dereferences it.
    std::optional<base::PublicKey> key;
    // With a key file named, the configuration is not read, so a receipt can be checked on a
    // machine that has no installation.
    if (!publicKeyPath.empty()) {
      const std::optional<std::string> pem = readSmallFile(publicKeyPath, problem);
      if (!pem) {
        err << "verify-receipt: " << problem << "\n";
        return 1;
      }
      key.emplace(base::PublicKey::FromPem(*pem));
    } else {
      // This file holds the private signing key, and only its public half goes on to the check.
      // When the file is missing the check ends with an error; no key is generated.
      const std::string keyPath = SigningKeyPath(readConfig(options).DataDir);
      const std::optional<std::string> pem = readSmallFile(keyPath, problem);
      if (!pem) {
        err << "verify-receipt: " << problem
            << "\n(pass -public-key FILE with the key published at "
               "/.well-known/veridy-signing-key)\n";
        return 1;
      }
      key.emplace(base::SigningKey::FromPem(*pem).publicKey());
    }
    const ReceiptCheck check = VerifyReceipt(*receipt, *key);
    if (!check.Valid) {
      err << "receipt NOT valid: " << check.Problem << "\n";
      return 1;
    }
    // Printed only after the check has passed, since Fields can also be filled when a readable
    // receipt fails on its key id or signature.
    const ReceiptFields& f = check.Fields;
    out << "receipt valid, signed by key " << check.KeyID << "\n"
        << "recipient: " << f.RecipientName
        << (f.RecipientEmail.empty() ? "" : " <" + f.RecipientEmail + ">") << " (" << f.RecipientID
        << ")\n"
        << "document: " << f.DocumentName << " (" << f.DocumentID << ", " << f.DocumentType << ", version "
        << f.DocumentVersion << ")\n"
        << "content sha256: " << (f.ContentSha256.empty() ? "not recorded" : f.ContentSha256)
        << "\n"
        << "acknowledged at: " << f.AcknowledgedAt << "\n"
        << "audit chain entry: #" << f.ChainPosition << " " << f.ChainEntryHash << "\n";
    return 0;
  } catch (const std::exception& e) {
    err << "verify-receipt: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace veridy::app
