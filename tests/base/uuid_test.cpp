/*
 * Checks three UUID generators and the parser. IsCanonicalUUID and ParseUUID judge the generated
 * text, sets catch repeats, and fixed positions in the 36 characters give the version at index 14
 * and the variant at 19, where 8, 9, a or b stands for the top bits 10.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veridy::base {
namespace {

TEST(UUID, NewIsCanonicalVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = NewUUID();
    ASSERT_TRUE(IsCanonicalUUID(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id, ParseUUID(id));  // already lower-case canonical
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
}

// Sorted as text in the order they were made (what keeps index inserts at the end), also many
// to a millisecond and across threads, and each one marked as version 7 with the RFC variant.
TEST(UUID, TimeOrderedIdsIncreaseAsTextAndCarryTheTime) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The outer vector has its full size before the threads start, so their references stay valid,
  // and each thread fills only its own list, which needs no lock.
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& ids : made) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 3000; ++i) ids.push_back(NewTimeOrderedUUID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : made) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(IsCanonicalUUID(ids[i])) << ids[i];
      EXPECT_EQ(ids[i][14], '7');
      EXPECT_NE(std::string("89ab").find(ids[i][19]), std::string::npos) << ids[i];
      if (i > 0) {
        // Order is checked within one thread's list; across threads only uniqueness is, since the
        // lists don't record which call came first.
        ASSERT_LT(ids[i - 1], ids[i]);
      }
      all.insert(ids[i]);
    }
  }
  EXPECT_EQ(all.size(), 12000u);
  const std::string first = made[0].front();
  // The first 12 hex digits, skipping the hyphen at index 8, are a 48-bit count of Unix
  // milliseconds, compared with the clock read before the threads started.
  const long long stamp = std::stoll(first.substr(0, 8) + first.substr(9, 4), nullptr, 16);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 60'000);
}

TEST(UUID, ProcessUniqueIdsAreCanonicalAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 70'000; ++i) {  // past the first two bytes' carry
    const std::string id = NewProcessUniqueID();
    ASSERT_TRUE(IsCanonicalUUID(id)) << id;
    ASSERT_EQ(id[14], '4');
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(UUID, ParsesPastedForms) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "6ba7b8109dad11d180b400c04fd430c8"}) {
    EXPECT_EQ(ParseUUID(text), want) << text;
  }
  // Near misses must give nothing, not a repaired id: one digit short, wrong separators, a non-hex
  // g, an unclosed brace.
  for (const char* text : {"", "not-a-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810_9dad_11d1_80b4_00c04fd430c8",
                           "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(ParseUUID(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace veridy::base
