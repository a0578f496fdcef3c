#include "db/server_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "support/tempdir.h"

namespace veridy::db {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class ServerLockTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data); }

  // The text of the error Take throws, or empty when it took the lock.
  std::string takeError() {
    try {
      ServerLock::Take(data);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  TempDir dir;
  const std::string data = dir.file("data");
  const std::string file = data + "/veridy.lock";
};

TEST_F(ServerLockTest, TakesOverALeftFileAndNamesItselfToTheNextServer) {
  // Left by a server that was killed: its lock went with it, its id and mode stayed.
  WriteFile(file, "4242\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  std::optional<ServerLock> held(ServerLock::Take(data));
  EXPECT_EQ(ReadFile(file), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(takeError(), "another Veridy server is running on data directory " + data + " (pid " +
                             std::to_string(::getpid()) +
                             "); stop it first, or give this one a data_dir of its own");
  // The maintenance commands share the directory with the server; a restore must wait.
  EXPECT_TRUE(DataDirLock::Try(data, DataDirLock::Mode::kShared));
  EXPECT_FALSE(DataDirLock::Try(data, DataDirLock::Mode::kExclusive));

  held.reset();
  EXPECT_EQ(takeError(), "");
}

// A holder that has not written its id yet, or a file that holds something else: the refusal
// stands without naming a process.
TEST_F(ServerLockTest, RefusalNamesTheHolderOnlyWhenItsIdIsReadable) {
  const struct {
    const char* content;
    std::string named;
  } cases[] = {{"31337\n", " (pid 31337)"}, {"", ""}, {"not a pid\n", ""}, {"-1\n", ""}};
  for (const auto& c : cases) {
    WriteFile(file, c.content);
    const int holder = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(takeError(), "another Veridy server is running on data directory " + data + c.named +
                               "; stop it first, or give this one a data_dir of its own")
        << c.content;
    EXPECT_EQ(ReadFile(file), c.content);
    ::close(holder);
  }
}

TEST_F(ServerLockTest, RefusesWithoutWritingAnything) {
  const std::string outside = dir.file("outside.txt");
  WriteFile(outside, "not the lock's to truncate");
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(data)) out.insert(e.path().filename().string());
    return out;
  };
  const struct {
    const char* name;
    // Sets the scene; what it returns is held while the server tries.
    std::function<std::optional<DataDirLock>()> arrange;
    std::string error;
  } cases[] = {
      {"restore under way", [&] { return DataDirLock::Try(data, DataDirLock::Mode::kExclusive); },
       "a restore into " + data + " is under way; start again once it has finished"},
      {"symbolic link in its place",
       [&] {
         fs::create_symlink(outside, file);
         return std::optional<DataDirLock>();
       },
       "lock data directory: open " + file + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    const std::optional<DataDirLock> held = c.arrange();
    const std::set<std::string> before = names();
    EXPECT_EQ(takeError(), c.error) << c.name;
    EXPECT_EQ(names(), before) << c.name;
    EXPECT_EQ(ReadFile(outside), "not the lock's to truncate") << c.name;
    fs::remove(file);
  }
}

}  // namespace
}  // namespace veridy::db
