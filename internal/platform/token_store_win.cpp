/*
 * Hands encryption to DPAPI, so Windows holds the key and there is no key file here. Both
 * directions pass the same entropy bytes, without which a blob does not open. Files are written to
 * a temporary neighbour, flushed, closed and then moved over the target; a failed write or move
 * deletes the temporary file.
 */
#include "internal/platform/token_store.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dpapi.h>

#include <stdexcept>

#include "internal/platform/file_ops.h"

namespace picori::platform {

namespace fs = std::filesystem;

namespace {

// Ties the blob to this program, so another DPAPI user of the same account cannot mistake it.
const char kEntropy[] = "picori_for_google token cache";

// Takes the code as an argument because later calls can change GetLastError(). The system's text
// is turned into UTF-8 and loses its trailing line break; a code without text, say 12345, becomes
// "Windows error 12345".
std::string last_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string out;
    if (n && buffer) {
        int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), out.data(), len, nullptr, nullptr);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    }
    if (buffer) LocalFree(buffer);
    return out.empty() ? "Windows error " + std::to_string(code) : out;
}

// Borrows the caller's bytes, which must outlive the blob. The const_cast is there because
// DATA_BLOB has no const pointer; DPAPI does not write to its input.
DATA_BLOB blob_of(std::string_view s) {
    DATA_BLOB b;
    b.cbData = static_cast<DWORD>(s.size());
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
    return b;
}

}  // namespace

fs::path token_key_file() { return {}; }  // DPAPI keeps the key with the user's profile

std::string protect_for_user(std::string_view plain) {
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB entropy = blob_of(std::string_view(kEntropy, sizeof kEntropy - 1));
    DATA_BLOB out{};
    // Without CRYPTPROTECT_LOCAL_MACHINE only this user can decrypt it.
    if (!CryptProtectData(&in, L"picori_for_google", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw std::runtime_error("トークンを暗号化できません: " + last_error_text(GetLastError()));
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

std::optional<std::string> unprotect_for_user(std::string_view blob) {
    if (blob.empty()) return std::nullopt;
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB entropy = blob_of(std::string_view(kEntropy, sizeof kEntropy - 1));
    DATA_BLOB out{};
    // Another user's blob, altered data or different entropy fail here and give nothing rather
    // than an exception.
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // This buffer holds the plain text, so it is wiped before it goes back to the heap.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

void write_private_file_atomic(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    // Process 1234 and thread 56 give a name ending in ".tmp-1234-56", so two running writers do
    // not share a file; CREATE_ALWAYS overwrites one left by a crash.
    tmp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetCurrentThreadId());
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("書き込めません " + path_utf8(tmp) + ": " + last_error_text(GetLastError()));
    DWORD written = 0;
    BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(h);
    // Saved before CloseHandle(), which may change it. The handle was opened without sharing, so
    // it has to be closed before the file can be deleted or moved.
    DWORD err = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(tmp.c_str());
        throw std::runtime_error("書き込めません " + path_utf8(tmp) + ": " + last_error_text(err));
    }
    // Waits out a scanner's brief hold on either file, as the workbook's save does.
    const FileResult moved = move_into_place(path_utf8(tmp), path_utf8(path));
    if (!moved.ok()) {
        DeleteFileW(tmp.c_str());
        throw std::runtime_error("置き換えられません " + path_utf8(path) + ": " + moved.message);
    }
}

}  // namespace picori::platform
