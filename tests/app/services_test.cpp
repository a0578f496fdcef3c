// The owner of the background workers: start and stop order, and what a failing worker does to
// the others.

#include "app/services.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace veridy::app {
namespace {

using Journal = std::vector<std::string>;

// A worker that writes each call into a journal shared with the test, and fails where told.
class FakeService final : public Service {
 public:
  FakeService(std::string name, Journal& journal, bool failStart, bool failStop)
      : name_(std::move(name)), journal_(journal), failStart_(failStart), failStop_(failStop) {}

  std::string_view name() const override { return name_; }
  void start() override {
    journal_.push_back("start " + name_);
    if (failStart_) throw base::Error("port in use");
  }
  void stop(std::chrono::steady_clock::time_point) override {
    journal_.push_back("stop " + name_);
    if (failStop_) throw base::Error("still sending");
  }

 private:
  std::string name_;
  Journal& journal_;
  bool failStart_;
  bool failStop_;
};

class ServicesTest : public ::testing::Test {
 protected:
  ServicesTest() {
    log::SetDefault(
        std::make_shared<log::Logger>([this](std::string_view line) { logged += line; }));
  }
  ~ServicesTest() override { log::SetDefault(std::make_shared<log::Logger>(log::StderrSink())); }

  // Declared before `services`, so it outlives the stop in the destructor.
  Journal journal;
  std::string logged;
  Services services;

  void add(const std::string& name, bool failStart = false, bool failStop = false) {
    services.add(std::make_shared<FakeService>(name, journal, failStart, failStop));
  }
  static std::chrono::steady_clock::time_point soon() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
};

TEST_F(ServicesTest, StartInOrderStopInReverse) {
  add("dispatcher");
  add("report scheduler");
  add("delivery queue");
  EXPECT_TRUE(journal.empty());  // registering starts nothing
  services.start();
  EXPECT_TRUE(services.running());
  EXPECT_TRUE(services.stop(soon()));
  EXPECT_FALSE(services.running());
  EXPECT_EQ(journal, (Journal{"start dispatcher", "start report scheduler", "start delivery queue",
                              "stop delivery queue", "stop report scheduler", "stop dispatcher"}));
  // Each worker is stopped once: a second stop has nothing left to stop.
  EXPECT_TRUE(services.stop(soon()));
  EXPECT_EQ(journal.size(), 6u);
}

TEST_F(ServicesTest, StartFailureStopsThoseAlreadyStarted) {
  add("dispatcher");
  add("report scheduler", /*failStart=*/true);
  add("delivery queue");
  try {
    services.start();
    ADD_FAILURE() << "start succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "start report scheduler: port in use");
  }
  EXPECT_FALSE(services.running());
  // The failed worker never ran, so it is not stopped; the one after it never starts.
  EXPECT_EQ(journal, (Journal{"start dispatcher", "start report scheduler", "stop dispatcher"}));
  EXPECT_TRUE(services.stop(soon()));
  EXPECT_EQ(journal.size(), 3u);
}

TEST_F(ServicesTest, StopFailureIsLoggedAndTheOthersStillStop) {
  add("dispatcher");
  add("report scheduler", /*failStart=*/false, /*failStop=*/true);
  add("delivery queue");
  services.start();
  EXPECT_FALSE(services.stop(soon()));
  EXPECT_FALSE(services.running());
  EXPECT_EQ(journal, (Journal{"start dispatcher", "start report scheduler", "start delivery queue",
                              "stop delivery queue", "stop report scheduler", "stop dispatcher"}));
  EXPECT_NE(logged.find("level=ERROR msg=\"background service did not stop cleanly\" "
                        "service=\"report scheduler\" error=\"still sending\""),
            std::string::npos)
      << logged;
}

TEST_F(ServicesTest, AddedWhileRunningStartsAtOnce) {
  add("dispatcher");
  services.start();
  add("delivery queue");
  EXPECT_EQ(journal, (Journal{"start dispatcher", "start delivery queue"}));

  // One that cannot start says so with its name and is not stopped later.
  try {
    add("report scheduler", /*failStart=*/true);
    ADD_FAILURE() << "add succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "start report scheduler: port in use");
  }
  EXPECT_TRUE(services.running());

  EXPECT_TRUE(services.stop(soon()));
  EXPECT_EQ(journal, (Journal{"start dispatcher", "start delivery queue", "start report scheduler",
                              "stop delivery queue", "stop dispatcher"}));
}

}  // namespace
}  // namespace veridy::app
