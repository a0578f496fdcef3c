#pragma once
// The offline checks run from the command line: the audit chain of this installation's
// database, and a receipt against a public key. Both only read; neither creates a database,
// a key or a configuration file that is not there.

#include <ostream>
#include <string>

#include "app/app.h"

namespace veridy::app {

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
