// Document management over HTTP: create, list, edit, archive, restore and purge.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/crypto.h"
#include "base/uuid.h"
#include "support/browser.h"

namespace veridy::server {
namespace {

namespace fs = std::filesystem;

using testing::Browser;
using testing::header;
using testing::Reply;
using testing::ServerTest;
using FilePart = Browser::FilePart;
using Fields = std::map<std::string, std::string>;

// Text as the page escapes it, so expectations can name the message as it is written.
std::string escaped(std::string_view text) {
  // Works byte by byte. The bytes of a multi-byte UTF-8 character never equal one of the five
  // ASCII characters handled here, so such text passes through unchanged. Output is not read
  // again, so the ampersands written for one character are not escaped a second time.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes the text before searching, so it suits messages and names. Markup such as value="link"
// would have its quotes escaped and never match, which is why the tests look for markup with a
// plain find() on the body.
bool contains(const std::string& body, std::string_view text) {
  return body.find(escaped(text)) != std::string::npos;
}

// One row of the documents table, filled by position in doc(), so the members must keep the order
// of that query's columns. The optional ones are empty where the column is NULL: a link has a
// target and no path, an upload a path and no target.
struct StoredDoc {
  std::string id;
  std::string name;
  std::string slug;
  std::optional<std::string> target;
  std::optional<std::string> path;
  std::optional<std::string> mime;
  std::optional<std::string> original;
  bool archived = false;
};

// Gives each test a running server and a browser signed in as administrator. The helpers post the
// same multipart forms as the pages, then look at the result from the other side: the rows through
// sql(), the files through the data directory. Refusals are checked on both sides, since a right
// message does not prove that no row or file was left behind.
class AdminDocumentsTest : public ServerTest {
 protected:
  void SetUp() override {
    // The limit of 100 bytes is what the upload tests build on: 100 must pass and 101 must not.
    // The server has to be running before adminBrowser() can sign in, so the browser is held by
    // pointer and made here.
    start("max_upload_size: 100\n");
    b = std::make_unique<Browser>(adminBrowser());
  }

  Reply createLink(const std::string& name, const std::string& slug,
                   const std::string& target = "https://example.com/handbook.pdf") {
    return b->PostMultipart(
        "/admin/documents",
        {{"type", "link"}, {"friendly_name", name}, {"link_slug", slug}, {"link_target", target}});
  }
  // The name is sent exactly as given, so a test can include directories in it. An empty content
  // still sends a file part.
  Reply createUpload(const std::string& name, const std::string& fileName,
                     const std::string& content, const std::string& slug = "") {
    return b->PostMultipart("/admin/documents",
                            {{"type", "upload"}, {"friendly_name", name}, {"link_slug", slug}},
                            {{"upload", fileName, content}});
  }
  // Creates a document that must be accepted and returns its id.
  std::string mustCreate(const Reply& r) {
    EXPECT_EQ(r.result_int(), 302) << r.body();
    // The address must be the prefix, an id of 36 characters and /assign. If it is shorter than
    // the prefix, substr() throws and the test ends here instead of going on with a wrong id.
    const std::string location = header(r, "Location");
    const std::string prefix = "/admin/documents/";
    EXPECT_EQ(location.rfind(prefix, 0), 0u) << location;
    const std::string id = location.substr(prefix.size(), 36);
    EXPECT_EQ(location.substr(prefix.size() + 36), "/assign");
    EXPECT_TRUE(base::IsCanonicalUUID(id)) << location;
    return id;
  }

  // The column name is joined into the statement, so it must be a literal from the test; only the
  // value is bound. Archived documents are found too, and the result is empty when no row matches.
  std::optional<StoredDoc> doc(const std::string& where, const std::string& value) {
    return sql().find(
        "SELECT id, friendly_name, link_slug, link_target, uploaded_path, mime_type, "
        "original_filename, deleted_at IS NOT NULL FROM documents WHERE " +
            where + " = ?",
        [](const db::Row& r) {
          return StoredDoc{r.text(0),    r.text(1),    r.text(2),    r.optText(3),
                           r.optText(4), r.optText(5), r.optText(6), r.boolean(7)};
        },
        value);
  }
  // A placeholder cannot stand for a table name, so the name is joined in and only the id is
  // bound.
  std::int64_t count(const std::string& table, const std::string& docID) {
    return sql().scalar("SELECT count(*) FROM " + table + " WHERE document_id = ?", docID);
  }
  // Archived documents count as well, since deleted_at is not looked at.
  std::int64_t documentCount() { return sql().scalar("SELECT count(*) FROM documents"); }

  fs::path docsDir() { return fs::path(dir.file("data")) / "docs"; }
  static std::size_t filesIn(const fs::path& d) {
    std::size_t n = 0;
    // A missing directory makes the iterator throw, so it is not mistaken for an empty one.
    // Subdirectories count as one entry and are not entered.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) ++n;
    return n;
  }
  std::size_t storedFiles() { return filesIn(docsDir()); }
  // Part files waiting in the spool directory; none outlives its request.
  std::size_t spooledFiles() { return filesIn(fs::path(dir.file("data")) / "tmp"); }
  // The path is relative to the data directory, as the uploaded_path column stores it. A file that
  // cannot be opened gives an empty string, so compare with content that is not empty.
  std::string fileContent(const std::string& relPath) {
    std::ifstream in(fs::path(dir.file("data")) / relPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Follows a redirect and returns the page it lands on (with its flash messages).
  std::string follow(const Reply& r) {
    EXPECT_EQ(r.result_int(), 302) << r.body();
    // Fetching the page also uses up its flash message, so a test that makes several checks keeps
    // the returned body instead of calling this twice.
    return b->Get(header(r, "Location")).body();
  }

  std::unique_ptr<Browser> b;
};

TEST_F(AdminDocumentsTest, CreatesALinkDocumentAndListsIt) {
  const std::string empty = b->Get("/admin/documents").body();
  EXPECT_TRUE(contains(empty, "No documents yet."));
  EXPECT_TRUE(contains(empty, "Create your first document"));

  const Reply form = b->Get("/admin/documents/new");
  EXPECT_EQ(form.result_int(), 200);
  EXPECT_NE(form.body().find("value=\"link\" checked"), std::string::npos);
  EXPECT_NE(form.body().find("enctype=\"multipart/form-data\""), std::string::npos);

  // The slug field is left empty and the other two have blanks around them: the slug must come
  // from the trimmed name, and the target must be stored without its blanks.
  const Reply r = createLink("  Employee Handbook ", "", "  https://example.com/h.pdf ");
  const std::string id = mustCreate(r);
  EXPECT_TRUE(contains(follow(r), "Document created. Assign recipients next."));

  const auto d = doc("id", id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Employee Handbook");
  EXPECT_EQ(d->slug, "employee-handbook");
  EXPECT_EQ(d->target, "https://example.com/h.pdf");
  EXPECT_FALSE(d->path);

  const std::string list = b->Get("/admin/documents").body();
  EXPECT_TRUE(contains(list, "Employee Handbook"));
  EXPECT_TRUE(contains(list, "Slug: employee-handbook"));
  EXPECT_TRUE(contains(list, "/admin/documents/" + id + "/edit"));
  EXPECT_TRUE(contains(list, "/admin/documents/" + id + "/archive"));
  EXPECT_FALSE(contains(list, "No documents yet."));
  // The labels are searched as markup, because the bare words link and upload could occur
  // elsewhere on the page.
  EXPECT_NE(list.find(">link</span>"), std::string::npos);
  EXPECT_EQ(list.find(">upload</span>"), std::string::npos);

  const std::string edit = b->Get("/admin/documents/" + id + "/edit").body();
  EXPECT_NE(edit.find("value=\"https://example.com/h.pdf\""), std::string::npos);
  EXPECT_FALSE(contains(edit, "Replace File"));
}

// The per-document recipient figures, counted by the store, reach the list.
TEST_F(AdminDocumentsTest, DocumentsListShowsTheFigures) {
  const std::string doc = createDocument("policy", "policy");
  // All three users have the same name, so the figures cannot depend on names. One acknowledges
  // without a recorded opening, one only opens and one does neither, which puts exactly one in
  // each state.
  const std::string a = createUser("U"), v = createUser("U"), n = createUser("U");
  for (const auto& u : {a, v, n}) assign(doc, u);
  acknowledge(doc, a);
  recordOpening(doc, v);
  recordNotification(doc, a, "email");

  const std::string page = b->Get("/admin/documents").body();
  for (const char* text :
       {"1 acknowledged", "1 viewed", "1 not started", "<td>3</td>", "<td>1</td>"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

// The slug field is tried first, then the name, and a UUID is the last resort. Three exclamation
// marks leave nothing usable, so Another supplies the slug; the Japanese title has no usable
// character and its field is empty, so only the UUID remains.
TEST_F(AdminDocumentsTest, SlugRules) {
  const struct {
    std::string name;
    std::string slugField;
    std::string expected;  // "" means a generated UUID
  } cases[] = {
      {"Employee Handbook", "", "employee-handbook"},
      {"Anything", "My Slug!", "my-slug"},
      {"日本語の文書", "", ""},
      {"Another", "!!!", "another"},
      // A title whose slug would pass the limit: cut after the last whole word that fits.
      {[] {
         // Thirty times seven characters make 210, within the 255 a name may have, so only the
         // slug has to be shortened.
         std::string title;
         for (int i = 0; i < 30; ++i) title += "Policy ";
         return title;
       }(),
       "",
       [] {
         // Eighteen words of 6 letters and 17 dashes make 125 bytes. A nineteenth word would make
         // 132, beyond the longest slug allowed, as a slug of 129 is refused in the next test.
         std::string slug = "policy";
         for (int i = 1; i < 18; ++i) slug += "-policy";  // 18 words: 125 bytes
         return slug;
       }()},
  };
  for (const auto& c : cases) {
    const std::string id = mustCreate(createLink(c.name, c.slugField));
    const auto d = doc("id", id);
    ASSERT_TRUE(d) << c.name;
    if (c.expected.empty()) {
      // Only the form is checked, since the value differs on each run.
      EXPECT_TRUE(base::IsCanonicalUUID(d->slug)) << d->slug;
    } else {
      EXPECT_EQ(d->slug, c.expected) << c.name;
    }
  }
}

TEST_F(AdminDocumentsTest, RefusedCreationRendersTheFormAgainWithTheValues) {
  // Takes the slug that one of the rows below asks for, and is the single document counted at the
  // end.
  mustCreate(createLink("Taken", "taken"));
  // The long values lie just past their limits: 129 for the slug, 256 for the name, and 14 + 990 =
  // 1004 for the target, where 1000 are allowed. The type is case-sensitive, so Link is unknown.
  // The slug row has no target either, yet the slug is reported, so that check comes first. The
  // slug Taken comes back as taken: the form shows the cleaned value.
  const struct {
    Fields fields;
    std::string message;
    std::vector<std::string> kept;  // texts the re-rendered form must still show
  } cases[] = {
      {{{"type", "link"},
        {"friendly_name", "   "},
        {"link_slug", "s1"},
        {"link_target", "https://x.org"}},
       "Friendly name is required",
       {"value=\"s1\"", "value=\"https://x.org\""}},
      {{{"type", "Link"}, {"friendly_name", "Doc"}, {"link_slug", "s2"}},
       "Invalid document type",
       {"value=\"Doc\"", "value=\"s2\""}},
      {{{"type", "link"}, {"friendly_name", "Doc"}, {"link_slug", std::string(129, 'a')}},
       "Slug may only contain lowercase letters, numbers, dashes, and underscores",
       {"value=\"Doc\"", std::string(129, 'a')}},
      {{{"type", "link"},
        {"friendly_name", "Doc"},
        {"link_slug", "Taken"},
        {"link_target", "https://x.org"}},
       "Slug already in use",
       {"value=\"taken\"", "value=\"https://x.org\""}},
      {{{"type", "link"}, {"friendly_name", "Doc"}, {"link_slug", "s3"}, {"link_target", " "}},
       "Link target is required",
       {"value=\"Doc\"", "value=\"s3\""}},
      {{{"type", "link"},
        {"friendly_name", "Doc"},
        {"link_slug", "s4"},
        {"link_target", "mailto:a@b.org"}},
       "Link target must be an http(s), file://, or smb:// URL",
       {"value=\"mailto:a@b.org\""}},
      {{{"type", "link"},
        {"friendly_name", std::string(256, 'T')},
        {"link_slug", "s6"},
        {"link_target", "https://x.org"}},
       "Friendly name can have at most 255 characters",
       {"value=\"s6\""}},
      {{{"type", "link"},
        {"friendly_name", "Doc\r\nBcc: x"},
        {"link_slug", "s7"},
        {"link_target", "https://x.org"}},
       "Friendly name cannot contain control characters such as line breaks",
       {"value=\"s7\""}},
      {{{"type", "link"},
        {"friendly_name", "Doc"},
        {"link_slug", "s8"},
        {"link_target", "https://x.org/" + std::string(990, 'p')}},
       "Link target can have at most 1000 characters",
       {"value=\"s8\""}},
      {{{"type", "upload"}, {"friendly_name", "Doc"}, {"link_slug", "s5"}},
       "Upload is required",
       {"value=\"Doc\"", "value=\"s5\"", "value=\"upload\" checked"}},
  };
  for (const auto& c : cases) {
    const Reply r = b->PostMultipart("/admin/documents", c.fields);
    // A refused creation answers 200 with the form itself; a refused update, in contrast,
    // redirects to the edit page.
    EXPECT_EQ(r.result_int(), 200) << c.message;
    EXPECT_TRUE(contains(r.body(), c.message)) << c.message;
    for (const auto& k : c.kept) {
      // These are pieces of markup, so they are searched as they stand and not through contains().
      EXPECT_NE(r.body().find(k), std::string::npos) << c.message << ": " << k;
    }
  }
  EXPECT_EQ(documentCount(), 1);
  EXPECT_EQ(storedFiles(), 0u);
}

TEST_F(AdminDocumentsTest, CreatesAnUploadDocument) {
  const std::string id =
      mustCreate(createUpload("Policy", "/home/ann/Policy 2024.pdf", "%PDF-1.4"));
  const auto d = doc("id", id);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->path);
  // Only the last part of the name sent is kept; the directories in front of it are dropped.
  EXPECT_EQ(d->original, "Policy 2024.pdf");
  EXPECT_EQ(d->mime, "application/pdf");
  EXPECT_FALSE(d->target);
  EXPECT_EQ(fileContent(*d->path), "%PDF-1.4");
  EXPECT_EQ(storedFiles(), 1u);
  // The part has left the spool directory by the time the reply arrives: moved into docs/, not
  // copied.
  EXPECT_EQ(spooledFiles(), 0u);
  // Taken while the bytes streamed in: what an acknowledgment of this document names.
  EXPECT_EQ(sql().find("SELECT content_sha256 FROM documents WHERE id = ?", [](const db::Row& r) { return r.text(0); }, id),
            base::HexEncode(base::Sha256("%PDF-1.4")));

  const std::string edit = b->Get("/admin/documents/" + id + "/edit").body();
  EXPECT_NE(edit.find("Policy 2024.pdf (application/pdf)</p>"), std::string::npos) << edit;
  EXPECT_FALSE(contains(edit, "No file recorded"));
  EXPECT_TRUE(contains(edit, "Replace File"));
  EXPECT_EQ(edit.find("name=\"link_target\""), std::string::npos);

  const std::string list = b->Get("/admin/documents").body();
  EXPECT_NE(list.find(">upload</span>"), std::string::npos);
  EXPECT_EQ(list.find(">link</span>"), std::string::npos);
}

TEST_F(AdminDocumentsTest, UploadOverTheLimitIsRefusedOnCreate) {
  const std::string exact(100, 'x');
  // Exactly 100 bytes must still be accepted; the next upload is one byte longer. This file is
  // also the one that the counts below expect to remain.
  mustCreate(createUpload("Exact", "exact.txt", exact));
  ASSERT_EQ(storedFiles(), 1u);

  const Reply r = createUpload("Too Big", "big.txt", std::string(101, 'x'), "big-one");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(contains(r.body(), "file exceeds the maximum allowed size of 100 bytes"));
  EXPECT_NE(r.body().find("value=\"Too Big\""), std::string::npos);
  EXPECT_NE(r.body().find("value=\"big-one\""), std::string::npos);
  // The form comes back with the upload type still chosen, so the administrator only has to pick
  // another file.
  EXPECT_NE(r.body().find("value=\"upload\" checked"), std::string::npos);
  EXPECT_EQ(documentCount(), 1);
  EXPECT_EQ(storedFiles(), 1u);
  EXPECT_EQ(spooledFiles(), 0u);
}

// The part is already in docs/ when the database refuses the row: the moved file goes again,
// and the old file of an updated document stays.
TEST_F(AdminDocumentsTest, ARefusedRowLeavesNoStoredFileBehind) {
  const std::string id = mustCreate(createUpload("Manual", "manual.pdf", "v1"));
  // Staged only after the first document exists, because this trigger would have refused that one
  // too. The update below needs a stored row and file to work on.
  testing::StageTrigger(sql(), "refuse_insert", "BEFORE INSERT ON documents", "", "refuse:refused");
  testing::StageTrigger(sql(), "refuse_update", "BEFORE UPDATE ON documents", "", "refuse:refused");
  const Reply created = createUpload("Other", "other.pdf", "v2");
  const Reply updated = b->PostMultipart("/admin/documents/" + id,
                                         {{"friendly_name", "Manual"}, {"link_slug", "manual"}},
                                         {{"upload", "v3.pdf", "v3"}});
  EXPECT_EQ(created.result_int(), 500);
  EXPECT_EQ(updated.result_int(), 500);
  // One file means that neither v2 nor v3 stayed; reading v1 from it shows which one did. The old
  // file may therefore go only after its row has been changed.
  EXPECT_EQ(storedFiles(), 1u);
  EXPECT_EQ(fileContent(*doc("id", id)->path), "v1");
  EXPECT_EQ(spooledFiles(), 0u);
}

TEST_F(AdminDocumentsTest, UpdatesALinkDocument) {
  const std::string id = mustCreate(createLink("Old", "old"));
  // Holds the slug other, so that one of the refused updates runs into it.
  mustCreate(createLink("Other", "other"));
  const std::string path = "/admin/documents/" + id;

  const struct {
    Fields fields;
    std::string message;
  } refusals[] = {
      {{{"friendly_name", " "}, {"link_slug", "x"}, {"link_target", "https://x.org"}},
       "Friendly name is required"},
      {{{"friendly_name", "New"}, {"link_slug", "other"}, {"link_target", "https://x.org"}},
       "Slug already in use"},
      {{{"friendly_name", "New"},
        {"link_slug", std::string(129, 'a')},
        {"link_target", "https://x.org"}},
       "Invalid slug format"},
      {{{"friendly_name", "New"}, {"link_slug", "new"}, {"link_target", ""}},
       "Link target is required"},
      {{{"friendly_name", "New"}, {"link_slug", "new"}, {"link_target", "ftp://x.org"}},
       "Link target must be an http(s), file://, or smb:// URL"},
  };
  for (const auto& c : refusals) {
    const Reply r = b->PostMultipart(path, c.fields);
    // The refusal leads back to the edit page, and its message is read there by following the
    // redirect.
    EXPECT_EQ(header(r, "Location"), path + "/edit") << c.message;
    EXPECT_TRUE(contains(follow(r), c.message)) << c.message;
  }
  // Most of the refused forms carried the name New, so the old name shows that none of them was
  // saved in part.
  EXPECT_EQ(doc("id", id)->name, "Old");

  // Keeping its own slug is not a conflict.
  Reply r = b->PostMultipart(path, {{"friendly_name", "Renamed"},
                                    {"link_slug", "old"},
                                    {"link_target", " smb://srv/share/x.pdf "}});
  EXPECT_EQ(header(r, "Location"), "/admin/documents");
  EXPECT_TRUE(contains(follow(r), "Document updated"));
  auto d = doc("id", id);
  EXPECT_EQ(d->name, "Renamed");
  EXPECT_EQ(d->slug, "old");
  EXPECT_EQ(d->target, "smb://srv/share/x.pdf");

  // An empty slug field falls back to the name.
  r = b->PostMultipart(
      path, {{"friendly_name", "Fresh Name"}, {"link_slug", ""}, {"link_target", "https://x.org"}});
  EXPECT_EQ(doc("id", id)->slug, "fresh-name");
}

TEST_F(AdminDocumentsTest, UpdatingAnUploadReplacesTheFileOnlyWhenOneIsChosen) {
  const std::string id = mustCreate(createUpload("Manual", "manual.pdf", "v1"));
  const std::string path = "/admin/documents/" + id;
  // A copy taken before the updates, against which the path, type and file name are compared
  // below.
  const StoredDoc before = *doc("id", id);

  // No file part, and an empty one: both keep the current file.
  b->PostMultipart(path, {{"friendly_name", "Manual"}, {"link_slug", "manual"}});
  b->PostMultipart(path, {{"friendly_name", "Manual 2"}, {"link_slug", "manual"}},
                   {{"upload", "empty.txt", ""}});
  StoredDoc d = *doc("id", id);
  // The new name shows that the form was accepted while the empty part was ignored. That part was
  // called empty.txt, so the unchanged type and original name show that nothing of it was taken
  // over.
  EXPECT_EQ(d.name, "Manual 2");
  EXPECT_EQ(d.path, before.path);
  EXPECT_EQ(d.mime, before.mime);
  EXPECT_EQ(d.original, before.original);
  EXPECT_EQ(storedFiles(), 1u);

  // Too large: a flash on the edit page, the old file untouched, nothing new on disk.
  Reply r = b->PostMultipart(path, {{"friendly_name", "Manual"}, {"link_slug", "manual"}},
                             {{"upload", "big.pdf", std::string(101, 'x')}});
  // The same size limit applies here as on creation, but the answer is a redirect.
  EXPECT_EQ(header(r, "Location"), path + "/edit");
  EXPECT_TRUE(contains(follow(r), "file exceeds the maximum allowed size of 100 bytes"));
  EXPECT_EQ(doc("id", id)->path, before.path);
  EXPECT_EQ(fileContent(*before.path), "v1");
  EXPECT_EQ(storedFiles(), 1u);

  // A new file replaces the old one, which is removed.
  r = b->PostMultipart(path, {{"friendly_name", "Manual"}, {"link_slug", "manual"}},
                       {{"upload", "notes.txt", "v2"}});
  EXPECT_EQ(header(r, "Location"), "/admin/documents");
  d = *doc("id", id);
  ASSERT_TRUE(d.path);
  // The new file gets a path of its own instead of overwriting the old one, so the old bytes stay
  // whole until the row names the new path.
  EXPECT_NE(d.path, before.path);
  EXPECT_EQ(d.original, "notes.txt");
  EXPECT_EQ(d.mime, "text/plain; charset=utf-8");
  EXPECT_EQ(fileContent(*d.path), "v2");
  EXPECT_FALSE(fs::exists(fs::path(dir.file("data")) / *before.path));
  EXPECT_EQ(storedFiles(), 1u);
}

TEST_F(AdminDocumentsTest, ArchivedSlugCanBeReusedAndThenBlocksRestore) {
  const std::string first = mustCreate(createLink("Handbook", "handbook"));
  Reply r = b->Post("/admin/documents/" + first + "/archive");
  EXPECT_EQ(header(r, "Location"), "/admin/documents");
  const std::string list = follow(r);
  EXPECT_TRUE(
      contains(list, "Document archived. Its acknowledgment history is preserved under Archive."));
  EXPECT_TRUE(contains(list, "No documents yet."));
  // Archiving keeps the row and only marks it, so the document can still be read here while the
  // list no longer shows it.
  EXPECT_TRUE(doc("id", first)->archived);

  // Accepted because a slug has to be unique among active documents only; the archived one still
  // has handbook in its row.
  const std::string second = mustCreate(createLink("Handbook v2", "handbook"));
  r = b->Post("/admin/documents/" + first + "/restore");
  EXPECT_EQ(header(r, "Location"), "/admin/archive");
  EXPECT_TRUE(contains(
      follow(r),
      "Cannot restore: an active document already uses the slug \"handbook\". Rename it first."));
  // The refused restore must leave the first document archived, or two active documents would
  // share one slug.
  EXPECT_TRUE(doc("id", first)->archived);

  // Archiving the second document frees the slug again, so the same restore now succeeds without a
  // rename.
  b->Post("/admin/documents/" + second + "/archive");
  r = b->Post("/admin/documents/" + first + "/restore");
  EXPECT_TRUE(contains(follow(r), "Document restored"));
  EXPECT_FALSE(doc("id", first)->archived);
}

TEST_F(AdminDocumentsTest, PurgeRemovesHistoryAndFile) {
  const std::string id = mustCreate(createUpload("Doomed", "doomed.pdf", "bytes"));
  // The control: it gets the same history as the doomed document and must keep all of it.
  const std::string keep = mustCreate(createLink("Kept", "kept"));
  const std::string user = createUser("Ann");
  // Each call writes one row to one of the four tables checked below, so a document's count there
  // is 1 before the purge.
  for (const std::string& d : {id, keep}) {
    assign(d, user);
    recordOpening(d, user);
    acknowledge(d, user);
    recordNotification(d, user, "email");
  }
  // Read before the purge, since the row that names the file is gone afterwards.
  const std::string stored = *doc("id", id)->path;

  // Purging works only on an archived document; an active one answers 404, as the next test
  // checks.
  b->Post("/admin/documents/" + id + "/archive");
  const Reply r = b->Post("/admin/documents/" + id + "/purge");
  EXPECT_EQ(header(r, "Location"), "/admin/archive");
  EXPECT_TRUE(contains(follow(r), "Document permanently deleted"));

  EXPECT_FALSE(doc("id", id));
  for (const std::string table :
       {"assignments", "access_logs", "acknowledgments", "notification_logs"}) {
    EXPECT_EQ(count(table, id), 0) << table;
    EXPECT_EQ(count(table, keep), 1) << table;
  }
  EXPECT_FALSE(fs::exists(fs::path(dir.file("data")) / stored));
  // The kept document is a link and has no file, so the directory must be empty.
  EXPECT_EQ(storedFiles(), 0u);
}

TEST_F(AdminDocumentsTest, WrongIdsAndStatesAnswerNotFound) {
  const std::string active = mustCreate(createLink("Active", "active"));
  const std::string archived = mustCreate(createLink("Archived", "archived"));
  b->Post("/admin/documents/" + archived + "/archive");
  // A well-formed id that no document has, as opposed to not-a-uuid, which is not an id at all.
  const std::string missing = base::NewUUID();

  const struct {
    std::string method;
    std::string path;
  } cases[] = {
      {"GET", "/admin/documents/not-a-uuid/edit"},
      {"POST", "/admin/documents/not-a-uuid"},
      {"POST", "/admin/documents/not-a-uuid/archive"},
      {"POST", "/admin/documents/not-a-uuid/restore"},
      {"POST", "/admin/documents/not-a-uuid/purge"},
      {"GET", "/admin/documents/" + missing + "/edit"},
      {"GET", "/admin/documents/" + archived + "/edit"},
      {"POST", "/admin/documents/" + archived},
      {"POST", "/admin/documents/" + archived + "/archive"},
      {"POST", "/admin/documents/" + active + "/restore"},
      {"POST", "/admin/documents/" + active + "/purge"},
  };
  // Editing, updating and archiving need an active document, restoring and purging an archived
  // one. The wrong state gets the same 404 as an id that does not exist.
  for (const auto& c : cases) {
    // Every POST carries a complete set of link fields, so an update of the archived document
    // cannot fail for want of a value. If it were let through, the name would become X.
    const Reply r =
        c.method == "GET"
            ? b->Get(c.path)
            : b->Post(c.path, {{"friendly_name", "X"}, {"link_target", "https://x.org"}});
    EXPECT_EQ(r.result_int(), 404) << c.method << " " << c.path;
  }
  // A 404 must also mean that nothing happened, so both documents are checked for the state and
  // name they started with.
  EXPECT_FALSE(doc("id", active)->archived);
  EXPECT_TRUE(doc("id", archived)->archived);
  EXPECT_EQ(doc("id", archived)->name, "Archived");
}

}  // namespace
}  // namespace veridy::server
