/*
 * Random identifiers built from OpenSSL bytes, with std::random_device used when OpenSSL fails.
 */
#include "util/ids.h"

#include <openssl/rand.h>

#include <array>
#include <random>
#include <stdexcept>

namespace brivet::ids {

std::string uuid4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;  // OpenSSL's generator failed: the OS source still serves
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

// These 8 digits come from bytes 0 to 3, which the version bits never touch.
std::string trace_id() { return uuid4().substr(0, 8); }

}  // namespace brivet::ids
