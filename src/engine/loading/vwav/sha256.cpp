/*
 * Hashes the bytes with one OpenSSL call and writes each digest byte as two digits, high half
 * first, so that 0x0a gives "0a".
 */
#include "engine/loading/vwav/sha256.hpp"

#include <openssl/evp.h>

namespace velmora {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace velmora
