/*
 * Seals text with libsodium's secretbox under a key file of the user's, and replaces files by way
 * of a temporary neighbour. Sealing loads the key or creates it; opening only reads it, so a
 * missing key gives nothing instead of a new key that cannot fit. A blob is kMagic, the nonce,
 * then the MAC with the ciphertext, and both directions must keep that layout.
 */
#include "internal/platform/token_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <sodium.h>

namespace picori::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "PCRTK1";

// Reads errno, so it has to run before any cleanup call that could change it.
std::runtime_error os_error(const std::string& what, const fs::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

void ensure_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("暗号化の初期化に失敗しました (libsodium)");
}

std::string unique_suffix() {
    ensure_sodium();
    unsigned char r[8];
    randombytes_buf(r, sizeof r);
    char hex[sizeof r * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, r, sizeof r);
    return std::string(".tmp-") + hex;
}

// Writes a new file that nobody else can have opened yet (O_EXCL), mode 0600.
void write_new_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw os_error("書き込めません", path);
    size_t done = 0;
    // write() may take fewer bytes than offered: if 60 of 100 go out, the next round offers the 40
    // from offset 60.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The error is built before close() and unlink(), which may overwrite errno.
            auto err = os_error("書き込めません", path);
            ::close(fd);
            ::unlink(path.c_str());
            throw err;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        auto err = os_error("書き込めません", path);
        ::unlink(path.c_str());
        throw err;
    }
}

// Only a failed open gives nothing; a read error just ends the loop, so callers compare the length
// with the key's. Once 4096 bytes are held, no more are added.
std::optional<std::string> read_small_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 4096) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

fs::path config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over; HOME must be absolute too, or the password
    // database decides.
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home) throw std::runtime_error("ホームディレクトリが分かりません");
    return fs::path(home) / ".config";
}

// The user's key; created on first use. Two processes creating it at once agree on one key:
// each writes its own temporary file and only the first link() wins.
std::vector<unsigned char> load_or_create_key() {
    ensure_sodium();
    fs::path key_path = token_key_file();
    fs::path dir = key_path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) throw std::runtime_error("鍵の保存先を作れません " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);

    for (int attempt = 0; attempt < 3; ++attempt) {
        auto existing = read_small_file(key_path);
        if (existing && existing->size() == crypto_secretbox_KEYBYTES)
            return std::vector<unsigned char>(existing->begin(), existing->end());
        std::vector<unsigned char> key(crypto_secretbox_KEYBYTES);
        crypto_secretbox_keygen(key.data());
        fs::path tmp = key_path;
        tmp += unique_suffix();
        // The key is complete under its temporary name before it gets the real one, so another
        // process cannot read half a key.
        write_new_file(tmp, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        // A damaged key (wrong size) protects nothing any more: replace it. Otherwise link(),
        // which fails when another process got there first; the loop then reads its key.
        int rc = existing ? ::rename(tmp.c_str(), key_path.c_str()) : ::link(tmp.c_str(), key_path.c_str());
        ::unlink(tmp.c_str());
        if (rc == 0) return key;
    }
    throw os_error("鍵ファイルを用意できません", key_path);
}

}  // namespace

fs::path token_key_file() { return config_home() / "picori_for_google" / "token.key"; }

std::string protect_for_user(std::string_view plain) {
    auto key = load_or_create_key();
    std::string out(kMagic);
    // A fresh nonce for every call, since secretbox must not use one twice under the same key. It
    // is no secret and travels in the blob.
    unsigned char nonce[crypto_secretbox_NONCEBYTES];
    randombytes_buf(nonce, sizeof nonce);
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    // With 6 bytes of magic, 24 of nonce and 16 of MAC, 10 bytes of plain text make a blob of 56.
    std::string sealed(plain.size() + crypto_secretbox_MACBYTES, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key.data());
    sodium_memzero(key.data(), key.size());
    return out + sealed;
}

std::optional<std::string> unprotect_for_user(std::string_view blob) {
    const size_t header = kMagic.size() + crypto_secretbox_NONCEBYTES;
    // Anything under 46 bytes stops here, which also keeps the subtraction that sizes the plain
    // text from wrapping below zero.
    if (blob.size() < header + crypto_secretbox_MACBYTES || blob.substr(0, kMagic.size()) != kMagic)
        return std::nullopt;
    ensure_sodium();
    auto key_bytes = read_small_file(token_key_file());
    if (!key_bytes || key_bytes->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kMagic.size());
    std::string_view sealed = blob.substr(header);
    std::string plain(sealed.size() - crypto_secretbox_MACBYTES, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                        reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), nonce,
                                        reinterpret_cast<const unsigned char*>(key_bytes->data()));
    // Wiped before the result is tested, so that a failed opening clears the key as well.
    sodium_memzero(key_bytes->data(), key_bytes->size());
    if (rc != 0) return std::nullopt;
    return plain;
}

void write_private_file_atomic(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    tmp += unique_suffix();
    write_new_file(tmp, bytes);
    // The temporary file lies in the target's own folder, as rename() cannot cross file systems;
    // its bytes are already flushed, and on failure the old target stays.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto err = os_error("置き換えられません", path);
        ::unlink(tmp.c_str());
        throw err;
    }
}

}  // namespace picori::platform
