// The whole audience story through the back office's own pages: a thousand people imported from
// a spreadsheet, a document assigned to two of their groups, version 2 published, and, per person,
// which version they acknowledged and when, with the first version's evidence intact.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "store/audit_chain.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::Browser;
using testing::header;
using testing::Reply;
using testing::ServerTest;

// RFC 4180 records; enough for the exports, which quote every field that needs it.
std::vector<std::vector<std::string>> parseCsv(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::move(field));
      field.clear();
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

class AudiencesTest : public ServerTest {};

TEST_F(AudiencesTest, ImportAssignByTwoGroupsPublishVersionTwoAndSeeWhoAcknowledgedWhat) {
  // Four hundred recipients, each from an address of their own behind the proxy.
  start("trusted_proxies: [\"127.0.0.1\"]\n");
  Browser admin = adminBrowser();
  admin.Get("/admin/users");

  // A spreadsheet's export: semicolons, a byte order mark, groups in a quoted cell.
  std::string csv = "\xEF\xBB\xBFName;Email;Groups\r\n";
  for (int i = 0; i < 1000; ++i) {
    const std::string group = i % 3 == 0 ? "Sales" : i % 3 == 1 ? "Support" : "Office";
    csv += "Person " + std::to_string(i) + ";person" + std::to_string(i) + "@example.org;\"" +
           group + (i % 10 == 0 ? ", Managers" : "") + "\"\r\n";
  }
  const Reply uploaded = admin.PostMultipart("/admin/users/import", {}, {{"file", "staff.csv", csv, "text/csv"}});
  ASSERT_EQ(uploaded.result_int(), 302) << uploaded.body();
  const std::string preview = header(uploaded, "Location");
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM users"), 0) << "nothing is written before the confirm";
  ASSERT_EQ(admin.Post(preview + "/confirm").result_int(), 302);
  ASSERT_EQ(sql().scalar("SELECT count(*) FROM users"), 1000);

  const std::string doc = createDocument("Travel Policy", "travel", "https://intranet.example/travel-v1.pdf");
  const auto groupID = [&](const std::string& name) { return stores().groups.findByName(name)->ID; };
  const std::string assign = "/admin/documents/" + doc + "/assign";
  for (const char* group : {"Sales", "managers"}) {
    ASSERT_EQ(admin.Post(assign + "/group", {{"group_id", groupID(group)}, {"action", "assign"}}).result_int(), 302);
  }
  // Sales (334) and Managers (100, of whom 34 are in Sales).
  ASSERT_EQ(sql().scalar("SELECT count(*) FROM assignments WHERE document_id = ?", doc), 400);

  // Everyone assigned acknowledges version 1; then version 2 is published.
  std::map<std::string, std::string> tokens;  // user id -> personal link token
  sql().each(
      "SELECT user_id FROM assignments WHERE document_id = ?",
      [&](const db::Row& r) { tokens[r.text(0)] = application->TokenManager().Generate(doc, r.text(0)); },
      doc);
  Browser recipient = browser();
  std::map<std::string, std::string> addressOf;
  for (const auto& [user, token] : tokens) {
    addressOf[user] = "10.1." + std::to_string(addressOf.size() / 250) + "." + std::to_string(addressOf.size() % 250);
    ASSERT_EQ(recipient.Post("/doc/travel/ack?t=" + token, {}, {{"X-Forwarded-For", addressOf[user]}}).result_int(),
              200u);
  }
  ASSERT_EQ(admin.PostMultipart("/admin/documents/" + doc,
                                {{"friendly_name", "Travel Policy"},
                                 {"link_slug", "travel"},
                                 {"link_target", "https://intranet.example/travel-v2.pdf"},
                                 {"new_version", "on"},
                                 {"change_note", "Rail instead of flights under 500 km"}})
                .result_int(),
            302);
  // A quarter acknowledge version 2.
  std::set<std::string> again;
  int n = 0;
  for (const auto& [user, token] : tokens) {
    if (n++ % 4 != 0) continue;
    ASSERT_EQ(recipient.Post("/doc/travel/ack?t=" + token, {{"version", "2"}}, {{"X-Forwarded-For", addressOf[user]}})
                  .result_int(),
              200u);
    again.insert(user);
  }

  // Per person: the version acknowledged now, and the earlier one with its time.
  const auto rows = parseCsv(admin.Get("/admin/documents/" + doc + "/export.csv").body());
  ASSERT_EQ(rows.size(), 401u);
  const auto& head = rows[0];
  const auto col = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(head.begin(), head.end(), name) - head.begin());
  };
  std::map<std::string, std::string> idByEmail;
  sql().each("SELECT email, id FROM users", [&](const db::Row& r) { idByEmail[r.text(0)] = r.text(1); });
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const bool acknowledgedTwo = again.contains(idByEmail.at(row[col("Email")]));
    EXPECT_EQ(row[col("Status")], acknowledgedTwo ? "Acknowledged" : "Not Started") << row[0];
    EXPECT_EQ(row[col("Acknowledged Version")], acknowledgedTwo ? "2" : "") << row[0];
    EXPECT_TRUE(std::regex_match(row[col("Earlier Versions Acknowledged")],
                                 std::regex("1: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
        << row[0] << ": " << row[col("Earlier Versions Acknowledged")];
  }
  // The status page says the same, and version 1's evidence is intact.
  const std::string status = admin.Get("/admin/documents/" + doc + "/status").body();
  EXPECT_NE(status.find("Version 1 acknowledged"), std::string::npos);
  EXPECT_EQ(sql().scalar("SELECT count(*) FROM superseded_acknowledgments WHERE document_id = ?", doc), 400);
  auto lease = application->DB().acquire();
  const store::ChainReport chain = store::AuditChain::Verify(*lease);
  EXPECT_FALSE(chain.Problem) << chain.Problem->Text;
  EXPECT_EQ(chain.Acknowledgments, 400 + static_cast<std::int64_t>(again.size()));
}

}  // namespace
}  // namespace veridy::server
