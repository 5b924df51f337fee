// The pieces of OAuth 2.0 for an installed application that need no network: PKCE, the
// client description, token answers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace picori::net {

inline constexpr const char* kCalendarScope = "https://www.googleapis.com/auth/calendar";

// Base64url without padding (RFC 4648 §5), as PKCE and the state use it.
std::string base64url(const unsigned char* data, size_t size);
// base64url of `bytes` random bytes from the system's cryptographic source.
std::string random_token(size_t bytes);
// A fresh event id for events.insert: 32 characters of base32hex ([0-9a-v]), 160 random bits, so
// that ids chosen by different passes and machines never meet.
std::string random_event_id();

struct Pkce {
    std::string verifier;   // 43 characters of [A-Za-z0-9-_]
    std::string challenge;  // BASE64URL(SHA256(verifier))
};
Pkce make_pkce();
std::string pkce_challenge(std::string_view verifier);

// The "installed" client of credentials.json.
struct ClientCredentials {
    std::string client_id, client_secret, auth_uri, token_uri;
};
// Throws std::runtime_error (Japanese text) when the file is not a usable desktop client.
ClientCredentials parse_client_credentials(const std::string& json_text);

// A token endpoint answer.
struct TokenGrant {
    std::string access_token;
    std::string refresh_token;  // empty when the answer had none
    std::chrono::system_clock::time_point expiry;
    std::string scope;          // as granted; empty when the answer did not say
};
// Throws std::runtime_error when the answer holds no access token.
TokenGrant parse_token_response(const nlohmann::json& answer, std::chrono::system_clock::time_point now);

// Whether a space-separated scope list holds `wanted`.
bool scope_includes(std::string_view granted, std::string_view wanted);

}  // namespace picori::net
