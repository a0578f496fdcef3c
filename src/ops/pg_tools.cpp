/*
 * Runs PostgreSQL's client programs as child processes and turns a failed run into an exception.
 * RunPostgresTool ties the steps together: it finds the program, has ClientConnectionFor split the
 * address into environment variables, a connection string and the secrets, spawns the child with
 * both its outputs on one pipe, reads that to its end and then waits. The secrets are kept until
 * then so that they can be struck from the output before it enters the error text. VeridyTables
 * stands apart and queries a connection the caller has already opened.
 */
#include "ops/pg_tools.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "db/postgres_driver.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere else

namespace veridy::ops {

namespace {

namespace fs = std::filesystem;

// Enough for any error pg_dump or pg_restore stops at (--exit-on-error makes it the first).
constexpr std::size_t kOutputLimit = std::size_t{16} * 1024;
constexpr const char* kClientPackage = "postgresql-client-15";

// stat follows links, so a symlink to a program counts. The check for a regular file is needed
// because X_OK also holds for a directory that may be entered.
bool isExecutableFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "9.6" -> {9, 6}, "15" -> {15}; nullopt for what is not a release number.
std::optional<std::vector<int>> releaseOf(const std::string& name) {
  std::vector<int> parts;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    const std::size_t dot = std::min(name.find('.', pos), name.size());
    const std::string part = name.substr(pos, dot - pos);
    // At most four digits keep stoi far from overflow. The empty part refuses "", "15." and
    // "9..6".
    if (part.empty() || part.size() > 4 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    parts.push_back(std::stoi(part));
    pos = dot + 1;
  }
  return parts;
}

// A value in a libpq connection string: quoted, with quotes and backslashes escaped.
std::string conninfoValue(std::string_view value) {
  // The value a b'c becomes 'a b\'c', so a space or quote in it cannot end the value and start
  // another setting.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

void scrub(std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes behind the three asterisks just written; otherwise a secret that is
    // itself an asterisk would match them again and loop forever.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
}

// The child's environment: ours, with every variable the connection sets replaced.
std::vector<std::string> childEnvironment(const std::vector<std::string>& settings) {
  // Our own PGHOST, for instance, is dropped when the address sets one, since of two entries with
  // the same name getenv commonly returns the first. Variables the address does not set still
  // reach the tool.
  std::set<std::string> names;
  for (const std::string& s : settings) names.insert(s.substr(0, s.find('=')));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!names.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

// The result points into the strings' own buffers, so the vector must outlive it and stay
// unchanged. The closing null marks the end of argv and envp for the spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the file actions, so that they are destroyed on every way out of the caller, a failed spawn
// included.
class SpawnActions {
 public:
  SpawnActions() {
    if (posix_spawn_file_actions_init(&actions_) != 0) throw base::Error("out of memory");
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Owns the spawn attributes in the same way; they have to live until posix_spawn has returned.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (posix_spawnattr_init(&attr_) != 0) throw base::Error("out of memory");
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

}  // namespace

std::string FindPostgresTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = std::min(dirs.find(':'), dirs.size());
    const std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
    // An empty entry would mean the working directory: not a place to run a tool from.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (isExecutableFile(candidate)) return candidate.string();
  }
  std::optional<std::pair<std::vector<int>, fs::path>> newest;
  std::error_code ec;
  // With ec passed, a missing directory gives an empty range instead of an exception, and the
  // search ends in the error below.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto release = releaseOf(entry.path().filename().string());
    const fs::path candidate = entry.path() / "bin" / name;
    // Releases compare number by number: {9, 6} is below {15}, whereas the texts "9.6" and "15"
    // would sort the other way round.
    if (release && isExecutableFile(candidate) && (!newest || newest->first < *release)) {
      newest.emplace(*release, candidate);
    }
  }
  if (newest) return newest->second.string();
  throw base::Error(name + " was not found on PATH or in /usr/lib/postgresql/*/bin; install " +
                    "PostgreSQL's client programs (the package " + kClientPackage +
                    ", or the client of your server's release)");
}

ClientConnection ClientConnectionFor(const std::string& url) {
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
      PQconninfoParse(url.c_str(), &error), PQconninfoFree);
  // libpq's reason may quote the part it could not read, which can be the password.
  if (error != nullptr) PQfreemem(error);
  if (!options) {
    throw base::Error("database_url " + db::RedactURL(url) +
                      " cannot be read as a PostgreSQL address");
  }
  ClientConnection conn;
  // The array lists the settings libpq knows, with a null value for those the address leaves out.
  // A host of db becomes PGHOST=db; keepalives=0 has no variable and ends up in conninfo as
  // keepalives='0'.
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const bool secret = o->dispchar != nullptr && std::strcmp(o->dispchar, "*") == 0;
    // Recorded before the variable is looked at, so that a password passed through the environment
    // is scrubbed from the output too.
    if (secret) conn.secrets.emplace_back(o->val);
    if (o->envvar != nullptr) {
      conn.environment.push_back(std::string(o->envvar) + "=" + o->val);
      continue;
    }
    if (secret) {
      throw base::Error(std::string("database_url sets ") + o->keyword +
                        ", which PostgreSQL's client programs can only be given on their command "
                        "line, where any user of this machine could read it; use a setting "
                        "without it (a password file, or a key without a passphrase) for backups");
    }
    if (!conn.conninfo.empty()) conn.conninfo += ' ';
    conn.conninfo += std::string(o->keyword) + "=" + conninfoValue(o->val);
  }
  return conn;
}

void RunPostgresTool(const std::string& tool, const std::string& url,
                     const std::vector<std::string>& args) {
  const std::string path = FindPostgresTool(tool);
  const ClientConnection conn = ClientConnectionFor(url);

  // --dbname carries only the settings without a variable; an empty one still makes the tool
  // connect, with everything else from its environment (pg_restore needs it to restore into a
  // database rather than print the statements).
  std::vector<std::string> argvStrings{path, "--dbname=" + conn.conninfo};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = childEnvironment(conn.environment);
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  // Close-on-exec keeps both ends out of other programs started meanwhile; the copies dup2 makes
  // for this child do not carry the flag and stay open.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw base::Error("start " + tool + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } readEnd{pipeFds[0]}, writeEnd{pipeFds[1]};

  SpawnActions actions;
  // A tool that reads its standard input gets end of file at once instead of consuming ours.
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.fd, STDERR_FILENO);
  // The command line blocks the stop signals for its own use; the tool must still stop on
  // Ctrl-C, and would otherwise inherit an ignored SIGPIPE too.
  SpawnAttributes attr;
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  // Without these flags posix_spawn would ignore the mask and the set of default signals.
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (const int rc =
          ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
      rc != 0) {
    throw base::Error("start " + path + ": " + std::strerror(rc));
  }
  ::close(writeEnd.fd);
  // The parent's write end has to be closed before the loop, or read would never report the end of
  // the output. The -1 keeps Closer from closing the number a second time.
  writeEnd.fd = -1;

  std::string output;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit because a full pipe would block the tool. With 16000 bytes
    // kept, a read of 4096 adds 384 and later ones add nothing.
    if (output.size() < kOutputLimit) {
      output.append(buf, std::min(static_cast<std::size_t>(n), kOutputLimit - output.size()));
    }
  }
  int status = 0;
  // Comes after the pipe is drained: waiting first could hang on a tool that is blocked writing.
  // An interrupted wait is repeated, so the status is still collected.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw base::Error("wait for " + tool + ": " + std::strerror(errno));
  }
  // What a successful run printed, warnings included, is dropped.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;

  scrub(output, conn.secrets);
  std::string said(base::TrimSpace(output));
  const std::string how = WIFEXITED(status)
                              ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "killed by signal " + std::to_string(WTERMSIG(status));
  throw base::Error(tool + " failed (" + how + ")" + (said.empty() ? "" : ": " + said));
}

// Only ordinary and partitioned tables count ('r' and 'p'), so a view named admins does not. A
// table in the schema public comes back as public.admins, and either of the two names is enough
// for a result that is not empty.
std::vector<std::string> VeridyTables(db::Connection& conn) {
  // pg_class rather than information_schema, which leaves out the tables this role may not read.
  static constexpr const char* kVeridyTables =
      "SELECT n.nspname || '.' || c.relname FROM pg_class c "
      "JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relname IN ('admins', 'audit_chain') AND c.relkind IN ('r', 'p') "
      "AND n.nspname NOT IN ('pg_catalog', 'information_schema') ORDER BY 1";
  std::vector<std::string> tables;
  conn.each(kVeridyTables, [&](const db::Row& r) { tables.push_back(r.text(0)); });
  return tables;
}

}  // namespace veridy::ops
