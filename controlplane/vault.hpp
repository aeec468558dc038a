#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "http.hpp"
#include "service.hpp"

namespace quenza::cp {

// /org/vault (the storage mode) and /org/files… (the encrypted vault).
void add_vault_routes(Router& router, Service& service);

// A vault file as stored: "QZV1", a 12-byte nonce, the AES-256-GCM cipher
// text and its 16-byte tag, under the organisation's key, with the file id
// as associated data.
std::string seal_vault_file(std::string_view master_key, const std::string& org_id, const std::string& file_id,
                            std::string_view plain);
// The plain text again; nullopt when the blob is damaged or not this file's.
std::optional<std::string> open_vault_file(std::string_view master_key, const std::string& org_id,
                                           const std::string& file_id, std::string_view blob);

// The safety scan's refusal text, or nullopt for a file that may be stored.
std::optional<std::string> vault_scan(std::string_view filename, std::string_view content);

}  // namespace quenza::cp
