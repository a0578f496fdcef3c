#include "base/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/error.h"

namespace veridy::base {

std::string HashPassword(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) throw Error("password is longer than 72 bytes");
  if (password.find('\0') != std::string_view::npos) throw Error("password contains a NUL byte");
  const std::string entropy = RandomBytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), entropy.data(),
                       static_cast<int>(entropy.size()), setting, sizeof setting) == nullptr) {
    throw Error(std::string("bcrypt salt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') throw Error("bcrypt failed");
  return out;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2' ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$') {
    return false;
  }
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const std::string setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

}  // namespace veridy::base
