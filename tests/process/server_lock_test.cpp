// One server per data directory, as the executable enforces it: a second start on the same
// configuration stops before it touches anything, even when told to listen elsewhere, and so
// never sends again what the running server has in flight.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "app/app.h"
#include "notifier/http_peer.h"
#include "notifier/webhook.h"
#include "delivery/outbox_queue.h"
#include "store/outbox.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/sqlite_peek.h"
#include "support/tempdir.h"

namespace veridy {
namespace {

using namespace std::chrono_literals;
using testing::announcedPort;
using testing::Connection;
using testing::HttpPeer;
using testing::HttpReply;
using testing::Process;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A refused start ends well within this, long before a start that got through would be done.
constexpr auto kPromptly = 3s;

class ServerLockTest : public ::testing::Test {
 protected:
  std::string config() const { return dir.file("config.yaml"); }
  std::unique_ptr<Process> serve() {
    return std::make_unique<Process>(
        VERIDY_BINARY, std::vector<std::string>{"-config", config(), "-listen", "127.0.0.1:0"});
  }
  std::string refusal(const Process& holder) const {
    return "level=ERROR msg=\"failed to initialize application\" error=\"another Veridy server is "
           "running on data directory " +
           dir.file("data") + " (pid " + std::to_string(holder.pid()) +
           "); stop it first, or give this one a data_dir of its own\"";
  }
  TempDir dir;
};

TEST_F(ServerLockTest, SecondServerStopsAtOnceAndTheFirstKeepsServing) {
  WriteFile(config(), "data_dir: " + dir.file("data") + "\ncookie_secret: lock-test\n");
  auto first = serve();
  const std::uint16_t port = announcedPort(*first);
  ASSERT_NE(port, 0) << first->err();
  EXPECT_EQ(ReadFile(dir.file("data/veridy.lock")), std::to_string(first->pid()) + "\n");
  // An idle server writes nothing, so any change to these is the second start's doing.
  const auto databaseFiles = [&] {
    std::map<std::string, std::size_t> digests;
    for (const char* name : {"veridy.db", "veridy.db-wal"}) {
      digests[name] = std::hash<std::string>{}(ReadFile(dir.file("data/") + name));
    }
    return digests;
  };
  const auto before = databaseFiles();

  auto second = serve();
  EXPECT_EQ(second->wait(kPromptly), 1) << second->err();
  EXPECT_NE(second->err().find(refusal(*first) + "\n"), std::string::npos) << second->err();
  EXPECT_EQ(second->err().find("server listening"), std::string::npos) << second->err();
  EXPECT_EQ(databaseFiles(), before);

  Connection health(port);
  ASSERT_TRUE(health.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(health.Read().status, 200);

  // The lock goes with the process however it ends: the file it leaves is no obstacle.
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(), 128 + SIGKILL);
  auto third = serve();
  EXPECT_NE(announcedPort(*third), 0) << third->err();
  EXPECT_EQ(ReadFile(dir.file("data/veridy.lock")), std::to_string(third->pid()) + "\n");
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(), 0) << third->err();
}

// A second start that got as far as its outbox workers would queue again the messages the first
// one has in flight, and send them a second time.
TEST_F(ServerLockTest, NoMessageArrivesTwiceWhenASecondServerStartsDuringADrain) {
  constexpr int kMessages = 1000;
  std::mutex mu;
  std::map<std::string, int> arrived;  // message text -> times accepted
  HttpPeer peer([&](const testing::HttpRequest& r) {
    // Slow enough that the drain is still going when the second server gets that far.
    std::this_thread::sleep_for(5ms);
    std::smatch m;
    const bool numbered = std::regex_search(r.body, m, std::regex("message (\\d+)"));
    std::lock_guard lock(mu);
    if (numbered) ++arrived[m[1]];
    return HttpReply(200, "ok");
  });
  const auto count = [&] {
    std::lock_guard lock(mu);
    return arrived.size();
  };
  WriteFile(config(), "data_dir: " + dir.file("data") +
                          "\ncookie_secret: lock-test\nslack_webhook_url: " + peer.url("/hook") +
                          "\n");
  {
    auto application = app::App::New(app::Options{{config(), {}}, {}});
    auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(peer.url("/hook"))});
    std::vector<store::OutboxEntry> entries;
    for (int i = 0; i < kMessages; ++i) {
      const notifier::Message message{"", "", "", "message " + std::to_string(i)};
      for (auto& e : delivery::outboxEntries(*dispatcher, store::kKindReport, "", db::User{},
                                              message, [](std::string_view) { return true; })) {
        entries.push_back(std::move(e));
      }
    }
    store::Outbox(application->DB()).enqueueAll(entries);
  }

  auto first = serve();
  const auto underWay = std::chrono::steady_clock::now() + 30s;
  while (count() < kMessages / 10 && std::chrono::steady_clock::now() < underWay)
    first->waitForStderr("\x01", 5ms);
  ASSERT_GE(count(), static_cast<std::size_t>(kMessages / 10)) << "the drain never got going\n"
                                                               << first->err();
  ASSERT_LT(count(), static_cast<std::size_t>(kMessages))
      << "the drain ended before the second start";

  auto second = serve();
  EXPECT_EQ(second->wait(kPromptly), 1) << second->err();
  EXPECT_NE(second->err().find(refusal(*first)), std::string::npos) << second->err();
  EXPECT_EQ(second->err().find("queued again"), std::string::npos) << second->err();

  const auto drained = std::chrono::steady_clock::now() + 60s;
  while (count() < kMessages && std::chrono::steady_clock::now() < drained)
    first->waitForStderr("\x01", 20ms);
  second.reset();  // ends it, should it still be running
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0) << first->err();

  std::lock_guard lock(mu);
  EXPECT_EQ(arrived.size(), static_cast<std::size_t>(kMessages));
  int twice = 0;
  for (const auto& [text, times] : arrived) twice += times > 1;
  EXPECT_EQ(twice, 0) << "messages that arrived more than once";

  EXPECT_EQ(testing::PeekScalar(dir.file("data/veridy.db"), "SELECT count(*) FROM outbox"), 0);
}

}  // namespace
}  // namespace veridy
