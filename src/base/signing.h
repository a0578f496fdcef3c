#pragma once
// Ed25519 keys over OpenSSL: the service's signing key, which never leaves its file and this
// process, and the public half that anyone may hold to check what the key signed.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veridy::base {

// A key that cannot be read, parsed or used; the text says which and why.
class SigningError : public Error {
 public:
  using Error::Error;
};

class PublicKey {
 public:
  // A SubjectPublicKeyInfo PEM block ("-----BEGIN PUBLIC KEY-----") holding an Ed25519 key.
  static PublicKey FromPem(std::string_view pem);

  std::string pem() const;
  // The 32 raw key bytes.
  std::string raw() const;
  // A short fingerprint that names the key in what it signed: the first 16 bytes of the
  // SHA-256 of the raw key, as 32 lower-case hex digits.
  std::string id() const;
  // False for a signature of the wrong length or one that does not match.
  bool verify(std::string_view message, std::string_view signature) const;

  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;
  ~PublicKey();

 private:
  struct Impl;
  explicit PublicKey(std::unique_ptr<Impl> impl);
  friend class SigningKey;
  std::unique_ptr<Impl> impl_;
};

class SigningKey {
 public:
  static SigningKey Generate();
  // A PKCS#8 PEM block ("-----BEGIN PRIVATE KEY-----") holding an Ed25519 key.
  static SigningKey FromPem(std::string_view pem);

  // Loads the key file at `path`, or creates one there when none exists: mode 0600, flushed to
  // disk under a temporary name and renamed into place, so a crash never leaves half a key.
  // A file that exists but cannot be read or is not an Ed25519 key is an error, never replaced:
  // replacing it would silently orphan every receipt signed so far.
  static SigningKey LoadOrCreate(const std::string& path, bool* created = nullptr);

  // The 64-byte signature.
  std::string sign(std::string_view message) const;
  PublicKey publicKey() const;

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

 private:
  struct Impl;
  explicit SigningKey(std::unique_ptr<Impl> impl);
  std::string privatePem() const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veridy::base
