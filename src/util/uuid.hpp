#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace quenza {

// 16 random bytes from the kernel (getrandom); throws Error when it fails.
std::array<std::uint8_t, 16> random_bytes16();

// A random version-4 UUID in hyphenated lower-case form, e.g.
// "3f1c0a7e-5b2d-4c8e-9a61-0d2f4b7c9e15".
std::string uuid_v4();

// The hyphenated lower-case form of 16 bytes with the version (4) and the
// variant (10xx) bits set.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

}  // namespace quenza
