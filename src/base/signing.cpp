#include "base/signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"

namespace veridy::base {

namespace {

constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kRawKeySize = 32;

std::string opensslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct KeyHolder {
  EVP_PKEY* key = nullptr;
  explicit KeyHolder(EVP_PKEY* k) : key(k) {}
  ~KeyHolder() { EVP_PKEY_free(key); }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
};

struct BioHolder {
  BIO* bio;
  explicit BioHolder(BIO* b) : bio(b) {}
  ~BioHolder() { BIO_free(bio); }
  BioHolder(const BioHolder&) = delete;
  BioHolder& operator=(const BioHolder&) = delete;
  std::string text() const {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
  }
};

BioHolder readBio(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw SigningError("key: out of memory");
  return BioHolder(bio);
}

void requireEd25519(EVP_PKEY* key, std::string_view what) {
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    throw SigningError(std::string(what) + " is not an Ed25519 key");
  }
}

std::string fileError(std::string_view action, const std::string& path, int err) {
  return std::string(action) + " " + path + ": " + std::strerror(err);
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SigningError(fileError("write signing key", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// ---- PublicKey -----------------------------------------------------------------------------

struct PublicKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

PublicKey::PublicKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;
PublicKey::~PublicKey() = default;

PublicKey PublicKey::FromPem(std::string_view pem) {
  BioHolder in = readBio(pem);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(in.bio, nullptr, nullptr, nullptr);
  if (key == nullptr)
    throw SigningError("public key: not a PEM public key (" + opensslReason() + ")");
  requireEd25519(key, "public key");
  auto impl = std::make_unique<Impl>();
  impl->key = key;
  return PublicKey(std::move(impl));
}

std::string PublicKey::pem() const {
  BioHolder out(BIO_new(BIO_s_mem()));
  if (out.bio == nullptr || PEM_write_bio_PUBKEY(out.bio, impl_->key) != 1) {
    throw SigningError("public key: cannot encode (" + opensslReason() + ")");
  }
  return out.text();
}

std::string PublicKey::raw() const {
  std::string out(kRawKeySize, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(impl_->key, reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1 ||
      len != kRawKeySize) {
    throw SigningError("public key: cannot read (" + opensslReason() + ")");
  }
  return out;
}

std::string PublicKey::id() const {
  return HexEncode(Sha256(raw()).substr(0, 16));
}

bool PublicKey::verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kSignatureSize) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw SigningError("verify: out of memory");
  bool ok = false;
  if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// ---- SigningKey ----------------------------------------------------------------------------

struct SigningKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::Generate() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool ok =
      ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw SigningError("signing key: cannot generate (" + opensslReason() + ")");
  auto impl = std::make_unique<Impl>();
  impl->key = key;
  return SigningKey(std::move(impl));
}

SigningKey SigningKey::FromPem(std::string_view pem) {
  BioHolder in = readBio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.bio, nullptr, nullptr, nullptr);
  if (key == nullptr)
    throw SigningError("signing key: not a PEM private key (" + opensslReason() + ")");
  requireEd25519(key, "signing key");
  auto impl = std::make_unique<Impl>();
  impl->key = key;
  return SigningKey(std::move(impl));
}

std::string SigningKey::privatePem() const {
  BioHolder out(BIO_new(BIO_s_mem()));
  if (out.bio == nullptr ||
      PEM_write_bio_PrivateKey(out.bio, impl_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw SigningError("signing key: cannot encode (" + opensslReason() + ")");
  }
  return out.text();
}

std::string SigningKey::sign(std::string_view message) const {
  std::string sig(kSignatureSize, '\0');
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != kSignatureSize) throw SigningError("sign: " + opensslReason());
  return sig;
}

PublicKey SigningKey::publicKey() const {
  std::string raw(kRawKeySize, '\0');
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(impl_->key, reinterpret_cast<unsigned char*>(raw.data()), &len) !=
      1) {
    throw SigningError("signing key: cannot derive the public key (" + opensslReason() + ")");
  }
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), len);
  if (pub == nullptr)
    throw SigningError("signing key: cannot derive the public key (" + opensslReason() + ")");
  auto impl = std::make_unique<PublicKey::Impl>();
  impl->key = pub;
  return PublicKey(std::move(impl));
}

SigningKey SigningKey::LoadOrCreate(const std::string& path, bool* created) {
  if (created != nullptr) *created = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string pem;
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        throw SigningError(fileError("read signing key", path, err));
      }
      if (n == 0) break;
      pem.append(buf, static_cast<std::size_t>(n));
      if (pem.size() > 64 * 1024) break;
    }
    ::close(fd);
    try {
      return FromPem(pem);
    } catch (const SigningError& e) {
      throw SigningError(
          path + ": " + e.what() +
          "; restore the key file from a backup, or move it away to start a new key "
          "(receipts signed with the old key then no longer verify against this server)");
    }
  }
  if (errno != ENOENT) throw SigningError(fileError("open signing key", path, errno));

  SigningKey key = Generate();
  const std::string pem = key.privatePem();
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) throw SigningError(fileError("create signing key", tmp, errno));
  try {
    writeAll(out, pem, tmp);
    if (::fsync(out) != 0) throw SigningError(fileError("flush signing key", tmp, errno));
  } catch (...) {
    ::close(out);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(out);
  // link() refuses to replace: a key another process created meanwhile wins, and is used.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return LoadOrCreate(path, created);
    throw SigningError(fileError("store signing key", path, err));
  }
  ::unlink(tmp.c_str());
  const std::string dir = directoryOf(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (created != nullptr) *created = true;
  return key;
}

}  // namespace veridy::base
