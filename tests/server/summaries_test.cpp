// Per-document recipient counts of the documents list.

#include "store/summaries.h"

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

using testing::ServerTest;

// One document's summary row, flattened so that a whole result list can be compared with a literal
// one. Rows are brace-initialised by position, here and in figures(), so reordering the four
// adjacent colour and count fields would silently swap numbers. The defaulted comparison covers
// every field.
struct Figures {
  std::string slug;
  std::int64_t total, green, yellow, red, sent;
  bool operator==(const Figures&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Figures.
// A failed comparison then prints named counts rather than raw bytes.
void PrintTo(const Figures& f, std::ostream* os) {
  *os << f.slug << ": total " << f.total << ", green " << f.green << ", yellow " << f.yellow
      << ", red " << f.red << ", sent " << f.sent;
}

class SummariesTest : public ServerTest {
 protected:
  void SetUp() override { start(); }

  // Documents are created a second apart so that "newest first" is unambiguous.
  std::string addDocument(const std::string& slug, int secondsAgo, bool archived = false) {
    const std::string id = base::NewUUID();
    // A larger secondsAgo means an older document, which therefore comes later in a newest-first
    // list.
    const auto created = base::Now() - std::chrono::seconds(secondsAgo);
    sql().exec(
        "INSERT INTO documents (id, created_at, updated_at, friendly_name, type, link_slug, "
        "link_target, deleted_at) "
        "VALUES (?, ?, ?, ?, 'link', ?, 'https://x.org', ?)",
        id, created, created, slug, slug,
        archived ? std::optional<base::Time>(base::Now()) : std::nullopt);
    return id;
  }
  // An archived user differs from an active one only in having deleted_at set; otherwise the
  // column is NULL.
  std::string addUser(bool archived = false) {
    const std::string id = base::NewUUID();
    sql().exec(
        "INSERT INTO users (id, created_at, updated_at, name, deleted_at) VALUES (?, ?, ?, 'U', ?)",
        id, base::Now(), base::Now(),
        archived ? std::optional<base::Time>(base::Now()) : std::nullopt);
    return id;
  }
  void assign(const std::string& doc, const std::string& user) {
    sql().exec("INSERT INTO assignments (id, document_id, user_id) VALUES (?, ?, ?)",
               base::NewUUID(), doc, user);
  }
  // Each call adds another log row under a new id, so repeated openings by one user are kept as
  // separate rows.
  void open(const std::string& doc, const std::string& user) {
    sql().exec(
        "INSERT INTO access_logs (id, document_id, user_id, ip, user_agent) VALUES (?, ?, ?, '', "
        "'')",
        base::NewUUID(), doc, user);
  }
  void acknowledge(const std::string& doc, const std::string& user) {
    sql().exec(
        "INSERT INTO acknowledgments (id, document_id, user_id, acknowledged_at) VALUES (?, ?, ?, "
        "?)",
        base::NewUUID(), doc, user, base::Now());
  }
  void notify(const std::string& doc, const std::string& user, const std::string& channel) {
    sql().exec(
        "INSERT INTO notification_logs (id, document_id, user_id, channel) VALUES (?, ?, ?, ?)",
        base::NewUUID(), doc, user, channel);
  }

  // Keeps the order the store returns, so comparing the whole vector checks sorting as well as
  // counts.
  std::vector<Figures> figures() {
    std::vector<Figures> out;
    for (const auto& s : store::documentSummaries(application->DB())) {
      out.push_back({s.Document.LinkSlug, s.TotalAssigned, s.Green, s.Yellow, s.Red, s.Sent});
    }
    return out;
  }
};

TEST_F(SummariesTest, CountsColoursOfActiveRecipients) {
  const std::string handbook = addDocument("handbook", 3);
  const std::string onlyArchived = addDocument("only-archived", 2);
  // Has no row in the expected list below: an archived document must be left out, not shown with
  // zeros.
  addDocument("archived-doc", 1, /*archived=*/true);
  const std::string fresh = addDocument("fresh", 0);

  const std::string acked = addUser(), viewed = addUser(), untouched = addUser();
  const std::string gone = addUser(/*archived=*/true);
  for (const auto& u : {acked, viewed, untouched, gone}) assign(handbook, u);
  open(handbook, acked);
  open(handbook, acked);  // several openings still count once
  acknowledge(handbook, acked);
  open(handbook, viewed);
  open(handbook, gone);
  acknowledge(handbook, gone);
  // The sole recipient is archived, so the document must still be listed, with all counts at zero
  // despite the acknowledgment.
  assign(onlyArchived, gone);
  acknowledge(onlyArchived, gone);
  // Sent counts every logged notification, including those to a recipient archived since.
  notify(handbook, acked, "email");
  notify(handbook, acked, "slack");
  notify(handbook, gone, "email");

  // Four users are assigned to handbook, but gone is archived, leaving 3: acked is green, viewed
  // yellow, untouched red. Sent is 3, two for acked and one for gone.
  const std::vector<Figures> expected = {
      {"fresh", 0, 0, 0, 0, 0},
      {"only-archived", 0, 0, 0, 0, 0},
      {"handbook", 3, 1, 1, 1, 3},
  };
  EXPECT_EQ(figures(), expected);

  // Acknowledging moves a viewer from yellow to green, never both.
  acknowledge(handbook, viewed);
  // Index 2 is handbook, the oldest of the three listed documents. The opening logged for viewed
  // remains, yet yellow drops from 1 to 0 as green rises from 1 to 2.
  EXPECT_EQ(figures()[2], (Figures{"handbook", 3, 2, 0, 1, 3}));

  // Archiving a recipient takes them out of every total.
  sql().exec("UPDATE users SET deleted_at = ? WHERE id = ?", base::Now(), untouched);
  // Removing untouched lowers the total from 3 to 2 and red from 1 to 0, while Sent stays at 3.
  EXPECT_EQ(figures()[2], (Figures{"handbook", 2, 2, 0, 0, 3}));
  (void)fresh;
}

TEST_F(SummariesTest, DocumentsListShowsTheFigures) {
  const std::string doc = addDocument("policy", 0);
  const std::string a = addUser(), v = addUser(), n = addUser();
  for (const auto& u : {a, v, n}) assign(doc, u);
  // There is no opening for this user, so an acknowledgment alone must be enough to count as
  // acknowledged.
  acknowledge(doc, a);
  open(doc, v);
  notify(doc, a, "email");

  const std::string page = adminBrowser().Get("/admin/documents").body();
  // Three recipients, one in each state, give the three labels; the cells hold the total of 3 and
  // the single notification sent.
  for (const char* text :
       {"1 acknowledged", "1 viewed", "1 not started", "<td>3</td>", "<td>1</td>"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace veridy::server
