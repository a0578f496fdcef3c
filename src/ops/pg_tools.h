#pragma once
// PostgreSQL's own clients, pg_dump and pg_restore, run for an installation whose database is in
// PostgreSQL. The address may carry a password, and every user of the machine can read a
// process's command line (ps, /proc/<pid>/cmdline); so the connection travels in the child's
// environment instead, as the variables libpq reads (PGHOST, PGUSER, PGPASSWORD, PGDATABASE,
// ...), and the child is started directly, without a shell that could log or expand anything.

#include <string>
#include <vector>

#include "db/database.h"

namespace veridy::ops {

// Where the tool is: the first on PATH, else in the newest /usr/lib/postgresql/<release>/bin,
// where Debian's server packages keep theirs. Throws base::Error naming the package to install.
std::string FindPostgresTool(const std::string& name);

// How a libpq client reaches the database of `url` without the address on its command line.
struct ClientConnection {
  // NAME=value for every setting of the address that has a libpq variable, the password among
  // them.
  std::vector<std::string> environment;
  // The settings that have none (keepalives and the like; never a secret), as a connection
  // string for the tool's --dbname. Often empty: libpq then takes everything from the
  // environment.
  std::string conninfo;
  // The values that must never be shown, to scrub them from whatever the tool prints.
  std::vector<std::string> secrets;
};

// Throws base::Error when the address cannot be read, or when it carries a secret that libpq
// has no variable for (an sslpassword).
ClientConnection ClientConnectionFor(const std::string& url);

// Runs the tool with `args` after its --dbname, connected to `url` through its environment, and
// waits for it. Throws base::Error with the tool's exit status and what it printed (never a
// secret of the address) when it fails.
void RunPostgresTool(const std::string& tool, const std::string& url,
                     const std::vector<std::string>& args);

// The tables that only a Veridy database holds (admins, audit_chain), as schema.table, in any
// schema of the database `conn` is connected to: a database without them is empty to a restore.
std::vector<std::string> VeridyTables(db::Connection& conn);

}  // namespace veridy::ops
