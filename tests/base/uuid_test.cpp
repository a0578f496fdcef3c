#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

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

TEST(UUID, ParsesPastedForms) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "6ba7b8109dad11d180b400c04fd430c8"}) {
    EXPECT_EQ(ParseUUID(text), want) << text;
  }
  for (const char* text : {"", "not-a-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810_9dad_11d1_80b4_00c04fd430c8",
                           "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(ParseUUID(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace veridy::base
