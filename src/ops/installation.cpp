/*
 * Reads an installation's configuration and cookie secret without changing either. LoadQuietly
 * gives config::Load a copy of the options that reads files through readIfPresent, unless the
 * caller brought its own FS. ConfiguredSecret does not go through Load: it looks at the
 * environment and then at the file's text, so a secret made up by Load cannot show up in its
 * answer.
 */
#include "ops/installation.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/error.h"

namespace veridy::ops {

namespace {

// nullopt means the file is absent or could not be looked up; one that exists but cannot be opened
// throws.
std::optional<std::string> readIfPresent(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error(base::PathErrorText("open", path, errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string ConfigPath(const config::Options& options) {
  return options.ConfigPath.empty() ? "config.yaml" : options.ConfigPath;
}

config::Config LoadQuietly(const config::Options& options) {
  config::Options readOnly = options;
  // Given a file tree, Load never writes back: a secret it has to make up stays in memory and is
  // ignored here (ConfiguredSecret says what is really configured).
  if (!readOnly.FS) {
    readOnly.FS = [](const std::string& path) { return readIfPresent(path); };
  }
  config::Config loaded = config::Load(readOnly);
  // With /srv as the working directory, "data/" becomes "/srv/data/" and then loses its last
  // slash; a lone "/" is kept.
  loaded.DataDir = std::filesystem::absolute(loaded.DataDir).lexically_normal().string();
  while (loaded.DataDir.size() > 1 && loaded.DataDir.back() == '/') loaded.DataDir.pop_back();
  return loaded;
}

std::string SecretInConfigText(const std::string& text) {
  // Invalid YAML, a root that is no map and a value that is no scalar all give the empty string,
  // just like a missing key.
  try {
    const YAML::Node root = YAML::Load(text);
    if (root.IsMap() && root["cookie_secret"] && root["cookie_secret"].IsScalar()) {
      return root["cookie_secret"].Scalar();
    }
  } catch (const YAML::Exception&) {
  }
  return {};
}

CookieSecret ConfiguredSecret(const config::Options& options) {
  // A variable set to nothing counts as unset, so the file still decides.
  if (const char* env = std::getenv("VERIDY_COOKIE_SECRET"); env != nullptr && *env != '\0') {
    return {CookieSecret::Source::kEnvironment, env};
  }
  const std::optional<std::string> text =
      options.FS ? options.FS(ConfigPath(options)) : readIfPresent(ConfigPath(options));
  if (text) {
    if (std::string secret = SecretInConfigText(*text); !secret.empty()) {
      return {CookieSecret::Source::kFile, std::move(secret)};
    }
  }
  return {};
}

std::string SecretFingerprint(const std::string& secret) {
  // The prefix makes this differ from a plain hash of the secret, and 16 digits keep 64 of the 256
  // bits. Changing either breaks comparison with fingerprints made before.
  return base::HexEncode(base::Sha256("veridy cookie secret fingerprint\n" + secret)).substr(0, 16);
}

const char* SourceName(CookieSecret::Source source) {
  switch (source) {
    case CookieSecret::Source::kFile:
      return "file";
    case CookieSecret::Source::kEnvironment:
      return "environment";
    case CookieSecret::Source::kNone:
      break;
  }
  return "none";
}

}  // namespace veridy::ops
