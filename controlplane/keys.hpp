#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace quenza::cp {

// The service's secret: 32 random bytes in `master.key` of the data
// directory (mode 0600), made at the first start and read afterwards.
// Throws Error when it cannot be made or read, or has the wrong size.
std::string load_or_create_master_key(const std::filesystem::path& data_dir);

// HKDF-SHA256 of `key` with `salt` and `info`: `length` bytes.
std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info,
                        std::size_t length = 32);

// HMAC-SHA256 of `data` under `key`: 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace quenza::cp
