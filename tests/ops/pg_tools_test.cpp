// How pg_dump and pg_restore are given a connection: every part of database_url that libpq has a
// variable for goes into the child's environment, the rest (never a secret) into --dbname, and
// a failing tool is reported with its status and output, a password it printed scrubbed.

#include "ops/pg_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/tempdir.h"

namespace veridy::ops {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(ClientConnection, SettingsGoToTheEnvironmentAndOnlyTheRestToTheCommandLine) {
  struct Case {
    const char* url;
    std::vector<std::string> environment;
    const char* conninfo;
  };
  const std::vector<Case> cases = {
      {"postgresql://alice:s3cret@db.example:5433/veridy?sslmode=require",
       {"PGUSER=alice", "PGPASSWORD=s3cret", "PGDATABASE=veridy", "PGHOST=db.example",
        "PGPORT=5433", "PGSSLMODE=require"},
       ""},
      {"postgresql:///veridy?host=/run/postgresql&password=p%40ss%27&keepalives=1&"
       "tcp_user_timeout=5000&application_name=it's",
       {"PGPASSWORD=p@ss'", "PGDATABASE=veridy", "PGHOST=/run/postgresql", "PGAPPNAME=it's"},
       "keepalives='1' tcp_user_timeout='5000'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ClientConnection conn = ClientConnectionFor(c.url);
    std::vector<std::string> env = conn.environment;
    std::vector<std::string> want = c.environment;
    std::sort(env.begin(), env.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(env, want);
    EXPECT_EQ(conn.conninfo, c.conninfo);
  }
}

TEST(ClientConnection, ASecretWithoutAVariableOrAnUnreadableAddressIsRefusedWithoutShowingIt) {
  for (const char* url : {"postgresql://u@h/db?sslpassword=Key-Passphrase-9",
                          "postgresql://u:Key-Passphrase-9%zz@h/db"}) {
    SCOPED_TRACE(url);
    try {
      ClientConnectionFor(url);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find("Key-Passphrase"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("database_url"), std::string::npos) << e.what();
    }
  }
}

TEST(RunPostgresTool, AFailureCarriesTheStatusAndOutputButNeverThePassword) {
  TempDir bin;
  const std::string tool = bin.file("pg_fake");
  WriteFile(tool,
            "#!/bin/sh\n"
            "echo \"args: $*\"\n"
            "echo \"pg_fake: error: cannot reach $PGHOST as $PGUSER with $PGPASSWORD\" >&2\n"
            "exit 3\n");
  ::chmod(tool.c_str(), 0755);
  const ScopedEnv path("PATH", bin.path().string());
  try {
    RunPostgresTool("pg_fake", "postgresql://bob:Tr0ub4dor@db.example/veridy?keepalives=1",
                    {"--clean", "dump file"});
    ADD_FAILURE() << "a failing tool passed";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "pg_fake failed (exit status 3): args: --dbname=keepalives='1' --clean dump file\n"
                 "pg_fake: error: cannot reach db.example as bob with ***");
  }
}

}  // namespace
}  // namespace veridy::ops
