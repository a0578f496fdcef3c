#pragma once
// The offline checks run from the command line: the configuration file, the audit chain of this
// installation's database, and a receipt against a public key. They only read; none creates a
// database, a key or a configuration file that is not there.

#include <ostream>
#include <string>

#include "app/app.h"

namespace veridy::app {

// Reads the configuration as a start would (file, environment, validation). Prints
// "<path>: OK" to `out` and returns 0, or each problem to `err` and returns 1: a key that no
// setting reads (with the nearest known key), a value that fails validation, a file that cannot
// be read or parsed. For deploy pipelines, before a restart.
int CheckConfig(const Options& options, std::ostream& out, std::ostream& err);

// Walks the audit chain of the configured database. Prints the entries checked and the chain
// head to `out` and returns 0, or names the first entry or row that does not match on `err`
// and returns 1; a missing or foreign database is also 1, with its own message.
int VerifyAudit(const Options& options, std::ostream& out, std::ostream& err);

// Checks the receipt in `receiptPath` against the public key in `publicKeyPath` (a PEM file,
// as published at /.well-known/veridy-signing-key) or, when that is empty, against this
// installation's signing key. 0 when valid, else 1 with the reason on `err`.
int VerifyReceiptFile(const Options& options, const std::string& receiptPath,
                      const std::string& publicKeyPath, std::ostream& out, std::ostream& err);

}  // namespace veridy::app
