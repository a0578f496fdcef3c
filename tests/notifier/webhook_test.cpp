// The Slack and Rocket.Chat channels against a loopback webhook: the posted text with its
// mention, and the request that carries it.

#include "notifier/webhook.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "notifier/http_peer.h"

namespace veridy::notifier {
namespace {

using veridy::testing::HttpPeer;
using veridy::testing::HttpRequest;

struct PostCase {
  const char* name;
  std::string_view channel;
  std::optional<std::string> slackHandle;
  std::optional<std::string> rocketChatUsername;
  Message message;
  std::string expectedBody;  // as it travels, escapes included
};

TEST(WebhookNotifierTest, PostsTheTextWithTheRecipientsMention) {
  const Message chat{"Subject", "Body", "", "  Please read <Policy> & ack  "};
  const PostCase cases[] = {
      {"slack handle with spaces and @", kChannelSlack, " @U0123 ", "alice", chat,
       R"({"text":"\u003c@U0123\u003e Please read \u003cPolicy\u003e \u0026 ack"})"},
      {"slack handle without @", kChannelSlack, "U0123", std::nullopt, chat,
       R"({"text":"\u003c@U0123\u003e Please read \u003cPolicy\u003e \u0026 ack"})"},
      {"slack without handle", kChannelSlack, std::nullopt, "alice", chat,
       R"({"text":"Please read \u003cPolicy\u003e \u0026 ack"})"},
      {"slack handle only @", kChannelSlack, "  @ ", std::nullopt, chat,
       R"({"text":"Please read \u003cPolicy\u003e \u0026 ack"})"},
      {"rocket.chat name with spaces", kChannelRocketChat, "U0123", " alice ", chat,
       R"({"text":"@alice Please read \u003cPolicy\u003e \u0026 ack"})"},
      {"rocket.chat name keeps its @", kChannelRocketChat, std::nullopt, "@bob", chat,
       R"({"text":"@@bob Please read \u003cPolicy\u003e \u0026 ack"})"},
      {"rocket.chat blank name", kChannelRocketChat, std::nullopt, "   ", chat,
       R"({"text":"Please read \u003cPolicy\u003e \u0026 ack"})"},
      {"subject and body without chat text",
       kChannelSlack,
       std::nullopt,
       std::nullopt,
       {"S", "B", "<b>B</b>", "  "},
       R"({"text":"S\nB"})"},
      {"body alone, trimmed with the joining line feed",
       kChannelRocketChat,
       std::nullopt,
       "ann",
       {"", "  B  ", "", ""},
       R"({"text":"@ann B"})"},
      {"non-ASCII text",
       kChannelSlack,
       std::nullopt,
       std::nullopt,
       {"", "", "", "Prüfen Sie «Ä»"},
       R"({"text":"Prüfen Sie «Ä»"})"},
      {"invalid UTF-8 replaced, not refused",
       kChannelSlack,
       std::nullopt,
       std::nullopt,
       {"", "", "", "caf\xE9 ok"},
       "{\"text\":\"caf\xEF\xBF\xBD ok\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpPeer peer;
    const std::string url = "  " + peer.url("/services/T000/B000/XXXX") + "\n";
    const auto notifier =
        c.channel == kChannelSlack ? NewSlackNotifier(url) : NewRocketChatNotifier(url);
    db::User user;
    user.Name = "Ann";
    user.SlackHandle = c.slackHandle;
    user.RocketChatUsername = c.rocketChatUsername;

    const auto result = notifier->Notify({}, user, c.message);

    ASSERT_TRUE(result);
    EXPECT_EQ(result->Channel, c.channel);
    EXPECT_TRUE(result->IsSuccess()) << *result->Error;
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/services/T000/B000/XXXX");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_FALSE(requests[0].has("authorization"));
    EXPECT_EQ(requests[0].body, c.expectedBody);
    // Announcements name people with the words the channel's own posts begin with.
    const std::string text = nlohmann::json::parse(requests[0].body).at("text");
    const std::string mention = notifier->Mention(user);
    EXPECT_EQ(text.starts_with(mention + " "), !mention.empty()) << mention;
  }
}

TEST(WebhookNotifierTest, BlankURLGivesNoNotifierAndNoChatChannel) {
  EXPECT_EQ(NewSlackNotifier(""), nullptr);
  EXPECT_EQ(NewRocketChatNotifier(" \t\n "), nullptr);
  const auto dispatcher = NewDispatcher({NewSlackNotifier("   "), NewRocketChatNotifier("")});
  EXPECT_TRUE(dispatcher->notifiers().empty());
}

TEST(WebhookNotifierTest, UnusableURLFailsAtDeliveryWithoutShowingIt) {
  const std::string urls[] = {"not a url/T000/SECRET", "ftp://example.org/hooks/SECRET",
                              "hooks.example.org/SECRET"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const auto result = NewSlackNotifier(url)->Notify({}, {}, {"", "", "", "text"});
    ASSERT_TRUE(result && result->Error);
    EXPECT_TRUE(result->Error->starts_with("slack webhook request failed: ")) << *result->Error;
    EXPECT_EQ(result->Error->find("SECRET"), std::string::npos) << *result->Error;
  }
}

}  // namespace
}  // namespace veridy::notifier
