#include "notifier/trust.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/error.h"

namespace veridy::notifier {

namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

// The whole file; only a regular file is read, so a path naming a device or a pipe is refused
// instead of read forever.
std::string readCAFile(const std::string& path) {
  // The system would read the path only up to its first NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) throw base::Error("a file path cannot hold a NUL byte");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw base::Error(base::PathErrorText("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw base::Error(base::PathErrorText("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw base::Error(path + " is not a regular file");
  }
  if (st.st_size > kMaxCAFileBytes) {
    ::close(fd);
    throw base::Error(path + " is larger than 4 MiB");
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw base::Error(base::PathErrorText("read", path, err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::int64_t>(content.size()) > kMaxCAFileBytes) {
      ::close(fd);
      throw base::Error(path + " is larger than 4 MiB");
    }
  }
  ::close(fd);
  return content;
}

std::vector<Certificate> readCertificates(const std::string& path) {
  const std::string pem = readCAFile(path);
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw base::Error("out of memory");
  std::vector<Certificate> out;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    out.emplace_back(cert);
  // Reading stops at the end of the text (no further PEM block: the normal way out) or at a
  // block that is not a certificate or does not decode.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  const bool endOfText = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM &&
                                       ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  if (!endOfText) throw base::Error(path + " holds a PEM block that is not a readable certificate");
  if (out.empty()) throw base::Error(path + " holds no PEM certificate");
  return out;
}

}  // namespace

std::optional<std::string> caFileProblem(const std::string& path) {
  try {
    readCertificates(path);
  } catch (const base::Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void trustCAFile(X509_STORE* store, const std::string& path) {
  std::vector<Certificate> certs;
  try {
    certs = readCertificates(path);
  } catch (const base::Error& e) {
    throw base::Error(std::string("private CA file: ") + e.what());
  }
  for (const Certificate& cert : certs) {
    // A certificate the store holds already (the system's own, or the same file read twice) is
    // no error.
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
  }
}

}  // namespace veridy::notifier
