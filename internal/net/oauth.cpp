/*
 * Makes the random and hashed strings a sign-in needs and turns the two JSON inputs, client
 * description and token answer, into checked structs. The string makers initialise libsodium first
 * and, except for the event id, end in base64url. Nothing is kept between calls, and input that
 * lacks a required field ends in std::runtime_error.
 */
#include "internal/net/oauth.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <sodium.h>

namespace picori::net {

namespace {
// sodium_init returns 1 when it has already run, so calling this before every use is fine and only
// a negative result is an error.
void ensure_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("乱数の初期化に失敗しました (libsodium)");
}
}  // namespace

std::string base64url(const unsigned char* data, size_t size) {
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The encoded length counts the terminating NUL: 32 bytes need 44, which are 43 characters and
    // the NUL that the resize below cuts off.
    std::string out(sodium_base64_encoded_len(size, variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, variant);
    out.resize(out.find('\0'));
    return out;
}

std::string random_event_id() {
    static constexpr char kBase32Hex[] = "0123456789abcdefghijklmnopqrstuv";
    ensure_sodium();
    std::string id(32, '0');
    // randombytes_uniform gives an unbiased index 0..31, five bits a character, and never reaches
    // the array's own NUL at index 32.
    for (char& c : id) c = kBase32Hex[randombytes_uniform(32)];
    return id;
}

std::string random_token(size_t bytes) {
    ensure_sodium();
    std::vector<unsigned char> buf(bytes);
    randombytes_buf(buf.data(), buf.size());
    std::string out = base64url(buf.data(), buf.size());
    // Unlike a plain memset, this wipe is not optimised away before the buffer is freed. The
    // encoded copy stays with the caller.
    sodium_memzero(buf.data(), buf.size());
    return out;
}

std::string pkce_challenge(std::string_view verifier) {
    ensure_sodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    // The hash covers the verifier's characters, not the random bytes behind them, because the
    // server only ever sees the text.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return base64url(digest, sizeof digest);
}

Pkce make_pkce() {
    Pkce p;
    p.verifier = random_token(32);  // 43 characters, the shortest RFC 7636 allows, 256 bits
    p.challenge = pkce_challenge(p.verifier);
    return p;
}

ClientCredentials parse_client_credentials(const std::string& json_text) {
    // With exceptions off, broken JSON yields a discarded value, which is not an object either, so
    // one test covers both cases.
    auto j = nlohmann::json::parse(json_text, nullptr, false);
    if (!j.is_object()) throw std::runtime_error("credentials.json が JSON として読めません");
    if (!j.contains("installed")) {
        if (j.contains("web"))
            throw std::runtime_error(
                "credentials.json はウェブアプリ用のクライアントです。デスクトップアプリ用のクライアントを作成してください");
        throw std::runtime_error("credentials.json に \"installed\" クライアントがありません");
    }
    const auto& c = j["installed"];
    auto text = [&](const char* key) -> std::string {
        // Checks the object too, since "installed" may hold any JSON type. The first missing,
        // non-string or empty field is the one named in the error.
        if (!c.is_object() || !c.contains(key) || !c[key].is_string() || c[key].get<std::string>().empty())
            throw std::runtime_error(std::string("credentials.json に ") + key + " がありません");
        return c[key].get<std::string>();
    };
    ClientCredentials out;
    out.client_id = text("client_id");
    out.client_secret = text("client_secret");
    out.auth_uri = text("auth_uri");
    out.token_uri = text("token_uri");
    return out;
}

TokenGrant parse_token_response(const nlohmann::json& answer, std::chrono::system_clock::time_point now) {
    if (!answer.is_object() || !answer.contains("access_token") || !answer["access_token"].is_string() ||
        answer["access_token"].get<std::string>().empty())
        throw std::runtime_error("認証サーバーの応答にアクセストークンがありません");
    TokenGrant g;
    g.access_token = answer["access_token"].get<std::string>();
    if (answer.contains("refresh_token") && answer["refresh_token"].is_string())
        g.refresh_token = answer["refresh_token"].get<std::string>();
    // Stands when the lifetime is absent or neither an integer nor a string. A string "3599" is
    // read as 3599.
    long long expires_in = 3600;
    if (answer.contains("expires_in")) {
        const auto& e = answer["expires_in"];
        if (e.is_number_integer()) expires_in = e.get<long long>();
        else if (e.is_string()) expires_in = std::atoll(e.get<std::string>().c_str());
    }
    g.expiry = now + std::chrono::seconds(expires_in);
    if (answer.contains("scope") && answer["scope"].is_string()) g.scope = answer["scope"].get<std::string>();
    return g;
}

bool scope_includes(std::string_view granted, std::string_view wanted) {
    while (!granted.empty()) {
        size_t sp = granted.find(' ');
        // Compares whole entries, so a granted ".../calendar.readonly" does not satisfy
        // ".../calendar". For the last entry sp is npos and substr takes the rest.
        if (granted.substr(0, sp) == wanted) return true;
        if (sp == std::string_view::npos) break;
        granted.remove_prefix(sp + 1);
    }
    return false;
}

}  // namespace picori::net
