// GET /metrics: absent unless configured, only for the configured clients, and a scrape that a
// strict reader of the Prometheus text format accepts, with figures that follow the traffic.

#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "../notifier/http_peer.h"
#include "support/browser.h"
#include "support/tempdir.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::HttpPeer;
using testing::ServerTest;

// A scrape read line by line as Prometheus reads the text format: every sample belongs to a
// family announced by # TYPE, names and labels are well formed, values are numbers.
struct Scrape {
  std::map<std::string, std::string> types;  // family -> type
  std::map<std::string, double> samples;     // name{labels} as written -> value
  std::vector<std::string> errors;

  explicit Scrape(const std::string& text) {
    static const std::regex typeLine(
        R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)");
    static const std::regex helpLine(R"(^# HELP [a-zA-Z_:][a-zA-Z0-9_:]* .*$)");
    static const std::regex sample(
        R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*"(,[a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*")*)?\})? ([^ ]+)( -?[0-9]+)?$)");
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        errors.push_back("no newline at the end");
        break;
      }
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      std::smatch m;
      if (line.empty()) continue;
      if (std::regex_match(line, m, typeLine)) {
        types[m[1]] = m[2];
      } else if (std::regex_match(line, helpLine)) {
      } else if (std::regex_match(line, m, sample)) {
        const std::string name = m[1];
        std::string family = name;
        for (const char* suffix : {"_bucket", "_count", "_sum"}) {
          const std::string s(suffix);
          if (!types.contains(family) && family.size() > s.size() && family.ends_with(s)) {
            family.resize(family.size() - s.size());
          }
        }
        if (!types.contains(family)) errors.push_back("no TYPE before " + line);
        try {
          std::size_t used = 0;
          const std::string value = m[7];
          const double v = value == "+Inf"   ? INFINITY
                           : value == "-Inf" ? -INFINITY
                                             : std::stod(value, &used);
          if (value != "+Inf" && value != "-Inf" && used != value.size())
            throw std::invalid_argument(value);
          samples[line.substr(0, line.rfind(' '))] = v;
        } catch (const std::exception&) {
          errors.push_back("bad value in " + line);
        }
      } else {
        errors.push_back("unreadable line: " + line);
      }
    }
  }

  double at(const std::string& key) const {
    const auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
};

class MetricsTest : public ServerTest {
 protected:
  testing::Reply scrape(const std::string& token = "s3cret") {
    return browser().Get("/metrics", {{"Authorization", "Bearer " + token}});
  }
};

TEST_F(MetricsTest, NotServedUnlessConfigured) {
  start();
  EXPECT_EQ(browser().Get("/metrics").result_int(), 404);
}

TEST_F(MetricsTest, OnlyTheConfiguredClientsMayScrape) {
  struct Case {
    std::string yaml;
    std::string token;
    int status;
  };
  const std::vector<Case> cases = {
      {"metrics_token: s3cret\n", "s3cret", 200},
      {"metrics_token: s3cret\n", "s3cre", 401},
      {"metrics_token: s3cret\n", "", 401},
      {"metrics_allow: [\"127.0.0.1\"]\n", "", 200},
      {"metrics_allow: [\"10.0.0.0/8\"]\n", "", 403},
      // Both set: both must pass.
      {"metrics_allow: [\"127.0.0.0/8\"]\nmetrics_token: s3cret\n", "s3cret", 200},
      {"metrics_allow: [\"127.0.0.0/8\"]\nmetrics_token: s3cret\n", "wrong", 401},
      {"metrics_allow: [\"10.0.0.0/8\"]\nmetrics_token: s3cret\n", "s3cret", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml + " token=" + c.token);
    start(c.yaml);
    const auto r = c.token.empty() ? browser().Get("/metrics") : scrape(c.token);
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 401) {
      EXPECT_EQ(std::string(r["WWW-Authenticate"]), "Bearer realm=\"metrics\"");
    }
    if (c.status == 200) {
      EXPECT_NE(r.body().find("# TYPE veridy_db_commits_total counter"), std::string::npos);
    }
    stop();
  }
  EXPECT_THROW(start("metrics_allow: [\"not an address\"]\n"), std::exception);
}

// With channels configured and nothing to send, the background work waits without a single
// write: the commit counter stands still between scrapes seconds apart.
TEST_F(MetricsTest, AnIdleServerCommitsNothing) {
  HttpPeer slack;
  start("metrics_token: s3cret\nslack_webhook_url: " + slack.url("/services/T0/B0/x") +
        "\ndaily_report_enabled: true\ndaily_report_time: \"0 0 3 * * *\"\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // whatever the start wrote
  const Scrape before(scrape().body());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Scrape after(scrape().body());
  ASSERT_GE(before.at("veridy_db_commits_total"), 0);
  EXPECT_EQ(after.at("veridy_db_commits_total"), before.at("veridy_db_commits_total"));
  EXPECT_EQ(after.at("veridy_outbox_queued"), 0);
}

TEST_F(MetricsTest, AScrapeParsesAndFollowsTheTraffic) {
  HttpPeer slack;
  start("metrics_token: s3cret\nslack_webhook_url: " + slack.url("/services/T0/B0/x") + "\n");
  const std::string doc = createDocument("Safety", "safety");
  for (const char* name : {"ann", "bob"}) assign(doc, createUser(name, std::nullopt, name));
  Browser admin = adminBrowser();
  ASSERT_EQ(admin.Post("/admin/documents/" + doc + "/notify", {{"scope", "all"}}).result_int(),
            302);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(browser().Get("/health").result_int(), 200);
  EXPECT_EQ(browser().Get("/doc/safety?t=forged").result_int(), 401);

  const auto reply = scrape();
  ASSERT_EQ(reply.result_int(), 200);
  EXPECT_EQ(std::string(reply["Content-Type"]), "text/plain; version=0.0.4; charset=utf-8");
  const Scrape s(reply.body());
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();

  EXPECT_EQ(s.types.at("veridy_http_requests_total"), "counter");
  EXPECT_EQ(s.types.at("veridy_http_request_duration_seconds"), "histogram");
  EXPECT_EQ(s.at(R"(veridy_http_requests_total{group="health",status="200"})"), 3);
  EXPECT_EQ(s.at(R"(veridy_http_requests_total{group="document",status="401"})"), 1);
  EXPECT_GE(s.at(R"(veridy_http_requests_total{group="admin",status="302"})"), 2);
  // A histogram's buckets never shrink and end at its count.
  const std::string health = R"(group="health",status="2xx")";
  EXPECT_EQ(s.at("veridy_http_request_duration_seconds_count{" + health + "}"), 3);
  EXPECT_EQ(s.at("veridy_http_request_duration_seconds_bucket{" + health + R"(,le="+Inf"})"), 3);
  for (const auto& [key, value] : s.samples) {
    if (!key.starts_with("veridy_http_request_duration_seconds_bucket{" + health)) continue;
    if (key.find("+Inf") != std::string::npos) continue;
    EXPECT_LE(value, 3) << key;
  }
  EXPECT_GT(s.at("veridy_http_request_duration_seconds_sum{" + health + "}"), 0);

  EXPECT_EQ(s.at(R"(veridy_deliveries_total{channel="slack",outcome="sent"})"), 2);
  EXPECT_GE(s.at("veridy_db_commits_total"), 1);
  EXPECT_GE(s.at("veridy_db_committed_writes_total"), s.at("veridy_db_commits_total"));
  EXPECT_EQ(s.at("veridy_db_commit_duration_seconds_count"), s.at("veridy_db_commits_total"));
  EXPECT_GE(s.at("veridy_db_write_queue_depth"), 0);
  // Both posts were accepted inside the request: nothing waits in the outbox.
  EXPECT_EQ(s.at("veridy_outbox_queued"), 0);
  EXPECT_EQ(s.at("veridy_outbox_retrying"), 0);
  EXPECT_EQ(s.at("veridy_outbox_failed"), 0);
  EXPECT_EQ(s.at("veridy_reminders_due"), 0);
  EXPECT_GE(s.at("veridy_http_open_connections"), 1);  // the scrape's own
  EXPECT_GT(s.at("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(s.at("process_open_fds"), 3);
  EXPECT_GT(s.at("process_max_fds"), s.at("process_open_fds"));

  // The services in the background (the outbox's workers, the reminders) write on their own
  // schedule, so a scrape may find some of their writes in flight; once they are idle the gauge
  // is back to zero.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  double depth = s.at("veridy_db_write_queue_depth");
  while (depth != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    depth = Scrape(scrape().body()).at("veridy_db_write_queue_depth");
  }
  EXPECT_EQ(depth, 0);
}

// What a scrape holds before and after traffic: the request series of what was asked for and
// nothing else, the standard process metrics, the build; and promtool, where it is installed,
// finds nothing to complain about.
TEST_F(MetricsTest, SeriesAppearOnFirstUseBesideProcessAndBuildMetrics) {
  start("metrics_token: s3cret\n");
  const auto countSeries = [](const Scrape& s, const std::string& prefix) {
    int n = 0;
    for (const auto& [key, value] : s.samples) n += key.starts_with(prefix);
    return n;
  };
  const Scrape first(scrape().body());
  EXPECT_TRUE(first.errors.empty()) << first.errors.front();
  EXPECT_EQ(countSeries(first, "veridy_http_request"), 0);

  EXPECT_EQ(browser().Get("/health").result_int(), 200);
  const std::string text = scrape().body();
  const Scrape s(text);
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  // The health check and the first scrape: one counter and one histogram each.
  EXPECT_EQ(countSeries(s, "veridy_http_requests_total{"), 2);
  EXPECT_EQ(countSeries(s, "veridy_http_request_duration_seconds_count{"), 2);
  EXPECT_EQ(s.at(R"(veridy_http_request_duration_seconds_count{group="health",status="2xx"})"), 1);
  EXPECT_EQ(s.at(R"(veridy_http_request_duration_seconds_count{group="metrics",status="2xx"})"), 1);

  EXPECT_EQ(s.at(R"(veridy_build_info{version="test-version"})"), 1);
  EXPECT_EQ(s.types.at("process_cpu_seconds_total"), "counter");
  EXPECT_GT(s.at("process_cpu_seconds_total"), 0);
  EXPECT_EQ(s.types.at("process_start_time_seconds"), "gauge");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // This test process started the server: at most its own age ago.
  EXPECT_LE(s.at("process_start_time_seconds"), now);
  EXPECT_GT(s.at("process_start_time_seconds"), now - 3600);
  EXPECT_GT(s.at("process_resident_memory_bytes"), 1e6);

  // scripts/install-deps unpacks it into build/tools unless the prometheus package is installed.
  std::string promtool = std::string(VERIDY_TOOLS_DIR) + "/promtool";
  if (!std::filesystem::exists(promtool)) promtool = "promtool";
  ASSERT_EQ(std::system(("command -v '" + promtool + "' >/dev/null 2>&1").c_str()), 0)
      << "promtool is missing: run scripts/install-deps";
  const testing::TempDir dir;
  const std::string file = dir.file("scrape.txt");
  testing::WriteFile(file, text);
  const std::string out = dir.file("promtool.out");
  const int rc =
      std::system(("'" + promtool + "' check metrics < '" + file + "' > '" + out + "' 2>&1").c_str());
  EXPECT_EQ(rc, 0) << testing::ReadFile(out);
  EXPECT_EQ(testing::ReadFile(out), "");
}

}  // namespace
}  // namespace veridy::server
