// The recipient-status rule and the names pages show for it.

#include "store/status.h"

#include <gtest/gtest.h>

#include <optional>

namespace veridy::store {
namespace {

// All four combinations of the two flags are listed, so the precedence is fixed completely: an
// acknowledgment alone gives green, and an opening only decides between yellow and red.
TEST(RecipientStatus, AcknowledgmentWinsOverOpenings) {
  const base::Time when = base::Now();
  const struct {
    bool acknowledged, opened;
    std::string_view name, label;
  } cases[] = {
      {false, false, "red", "Not Started"},
      {false, true, "yellow", "Viewed"},
      {true, false, "green", "Acknowledged"},  // acknowledged without a recorded opening
      {true, true, "green", "Acknowledged"},
  };
  for (const auto& c : cases) {
    const RecipientStatus status = recipientStatus(c.acknowledged, c.opened);
    EXPECT_EQ(statusName(status), c.name) << c.acknowledged << c.opened;
    EXPECT_EQ(statusLabel(status), c.label) << c.acknowledged << c.opened;
    // The same rule must hold when it is given optional times, where presence alone counts: {true,
    // false} becomes (when, nullopt) and must still be green.
    const auto at = [&](bool happened) { return happened ? std::optional(when) : std::nullopt; };
    EXPECT_EQ(recipientStatus(at(c.acknowledged), at(c.opened)), status)
        << c.acknowledged << c.opened;
  }
}

}  // namespace
}  // namespace veridy::store
