/*
 * Computes SHA-256 digests piece by piece and keeps them by path, in a text form that can be
 * written and read back. format and Parse mirror each other, so a change to the line layout has to
 * be made in both. Parse checks the digest and the path before it calls add, which itself refuses
 * only a repeated path.
 */
#include "ops/manifest.h"

#include "base/crypto.h"
#include "base/error.h"

namespace veridy::ops {

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw base::Error("sha256: cannot start a digest");
  }
}

void Sha256Stream::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw base::Error("sha256: digest failed");
}

std::string Sha256Stream::hex() {
  // SHA-256 fills 32 of these bytes, which become the 64 digits Parse expects.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
    throw base::Error("sha256: digest failed");
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void Manifest::add(const std::string& path, std::string sha256Hex) {
  if (!entries_.emplace(path, std::move(sha256Hex)).second) {
    throw base::Error("manifest: " + path + " is listed twice");
  }
}

std::string Manifest::format() const {
  std::string out;
  for (const auto& [path, digest] : entries_) {
    out += digest;
    out += "  ";
    out += path;
    out += '\n';
  }
  return out;
}

Manifest Manifest::Parse(std::string_view text) {
  Manifest m;
  int lineNo = 0;
  // Empty text gives a manifest without entries; otherwise the last line, too, must end in a
  // newline.
  while (!text.empty()) {
    ++lineNo;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) throw base::Error("manifest: the last line is cut off");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto bad = [&] {
      return base::Error("manifest: line " + std::to_string(lineNo) + " is malformed");
    };
    // 64 digits, two spaces and at least one character of path make 67, so the fixed offsets below
    // stay in range.
    if (line.size() < 67 || line.substr(64, 2) != "  ") throw bad();
    const std::string_view digest = line.substr(0, 64);
    for (char c : digest) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw bad();
    }
    const std::string_view path = line.substr(66);
    if (!IsSafeArchivePath(path)) throw bad();
    m.add(std::string(path), std::string(digest));
  }
  return m;
}

bool IsSafeArchivePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // "data/../x" fails at its second part and "a//b" at an empty one, while "a/..b" passes, as
    // only a whole part counts.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      // A newline would split the manifest line, and a NUL would end the name early in system
      // calls.
      if (c == '\0' || c == '\n' || c == '\\') return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace veridy::ops
