/*
 * Stores uploads and logos under the data directory, works out their content types, hashes them
 * and removes them. MoveUpload and MoveBrandingLogo each choose a relative path and then share
 * place, which detects the type from the part file before placeFile moves it; copyInto steps in
 * when the rename would cross file systems. The order of steps carries the durability promise:
 * directories first, then the bytes, then the name, then a flush of the directory holding that
 * name. Failures travel as exceptions, and on the storing path guard objects close descriptors and
 * unlink unfinished files. The only state kept between calls is the two extension tables, filled
 * on first use and then only read.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/uuid.h"

namespace veridy::storage {

namespace {

// Keeps the stored name well within the usual 255-byte limit: a 36-character UUID, a hyphen and 80
// characters make 117.
constexpr std::size_t kMaxSafeNameChars = 80;
constexpr std::size_t kChunk = std::size_t{64} * 1024;

// ASCII only and independent of the locale. '/' is not in the set, so a sanitised name is always a
// single path component.
bool isSafeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isTrimChar(char c) { return c == '-' || c == '.' || c == '_'; }

// Purely textual: "/data/docs/f" gives "/data/docs", "/f" gives "/", and a bare "f" gives ".", so
// the result can always be opened as a directory.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Owns a descriptor for one scope. Copying is deleted because two owners would close the same
// number twice, and by then it could belong to another open file.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Flushes a directory, so that the names just made in it survive a power loss.
void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw base::Error(base::PathErrorText("open", dir, errno));
  FileCloser closer(fd);
  if (::fsync(fd) != 0) throw base::Error(base::PathErrorText("fsync", dir, errno));
}

// Creates every missing directory of `dir` with mode 0700, each one made durable in its parent.
void makeDirs(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    // Stops at each '/' and at the end: "/data/docs" yields "/data" and then "/data/docs".
    // Starting at 1 keeps a leading '/' from giving an empty first path.
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string partial = dir.substr(0, i);
    // EEXIST is accepted below, so directories already there, or made by someone else at the same
    // moment, are no error. Only a directory created here needs its parent flushed.
    if (::mkdir(partial.c_str(), 0700) == 0) {
      syncDirectory(parentOf(partial));
    } else if (errno != EEXIST) {
      throw base::Error(base::PathErrorText("mkdir", partial, errno));
    }
  }
}

// Removes a file that must not stay after a failure.
struct UnlinkUnlessKept {
  // A reference, not a copy: the string must outlive the guard.
  const std::string& path;
  bool keep = false;
  ~UnlinkUnlessKept() {
    if (!keep) ::unlink(path.c_str());
  }
};

// Flushes the directory that just received the name absPath; when that fails the file goes
// again, so that no name is reported stored that a power loss could take away.
void makeNameDurable(const std::string& absPath) {
  // Armed before the flush, so an exception on the way out unlinks the new name; keep is set only
  // once the flush has succeeded.
  UnlinkUnlessKept placed{absPath};
  try {
    syncDirectory(parentOf(absPath));
  } catch (const std::exception&) {
    base::RethrowWrapped("create file");
  }
  placed.keep = true;
}

// Copies the open file `src` to absPath through a temporary file beside it, which takes the
// final name only once complete and on disk. Only for a part that cannot simply be renamed.
void copyInto(int src, const std::string& absPath, std::int64_t maxSize) {
  // The temporary file lies in the target's own directory, so the rename below stays within one
  // file system and cannot fail with EXDEV again.
  const std::string tmp = parentOf(absPath) + "/.upload-" + base::RandomHex(8);
  // O_EXCL refuses a name that already exists, so a clash of random names ends in an error and
  // never overwrites another copy in progress.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw base::Error("create file: " + base::PathErrorText("open", absPath, errno));
  UnlinkUnlessKept partial{tmp};
  {
    // The inner scope closes the descriptor before the rename. The unlink guard stands outside it,
    // so on failure the file is closed first and removed afterwards.
    FileCloser closer(fd);
    std::vector<char> buf(kChunk);
    std::int64_t total = 0;
    for (;;) {
      // total serves as both the byte count and the read offset, so the copy starts at byte 0
      // wherever the descriptor's own position is.
      const ssize_t got = ::pread(src, buf.data(), buf.size(), total);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0)
        throw base::Error("write file: read upload: " + std::string(std::strerror(errno)));
      if (got == 0) break;
      total += got;
      // placeFile has already checked the size; counting again here stops a source that has grown
      // since then. Exactly maxSize bytes are still accepted.
      if (total > maxSize) throw TooLarge(maxSize);
      std::size_t done = 0;
      // write may take fewer bytes than offered, so the rest is sent again from done. A result of
      // 0 counts as an error, otherwise the loop could spin without progress.
      while (done < static_cast<std::size_t>(got)) {
        const ssize_t n = ::write(fd, buf.data() + done, static_cast<std::size_t>(got) - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          throw base::Error("write file: " + base::PathErrorText("write", absPath, errno));
        done += static_cast<std::size_t>(n);
      }
    }
    // Must come before the rename, or after a power loss the final name could stand over data that
    // never reached the disk.
    if (::fsync(fd) != 0)
      throw base::Error("write file: " + base::PathErrorText("fsync", absPath, errno));
  }
  if (::rename(tmp.c_str(), absPath.c_str()) != 0) {
    throw base::Error("create file: " + base::PathErrorText("rename", absPath, errno));
  }
  // The temporary name is gone after the rename, so there is nothing left for this guard to
  // remove; from here makeNameDurable looks after the final name.
  partial.keep = true;
  makeNameDurable(absPath);
}

// Gives the complete file at partPath the name absPath. Its bytes reach the disk before the
// name does, and the name before success is reported, so a power loss neither leaves a name
// over missing bytes nor loses a file that was reported stored. On failure nothing is left at
// absPath.
void placeFile(const std::string& partPath, const std::string& absPath, std::int64_t maxSize) {
  const int fd = ::open(partPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::Error("read upload: " + base::PathErrorText("open", partPath, errno));
  // The descriptor stays open to the end of the function, because the copy fallback reads from it
  // after the rename has failed.
  FileCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw base::Error("read upload: " + base::PathErrorText("stat", partPath, errno));
  // Directories, pipes and devices are turned away: their st_size says nothing useful for the
  // limit below.
  if (!S_ISREG(st.st_mode))
    throw base::Error("read upload: " + partPath + " is not a regular file");
  // Checked before directories are made or the part is touched, so a file that is too large leaves
  // no trace.
  if (st.st_size > maxSize) throw TooLarge(maxSize);
  try {
    makeDirs(parentOf(absPath));
  } catch (const std::exception&) {
    base::RethrowWrapped("ensure directory");
  }
  // The mode is set before the flush and the rename, so the file never appears under its final
  // name with wider permissions.
  if (::fchmod(fd, 0600) != 0)
    throw base::Error("write file: " + base::PathErrorText("chmod", partPath, errno));
  if (::fsync(fd) != 0)
    throw base::Error("write file: " + base::PathErrorText("fsync", partPath, errno));
  if (::rename(partPath.c_str(), absPath.c_str()) != 0) {
    // EXDEV means the part lies on another file system, where rename cannot work. The copy leaves
    // the part at partPath for the caller to remove.
    if (errno == EXDEV) return copyInto(fd, absPath, maxSize);
    throw base::Error("create file: " + base::PathErrorText("rename", absPath, errno));
  }
  makeNameDurable(absPath);
}

// Describes the part, then moves it to relPath: everything that could fail after the move is
// done before it, so a failure never leaves a stored file that nobody recorded.
FileInfo place(const std::string& dataDir, const std::string& relPath, const std::string& safeName,
               std::string_view original, std::int64_t maxSize, const std::string& partPath) {
  // The type is read from partPath because nothing exists at relPath yet, but the extension comes
  // from safeName, the name the file will be stored under.
  FileInfo info{relPath, detectMimeType(partPath, safeName), std::string(original)};
  placeFile(partPath, joinPath(dataDir, relPath), maxSize);
  return info;
}

// "application/pdf pdf" lines of the host's registry, text types completed with UTF-8 the way
// the built-in table writes them.
const std::map<std::string, std::string>& hostRegistry() {
  // Filled once, on the first call, and the language makes that initialisation thread-safe. Later
  // changes to the registry file are not seen until the process restarts; if the file cannot be
  // opened the map is just empty.
  static const std::map<std::string, std::string> kRegistry = [] {
    std::map<std::string, std::string> m;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> words;
      std::string word;
      for (const char c : line) {
        if (c == ' ' || c == '\t') {
          if (!word.empty()) words.push_back(std::move(word));
          // A moved-from string has an unspecified value, so it is cleared before the next word is
          // collected.
          word.clear();
        } else {
          word += c;
        }
      }
      if (!word.empty()) words.push_back(std::move(word));
      // A type listed without extensions has nothing to map.
      if (words.size() < 2) continue;
      std::string type = words[0];
      // "text/html html htm" is stored as "text/html; charset=utf-8" under ".html" and ".htm". A
      // type that already names a charset is left as it is.
      if (type.starts_with("text/") && type.find("charset") == std::string::npos) {
        type += "; charset=utf-8";
      }
      for (std::size_t i = 1; i < words.size(); ++i) {
        // try_emplace keeps the first entry, so when two lines claim one extension the earlier
        // line wins.
        m.try_emplace("." + base::AsciiLower(words[i]), type);
      }
    }
    return m;
  }();
  return kRegistry;
}

const std::map<std::string, std::string>& builtinTable() {
  static const std::map<std::string, std::string> kTable = [] {
    // Extensions must be in lower case with their dot, the form in which mimeTypeByExtension looks
    // them up.
    const std::pair<const char*, std::vector<const char*>> groups[] = {
        {"application/octet-stream", {".bin", ".com", ".exe"}},
        {"application/postscript", {".ai", ".eps", ".ps"}},
        {"application/pdf", {".pdf"}},
        {"application/msword", {".doc"}},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {".docx"}},
        {"application/vnd.ms-excel", {".xls"}},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {".xlsx"}},
        {"application/vnd.ms-powerpoint", {".ppt"}},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {".pptx"}},
        {"application/rtf", {".rtf"}},
        {"application/zip", {".zip"}},
        {"application/gzip", {".gz"}},
        {"application/json", {".json"}},
        {"application/rdf+xml", {".rdf"}},
        {"application/xhtml+xml", {".xht", ".xhtml"}},
        {"application/wasm", {".wasm"}},
        {"application/vnd.android.package-archive", {".apk"}},
        {"image/jpeg", {".jfif", ".jpeg", ".jpg", ".pjp", ".pjpeg"}},
        {"image/png", {".png"}},
        {"image/apng", {".apng"}},
        {"image/gif", {".gif"}},
        {"image/webp", {".webp"}},
        {"image/avif", {".avif"}},
        {"image/bmp", {".bmp"}},
        {"image/svg+xml", {".svg"}},
        {"image/tiff", {".tif", ".tiff"}},
        {"image/vnd.microsoft.icon", {".ico"}},
        {"image/x-xbitmap", {".xbm"}},
        {"text/plain; charset=utf-8", {".text", ".txt"}},
        {"text/html; charset=utf-8", {".ehtml", ".htm", ".html", ".shtml"}},
        {"text/css; charset=utf-8", {".css"}},
        {"text/csv; charset=utf-8", {".csv"}},
        {"text/calendar; charset=utf-8", {".ics"}},
        {"text/javascript; charset=utf-8", {".js", ".mjs"}},
        {"text/vtt; charset=utf-8", {".vtt"}},
        {"text/xml; charset=utf-8", {".xbl", ".xml", ".xsl"}},
        {"message/rfc822", {".eml"}},
        {"audio/mpeg", {".mp3"}},
        {"audio/mp4", {".m4a"}},
        {"audio/ogg", {".oga", ".ogg", ".opus"}},
        {"audio/flac", {".flac"}},
        {"audio/wav", {".wav"}},
        {"audio/webm", {".webm"}},
        {"video/mp4", {".mp4"}},
        {"video/ogg", {".ogv"}},
    };
    std::map<std::string, std::string> m;
    for (const auto& [type, exts] : groups) {
      for (const char* ext : exts) m.emplace(ext, type);
    }
    return m;
  }();
  return kTable;
}

// Makes a path absolute against the working directory and cleans it, without resolving links.
std::string absolute(const std::string& path) {
  // Joining with "/" changes nothing in an absolute path except to clean it: "/data/./x/../y"
  // becomes "/data/y".
  if (!path.empty() && path[0] == '/') return joinPath("/", path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    throw base::Error(base::PathErrorText("getwd", ".", errno));
  }
  return joinPath(cwd, path);
}

}  // namespace

TooLarge::TooLarge(std::int64_t maxSize)
    : base::Error("file exceeds the maximum allowed size of " + std::to_string(maxSize) + " bytes") {}

// Works character by character, then trims, then cuts. "Résumé 2024.pdf" becomes
// "R-sum--2024.pdf", and "../etc/passwd" becomes "etc-passwd". The result is plain ASCII, so
// cutting at 80 bytes cannot split a character.
std::string SanitizeFilename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const base::DecodedRune r = base::DecodeRune(name, i);
    if (r.valid && r.size == 1 && isSafeChar(name[i])) {
      out += name[i];
    } else {
      out += '-';
    }
    // Moves on by the whole decoded character, so a two-byte 'é' gives one '-' and not two.
    i += r.size;
  }
  std::size_t start = 0;
  while (start < out.size() && isTrimChar(out[start])) ++start;
  std::size_t end = out.size();
  while (end > start && isTrimChar(out[end - 1])) --end;
  out = out.substr(start, end - start);
  if (out.size() > kMaxSafeNameChars) out.resize(kMaxSafeNameChars);
  return out;
}

// Scans from the end: "report.tar.gz" gives ".gz", "a.b/c" gives "" because the slash is met
// before a dot, and "name." gives just ".".
std::string extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return "";
}

std::string joinPath(std::string_view base, std::string_view rel) {
  const std::string joined = std::string(base) + "/" + std::string(rel);
  const bool rooted = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& part : base::Split(joined, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the component before it unless that is itself a kept "..". At the root it is
      // dropped, so "/a" with "../../b" gives "/b"; a relative "a" with the same gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // When every component has cancelled out, a relative path becomes "." so that the result is
  // never empty.
  return out.empty() ? "." : out;
}

std::string mimeTypeByExtension(std::string_view ext) {
  const std::string key = base::AsciiLower(ext);
  // The host's registry is asked first, so it overrides the built-in table for an extension that
  // both know.
  if (const auto it = hostRegistry().find(key); it != hostRegistry().end()) return it->second;
  if (const auto it = builtinTable().find(key); it != builtinTable().end()) return it->second;
  return "";
}

std::string detectMimeType(const std::string& path, std::string_view name) {
  // A known extension settles the type without opening the file. An unknown one, or none, falls
  // through to the content.
  if (const std::string ext = extensionOf(name); !ext.empty()) {
    if (std::string type = mimeTypeByExtension(ext); !type.empty()) return type;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An unreadable file is not an error here: it gets the generic type, and the caller goes on.
  if (fd < 0) return "application/octet-stream";
  FileCloser closer(fd);
  std::string head(512, '\0');
  std::size_t have = 0;
  // read may return less than asked for, so it is repeated until the 512 bytes are full or the
  // file ends.
  while (have < head.size()) {
    const ssize_t n = ::read(fd, head.data() + have, head.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "application/octet-stream";
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  head.resize(have);
  return sniffContentType(head);
}

FileInfo MoveUpload(const std::string& dataDir, std::string_view friendlyName, std::int64_t maxSize,
                    const std::string& partPath) {
  const std::string id = base::NewUUID();
  std::string safeName = SanitizeFilename(friendlyName);
  // A name such as "---" sanitises to nothing; the fallback keeps the path from ending in a bare
  // hyphen.
  if (safeName.empty()) safeName = "upload";
  // The UUID keeps two uploads of the same name apart, so the rename does not replace an earlier
  // document.
  const std::string relPath = joinPath("docs", id + "-" + safeName);
  return place(dataDir, relPath, safeName, friendlyName, maxSize, partPath);
}

FileInfo MoveBrandingLogo(const std::string& dataDir, std::string_view filename,
                          std::int64_t maxSize, const std::string& partPath) {
  const std::string ext = base::AsciiLower(extensionOf(filename));
  static const char* const kLogoExtensions[] = {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp"};
  // Compared after lower-casing, so "Logo.PNG" is accepted. The refusal comes before the file
  // system is touched.
  if (std::find(std::begin(kLogoExtensions), std::end(kLogoExtensions), ext) ==
      std::end(kLogoExtensions)) {
    throw BadLogoType();
  }
  std::string safeName = SanitizeFilename(filename);
  if (safeName.empty()) safeName = "logo-" + std::to_string(std::time(nullptr)) + ext;
  const std::string relPath = joinPath("branding", safeName);
  return place(dataDir, relPath, safeName, filename, maxSize, partPath);
}

// The digest is fed piece by piece through one 256 KiB buffer, so memory use does not grow with
// the file.
std::string FileSha256(const std::string& dataDir, std::string_view relPath) {
  const std::string path = joinPath(dataDir, relPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::Error(base::PathErrorText("open", path, errno));
  base::Sha256Stream digest;
  std::vector<char> buf(256 * 1024);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      throw base::Error(base::PathErrorText("read", path, err));
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return base::HexEncode(digest.finish());
}

void Delete(const std::string& dataDir, std::string_view relPath) {
  if (relPath.empty()) return;
  // Both paths are made absolute and cleaned before they are compared, so ".." components are
  // already resolved when the prefix is tested.
  const std::string target = absolute(joinPath(dataDir, relPath));
  const std::string root = absolute(dataDir);
  // The trailing slash matters: with root "/data", a target of "/database/x" would pass a test
  // against "/data" but fails against "/data/". The root "/" already ends in one.
  const std::string prefix = root == "/" ? "/" : root + "/";
  // The data directory itself is refused as well: "/data" does not start with "/data/", and for
  // root "/" the size test catches it.
  if (!target.starts_with(prefix) || target.size() == prefix.size()) {
    throw base::Error("refusing to delete outside the data directory: " + std::string(relPath));
  }
  // ENOENT counts as success, so deleting the same file twice is harmless.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    throw base::Error(base::PathErrorText("remove", target, errno));
  }
}

}  // namespace veridy::storage
