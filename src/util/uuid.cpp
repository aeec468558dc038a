/*
 * Draws 16 bytes from the kernel and writes them as UUID text, with formatting kept apart from the
 * random source so that given bytes yield a fixed result.
 */
#include "util/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "util/error.hpp"

namespace quenza {

std::array<std::uint8_t, 16> random_bytes16() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `filled`.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  // Only the high bits change: 0xFF becomes 0x4F here and 0xBF in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string uuid_v4() { return format_uuid_v4(random_bytes16()); }

}  // namespace quenza
