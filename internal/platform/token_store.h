// Protection of the token cache for the current user, and its atomic, private write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace picori::platform {

// Encrypts for the current user only (DPAPI on Windows; elsewhere libsodium secretbox with a
// random key kept in a 0600 file under the user's config directory). Throws std::runtime_error.
std::string protect_for_user(std::string_view plain);

// The plain text, or nothing when the data was not written by protect_for_user for this user
// (tampered, truncated, another user's, a lost key).
std::optional<std::string> unprotect_for_user(std::string_view blob);

// Writes through a temporary file beside `path` that then replaces it, so that two writers
// never leave a half-written file; the file is readable by the current user only.
// Throws std::runtime_error with the file system's text.
void write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Where the key file lives on systems without DPAPI (for tests and diagnostics).
std::filesystem::path token_key_file();

}  // namespace picori::platform
