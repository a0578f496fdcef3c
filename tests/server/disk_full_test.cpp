// The data directory on a small file system that fills up: uploads are refused with a clear
// answer and leave nothing behind, and the service writes again as soon as there is room.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/browser.h"

namespace veridy::server {
namespace {

namespace fs = std::filesystem;

using testing::Browser;
using testing::Reply;
using testing::ServerTest;

constexpr std::string_view kNoRoom = "Insufficient Storage: the server has no room for this upload";

class DiskFullTest : public ServerTest {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    if (::mount("tmpfs", data().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
      GTEST_SKIP() << "mounting a 4 MiB tmpfs as the data directory needs CAP_SYS_ADMIN: "
                   << std::strerror(errno);
    }
    mounted_ = true;
    start();
    admin = std::make_unique<Browser>(adminBrowser());
    doc = createDocument("Safety", "safety");
    for (const char* name : {"Ann", "Bob"}) {
      users.push_back(createUser(name));
      assign(doc, users.back());
    }
  }

  // Unmounted even after a failed assertion; lazily, should anything still hold a file open.
  void TearDown() override {
    admin.reset();
    stop();
    if (mounted_) ::umount2(data().c_str(), MNT_DETACH);
  }

  std::string data() const { return dir.file("data"); }

  Reply acknowledge(std::size_t user) {
    return browser().Post("/doc/safety/ack?t=" +
                          application->TokenManager().Generate(doc, users[user]));
  }
  bool acknowledged(std::size_t user) {
    return sql().scalar("SELECT count(*) FROM acknowledgments WHERE user_id = ?", users[user]) == 1;
  }
  Reply upload(const std::string& content) {
    return admin->PostMultipart(
        "/admin/documents", {{"type", "upload"}, {"friendly_name", "Big"}, {"link_slug", "big"}},
        {{"upload", "big.bin", content}});
  }
  std::string health() { return browser().Get("/health").body(); }

  // Nothing of a refused upload: no part in tmp/, no file in docs/, no row, a sound database.
  void expectNoTraceOfTheUpload() {
    for (const char* sub : {"tmp", "docs"}) {
      const fs::path d = fs::path(data()) / sub;
      EXPECT_TRUE(!fs::exists(d) || fs::is_empty(d)) << sub << " keeps a file";
    }
    EXPECT_EQ(sql().scalar("SELECT count(*) FROM documents"), 1);
    if (!onPostgres()) {
      EXPECT_EQ(sql().find("PRAGMA integrity_check", [](const db::Row& row) { return row.text(0); }),
                "ok");
    }
  }

  // Takes every free block of the file system; returns the file that holds them.
  std::string fillDisk() {
    const std::string ballast = data() + "/ballast";
    const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const std::string block(64 * 1024, 'b');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    return ballast;
  }

  std::unique_ptr<Browser> admin;
  std::string doc;
  std::vector<std::string> users;

 private:
  bool mounted_ = false;
};

TEST_F(DiskFullTest, UploadLargerThanTheSpaceLeftIsRefusedAndTheServiceGoesOn) {
  const Reply r = upload(std::string(8 * 1024 * 1024, 'u'));
  EXPECT_EQ(r.result_int(), 507);
  EXPECT_EQ(r.body(), kNoRoom);
  expectNoTraceOfTheUpload();

  // The part's space is free again: the next writes succeed.
  EXPECT_EQ(acknowledge(0).result_int(), 200);
  EXPECT_TRUE(acknowledged(0));
  EXPECT_NE(health().find("\"status\":\"healthy\""), std::string::npos);
}

TEST_F(DiskFullTest, WithNoSpaceLeftWritesFailCleanlyAndHealthRecoversWithTheFirstGoodOne) {
  if (onPostgres()) GTEST_SKIP() << "the SQLite file on the full disk; PostgreSQL's lies elsewhere";
  const std::string ballast = fillDisk();

  const Reply up = upload("a small file");
  EXPECT_EQ(up.result_int(), 507);
  EXPECT_EQ(up.body(), kNoRoom);

  const Reply ack = acknowledge(0);
  EXPECT_EQ(ack.result_int(), 500);
  EXPECT_NE(ack.body().find("Internal Server Error (500)"), std::string::npos) << ack.body();
  std::string h = health();
  EXPECT_NE(h.find("\"status\":\"unhealthy\""), std::string::npos) << h;

  fs::remove(ballast);
  expectNoTraceOfTheUpload();
  EXPECT_FALSE(acknowledged(0));
  // Failing health is no reason to refuse writes: the first that succeeds clears it.
  EXPECT_EQ(acknowledge(1).result_int(), 200);
  EXPECT_TRUE(acknowledged(1));
  h = health();
  EXPECT_NE(h.find("\"status\":\"healthy\""), std::string::npos) << h;
}

}  // namespace
}  // namespace veridy::server
