#pragma once
// Private certificate authorities: a PEM file of CA certificates that the channels trust in
// addition to the system's store, for mail servers and web services whose certificates an
// organisation's own authority issued. The file is read at every connection, so a replaced
// file counts from the next delivery on.

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace veridy::notifier {

// A bundle of every public authority is a few hundred KiB; anything far larger is not a CA file.
inline constexpr std::int64_t kMaxCAFileBytes = std::int64_t{4} * 1024 * 1024;

// Why the file at `path` cannot serve as the private CA file ("open /x: no such file or
// directory", "/x holds no PEM certificate"), or none when it can: a readable regular file of at
// most kMaxCAFileBytes whose PEM blocks are all certificates, at least one of them.
std::optional<std::string> caFileProblem(const std::string& path);

// Adds the file's certificates to `store`, beside what it holds already. Throws base::Error
// "private CA file: <problem>".
void trustCAFile(X509_STORE* store, const std::string& path);

}  // namespace veridy::notifier
