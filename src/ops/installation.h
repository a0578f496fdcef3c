#pragma once
// What backup and restore need to know about an installation without starting it: its
// configuration, read without writing anything back, and where its cookie secret comes from.

#include <string>

#include "config/config.h"

namespace veridy::ops {

// The configuration as the server would load it, except that a missing cookie secret is neither
// generated nor written into the file. The data directory is made absolute.
config::Config LoadQuietly(const config::Options& options);

std::string ConfigPath(const config::Options& options);

struct CookieSecret {
  enum class Source { kNone, kFile, kEnvironment };
  Source source = Source::kNone;
  std::string value;
};

// The secret the installation is configured with (the environment wins, as in config::Load).
CookieSecret ConfiguredSecret(const config::Options& options);

// The cookie_secret value of a configuration file's text; empty when it sets none.
std::string SecretInConfigText(const std::string& text);

// Identifies a secret without revealing it.
std::string SecretFingerprint(const std::string& secret);

const char* SourceName(CookieSecret::Source source);

}  // namespace veridy::ops
