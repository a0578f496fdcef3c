// The typed page views against the real templates: every page template has exactly one view,
// every name a template reads is supplied, every key a view writes is read, and each view renders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/pages/assignments.h"
#include "server/pages/documents.h"
#include "server/pages/evidence.h"
#include "server/pages/groups.h"
#include "server/pages/overview.h"
#include "server/pages/outbox.h"
#include "server/pages/page.h"
#include "server/pages/recipient.h"
#include "server/pages/settings.h"
#include "server/pages/sign_in.h"
#include "server/pages/user_import.h"
#include "server/pages/users.h"
#include "web/embedded_fs.h"
#include "web/template_engine.h"

namespace veridy::server::pages {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// These three pieces turn an embedded path into a template name and back:
// "templates/admin/login.html" is the template "admin/login". The layouts prefix is relative to
// the templates directory, so it is compared only after the first prefix has been cut off.
constexpr std::string_view kTemplatesPrefix = "templates/";
constexpr std::string_view kLayoutsPrefix = "layouts/";
constexpr std::string_view kExtension = ".html";

// 2025-03-05 15:07 UTC: "Mar 5, 2025 3:07 PM" in the short form.
const base::Time kWhen = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} +
                         std::chrono::hours{15} + std::chrono::minutes{7};

// Fills the link target and the upload fields whatever the type, and sets DeletedAt, so that a
// view finds a value for each field it may show. Only the type varies between callers.
db::Document sampleDocument(std::string_view type) {
  db::Document d;
  d.ID = "d0c00000-0000-4000-8000-000000000001";
  d.CreatedAt = kWhen;
  d.UpdatedAt = kWhen;
  d.FriendlyName = "Safety Handbook";
  d.Type = std::string(type);
  d.LinkSlug = "safety-handbook";
  d.LinkTarget = "https://example.org/handbook.pdf";
  d.UploadedPath = "docs/handbook.pdf";
  d.OriginalFilename = "handbook.pdf";
  d.MimeType = "application/pdf";
  d.DeletedAt = kWhen;
  return d;
}

// All contact fields are filled. A test that needs a user without them takes a copy and resets the
// fields.
db::User sampleUser() {
  db::User u;
  u.ID = "u5e00000-0000-4000-8000-000000000001";
  u.CreatedAt = kWhen;
  u.Name = "Ada Lovelace";
  u.Email = "ada@example.org";
  u.SlackHandle = "ada";
  u.RocketChatUsername = "ada.l";
  u.DeletedAt = kWhen;
  return u;
}

// One rendered view reduced to what the tests compare: the name of its template and the data it
// supplies. The name is a view of the page type's own constant, so it needs no copy.
struct Sample {
  std::string_view templateName;
  Json data;
};

// A view's long list, as the same rows in the page data would be.
class JsonRow final : public web::TemplateRow {
 public:
  // Key and value are copied into the JSON object, so the row stays valid after the view's fill
  // call returns. The flag and number overloads work the same way, and writing a key twice keeps
  // the last value.
  void text(std::string_view key, std::string_view value) override { row[std::string(key)] = value; }
  void flag(std::string_view key, bool value) override { row[std::string(key)] = value; }
  void number(std::string_view key, std::int64_t value) override { row[std::string(key)] = value; }
  // Starts as an object, so a row for which nothing was written is still {} and not null.
  Json row = Json::object();
};

// Some pages keep their long list out of data() and hand it over through list(), as a size and a
// function that fills one row at a time. The requires test finds those pages at compile time.
// Their rows are then stored under the list's key, so that the checks on names see them like any
// other data.
template <PageView P>
Sample sampleOf(const P& page) {
  Json data = page.data();
  if constexpr (requires { page.list(); }) {
    const web::TemplateList list = page.list();
    Json rows = Json::array();
    for (std::size_t i = 0; i < list.size; ++i) {
      // A new row for each index: a reused one would carry keys over from the row before.
      JsonRow row;
      list.fill(i, row);
      rows.push_back(std::move(row.row));
    }
    data[std::string(list.key)] = std::move(rows);
  }
  return {P::kTemplate, std::move(data)};
}

// One view per page, every optional field filled, so every key the view can write is present.
std::vector<Sample> samples() {
  // One document of each type, so that between them the pages meet both the uploaded and the
  // linked kind.
  const db::Document upload = sampleDocument(db::kDocumentTypeUpload);
  const db::Document link = sampleDocument(db::kDocumentTypeLink);
  const db::User user = sampleUser();
  db::Admin admin;
  admin.ID = "ad000000-0000-4000-8000-000000000002";
  admin.CreatedAt = kWhen;
  admin.Email = "grace@example.org";
  // Pages with many optional parts are filled field by field.
  DocumentStatusPage status;
  status.Document = link;
  // The nested braces here and below are positional. A field added to or moved within one of these
  // types shifts the values after it, and where the types convert the compiler may not object.
  status.Rows = {{user, kWhen, kWhen, "https://veridy.example/doc/x?t=1", store::RecipientStatus::kRed, kWhen, true,
                   store::EarlierAcknowledgment{1, kWhen}}};
  status.Versions = {{1, "link", "https://example.org/v1.pdf", std::nullopt, std::nullopt,
                      std::string(64, 'e'), "First wording", kWhen, kWhen}};
  status.LinksExpire = kWhen;
  status.Runs = {{"0c000000-0000-4000-8000-000000000001",
                  link.ID,
                  "Handbook",
                  kWhen,
                  {{"email", 3, 10, 2, 1}}}};
  status.DueAt = kWhen;
  status.OverdueCount = 1;
  db::Group group;
  group.ID = "9a000000-0000-4000-8000-000000000001";
  group.Name = "Field <Sales>";
  group.Members = 1200;
  UsersPage users;
  users.Rows = {{user, 2, {"Field <Sales>", "Ops"}, {"Ann Lee"}}};
  users.AllGroups = {group};
  // The chosen group goes in twice, here and as the last value of the list below, so that the page
  // is filled as it is when narrowed to one group.
  users.InGroup = group;
  // Both lists as they are once longer than a page: then they read the most keys.
  users.Paged = true;
  users.List = {"/admin/users", "ada", "", 2, 250, group.ID};
  status.Paged = true;
  status.List = {"/admin/documents/x/status", "ada", "green", 2, 250, ""};
  GroupsPage groups;
  groups.Rows = {group};
  groups.List = {"/admin/groups", "sales", "", 2, 250, ""};
  groups.Typed = "Sales, North";
  status.Counts = {300, 250, 30, 20, 5};
  status.DueFilters = true;
  // The longer list has one entry for a named user and one with neither name nor user id, so the
  // keys written for either kind are present.
  DashboardPage dashboard{3, 2, 1,
                          {{"Ada", "Handbook", kWhen, {link.ID, user.ID}}},
                          {{"Ada", "Handbook", "email", kWhen, false, {link.ID, user.ID}},
                           {"", "Handbook", "slack", kWhen, true, {link.ID, ""}}},
                          1, 2, 3, 4};
  dashboard.Documents = {{link.ID, "Handbook", 40, 30, 2, 3}};
  DocumentEvidencePage evidence;
  evidence.Document = upload;
  evidence.GeneratedAt = kWhen;
  evidence.Rows = {{"Ada", "ada@example.org", true, {kWhen, kWhen, 2, kWhen, "203.0.113.7", "Firefox", 1, 1, 1, std::string(64, 'a'), 7, 2,
                                                         {{1, kWhen}}}}};
  evidence.ChainHead = {9, std::string(64, 'b')};
  OutboxPage outbox;
  outbox.Rows = {
      {{"0b000000-0000-4000-8000-000000000001", "notification", link.ID, user.ID, "email", "Ada",
        "ada@example.org", std::nullopt, std::nullopt, "Veridy: Handbook", "body", "", "chat",
        "retrying", 2, kWhen, "dial 127.0.0.1:25: connection refused", kWhen, std::nullopt, {}},
       "Handbook"}};
  outbox.Counts = {0, 1, 2};
  outbox.FailedDocuments = {{link.ID, "Handbook"}};
  outbox.Runs = {{"0c000000-0000-4000-8000-000000000001", link.ID, "Handbook", kWhen, {{"slack", 1, 4, 0, 0}}}};
  UserImportPreviewPage preview;
  preview.ID = std::string(32, 'a');
  preview.FileName = "people.csv";
  preview.Total = 250;
  // The four counts add up to the total of 250 set above.
  preview.Counts = {200, 30, 10, 10};
  // Used both among the errors and as a row of the preview. It carries a message and no changes,
  // while the update next to it carries a user id and a change and no message; together they bring
  // out the keys of both outcomes.
  const UserImportPreviewPage::Row failed{7, {"", "x@", std::nullopt, std::nullopt}, {}, true,
                                          {store::ImportAction::kError, "", {}, "Name is required"}};
  preview.Errors = {failed};
  preview.Rows = {failed, {8, {"Ada", "ada@example.org", "ada", "ada.l"}, {"Sales"}, true,
                           {store::ImportAction::kUpdate, user.ID, {{"groups", "Ops", "Sales"}}, ""}, "Field"}};
  // One entry with the flag set and one without, as in the groups below, so both branches of the
  // template have data.
  preview.Ignored = {{3, "Department", true}, {4, "Employee Number", false}};
  // The same column as the first ignored entry, number 3, "Department".
  preview.GroupColumn = 3;
  preview.Groups = {{"Field", false, 12}, {"Sales", true, 3}};
  // FromQuery takes the page number as the text found in an address. The total is not part of a
  // query, so it is set separately, here and for the outbox.
  preview.List = Listing::FromQuery("/admin/users/import/x", "", "2", "update");
  preview.List.Total = 250;
  outbox.List = Listing::FromQuery("/admin/settings/outbox", "", "2", "");
  outbox.List.Total = 250;
  // Each page type appears once. A new page template needs an entry here, and a second entry for
  // the same template would fail the count in EveryPageTemplateHasExactlyOneView. Lists must not
  // be left empty, since the keys of their rows would then be missing.
  return {
      sampleOf(LoginPage{"ada@example.org", "Invalid credentials", true}),
      sampleOf(PasswordPage{}),
      sampleOf(ForgotPasswordPage{true, false, "ada@example.org", "Enter your e-mail address"}),
      sampleOf(SetPasswordPage{"tok", "ada@example.org", true, "Mar 5, 2025 3:07 PM", "Passwords do not match",
                               "", true}),
      sampleOf(DocumentsPage{{{upload, 3, 1, 1, 1, 4}, {link, 0, 0, 0, 0, 0}}, {{upload.ID, 1}}}),
      sampleOf(DocumentNewPage{"Slug already in use",
                               documentFormData{"Handbook", "handbook", "upload", "https://x.example"},
                               DeadlineFields{"2025-03-31", true, "3", "3", "2"}}),
      sampleOf(DocumentEditPage{upload, {}}),
      sampleOf(DocumentAssignPage{link, {{user, true, kWhen, kWhen, kWhen}}, kWhen, {group}, {group}}),
      sampleOf(status),
      sampleOf(evidence),
      sampleOf(users),
      sampleOf(UserNewPage{{"Ada", "ada@example.org", "@ada", "ada.l", "Ops, Field"}, {group}}),
      sampleOf(UserEditPage{user, {"Ops"}, {group}}),
      sampleOf(groups),
      sampleOf(GroupEditPage{group, "ada", {user}, 250, 3}),
      sampleOf(UserImportPage{"people.csv", {"Line 3 is not valid UTF-8 text"}, 4096}),
      sampleOf(preview),
      sampleOf(dashboard),
      sampleOf(AuditPage{9, std::string(64, 'b')}),
      sampleOf(ArchivePage{{{upload, 2}}, {{user, 1}}}),
      sampleOf(SettingsPage{{{"base_url", "https://veridy.example"},
                             {"smtp_use_tls", "true"},
                             {"organisation_name", "Acme"},
                             {"sender_name", "Acme Policies"},
                             {"contact_address", "policies@acme.example"}},
                            "smtp",
                            true,
                            true,
                            {admin},
                            "announcement"}),
      sampleOf(outbox),
      sampleOf(HomePage{true, {{"Safety Handbook", "safety-handbook"}}}),
      sampleOf(DocumentViewPage{.Document = link,
                                .User = user,
                                .Token = "tok",
                                .Status = store::RecipientStatus::kGreen,
                                .AcknowledgedAt = kWhen,
                                .OpenURL = "/f/handbook?t=tok",
                                .OpenDetail = "PDF, 1.2 MB",
                                .DocumentOpenedAt = kWhen,
                                .DueAt = kWhen,
                                .Now = kWhen,
                                .Notice = "This document was updated",
                                .Preview = true,
                                .LinkExpires = kWhen}),
      sampleOf(DocumentAckPage{link, user, kWhen, "tok"}),
      sampleOf(DocumentTokenRequiredPage{link}),
      sampleOf(DocumentInvalidTokenPage{link, true, "a\u2022\u2022\u2022@example.org", "tok"}),
      sampleOf(DocumentLocationPage{link, "smb://files/handbook.pdf", "tok"}),
      sampleOf(RenewalRequestedPage{}),
      sampleOf(RecipientErrorPage{429, "Too Many Requests"}),
      sampleOf(AdminErrorPage{404, "Cannot GET /admin/nope"}),
  };
}

// Everything a layout can show: a signed-in administrator and both messages.
Layout sampleLayout(std::string_view templateName) {
  db::Admin admin;
  admin.ID = "ad000000-0000-4000-8000-000000000001";
  admin.Email = "admin@example.org";
  // The template name is passed on because the layout works out the active section from it:
  // "admin/users/index" gives "users". Both messages have details and a link, so the optional
  // parts of each are present too.
  return {.CSRFToken = "csrf",
          .CurrentYear = 2025,
          .Version = "1.0.0",
          .AssetVersion = "0123456789",
          .Template = std::string(templateName),
          .Admin = admin,
          .FlashSuccess = {.text = "Saved",
                           .details = {"how"},
                           .linkURL = "/admin",
                           .linkText = "Next"},
          .FlashError = {
              .text = "Refused", .details = {"why"}, .linkURL = "/admin", .linkText = "More"},
          .OrganisationName = "Acme",
          .ContactAddress = "policies@acme.example"};
}

// Looks for the embedded file whose path is exactly prefix, name and extension. For "admin/login"
// that is 10 + 11 + 5 = 26 characters; comparing the length first rules out longer paths and keeps
// the substr below within bounds. An unknown name records a failure and returns empty text, so the
// calling test carries on and reports the rest.
std::string_view templateText(std::string_view name) {
  for (const web::EmbeddedFile& file : web::EmbeddedFiles()) {
    const std::string_view path = file.path;
    if (path.size() == kTemplatesPrefix.size() + name.size() + kExtension.size() &&
        path.starts_with(kTemplatesPrefix) && path.ends_with(kExtension) &&
        path.substr(kTemplatesPrefix.size(), name.size()) == name) {
      return file.data;
    }
  }
  ADD_FAILURE() << "no template " << name;
  return {};
}

// Lists every embedded page by template name and leaves out the layouts, which have no view of
// their own. This is the set that samples() must match one to one.
std::set<std::string> pageTemplates() {
  std::set<std::string> names;
  for (const web::EmbeddedFile& file : web::EmbeddedFiles()) {
    std::string_view path = file.path;
    if (!path.starts_with(kTemplatesPrefix) || !path.ends_with(kExtension)) continue;
    path.remove_prefix(kTemplatesPrefix.size());
    path.remove_suffix(kExtension.size());
    if (!path.starts_with(kLayoutsPrefix)) names.emplace(path);
  }
  return names;
}

// The data keys a template reads: {{K}}, {{#K}} and {{/K}} without modifiers, with the
// engine's derived names (Not_K, K_is_v, K_separator) taken back to K.
std::set<std::string> referencedKeys(std::string_view text) {
  std::set<std::string> keys;
  for (std::size_t open = text.find("{{"); open != std::string_view::npos;
       open = text.find("{{", open + 2)) {
    const std::size_t close = text.find("}}", open + 2);
    // A tag that is never closed ends the scan; the keys found so far are kept.
    if (close == std::string_view::npos) break;
    std::string_view tag = text.substr(open + 2, close - open - 2);
    // Tags starting with one of these characters name no data key; '!' opens a comment, for one.
    if (tag.empty() || tag[0] == '%' || tag[0] == '!' || tag[0] == '>') continue;
    if (tag[0] == '#' || tag[0] == '/') tag.remove_prefix(1);
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    // Cuts off the modifiers, so "Name:h" becomes "Name"; without a colon or space the whole tag
    // stays. Leading spaces have to be gone by now, or the cut would leave nothing.
    tag = tag.substr(0, tag.find_first_of(": "));
    // The derived names are undone from the outside in: "Not_Status_is_red" becomes
    // "Status_is_red" and then "Status", and "Rows_separator" becomes "Rows". A data key must
    // therefore not contain these parts itself, or it would be looked up under a shortened name.
    if (tag.starts_with("Not_")) tag.remove_prefix(4);
    if (const std::size_t is = tag.find("_is_"); is != std::string_view::npos) {
      tag = tag.substr(0, is);
    }
    if (tag.ends_with("_separator")) tag.remove_suffix(std::string_view("_separator").size());
    if (!tag.empty()) keys.emplace(tag);
  }
  return keys;
}

// Searches objects and arrays to any depth, because a template reads the keys of a row inside that
// row's section. Only presence counts: a key with an empty or null value is found, while an empty
// list yields none of its rows' keys.
bool hasKey(const Json& data, const std::string& key) {
  if (data.is_object()) {
    if (data.contains(key)) return true;
    for (const auto& [name, value] : data.items()) {
      if (hasKey(value, key)) return true;
    }
  } else if (data.is_array()) {
    for (const Json& element : data) {
      if (hasKey(element, key)) return true;
    }
  }
  return false;
}

TEST(PagesTemplates, EveryPageTemplateHasExactlyOneView) {
  const std::set<std::string> templates = pageTemplates();
  // Without this, an empty set of embedded files would let the first loop pass without checking
  // anything.
  ASSERT_FALSE(templates.empty());
  std::map<std::string, int> views;
  for (const Sample& s : samples()) ++views[std::string(s.templateName)];
  for (const std::string& name : templates) {
    // For a template without a view, operator[] adds a count of 0, which fails the comparison. The
    // names added this way are all templates, so the second loop is not disturbed by them.
    EXPECT_EQ(views[name], 1) << "page template " << name << " needs exactly one view";
  }
  for (const auto& [name, n] : views) {
    EXPECT_TRUE(templates.contains(name)) << "a view feeds " << name << ", which is no template";
  }
}

TEST(PagesTemplates, TemplatesAndViewsAgreeOnEveryName) {
  for (const Sample& s : samples()) {
    const std::string_view layoutName = web::LayoutFor(s.templateName);
    // Page and layout are read as one set, because they are rendered from the same merged data and
    // either may use a key the view writes.
    std::set<std::string> read = referencedKeys(templateText(s.templateName));
    read.merge(referencedKeys(templateText(layoutName)));
    const Json merged = sampleLayout(s.templateName).merged(s.data);
    for (const std::string& key : read) {
      // Looks in the merged data, so a name may come from the layout or from the page, at any
      // depth.
      EXPECT_TRUE(hasKey(merged, key)) << s.templateName << " (or " << layoutName << ") reads "
                                       << key << ", which its view does not supply";
    }
    // The opposite direction covers only the view's top-level keys. Keys inside rows are not
    // compared, and neither are those the layout adds.
    for (const auto& [key, value] : s.data.items()) {
      EXPECT_TRUE(read.contains(key)) << "the view of " << s.templateName << " writes " << key
                                      << ", which neither the page nor " << layoutName << " reads";
    }
  }
}

// A comment ends at its first "}}": one written inside the text (a list of {A, B}}) ends it
// early, and the rest of the note is printed on the page.
TEST(PagesTemplates, CommentsEndWhereTheirNoteEnds) {
  // Runs over layouts as well as pages, since a note can be cut short in either.
  for (const web::EmbeddedFile& file : web::EmbeddedFiles()) {
    const std::string_view text = file.data;
    if (!std::string_view(file.path).ends_with(kExtension)) continue;
    for (std::size_t at = text.find("{{!"); at != std::string_view::npos; at = text.find("{{!", at + 3)) {
      const std::size_t end = text.find("}}", at);
      // An assertion and not an expectation, because the lines below use the position that was
      // found.
      ASSERT_NE(end, std::string_view::npos) << file.path;
      // A note that ended where it should is followed by a line break or the end of the file. For
      // "{{! takes {A, B}} and more }}" the first "}}" is the one after B, a space follows it, and
      // the check fails. The test for the end of the text comes first so that the index stays in
      // range.
      EXPECT_TRUE(end + 2 == text.size() || text[end + 2] == '\n')
          << file.path << ": a comment ends before " << text.substr(end, 40);
    }
  }
}

TEST(PagesTemplates, EverySampleRenders) {
  const auto engine = web::NewTemplateEngine();
  // No separate list is passed to Render, because sampleOf has already put the rows into the data.
  for (const Sample& s : samples()) {
    EXPECT_NO_THROW(engine->Render(s.templateName, sampleLayout(s.templateName).merged(s.data)))
        << s.templateName;
  }
}

TEST(PagesLayout, AdminAndFlashOnlyWhenThereIsSomethingToShow) {
  const Layout bare{"csrf", 2025, "1.0.0", "0123456789", "admin/login", std::nullopt, {}, {}};
  const Json plain = bare.data();
  // The keys must be absent altogether, not present with empty values.
  EXPECT_FALSE(plain.contains("Admin"));
  EXPECT_FALSE(plain.contains("Flash"));

  Layout errorOnly = bare;
  errorOnly.FlashError.text = "Refused";
  // With only a text set, the message has no details or link keys, and nothing is said about
  // success. The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(errorOnly.data()["Flash"], (Json{{"error", "Refused"}}));
  // What explains a message comes with it, and only when there is something.
  errorOnly.FlashError.details = {"", "dial 127.0.0.1:25: Connection refused"};
  errorOnly.FlashError.linkURL = "/admin/settings/outbox";
  errorOnly.FlashError.linkText = "Open the Outbox";
  // Two details went in and one comes out: the empty line is dropped instead of being shown as a
  // blank entry.
  EXPECT_EQ(
      errorOnly.data()["Flash"],
      (Json{{"error", "Refused"},
            {"error_details", Json::array({{{"Line", "dial 127.0.0.1:25: Connection refused"}}})},
            {"error_link", {{"URL", "/admin/settings/outbox"}, {"Text", "Open the Outbox"}}}}));

  const Layout full = sampleLayout("admin/users/index");
  const Json data = full.data();
  EXPECT_EQ(data.at("Admin").at("Email"), "admin@example.org");
  // The layout passes on the administrator's e-mail address but must keep the password hash out of
  // the template data.
  EXPECT_FALSE(data.at("Admin").contains("PasswordHash"));
  EXPECT_EQ(data.at("Active"), "users");
  // On a clash the page's value wins: Active changes from "users" to "page". A key only the page
  // has, such as PageTitle, is added.
  const Json merged = full.merged({{"PageTitle", "Users"}, {"Active", "page"}});
  EXPECT_EQ(merged.at("PageTitle"), "Users");
  EXPECT_EQ(merged.at("Active"), "page");
}

TEST(PagesPresentation, UsersRowAndBadgeClassFollowPending) {
  // The classes change between 0 and 1 pending; 12 shows that a larger number makes no further
  // difference.
  const struct {
    std::int64_t pending;
    const char* rowClass;
    const char* badgeClass;
  } cases[] = {
      {0, "user-row-ok", "badge-success"},
      {1, "user-row-pending", "badge-warning"},
      {12, "user-row-pending", "badge-warning"},
  };
  db::User noContacts = sampleUser();
  noContacts.Email.reset();
  noContacts.SlackHandle.reset();
  noContacts.RocketChatUsername.reset();
  for (const auto& c : cases) {
    UsersPage page;
    page.Rows = {{noContacts, c.pending, {}}};
    // Copied rather than bound by reference, because data() returns a temporary that is gone at
    // the end of the statement.
    const Json row = page.data()["Rows"][0];
    EXPECT_EQ(row.at("RowClass"), c.rowClass) << c.pending;
    EXPECT_EQ(row.at("BadgeClass"), c.badgeClass) << c.pending;
  }
  // One user without contacts next to one with all of them: the dash stands in for a missing value
  // row by row, not for the column as a whole.
  UsersPage two;
  two.Rows = {{noContacts, 0, {}}, {sampleUser(), 0, {}}};
  const Json rows = two.data()["Rows"];
  EXPECT_EQ(rows[0].at("EmailShown"), "\u2014");
  EXPECT_EQ(rows[0].at("SlackShown"), "\u2014");
  EXPECT_EQ(rows[0].at("RocketChatShown"), "\u2014");
  EXPECT_EQ(rows[1].at("EmailShown"), "ada@example.org");
}

TEST(PagesPresentation, StatusBadgeAndLabelPerRecipientStatus) {
  // Each expected text runs from inside the class attribute to the end of the cell. Colour and
  // label are thus checked as a pair, and the same label elsewhere on the page cannot satisfy it.
  const struct {
    store::RecipientStatus status;
    const char* shown;
  } cases[] = {
      {store::RecipientStatus::kGreen, "badge badge-success\">Acknowledged</span></td>"},
      {store::RecipientStatus::kYellow, "badge badge-warning\">Viewed</span></td>"},
      {store::RecipientStatus::kRed, "badge badge-error\">Not Started</span></td>"},
  };
  const auto engine = web::NewTemplateEngine();
  for (const auto& c : cases) {
    DocumentStatusPage page;
    page.Document = sampleDocument(db::kDocumentTypeLink);
    // All the dates are left empty, so the badge can only come from the status itself. A green row
    // reads "Acknowledged" even without a date.
    page.Rows = {{sampleUser(), std::nullopt, std::nullopt, "", c.status, std::nullopt, false, std::nullopt}};
    const std::string html =
        engine->Render(page.kTemplate, sampleLayout(page.kTemplate).merged(page.data()));
    EXPECT_THAT(html, HasSubstr(c.shown));
  }
}

TEST(PagesPresentation, AssignRowShowsLastAccessOnlyWhenNotAcknowledged) {
  const std::optional<base::Time> none;
  // The first case has both dates and must show only the acknowledgment. The last has a view by
  // someone not assigned: having looked at the document takes precedence over "Not assigned".
  const struct {
    bool assigned;
    std::optional<base::Time> acknowledgedAt;
    std::optional<base::Time> lastAccess;
    const char* shown;
  } cases[] = {
      {true, kWhen, kWhen, "<span class=\"text-success\">Acknowledged Mar 5, 2025 3:07 PM UTC</span>"},
      {true, none, kWhen, "<span class=\"\">Last viewed Mar 5, 2025 3:07 PM UTC</span>"},
      {true, none, none, "<span class=\"text-tertiary\">Never viewed</span>"},
      // Not being asked to read it is not the same as not having read it.
      {false, none, none, "<span class=\"text-tertiary\">Not assigned</span>"},
      {false, none, kWhen, "<span class=\"\">Last viewed Mar 5, 2025 3:07 PM UTC</span>"},
  };
  const auto engine = web::NewTemplateEngine();
  for (const auto& c : cases) {
    DocumentAssignPage page;
    page.Document = sampleDocument(db::kDocumentTypeLink);
    page.Users = {{sampleUser(), c.assigned, c.acknowledgedAt, c.lastAccess, std::nullopt, c.assigned}};
    // This page's users reach the engine through list() and not through data(), so the list has to
    // be handed to Render as well.
    const web::TemplateList list = page.list();
    const std::string html =
        engine->Render(page.kTemplate, sampleLayout(page.kTemplate).merged(page.data()), &list);
    EXPECT_THAT(html, HasSubstr(c.shown));
    // The note for an empty table must not appear when the rows come in through the separate list.
    EXPECT_THAT(html, Not(HasSubstr("No users found.")));
  }
}

TEST(PagesPresentation, OpenButtonAndRenewalOfferDescribeWithoutRevealing) {
  // Sizes count in steps of 1024: 1258291 / 1048576 is just under 1.2, shown as "1.2 MB", and 900
  // stays in bytes. Small figures keep one decimal, as in "2.0 KB", while 15 MB has none, and a
  // single byte is singular. A charset after the type is ignored. The last size is written with
  // ULL because 3 << 30 does not fit a 32-bit int.
  const struct {
    std::string mime, name;
    std::uint64_t size;
    std::string want;
  } files[] = {
      {"application/pdf", "Handbook.pdf", 1258291, "PDF, 1.2 MB"},
      {"image/png", "map.png", 2048, "PNG image, 2.0 KB"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Policy.docx", 15 * 1024 * 1024,
       "DOCX, 15 MB"},
      {"text/plain", "notes.txt", 1, "Text, 1 byte"},
      {"text/plain; charset=utf-8", "notes.txt", 5, "Text, 5 bytes"},
      {"application/octet-stream", "no-extension", 900, "File, 900 bytes"},
      {"application/octet-stream", "archive.toolongext", 3ULL << 30, "File, 3.0 GB"},
  };
  for (const auto& f : files) EXPECT_EQ(fileDetail(f.mime, f.name, f.size), f.want) << f.name;

  // The first character and the domain stay, with three bullets between them whatever the length,
  // so "ada" and "a" look alike. The accented letter takes two bytes in UTF-8 and must not be cut
  // in half. Text without an @ is hidden completely.
  const struct {
    std::string email, want;
  } addresses[] = {
      {"ada@example.org", "a\u2022\u2022\u2022@example.org"},
      {"\u00e9lise@example.org", "\u00e9\u2022\u2022\u2022@example.org"},  // a whole character
      {"a@b.example", "a\u2022\u2022\u2022@b.example"},
      {"not-an-address", "\u2022\u2022\u2022"},
  };
  for (const auto& a : addresses) EXPECT_EQ(maskedAddress(a.email), a.want) << a.email;
}

TEST(PagesPresentation, DocumentWithNobodyAssignedShowsNoRedBadge) {
  const auto engine = web::NewTemplateEngine();
  // All the counts are zero, so "0 of 0" must be described as nobody assigned and not as people
  // who have yet to start.
  const DocumentsPage page{{{sampleDocument(db::kDocumentTypeLink), 0, 0, 0, 0, 0}}, {}};
  const web::TemplateList list = page.list();
  const std::string html =
      engine->Render(page.kTemplate, sampleLayout(page.kTemplate).merged(page.data()), &list);
  // This also proves that the document's row was rendered; without it the negative check below
  // would pass on an empty table.
  EXPECT_THAT(html, HasSubstr("Nobody assigned"));
  EXPECT_THAT(html, Not(HasSubstr("not started")));
}

}  // namespace
}  // namespace veridy::server::pages
