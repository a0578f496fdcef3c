/*
 * Exercises the template engine through the HTML it returns: layout choice, escaping by context,
 * the mapping of JSON data to template sections, and the refusal of bad templates or data. Fixture
 * tests share one route: the constructor gathers the files and builds the engine, then render
 * completes the data and calls Render. Most checks look for fragments, so the markup around them
 * can change without breaking a test. Tests outside the fixture call LayoutFor, NewTemplateEngine
 * or the TemplateEngine constructor directly.
 */
#include "web/template_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace veridy::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Has to be the very first text of a page: the last test shows that a template without it, or with
// a space before it, is refused.
constexpr const char* kPragma = "{{%AUTOESCAPE context=\"HTML\"}}\n";

// Counts matches that do not overlap, because the search resumes behind each match: "aa" occurs
// twice in "aaaa". The needle must not be empty, since the search advances by its length.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// The real layouts and home page plus small probe pages, so layout choice and escaping can be
// checked before the back-office pages exist.
class TemplateEngineTest : public ::testing::Test {
 protected:
  TemplateEngineTest() {
    for (const EmbeddedFile& file : EmbeddedFiles()) {
      // Other embedded pages are left out, so a probe page can use a name such as admin/login
      // without two entries sharing one path.
      if (file.path.starts_with("templates/layouts/") ||
          file.path == "templates/public/home.html") {
        files_.push_back(file);
      }
    }
    // Each stub body has its own id, which lets a test tell whose content ended up inside the
    // layout.
    addPage("admin/login", "<p id=\"login-page\">sign in</p>");
    addPage("admin/dashboard", "<p id=\"dashboard-page\">dash</p>");
    addPage("admin/users/index", "<p id=\"users-page\">users</p>");
    // Value appears in four places that need different care: element text, a quoted attribute, the
    // tail of a link and a script string. Link fills a whole href, so there the data also chooses
    // the URL scheme.
    addPage("public/probe",
            "<p id=\"text\">{{Value}}</p>\n"
            "<a id=\"attr\" title=\"{{Value}}\" href=\"/doc/{{Value}}\">a</a>\n"
            "<a id=\"url\" href=\"{{Link}}\">u</a>\n"
            "<script>var probe = '{{Value}}';</script>\n");
    // Each bracketed group reports how one kind of value is mapped. A plain section shows for a
    // set value and its Not_ twin for an empty one, _separator goes between list items, and _is_
    // tests for one particular text.
    addPage(
        "public/mapping",
        "[flag:{{#Flag}}on{{/Flag}}{{#Not_Flag}}off{{/Not_Flag}}]"
        "[count:{{Count}}{{#Count}}+{{/Count}}{{#Not_Count}}zero{{/Not_Count}}]"
        "[tags:{{#Tags}}{{Tags}}{{#Tags_separator}},{{/Tags_separator}}{{/Tags}}"
        "{{#Not_Tags}}none{{/Not_Tags}}]"
        "[rows:{{#Rows}}{{Name}}/{{Shared}};{{/Rows}}]"
        "[user:{{#User}}{{Name}}{{/User}}{{#Not_User}}nobody{{/Not_User}}]"
        "[status:{{#Status_is_green}}G{{/Status_is_green}}{{#Status_is_red}}R{{/Status_is_red}}]");
    // Uses flags, texts, numbers, else branches and a name from the enclosing level inside one
    // row, so the two ways of passing a list can be compared on all of them.
    addPage("public/listing",
            "[items:{{#Items}}<i title=\"{{Name}}\">{{Name}}</i>"
            "{{#Flag}}on{{/Flag}}{{#Not_Flag}}off{{/Not_Flag}}"
            "{{#State_is_green}}G{{/State_is_green}}{{#Not_Note}}-{{/Not_Note}}{{Note}}/{{Shared}}"
            "{{#Count}}#{{Count}}{{/Count}}{{#Not_Count}}none{{/Not_Count}};"
            "{{/Items}}{{#Not_Items}}none{{/Not_Items}}]");
    engine_ = std::make_unique<TemplateEngine>(files_);
  }

  // The page is stored first and the file entry is made from the stored copy; entries made from
  // the parameters would point at text that is gone after the call.
  void addPage(const std::string& name, const std::string& body) {
    pages_.push_back({"templates/" + name + ".html", kPragma + body});
    files_.push_back({pages_.back().path, pages_.back().text});
  }

  // The layouts name the organisation, or the product, from a key every page's data carries.
  std::string render(const std::string& name, json data) const {
    // A test that passes {} hands over a null value, which becomes an empty object here.
    if (data.is_null()) data = json::object();
    // A BrandName set by the test wins. Arrays and strings go through unchanged, so that Render
    // itself gets to refuse them.
    if (data.is_object() && !data.contains("BrandName")) data["BrandName"] = "Veridy";
    return engine_->Render(name, data);
  }

  struct Page {
    std::string path;
    std::string text;
  };
  std::deque<Page> pages_;  // stable addresses for the views in files_
  std::vector<EmbeddedFile> files_;
  // Declared last, so it is destroyed before the entries and the page text they point to.
  std::unique_ptr<TemplateEngine> engine_;
};

TEST(LayoutFor, ChoosesTheLayoutByTemplateName) {
  // The near misses matter most. "admin/login_extra" shows that the login name must match in full,
  // while "admin" and "administrators/list" show that the admin prefix includes its slash.
  const std::pair<const char*, const char*> cases[] = {
      {"admin/login", "layouts/auth"},
      {"admin/password", "layouts/admin"},
      {"admin/login_extra", "layouts/admin"},
      {"admin/documents/status", "layouts/admin"},
      {"admin/documents/evidence", "layouts/print"},
      {"public/home", "layouts/public"},
      {"public/document_view", "layouts/public"},
      {"admin", "layouts/public"},
      {"administrators/list", "layouts/public"},
  };
  for (const auto& [name, layout] : cases) EXPECT_EQ(LayoutFor(name), layout) << name;
}

TEST(NewTemplateEngine, ParsesEveryEmbeddedTemplate) {
  const auto engine = NewTemplateEngine();
  for (const char* name : {"layouts/admin", "layouts/auth", "layouts/public", "public/home"}) {
    EXPECT_TRUE(engine->Has(name)) << name;
  }
  // Goes to the engine directly, without the BrandName that the fixture would add, and still
  // expects the footer text.
  EXPECT_THAT(engine->Render("public/home", json{{"ShowDirectory", false}}),
              HasSubstr("Powered by Veridy"));
}

TEST_F(TemplateEngineTest, PagesAreEmbeddedInTheLayoutOfTheirName) {
  // All three pages get the same data, Admin included. The login and public pages lack navigation
  // because of their layout, not because the data is missing.
  const json data = {{"PageTitle", "Sign in"},
                     {"AssetVersion", "0123456789"},
                     {"Admin", {{"Email", "a@example.com"}}}};

  const std::string login = render("admin/login", data);
  EXPECT_THAT(login, HasSubstr("<title>Sign in - Veridy</title>"));
  EXPECT_THAT(login, HasSubstr("class=\"auth-body\""));
  EXPECT_THAT(login, HasSubstr("<p id=\"login-page\">sign in</p>"));
  EXPECT_THAT(login, Not(HasSubstr("nav-link")));

  const std::string dashboard = render("admin/dashboard", data);
  EXPECT_THAT(dashboard, HasSubstr("<title>Sign in - Veridy Admin</title>"));
  EXPECT_THAT(dashboard, HasSubstr("nav-link"));
  EXPECT_THAT(dashboard, HasSubstr("<p id=\"dashboard-page\">dash</p>"));

  const std::string pub = render("public/probe", data);
  EXPECT_THAT(pub, HasSubstr("<title>Sign in - Veridy</title>"));
  EXPECT_THAT(pub, HasSubstr("Powered by Veridy"));
  EXPECT_THAT(pub, Not(HasSubstr("nav-link")));

  // The version in the query string changes the asset URLs whenever the assets change. A single
  // "<html" shows that the page was placed in exactly one layout.
  for (const std::string& page : {login, dashboard, pub}) {
    EXPECT_THAT(page, HasSubstr("href=\"/assets/css/app.css?v=0123456789\""));
    EXPECT_THAT(page, HasSubstr("src=\"/assets/js/theme.js?v=0123456789\""));
    EXPECT_EQ(count(page, "<html"), 1u);
  }
}

// Without a page title the " - " separator has to vanish as well, leaving the brand text alone.
TEST_F(TemplateEngineTest, TitlesWithoutPageTitle) {
  EXPECT_THAT(render("admin/dashboard", {}), HasSubstr("<title>Veridy Admin</title>"));
  EXPECT_THAT(render("admin/login", {}), HasSubstr("<title>Veridy</title>"));
  EXPECT_THAT(render("public/probe", {}), HasSubstr("<title>Veridy</title>"));
}

TEST_F(TemplateEngineTest, DataNeverBecomesMarkup) {
  // Contains angle brackets and double quotes, so it would break out of element text, a quoted
  // attribute or a script string if left as it is.
  const std::string attack = "<script>alert(\"x\")</script>";
  const std::string page = render("public/probe", {{"Value", attack},
                                                   {"Link", "javascript:alert(1)"},
                                                   {"PageTitle", attack},
                                                   {"BrandingLogoURL", "javascript:alert(2)"},
                                                   {"embed", "<b>raw</b>"}});
  // Searches for the tag together with "alert", because the probe page has a script element of its
  // own.
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(page, Not(HasSubstr("javascript:")));
  EXPECT_THAT(page, Not(HasSubstr("<b>raw")));
  const std::string escaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;";
  EXPECT_THAT(page, HasSubstr("<p id=\"text\">" + escaped + "</p>"));
  EXPECT_THAT(page, HasSubstr("title=\"" + escaped + "\""));
  // The fixed "/doc/" already settles where the link leads, so the value gets the same entity
  // escaping as plain text.
  EXPECT_THAT(page, HasSubstr("href=\"/doc/" + escaped + "\""));
  // A javascript: URL is not escaped but replaced as a whole by "#"; the logo address below is
  // treated alike.
  EXPECT_THAT(page, HasSubstr("<a id=\"url\" href=\"#\">"));
  EXPECT_THAT(page, HasSubstr("<title>" + escaped + " - Veridy</title>"));
  // Entities are not decoded inside a script element, so brackets and quotes become \x escapes
  // there: "<" turns into \x3c and the double quote into \x22.
  EXPECT_THAT(page,
              HasSubstr("var probe = '\\x3cscript\\x3ealert(\\x22x\\x22)\\x3c/script\\x3e';"));
  EXPECT_THAT(page, HasSubstr("<img class=\"public-logo logo-plate\" src=\"#\""));
}

TEST_F(TemplateEngineTest, SafeUrlsAreKept) {
  const std::string page = render("public/probe", {{"Link", "https://example.com/a?b=1&c=2"},
                                                   {"BrandingLogoURL", "/branding/logo"}});
  // The ampersand is written as an entity, which a browser turns back into "&" when it reads the
  // attribute.
  EXPECT_THAT(page, HasSubstr("href=\"https://example.com/a?b=1&amp;c=2\""));
  EXPECT_THAT(page, HasSubstr("src=\"/branding/logo\" alt=\"Veridy logo\""));
}

TEST_F(TemplateEngineTest, FlashAppearsOnlyWhenPresent) {
  for (const char* name : {"admin/dashboard", "admin/login", "public/probe"}) {
    SCOPED_TRACE(name);
    // An empty Flash object must look the same as no Flash at all.
    for (const json& data : {json::object(), json{{"Flash", json::object()}}}) {
      const std::string page = render(name, data);
      // The closing quote is left out on purpose, so the search finds the success box and the
      // error box alike.
      EXPECT_THAT(page, Not(HasSubstr("class=\"alert")));
      EXPECT_THAT(page, Not(HasSubstr("auth-toast")));
    }

    const std::string success = render(name, {{"Flash", {{"success", "Saved <ok>"}}}});
    EXPECT_THAT(
        success,
        HasSubstr("<div class=\"alert alert-success\" role=\"status\">Saved &lt;ok&gt;</div>"));
    // Success uses the status role and errors use the alert role, so this shows that no error box
    // came along with the success message.
    EXPECT_THAT(success, Not(HasSubstr("role=\"alert\"")));

    const std::string both = render(name, {{"Flash", {{"success", "Yes"}, {"error", "No"}}}});
    EXPECT_THAT(both, HasSubstr("role=\"status\">Yes</div>"));
    EXPECT_THAT(both, HasSubstr("<div class=\"alert alert-error\" role=\"alert\">No</div>"));
  }
  EXPECT_THAT(render("admin/login", {{"Flash", {{"error", "x"}}}}),
              HasSubstr("class=\"auth-toast\""));
}

TEST_F(TemplateEngineTest, AdminNavigationMarksTheActiveEntry) {
  const json admin = {{"Email", "boss@example.com"}};
  const std::pair<const char*, const char*> cases[] = {
      {"dashboard", "href=\"/admin\">Dashboard"},
      {"users", "href=\"/admin/users\">Users"},
      {"groups", "href=\"/admin/groups\">Groups"},
      {"documents", "href=\"/admin/documents\">Documents"},
      {"archive", "href=\"/admin/archive\">Archive"},
      {"settings", "href=\"/admin/settings\">Settings"},
  };
  // The same page is rendered every time, so only the Active value can move the mark. The count of
  // one rules out a second marked entry, and the link text ties the mark to the right one.
  for (const auto& [active, link] : cases) {
    const std::string page = render(
        "admin/users/index", {{"Admin", admin}, {"Active", active}, {"CSRFToken", "tok\"en"}});
    EXPECT_EQ(count(page, "nav-link active"), 1u) << active;
    EXPECT_THAT(page, HasSubstr(std::string("class=\"nav-link active\" ") + link)) << active;
  }

  // An empty Active value matches no entry, so all six links stay plain.
  const std::string page = render("admin/users/index", {{"Admin", admin},
                                                        {"Active", ""},
                                                        {"CSRFToken", "tok\"en"},
                                                        {"BrandingLogoURL", "/branding/logo"}});
  EXPECT_EQ(count(page, "nav-link active"), 0u);
  // With its closing quote this pattern skips marked links, whose class goes on with " active".
  EXPECT_EQ(count(page, "class=\"nav-link\""), 6u);
  EXPECT_THAT(page, HasSubstr(">boss@example.com</span>"));
  EXPECT_THAT(
      page,
      HasSubstr("<img class=\"nav-logo logo-plate\" src=\"/branding/logo\" alt=\"Veridy logo\">"
                "<span>Veridy Admin</span>"));
  EXPECT_THAT(page, HasSubstr("<form method=\"post\" action=\"/admin/logout\">"));
  // The quote in the token must become an entity, or it would end the value attribute early and
  // the form would send back a shortened token.
  EXPECT_THAT(page, HasSubstr("<input type=\"hidden\" name=\"csrf_token\" value=\"tok&quot;en\">"));
  EXPECT_THAT(page, HasSubstr(">Logout</button>"));

  // Without Admin the navigation is left out entirely, even though Active names an entry.
  EXPECT_THAT(render("admin/users/index", {{"Active", "users"}}), Not(HasSubstr("nav-link")));
}

TEST_F(TemplateEngineTest, HomeWithoutDirectoryListsNothing) {
  const json documents = json::array({{{"FriendlyName", "Secret Plan"}, {"Slug", "secret-plan"}}});
  // The second case passes documents although the directory is off: the flag alone decides, and a
  // list handed over by mistake must not show.
  for (const json& data :
       {json{{"ShowDirectory", false}}, json{{"ShowDirectory", false}, {"Documents", documents}}}) {
    const std::string page = render("public/home", data);
    EXPECT_THAT(page, HasSubstr("<h1 class=\"hero-title\">Veridy</h1>"));
    EXPECT_THAT(page, HasSubstr("Document Acknowledgment Tracker"));
    EXPECT_THAT(page, HasSubstr("This instance does not list documents publicly."));
    EXPECT_THAT(page, HasSubstr("If you received a document link by email, please use that link to "
                                "access your document. If you need access, contact your "
                                "administrator."));
    EXPECT_THAT(page, Not(HasSubstr("Secret Plan")));
    EXPECT_THAT(page, Not(HasSubstr(">Documents<")));
  }
}

TEST_F(TemplateEngineTest, HomeWithDirectoryListsEachDocument) {
  const json data = {
      {"ShowDirectory", true},
      {"Documents", json::array({{{"FriendlyName", "Alpha & Omega"}, {"Slug", "alpha"}},
                                 {{"FriendlyName", "beta"}, {"Slug", "beta-2"}}})}};
  const std::string page = render("public/home", data);
  EXPECT_THAT(page, HasSubstr(">Documents</h2>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"doc-name\">Alpha &amp; Omega</div>"));
  EXPECT_THAT(page, HasSubstr("<code class=\"doc-path\">/doc/alpha</code>"));
  EXPECT_THAT(page, HasSubstr("<a class=\"btn btn-primary btn-sm\" href=\"/doc/beta-2\">View</a>"));
  // The rows keep the order in which the data lists them.
  EXPECT_LT(page.find("Alpha"), page.find("beta"));
  EXPECT_THAT(page, Not(HasSubstr("No documents available")));
  EXPECT_THAT(page, Not(HasSubstr("does not list documents")));

  // With the directory on but nothing to list, a message takes the place of the rows.
  const std::string empty =
      render("public/home", {{"ShowDirectory", true}, {"Documents", json::array()}});
  EXPECT_THAT(empty, HasSubstr("No documents available"));
  EXPECT_THAT(empty, Not(HasSubstr("doc-row")));
}

TEST_F(TemplateEngineTest, DataMapping) {
  // Each expected text is only the part of the output under test. False, null, 0, "" and empty
  // lists or objects take the Not_ branch, while {{Count}} still prints its number, so 0 gives
  // "0zero" and 3 gives "3+". Three tags give "a,b,c", with no separator after the last. "GREEN"
  // does not open Status_is_green, as the comparison heeds case. Inside User its own Name "Ann"
  // hides the outer one.
  const std::pair<json, const char*> cases[] = {
      {json::object(), "[flag:][count:][tags:][rows:][user:][status:]"},
      {{{"Flag", true}, {"Count", 3}, {"Tags", {"a", "b", "c"}}, {"Status", "green"}},
       "[flag:on][count:3+][tags:a,b,c][rows:][user:][status:G]"},
      {{{"Flag", false},
        {"Count", 0},
        {"Tags", json::array()},
        {"User", json::object()},
        {"Status", "red"}},
       "[flag:off][count:0zero][tags:none][rows:][user:nobody][status:R]"},
      {{{"Flag", nullptr}, {"Count", 1.5}, {"Status", "GREEN"}},
       "[flag:off][count:1.5+][tags:][rows:][user:][status:]"},
      {{{"Flag", "yes"}, {"User", {{"Name", "Ann"}}}, {"Name", "outer"}},
       "[flag:on][count:][tags:][rows:][user:Ann][status:]"},
      // An absent key shows neither branch, so a value set in a row is never contradicted by
      // an else branch from the enclosing level.
      {{{"User", {{"Name", "Ann"}}}}, "[flag:][count:][tags:][rows:][user:Ann][status:]"},
      // Names missing in a row are taken from the enclosing level.
      {{{"Shared", "s"}, {"Rows", {{{"Name", "r1"}}, {{"Name", "r2"}, {"Shared", "own"}}}}},
       "[rows:r1/s;r2/own;]"},
      {{{"Flag", ""}, {"Status", "green or red"}}, "[flag:off][count:]"},
  };
  for (const auto& [data, expected] : cases) {
    EXPECT_THAT(render("public/mapping", data), HasSubstr(expected)) << data.dump();
  }
}

// A list handed over row by row renders exactly as the same rows in the page data would,
// whether the rows name their fields in the same order or not.
TEST_F(TemplateEngineTest, ListRowsRenderAsPageDataRows) {
  struct Item {
    std::string name;
    bool flag;
    std::string state, note;
    std::int64_t count;
    bool reversed;  // names its fields in another order
  };
  // Covers no rows, one row and several. In the last case the row with reversed fields stands
  // between two in the usual order, so an engine that relied on the field order of the previous
  // row would mix up values.
  const std::vector<std::vector<Item>> cases = {
      {},
      {{"Ann", true, "green", "", 0, false}},
      {{"<b>Bo & \"Cy\"</b>", false, "red", "n1", -3, false},
       {"Di", true, "green", "", 12, true},
       {"Ed", false, "green or red", "x", 0, false}},
  };
  for (const auto& items : cases) {
    json rows = json::array();
    for (const Item& i : items) {
      rows.push_back(
          {{"Name", i.name}, {"Flag", i.flag}, {"State", i.state}, {"Note", i.note}, {"Count", i.count}});
    }
    // Holds what both ways have in common. BrandName is set here because the direct Render call
    // below bypasses the helper that would add it.
    const json top = {{"Shared", "s"}, {"BrandName", "Veridy"}};
    json data = top;
    data["Items"] = rows;
    // Gives the section name, the number of rows and a callback that fills row n. The callback
    // holds references to the loop's variables, so the list must be used within this round.
    const TemplateList list{"Items", items.size(), [&](std::size_t n, TemplateRow& row) {
                              const Item& i = items[n];
                              if (i.reversed) {
                                row.number("Count", i.count);
                                row.text("Note", i.note);
                                // The template has no such name. The field must be dropped without
                                // disturbing those that follow it.
                                row.text("Unread", "ignored");
                                row.text("State", i.state);
                                row.flag("Flag", i.flag);
                                row.text("Name", i.name);
                                return;
                              }
                              row.text("Name", i.name);
                              row.flag("Flag", i.flag);
                              row.text("State", i.state);
                              row.text("Note", i.note);
                              row.number("Count", i.count);
                            }};
    const std::string viaList = engine_->Render("public/listing", top, &list);
    // The page data version serves as the reference, so a change to the mapping rules has to reach
    // both ways of passing rows.
    EXPECT_EQ(viaList, render("public/listing", data)) << rows.dump();
    EXPECT_THAT(viaList, Not(HasSubstr("<b>")));
    EXPECT_THAT(viaList, Not(HasSubstr("ignored")));
    // A list of zero rows must open the Not_Items branch, just as an empty JSON array does.
    if (items.empty()) {
      EXPECT_THAT(viaList, HasSubstr("[items:none]"));
    }
  }
}

TEST_F(TemplateEngineTest, RendersConcurrently) {
  const json data = {{"ShowDirectory", true},
                     {"Documents", json::array({{{"FriendlyName", "Doc"}, {"Slug", "doc"}}})}};
  // Rendered before any thread starts, as the reference for the 4 x 50 renders that share one
  // engine.
  const std::string expected = render("public/home", data);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, and the results are read only after all have been
  // joined. With std::vector<bool> the elements could share a byte and the writes would race.
  std::vector<int> mismatches(4, 0);
  for (int& mismatch : mismatches) {
    threads.emplace_back([&, this] {
      for (int i = 0; i < 50; ++i) mismatch += render("public/home", data) != expected;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int mismatch : mismatches) EXPECT_EQ(mismatch, 0);
}

TEST_F(TemplateEngineTest, RenderRefusesUnknownTemplatesAndNonObjectData) {
  EXPECT_THROW(render("public/missing", {}), TemplateError);
  // The layout is loaded, but it cannot be rendered as a page by itself.
  EXPECT_THROW(render("layouts/admin", {}), TemplateError);
  EXPECT_THROW(render("public/home", json::array()), TemplateError);
  EXPECT_THROW(render("public/home", "text"), TemplateError);
  // Null is accepted here because the helper turns it into an empty object before the engine sees
  // it.
  EXPECT_NO_THROW(render("public/home", nullptr));
}

TEST(TemplateEngine, RefusesTemplatesThatCouldEmitUnescapedData) {
  // One reason for refusal per entry: no marker, a marker that is not at the very start, escaping
  // switched off by "none", "none" placed after another modifier, a section never closed, and a
  // value in an attribute without quotes.
  const std::pair<const char*, const char*> bad[] = {
      {"templates/public/a.html", "<p>{{Value}}</p>"},
      {"templates/public/a.html", " {{%AUTOESCAPE context=\"HTML\"}}<p>{{Value}}</p>"},
      {"templates/public/a.html", "{{%AUTOESCAPE context=\"HTML\"}}<p>{{Value:none}}</p>"},
      {"templates/public/a.html", "{{%AUTOESCAPE context=\"HTML\"}}<p>{{Value:h:none}}</p>"},
      {"templates/public/a.html", "{{%AUTOESCAPE context=\"HTML\"}}<p>{{#Open}}</p>"},
      {"templates/public/a.html", "{{%AUTOESCAPE context=\"HTML\"}}<a href={{Link}}>x</a>"},
  };
  for (const auto& [path, text] : bad) {
    const EmbeddedFile files[] = {{path, text}};
    // The constructor itself must throw, so a bad template is found when the engine is built and
    // not when a page is first requested.
    EXPECT_THROW(TemplateEngine{files}, TemplateError) << text;
  }
}

}  // namespace
}  // namespace veridy::web
