// The outbox under SIGKILL: the executable drains a thousand queued messages to a webhook, is
// killed in the middle, and drains the rest after a restart. Every message arrives; a message
// the peer accepted arrives again only when it was in flight at the kill (its answer lost).

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "app/app.h"
#include "delivery/outbox_queue.h"
#include "notifier/http_peer.h"
#include "notifier/webhook.h"
#include "store/outbox.h"
#include "support/process.h"
#include "support/sqlite_peek.h"
#include "support/tempdir.h"

namespace veridy {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::HttpReply;
using testing::Process;
using testing::TempDir;
using testing::WriteFile;

constexpr int kMessages = 1000;
// The queue's workers: at most this many messages are in flight when the process dies.
constexpr int kInFlight = delivery::QueueOptions{}.workers;

TEST(OutboxKillTest, EveryMessageArrivesAndNoneTwiceUnlessInFlightAtTheKill) {
  std::mutex mu;
  std::map<std::string, int> arrived;  // message text -> times accepted
  HttpPeer peer([&](const testing::HttpRequest& r) {
    // A little slow, like a real service, so the kill lands in the middle of the drain.
    std::this_thread::sleep_for(2ms);
    const std::smatch m = [&] {
      std::smatch found;
      std::regex_search(r.body, found, std::regex("message (\\d+)"));
      return found;
    }();
    std::lock_guard lock(mu);
    if (!m.empty()) ++arrived[m[1]];
    return HttpReply(200, "ok");
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return arrived.size();
  };

  TempDir dir;
  WriteFile(dir.file("config.yaml"),
            "data_dir: " + dir.file("data") +
                "\ncookie_secret: outbox-kill\nslack_webhook_url: " + peer.url("/hook") + "\n");
  {
    auto application = app::App::New(app::Options{{dir.file("config.yaml"), {}}, {}});
    auto dispatcher = notifier::NewDispatcher({notifier::NewSlackNotifier(peer.url("/hook"))});
    std::vector<store::OutboxEntry> entries;
    for (int i = 0; i < kMessages; ++i) {
      db::User nobody;
      const notifier::Message message{"", "", "", "message " + std::to_string(i)};
      for (auto& e : delivery::outboxEntries(*dispatcher, store::kKindReport, "", nobody, message,
                                             [](std::string_view) { return true; })) {
        entries.push_back(std::move(e));
      }
    }
    store::Outbox(application->DB()).enqueueAll(entries);
  }
  const auto start = [&] {
    return std::make_unique<Process>(
        VERIDY_BINARY,
        std::vector<std::string>{"-config", dir.file("config.yaml"), "-listen", "127.0.0.1:0"});
  };

  auto server = start();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (count() < kMessages / 3 && std::chrono::steady_clock::now() < deadline)
    server->waitForStderr("\x01", 5ms);
  server->signal(SIGKILL);
  EXPECT_EQ(server->wait(), 128 + SIGKILL);
  const std::size_t beforeKill = count();
  ASSERT_GE(beforeKill, static_cast<std::size_t>(kMessages / 3)) << "the drain never got going\n"
                                                                 << server->err();
  ASSERT_LT(beforeKill, static_cast<std::size_t>(kMessages)) << "the drain ended before the kill";

  server = start();
  const auto again = std::chrono::steady_clock::now() + 60s;
  while (count() < kMessages && std::chrono::steady_clock::now() < again)
    server->waitForStderr("\x01", 20ms);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0) << server->err();

  std::lock_guard lock(mu);
  EXPECT_EQ(arrived.size(), static_cast<std::size_t>(kMessages));
  int twice = 0;
  for (const auto& [text, times] : arrived) {
    EXPECT_LE(times, 2) << "message " << text;
    if (times > 1) ++twice;
  }
  EXPECT_LE(twice, kInFlight) << "more messages arrived twice than were in flight at the kill";

  // Nothing is left in the outbox.
  EXPECT_EQ(testing::PeekScalar(dir.file("data/veridy.db"), "SELECT count(*) FROM outbox"), 0);
}

}  // namespace
}  // namespace veridy
