// The executable started with few descriptors while idle clients hold as many connections as
// they can.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "app/app.h"
#include "store/stores.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/seeding.h"
#include "support/tempdir.h"

namespace veridy {
namespace {

using namespace std::chrono_literals;
using testing::announcedPort;
using testing::Connection;
using testing::Process;
using testing::TempDir;
using testing::WriteFile;

// ---- Descriptor limit ----------------------------------------------------------------------

// At a limit of 1,024 descriptors, more idle connections than the server can hold must not
// lock a fresh client out: the longest-waiting ones make room, and the fresh request is
// answered at once instead of after their read timeout.
TEST(DescriptorLimitTest, IdleConnectionsBeyondTheLimitDoNotLockOutAFreshClient) {
  if (!std::filesystem::exists("/usr/bin/prlimit"))
    GTEST_SKIP() << "needs /usr/bin/prlimit to limit the server";
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < 1200) {
    GTEST_SKIP() << "needs 1,200 descriptors for the test's own connections; the hard limit is "
                 << own.rlim_max;
  }

  TempDir dir;
  WriteFile(dir.file("config.yaml"), "data_dir: " + dir.file("data") + "\ncookie_secret: abc\n");
  Process server("/usr/bin/prlimit", {"--nofile=1024:1024", VERIDY_BINARY, "-config",
                                      dir.file("config.yaml"), "-listen", "127.0.0.1:0"});
  const std::uint16_t port = announcedPort(server);
  ASSERT_NE(port, 0) << server.err();

  // Half send nothing, half begin a request head and stall.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    if (i % 2 == 1) idle.back()->Send("GET /health HTTP/1.1\r\nHo");
  }

  Connection fresh(port, 5s);
  ASSERT_TRUE(fresh.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const Connection::Answer a = fresh.Read();
  EXPECT_EQ(a.status, 200) << "no answer within 5 s\n" << server.err();
  EXPECT_NE(a.body.find("\"status\":\"healthy\""), std::string::npos) << a.body;
}

}  // namespace
}  // namespace veridy
