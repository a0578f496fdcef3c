/*
 * Turns OpenSSL's return codes into exceptions and its output buffers into strings that hold raw
 * bytes, which HexEncode makes readable. The one-shot digests take all their data at once. The
 * stream keeps an OpenSSL context between calls: construct it, call update for each piece in
 * order, then finish once.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/error.h"

namespace veridy::base {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // For n = 0 the source is not asked and the result is empty.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw Error(std::string("random source: ") + buf);
  }
  return out;
}

std::string RandomHex(std::size_t n) { return HexEncode(RandomBytes(n)); }

std::string HexEncode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Through unsigned char, a byte of 0x80 or more cannot become a negative index: 0xEF gives 14
    // and 15, so "ef".
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr) {
    throw Error("hmac-sha256 failed");
  }
  // The buffer has room for the largest digest OpenSSL makes; len is what was written, 32 bytes
  // for SHA-256.
  out.resize(len);
  return out;
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
  // Also runs when the constructor below throws, since state_ is already built by then; freeing a
  // null context does nothing.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw Error("sha-256: cannot start a digest");
  }
}

// Defaulted here and not in the header because unique_ptr needs the complete State to delete it.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view data) {
  if (!state_ || EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    throw Error("sha-256: digest update failed");
  }
}

std::string Sha256Stream::finish() {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  if (!state_ ||
      EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    throw Error("sha-256: digest failed");
  }
  // Without a state, a later update or finish throws, just as on a stream that was moved from.
  state_.reset();
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled before the compare.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace veridy::base
