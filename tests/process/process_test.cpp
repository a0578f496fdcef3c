// Runs the built executable: flags, exit codes, log lines, the configuration file and signals.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "app/app.h"
#include "app/receipt.h"
#include "store/audit_chain.h"
#include "store/stores.h"
#include "base/password.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "veridy_version.h"

namespace veridy {
namespace {

using testing::Process;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Counts occurrences rather than lines: a line holding the needle twice counts twice. The search
// resumes one character after each hit, so overlapping matches count too: "aa" in "aaa" gives 2.
int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// GoogleTest builds a fresh fixture for each test, so each one starts in its own directory with no
// configuration file until the test writes one.
class ProcessTest : public ::testing::Test {
 protected:
  std::string configPath() const { return dir.file("config.yaml"); }
  // The extra text is appended as it stands after two complete lines, so it must start at the left
  // margin and end its own last line. The fixed cookie_secret means a start finds one already
  // there; a test about generating the secret has to write its file by hand instead.
  void writeConfig(const std::string& extra = "") {
    WriteFile(configPath(), "data_dir: " + dir.file("data") + "\ncookie_secret: abc\n" + extra);
  }
  // Port 0 lets the system pick a free port, so tests do not compete for a fixed one. A test that
  // needs the real port must read it from the child's output.
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-config", configPath(), "-listen", "127.0.0.1:0"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Locals of a test body are destroyed before this member, so a Process declared there is gone
  // before the directory object is.
  TempDir dir;
};

// The version flag sits between others and must still win: the child exits without acting on the
// listen address that follows it.
TEST_F(ProcessTest, VersionPrintsOnlyTheVersionAndTouchesNothing) {
  Process p(VERIDY_BINARY, {"-config", configPath(), "--version", "-listen", ":1"});
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.out(), std::string("veridy ") + VERIDY_VERSION + "\n");
  EXPECT_EQ(p.err(), "");
  // The test never wrote this file, so if it existed the child would have made it.
  EXPECT_FALSE(std::filesystem::exists(configPath()));
}

// Asking for help succeeds with status 0, while a flag that cannot be parsed gives status 2. The
// usage text is expected on standard error in both cases, which leaves standard output empty for
// the mistakes.
TEST_F(ProcessTest, HelpAndBadFlags) {
  {
    Process p(VERIDY_BINARY, {"-h"});
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.err().find("Path to config file (default \"config.yaml\")"), std::string::npos);
    EXPECT_NE(p.err().find("-reset-admin string"), std::string::npos);
  }
  // One case for each way parsing can fail: an unknown flag, a flag without its value, and a
  // switch given a word that is not a boolean.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"-nope"}, {"-config"}, {"--version=perhaps"}}) {
    Process p(VERIDY_BINARY, bad);
    EXPECT_EQ(p.wait(), 2) << bad[0];
    EXPECT_NE(p.err().find("Usage of veridy:"), std::string::npos);
    EXPECT_EQ(p.out(), "");
  }
}

TEST_F(ProcessTest, ConfigurationMistakesAreCaught) {
  const std::string missing = dir.file("etc/veridy.yaml");
  const struct {
    std::string name;
    std::optional<std::string> config;  // nullopt: no file at configPath()
    std::vector<std::string> args;
    int exit;
    // The two are compared differently: err has to occur somewhere in standard error, while out
    // must equal all of standard output. An empty err is found in any text, so it demands nothing.
    std::string err, out;
  } cases[] = {
      {"misspelt key checked", "listen_adr: \":8080\"\ncookie_secret: s\n", {"-check-config"}, 1,
       "check-config: " + configPath() +
           ": unknown key \"listen_adr\" (the nearest known key is \"listen_addr\")\n",
       ""},
      {"good file checked", "listen_addr: \":8080\"\ncookie_secret: s\n", {"-check-config"}, 0, "",
       configPath() + ": OK\n"},
      {"bad value checked", "max_upload_size: 0\ncookie_secret: s\n", {"-check-config"}, 1,
       "check-config: max_upload_size must be positive, got 0\n", ""},
      {"named file missing", std::nullopt, {"-config", missing}, 1,
       "msg=\"failed to initialize application\" error=\"read config: " + missing +
           " does not exist: name an existing file, or add -init",
       ""},
      {"named file missing, checked", std::nullopt, {"-config", missing, "-check-config"}, 1,
       "check-config: read config: " + missing + " does not exist", ""},
      {"stray argument", "cookie_secret: s\n", {"backup", "x.tar"}, 2,
       "unexpected argument \"backup\": every command and option is a flag, such as -backup "
       "<file>\nUsage of veridy:",
       ""},
  };
  for (const auto& c : cases) {
    // Clears what the case before left, so that a case with no config really runs without a file.
    // Removing a file that is not there is no error.
    std::filesystem::remove(configPath());
    if (c.config) WriteFile(configPath(), *c.config);
    std::vector<std::string> a = c.args;
    // Cases that start with their own -config keep it; the others get the fixture's path in front.
    // The stray argument case thus runs as -config, the path, backup, x.tar.
    if (a.empty() || a.front() != "-config") a.insert(a.begin(), {"-config", configPath()});
    Process p(VERIDY_BINARY, a);
    EXPECT_EQ(p.wait(), c.exit) << c.name << "\n" << p.err();
    EXPECT_NE(p.err().find(c.err), std::string::npos) << c.name << "\n" << p.err();
    EXPECT_EQ(p.out(), c.out) << c.name;
    // No case asks for the file to be made, so neither a failed start nor a check may leave one
    // behind. The -init run further down relies on this path still being free.
    EXPECT_FALSE(std::filesystem::exists(missing)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.file("data"))) << c.name;
  }

  // At a start a misspelt key is a warning that names it, and the start goes on.
  writeConfig("listen_adr: \":8080\"\n");
  {
    Process p(VERIDY_BINARY, args());
    ASSERT_TRUE(p.waitForStderr("msg=\"server listening\"")) << p.err();
    EXPECT_NE(p.err().find("level=WARN msg=\"unknown configuration key\" key=listen_adr "
                           "nearest=listen_addr file=" + configPath()),
              std::string::npos)
        << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
  // With -init a named file that is not there is made, with a new installation.
  std::filesystem::create_directories(dir.file("etc"));
  {
    Process p(VERIDY_BINARY, {"-config", missing, "-init", "-listen", "127.0.0.1:0"}, {}, dir.path().string());
    ASSERT_TRUE(p.waitForStderr("msg=\"server listening\"")) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
  // regex_match must cover the whole text, so the new file holds this one line and nothing else.
  EXPECT_TRUE(std::regex_match(ReadFile(missing), std::regex("cookie_secret: [0-9a-f]{64}\n")));
}

// Each configuration must be refused before the server runs, with a single error record and the
// file left as it was.
TEST_F(ProcessTest, BadStartsEndWithOneErrorLineAndExitOne) {
  const struct {
    std::string name;
    std::string config;
    std::string error;
  } cases[] = {
      {"malformed yaml", "a: b\n  c: [\n", "error=\"parse config: yaml: line "},
      {"wrong type", "max_upload_size: big\ncookie_secret: x\n", "error=\"parse config: yaml: line 1: cannot unmarshal"},
      {"unknown provider", "email_provider: pigeon\ncookie_secret: x\n",
       R"(error="email_provider \"pigeon\" must be \"relaybox\" or \"smtp\"")"},
      {"bad port", "smtp:\n  host: h\n  port: 0\n", "error=\"smtp.port 0 is invalid\""},
  };
  for (const auto& c : cases) {
    WriteFile(configPath(), c.config);
    Process p(VERIDY_BINARY, args());
    EXPECT_EQ(p.wait(), 1) << c.name;
    EXPECT_EQ(countLines(p.err(), "level=ERROR"), 1) << c.name << p.err();
    EXPECT_NE(p.err().find("msg=\"failed to initialize application\" " + c.error), std::string::npos)
        << c.name << "\n" << p.err();
    // The malformed and bad port cases have no cookie_secret, so this also shows that a refused
    // start does not write a generated one into the file.
    EXPECT_EQ(ReadFile(configPath()), c.config) << c.name;
  }
}

// Two starts that fail on the data directory: first its database file holds foreign bytes, then
// the directory itself cannot be created.
TEST_F(ProcessTest, DatabaseThatIsNotSQLiteOrADataDirThatCannotBeMade) {
  writeConfig();
  std::filesystem::create_directories(dir.file("data"));
  // SQLite's header takes 100 bytes, so 2048 bytes of filler are long enough to be read as a
  // header and rejected for their content.
  WriteFile(dir.file("data/veridy.db"), std::string(2048, 'z'));
  {
    Process p(VERIDY_BINARY, args());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("error=\"open database: file is not a database\""), std::string::npos) << p.err();
    // The foreign file must survive byte for byte; the start may not replace it with a new
    // database.
    EXPECT_EQ(ReadFile(dir.file("data/veridy.db")), std::string(2048, 'z'));
  }
  // A regular file in the middle of the path makes mkdir fail whatever rights the user running the
  // tests has.
  WriteFile(dir.file("blocker"), "a file where a directory should be");
  WriteFile(configPath(), "data_dir: " + dir.file("blocker/data") + "\ncookie_secret: abc\n");
  Process p(VERIDY_BINARY, args());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("error=\"create dir " + dir.file("blocker/data") + ": mkdir "), std::string::npos)
      << p.err();
}

// Records through the stores, as the service writes them: one opening, one acknowledgment.
struct Recorded {
  std::string documentID, userID;
};
// The order matters: the document and the user must exist before the assignment that joins them,
// and the opening is recorded ahead of the acknowledgment. That makes the opening entry 1 of the
// audit chain and the acknowledgment entry 2, which the audit test counts on.
Recorded recordAcknowledgment(app::App& application) {
  store::Stores stores(application.DB());
  db::Document doc;
  // The receipt test repeats this name by hand, so the two must be changed together. The comma and
  // quotes are characters that text formats often have to escape.
  doc.FriendlyName = "Policy, \"2026\"";
  doc.Type = db::kDocumentTypeLink;
  doc.LinkSlug = "policy";
  doc.LinkTarget = "https://example.org/policy.pdf";
  stores.documents.create(doc);
  store::UserFields fields;
  fields.Name = "Ann";
  fields.Email = "ann@example.org";
  const std::string user = stores.users.create(fields).ID;
  stores.assignments.replaceActive(doc.ID, {user});
  stores.accessLogs.record(doc.ID, user, {"192.0.2.1", "Firefox"});
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns one.
  EXPECT_EQ(stores.acknowledgments.acknowledge(doc.ID, user, {"192.0.2.1", "Firefox"}), store::AckOutcome::kRecorded);
  return {doc.ID, user};
}

// Walks one path through five states: no database, a file that is not SQLite, a SQLite file
// without the chain, an intact chain, and a changed row. Each state is set up before verify() is
// called, since the call starts the child at once.
TEST_F(ProcessTest, VerifyAuditReportsTheChainOrItsFirstBrokenRow) {
  writeConfig();
  const std::string db = dir.file("data/veridy.db");
  const auto verify = [&] { return std::make_unique<Process>(VERIDY_BINARY, std::vector<std::string>{"-config", configPath(), "-verify-audit"}); };
  {
    auto p = verify();
    EXPECT_EQ(p->wait(), 1);
    EXPECT_NE(p->err().find("verify-audit: no database at " + db + "\n"), std::string::npos) << p->err();
    // Opening a path with SQLite's defaults would create the file, so a check that only reads has
    // to avoid that.
    EXPECT_FALSE(std::filesystem::exists(db));
  }
  std::filesystem::create_directories(dir.file("data"));
  WriteFile(db, std::string(2048, 'z'));
  {
    auto p = verify();
    EXPECT_EQ(p->wait(), 1);
    EXPECT_NE(p->err().find("cannot be read as a Veridy database: file is not a database"), std::string::npos) << p->err();
  }
  std::filesystem::remove(db);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  // Creating a table gives the file a valid SQLite header, so this run gets past the "not a
  // database" failure above and is refused for what the database lacks.
  sqlite3_exec(other, "CREATE TABLE notes (x)", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  {
    auto p = verify();
    EXPECT_EQ(p->wait(), 1);
    EXPECT_NE(p->err().find("is not a Veridy database with an audit chain"), std::string::npos) << p->err();
  }
  std::filesystem::remove(db);

  std::string head;
  {
    const auto application = app::App::New(app::Options{{configPath(), {}}, {}});
    recordAcknowledgment(*application);
    // Taken before any child runs and compared with the child's output below, so starting the
    // server must not add an entry to the chain. The application object ends with this block,
    // which frees the data directory for the server.
    head = store::AuditChain(application->DB()).head().display();
  }
  {
    // Beside a running server, which holds the data directory for itself.
    Process server(VERIDY_BINARY, args());
    ASSERT_TRUE(server.waitForStderr("server listening")) << server.err();
    auto p = verify();
    EXPECT_EQ(p->wait(), 0) << p->err();
    // The counts come from recordAcknowledgment: one opening plus one acknowledgment makes 2
    // entries.
    EXPECT_EQ(p->out(), "audit chain intact: 2 entries checked (1 acknowledgments, 1 openings, 0 document openings, 0 purges)\nchain head: " +
                            head + "\n");
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
  }
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  sqlite3_exec(other, "UPDATE acknowledgments SET ip = '198.51.100.7'", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  auto p = verify();
  EXPECT_EQ(p->wait(), 1);
  // The opening, entry 1, still checks out and is the one entry counted before the break; the
  // acknowledgment is entry 2.
  EXPECT_TRUE(std::regex_search(p->err(), std::regex("audit chain BROKEN at acknowledgment [0-9a-f-]{36} \\(entry #2\\) was "
                                                     "changed after it was recorded\n1 entries checked before it\n")))
      << p->err();
}

// Signs a receipt inside the test process, then checks it with separate runs of the executable.
// Without -public-key the installation's own key is used; with it, the key in the named file
// decides.
TEST_F(ProcessTest, VerifyReceiptChecksOfflineAgainstEitherKey) {
  writeConfig();
  std::string publicPem, receipt;
  {
    const auto application = app::App::New(app::Options{{configPath(), {}}, {}});
    const Recorded r = recordAcknowledgment(*application);
    store::Stores stores(application->DB());
    // Reads the stored record back, so that the time, content hash and chain values signed below
    // are those the store holds and not made up here.
    const auto ack = stores.acknowledgments.record(r.documentID, r.userID);
    ASSERT_TRUE(ack);
    app::ReceiptFields f;
    f.DocumentID = r.documentID;
    f.DocumentName = "Policy, \"2026\"";
    f.DocumentType = "link";
    f.ContentSha256 = ack->ContentSha256;
    f.RecipientID = r.userID;
    f.RecipientName = "Ann";
    f.AcknowledgedAt = ack->AcknowledgedAt;
    f.ChainPosition = ack->ChainPosition;
    f.ChainEntryHash = ack->ChainEntryHash;
    receipt = app::SignReceipt(f, application->SigningKey());
    publicPem = application->SigningKey().publicKey().pem();
  }
  WriteFile(dir.file("receipt.txt"), receipt);
  WriteFile(dir.file("published.pem"), publicPem);
  // A well-formed key from a fresh pair, so this case fails because the signer differs and not
  // because the file cannot be parsed.
  WriteFile(dir.file("foreign.pem"), base::SigningKey::Generate().publicKey().pem());
  std::string changed = receipt;
  // Turns the first "Ann" into "Bnn". The length stays the same and one byte differs, which must
  // be enough to break the signature.
  changed[changed.find("Ann")] = 'B';
  WriteFile(dir.file("changed.txt"), changed);

  const struct {
    std::vector<std::string> flags;
    int exit;
    std::string output;
  } cases[] = {
      {{"-verify-receipt", dir.file("receipt.txt")}, 0, "receipt valid, signed by key "},
      {{"-verify-receipt", dir.file("receipt.txt"), "-public-key", dir.file("published.pem")}, 0, "recipient: Ann (" },
      {{"-verify-receipt", dir.file("receipt.txt"), "-public-key", dir.file("foreign.pem")}, 1,
       "receipt NOT valid: receipt was signed by key "},
      {{"-verify-receipt", dir.file("changed.txt")}, 1,
       "receipt NOT valid: signature does not match: the receipt was changed after it was signed"},
      {{"-verify-receipt", dir.file("missing.txt")}, 1, "verify-receipt: cannot read " + dir.file("missing.txt")},
      {{"-verify-receipt", dir.file("receipt.txt"), "-public-key", dir.file("receipt.txt")}, 1,
       "verify-receipt: public key: not a PEM public key"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a = {"-config", configPath()};
    a.insert(a.end(), c.flags.begin(), c.flags.end());
    Process p(VERIDY_BINARY, a);
    EXPECT_EQ(p.wait(), c.exit) << c.flags.back() << p.err();
    // Success is reported on standard output and failure on standard error, so the expected exit
    // status chooses which stream to search.
    EXPECT_NE((c.exit == 0 ? p.out() : p.err()).find(c.output), std::string::npos)
        << c.flags.back() << "\n" << p.out() << p.err();
  }
}

TEST_F(ProcessTest, LockedDatabaseFailsTheStartAfterTheBusyWait) {
  writeConfig();
  { app::App::New(app::Options{{configPath(), {}}, {}}); }
  // Another process holds an exclusive lock on the database file.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("data/veridy.db").c_str(), &holder), SQLITE_OK);
  // BEGIN EXCLUSIVE takes the lock at once instead of at the first write, and the locking mode
  // keeps it beyond the transaction until the connection is closed.
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  Process p(VERIDY_BINARY, args());
  // The child keeps retrying for its busy timeout before it gives up, so the wait has an explicit,
  // generous limit.
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(p.err().find("database is locked"), std::string::npos) << p.err();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

// A first start creates the installation; after that, a database that cannot be written or has
// vanished must stop the start.
TEST_F(ProcessTest, ReadOnlyOrLostDatabaseFailsTheStartInsteadOfStartingEmpty) {
  namespace fs = std::filesystem;
  writeConfig();
  { app::App::New(app::Options{{configPath(), {}}, {}}); }
  const std::string db = dir.file("data/veridy.db");
  // fs::permissions replaces the whole mode by default, so the owner's write bit goes along with
  // all group and other rights.
  fs::permissions(db, fs::perms::owner_read);
  {
    Process p(VERIDY_BINARY, args());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("error=\"open database: " + db + " is read-only\""), std::string::npos) << p.err();
  }
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
  // Only the database file is removed. The rest of the data directory stays, and the start has to
  // tell this from a first start, where creating a database is right.
  fs::remove(db);
  Process p(VERIDY_BINARY, args());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("error=\"open database: " + db + " is missing"), std::string::npos) << p.err();
  // An empty database left behind here would make the loss look like a working installation at the
  // next start.
  EXPECT_FALSE(fs::exists(db));
}

TEST_F(ProcessTest, AddressInUseEndsWithServerErrorAndExitOne) {
  writeConfig();
  Process first(VERIDY_BINARY, {"-config", configPath(), "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(first.waitForStderr("server listening")) << first.err();
  // Find the port the first process took from its banner on standard output.
  std::smatch m;
  // The banner can arrive later than the log line, as the two use different streams. The loop
  // polls up to 100 times; waiting 50 ms for a text that is not expected serves as the pause,
  // about 5 seconds in all. If no round matches, m stays empty and the assertion below reports it.
  for (int i = 0; i < 100 && !std::regex_search(first.out(), m, std::regex(R"(\(port (\d+)\))")); ++i) {
    first.waitForStderr("never", std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(m.empty()) << first.out();
  // A data directory of its own, or the first server's lock would stop it sooner.
  Process second(VERIDY_BINARY, {"-config", configPath(), "-listen", "127.0.0.1:" + m[1].str()},
                 {{"VERIDY_DATA_DIR", dir.file("other")}});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("level=ERROR msg=\"server error\" error="), std::string::npos) << second.err();
  // A server that never bound its address never says it is listening.
  EXPECT_EQ(second.err().find("server listening"), std::string::npos) << second.err();
  EXPECT_EQ(second.err().find("shutting down gracefully"), std::string::npos);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(ProcessTest, FirstStartWritesTheSecretAndTheNextReusesIt) {
  // Written by hand because writeConfig would supply a cookie_secret, and this test needs the file
  // to lack one.
  WriteFile(configPath(), "data_dir: " + dir.file("data") + "\n");
  std::string secretLine;
  for (int run = 0; run < 2; ++run) {
    Process p(VERIDY_BINARY, args());
    ASSERT_TRUE(p.waitForStderr(std::string("msg=\"starting Veridy\" version=") + VERIDY_VERSION))
        << p.err();
    // No admin is created in either run, so the setup code is announced both times and can serve
    // as the sign to go on.
    ASSERT_TRUE(p.waitForStderr("setup_code=")) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.err();
    const std::string content = ReadFile(configPath());
    if (run == 0) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(content, m, std::regex("cookie_secret: [0-9a-f]{64}\n$"))) << content;
      // Copied out as a string because m only points into content, and both end with this round of
      // the loop.
      secretLine = m.str();
      EXPECT_EQ(countLines(p.err(), "msg=\"created new database\""), 1);
    } else {
      // The second start must keep the line the first one wrote; a new secret would replace it or
      // stand beside it.
      EXPECT_NE(content.find(secretLine), std::string::npos);
      EXPECT_EQ(countLines(p.err(), "created new database"), 0);
    }
  }
}

TEST_F(ProcessTest, LogsNameTheBoundAddressAndTheAccessLogGoesWhereConfigured) {
  writeConfig("access_log_format: logfmt\naccess_log_file: " + dir.file("access.log") + "\n");
  Process p(VERIDY_BINARY, args());
  ASSERT_TRUE(p.waitForStderr("msg=\"server listening\"")) << p.err();
  std::smatch m;
  // A match result holds iterators into the text it searched, so the output is copied into a local
  // that stays unchanged while m is in use.
  const std::string err = p.err();
  // addr repeats the address that was asked for, with port 0, while bound carries the port the
  // system chose. The test connects to the latter.
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(addr=127\.0\.0\.1:0 bound=127\.0\.0\.1:(\d+)\n)")))
      << err;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  ASSERT_NE(port, 0);
  {
    testing::Connection c(port);
    // The request ID sent here contains blanks and separators. The log pattern below accepts only
    // 36 hex digits and dashes, so the server must put an ID of its own in its place.
    ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: x\r\nUser-Agent: probe 1.0\r\n"
                       "X-Request-ID: a | 200 | forged\r\nConnection: close\r\n\r\n"));
    const auto answer = c.Read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              std::string(R"({"status":"healthy","version":")") + VERIDY_VERSION + "\"}");
  }
  p.signal(SIGTERM);
  // Waiting for the child to end before reading the file means the record has been written out by
  // then.
  EXPECT_EQ(p.wait(), 0);
  // The access log is in its file, one logfmt record; standard output keeps only the banner.
  const std::string access = ReadFile(dir.file("access.log"));
  // The match must cover the whole file, so exactly one record is allowed. The user agent contains
  // a blank and is therefore expected in quotes.
  EXPECT_TRUE(std::regex_match(
      access, std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z method=GET path=/health )"
                         R"(status=200 duration_ms=[0-9.]+ bytes=\d+ client=127\.0\.0\.1 )"
                         R"(user_agent="probe 1\.0" request_id=[0-9a-f-]{36}\n)")))
      << access;
  EXPECT_EQ(p.out().find("/health"), std::string::npos) << p.out();
}

// Both signals must lead to the same orderly stop with status 0. The rounds share one data
// directory, so the second also shows that the first released it.
TEST_F(ProcessTest, TerminateAndInterruptStopCleanly) {
  writeConfig();
  for (const int sig : {SIGTERM, SIGINT}) {
    Process p(VERIDY_BINARY, args());
    ASSERT_TRUE(p.waitForStderr("msg=\"server listening\" addr=127.0.0.1:0")) << p.err();
    p.signal(sig);
    p.signal(sig);  // a second signal during the shutdown changes nothing
    EXPECT_EQ(p.wait(), 0) << p.err();
    // Two signals were sent, but the stop may be logged only once.
    EXPECT_EQ(countLines(p.err(), "msg=\"server stopped\""), 1);
    EXPECT_NE(p.err().find("msg=\"shutting down gracefully\""), std::string::npos);
    EXPECT_NE(p.err().find("msg=\"server stopped\""), std::string::npos);
    // The code has three groups of four upper-case hex digits, in the form 0A1B-2C3D-4E5F. It is
    // logged in both rounds because neither creates an admin.
    EXPECT_TRUE(std::regex_search(
        p.err(), std::regex(R"(time=\S+ level=INFO msg="no admin account exists yet — open /admin/login and use this setup code to create one" setup_code=[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}\n)")))
        << p.err();
  }
}

class ResetAdminTest : public ProcessTest {
 protected:
  // Starting an application creates the tables, after which the admin is inserted directly. The
  // application object ends with this function, so the data directory is free when a test starts
  // the executable. The reset flag begins at 0 so that a later 1 can only come from the command.
  void SetUp() override {
    writeConfig();
    auto application = app::App::New(app::Options{{configPath(), {}}, {}});
    application->DB().acquire()->exec(
        "INSERT INTO admins (id, email, password_hash, force_password_reset) VALUES (?, ?, ?, 0)",
        "11111111-2222-4333-8444-555555555555", "ann@example.org", base::HashPassword("old"));
  }
  // Opens the installation inside the test process, so call it only while no child is using the
  // data directory. The query needs no condition because SetUp inserts a single admin, and the
  // result is dereferenced on the strength of that row being there.
  std::pair<std::string, bool> adminRow() {
    auto application = app::App::New(app::Options{{configPath(), {}}, {}});
    return *application->DB().acquire()->first(
        "SELECT password_hash, force_password_reset FROM admins",
        [](const db::Row& r) { return std::pair(r.text(0), r.boolean(1)); });
  }
};

// The stored address is lower case without blanks, so the command has to normalise what was typed
// before it looks it up.
TEST_F(ResetAdminTest, FindsTheAdminWhateverTheCaseAndBlanks) {
  Process p(VERIDY_BINARY, {"-config", configPath(), "-reset-admin", " ANN@Example.org "});
  ASSERT_EQ(p.wait(), 0) << p.err();
  std::smatch m;
  // The message repeats the address exactly as typed, blanks included, which explains the two
  // spaces before ANN and the one before the colon. The group captures the password for the check
  // against the stored hash.
  ASSERT_TRUE(std::regex_match(
      p.out(), m,
      std::regex("Temporary password for  ANN@Example.org : ([0-9a-f]{24})\nThey will be required "
                 "to choose a new password at next login.\n")))
      << p.out();
  // The command ends after the reset and does not go on to start the server.
  EXPECT_EQ(p.err().find("starting Veridy"), std::string::npos);
  const auto [hash, force] = adminRow();
  EXPECT_TRUE(base::CheckPassword(hash, m[1].str()));
  EXPECT_FALSE(base::CheckPassword(hash, "old"));
  EXPECT_TRUE(force);
}

TEST_F(ResetAdminTest, UnknownAddressFailsAndChangesNothing) {
  const auto before = adminRow();
  Process p(VERIDY_BINARY, {"-config", configPath(), "-reset-admin", "Bob@example.org"});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out().find("Temporary password"), std::string::npos);
  // The two spellings differ on purpose: email= shows the address as typed, while the error names
  // the lower-case form that was looked up.
  EXPECT_NE(p.err().find("level=ERROR msg=\"password reset failed\" email=Bob@example.org "
                         "error=\"admin \\\"bob@example.org\\\" not found: record not found\""),
            std::string::npos)
      << p.err();
  // Compares the hash as text along with the flag, so even storing the same password again under a
  // new salt would be noticed.
  EXPECT_EQ(adminRow(), before);
}

}  // namespace
}  // namespace veridy
