#include "internal/platform/file_ops.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>

namespace picori::platform {

namespace {

std::wstring wide(const std::string& utf8) { return u8path(utf8).wstring(); }

std::string utf8_of(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

FileResult from_error(DWORD err) {
    FileResult r;
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n && buf) {
        std::wstring w(buf, n);
        while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
        r.message = utf8_of(w);
    }
    if (buf) LocalFree(buf);
    if (r.message.empty()) r.message = "Windows error " + std::to_string(err);
    switch (err) {
        case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: r.status = FileStatus::not_found; break;
        case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE: case ERROR_WRITE_PROTECT: case ERROR_UNABLE_TO_REMOVE_REPLACED:
            r.status = FileStatus::access_denied;
            break;
        default: r.status = FileStatus::other;
    }
    return r;
}

// The answers a file gives while another program has it open; ReplaceFileW gives the last when
// the workbook is held.
bool is_held(DWORD err) {
    return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION ||
           err == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// A read-only file refuses writing for good: waiting would only delay the answer.
bool read_only(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

// The pauses between tries at a held file: short at first, since most holds end within a fraction
// of a second, then longer, until kHoldWait has passed since the first try.
class HoldWait {
public:
    // False, without pausing, once the time is up: the hold counts as lasting.
    bool pause() {
        using namespace std::chrono;
        const auto now = steady_clock::now();
        if (now >= deadline_) return false;
        const auto left = duration_cast<milliseconds>(deadline_ - now) + milliseconds(1);
        Sleep(static_cast<DWORD>(std::min(next_, left).count()));
        next_ = std::min(next_ * 2, kLongestPause);
        return true;
    }

private:
    static constexpr std::chrono::milliseconds kFirstPause{10};
    static constexpr std::chrono::milliseconds kLongestPause{200};
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kHoldWait;
    std::chrono::milliseconds next_ = kFirstPause;
};

std::function<void(const std::string&)>& before_move_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

void before_move(const std::wstring& new_file) {
    if (before_move_hook()) before_move_hook()(utf8_of(new_file));
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (valid()) CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    BOOL close() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return CloseHandle(h);
    }

private:
    HANDLE h_;
};

}  // namespace

bool is_regular_file(const std::string& path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

FileResult read_file(const std::string& path, std::string& out, size_t max_bytes) {
    Handle h(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return from_error(GetLastError());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.get(), &size)) return from_error(GetLastError());
    if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) return {FileStatus::too_large, "ファイルが大きすぎます"};
    out.assign(static_cast<size_t>(size.QuadPart), '\0');
    size_t done = 0;
    while (done < out.size()) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 24));
        if (!ReadFile(h.get(), out.data() + done, want, &got, nullptr)) return from_error(GetLastError());
        if (got == 0) break;
        done += got;
    }
    out.resize(done);
    return {};
}

namespace {

// One try of probe_lock; 0 when the file is free.
DWORD lock_once(const std::wstring& path) {
    Handle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return GetLastError();
    OVERLAPPED ov{};
    if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        const DWORD err = GetLastError();
        return err ? err : ERROR_LOCK_VIOLATION;
    }
    UnlockFileEx(h.get(), 0, 1, 0, &ov);
    return 0;
}

}  // namespace

FileResult probe_lock(const std::string& path) {
    const std::wstring w = wide(path);
    const bool worth_waiting = !read_only(w);
    HoldWait wait;
    DWORD err;
    while ((err = lock_once(w)) != 0 && is_held(err) && worth_waiting && wait.pause()) {
    }
    if (err == 0) return {};
    FileResult r = from_error(err);
    if (r.status == FileStatus::other) r.status = FileStatus::access_denied;
    return r;
}

namespace {

// Where a path ends up after every symbolic link and junction; the path itself when it is not a
// link or cannot be resolved.
std::filesystem::path final_path(const std::filesystem::path& p) {
    const DWORD a = GetFileAttributesW(p.wstring().c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT)) return p;
    Handle h(CreateFileW(p.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return p;
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
        buf.assign(n + 1, L'\0');
        n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= buf.size()) return p;
    buf.resize(n);
    // "\\?\C:\..." and "\\?\UNC\server\..." back to the ordinary forms the rest expects.
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) buf = L"\\\\" + buf.substr(8);
    else if (buf.rfind(L"\\\\?\\", 0) == 0) buf = buf.substr(4);
    return std::filesystem::path(buf);
}

// Temporary files ("~NAME.PID.N.tmp") that killed saves of this workbook left. A live save holds
// its file open without sharing, so deleting it fails; a dead one's file goes.
void remove_stale_temps(const std::filesystem::path& target) {
    const std::wstring pattern = (target.parent_path() / (L"~" + target.filename().wstring() + L".*.tmp")).wstring();
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(pattern.c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN)) continue;  // ours are hidden until renamed
        DeleteFileW((target.parent_path() / fd.cFileName).wstring().c_str());
    } while (FindNextFileW(find, &fd));
    FindClose(find);
}

// Removes the new file of a failed save. Should another program still hold it, it is hidden again,
// so that the next save of the workbook finds and removes it.
void remove_temp(const std::wstring& tmp) {
    if (!DeleteFileW(tmp.c_str())) SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY);
}

// 0 when ReplaceFileW can open both files now: the target for deleting, the new file for itself
// alone; else why not. A try that is bound to fail is not made: it can leave files behind (Wine's
// leaves an empty rf*.tmp beside the workbook each time).
DWORD free_for_replacing(const std::wstring& target, const std::wstring& tmp) {
    {
        Handle h(CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valid()) return GetLastError();
    }
    Handle h(CreateFileW(tmp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    return h.valid() ? 0 : GetLastError();
}

// MoveFileExW that waits out holds on either file; 0 or the last error.
DWORD move_waiting(const std::wstring& from, const std::wstring& to, bool worth_waiting) {
    HoldWait wait;
    for (;;) {
        before_move(from);
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        const DWORD err = GetLastError();
        if (!is_held(err) || !worth_waiting || !wait.pause()) return err;
    }
}

}  // namespace

FileResult replace_file(const std::string& path, std::string_view data) {
    // Through a symbolic link the workbook is the link's target: replacing the link would leave
    // the real file without the changes.
    const std::filesystem::path tpath = final_path(u8path(path));
    const std::wstring wtarget = tpath.wstring();
    remove_stale_temps(tpath);
    const DWORD attrs = GetFileAttributesW(wtarget.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return from_error(GetLastError());
    // Beside the target, on the same volume, so the replacement never copies across drives.
    std::wstring tmp;
    HANDLE raw = INVALID_HANDLE_VALUE;
    for (unsigned i = 0; i < 100 && raw == INVALID_HANDLE_VALUE; ++i) {
        tmp = (tpath.parent_path() / (L"~" + tpath.filename().wstring() + L"." +
                                      std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(i) + L".tmp"))
                  .wstring();
        raw = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (raw == INVALID_HANDLE_VALUE) return from_error(GetLastError());
    Handle h(raw);
    auto fail = [&](DWORD err) {
        if (h.valid()) h.close();
        DeleteFileW(tmp.c_str());
        return from_error(err);
    };
    size_t done = 0;
    while (done < data.size()) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 24));
        if (!WriteFile(h.get(), data.data() + done, want, &wrote, nullptr)) return fail(GetLastError());
        done += wrote;
    }
    if (!FlushFileBuffers(h.get())) return fail(GetLastError());
    if (!h.close()) return fail(GetLastError());
    // The target's own attributes (a hidden workbook stays hidden), should the replacement fall
    // back to a move. Read-only is left off: it would keep the new file from being cleaned up.
    SetFileAttributesW(tmp.c_str(), attrs & ~(FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_READONLY));
    // Another program may hold the workbook or the new file for a moment (see kHoldWait). The new
    // file stays until the last try.
    const bool worth_waiting = !(attrs & FILE_ATTRIBUTE_READONLY);
    HoldWait wait;
    DWORD err;
    for (;;) {
        before_move(tmp);
        err = free_for_replacing(wtarget, tmp);
        if (err == 0) {
            // ReplaceFileW keeps the target's ACL, attributes and creation time.
            if (ReplaceFileW(wtarget.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
                return {};
            err = GetLastError();
        }
        if (!is_held(err) || !worth_waiting || !wait.pause()) break;
    }
    if (err == ERROR_UNABLE_TO_MOVE_REPLACEMENT || err == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The target may already be renamed away: the new file may be the only complete copy, so
        // it is moved into place and never deleted.
        if (move_waiting(tmp, wtarget, true) == 0) return {};
        // Not hidden: the next save would take it for a killed save's leftover.
        SetFileAttributesW(tmp.c_str(), attrs & ~(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_READONLY));
        FileResult r = from_error(err);
        r.message += "\n保存した内容は次のファイルに残っています: " + utf8_of(tmp);
        return r;
    }
    if (is_held(err)) {
        remove_temp(tmp);
        return from_error(err);
    }
    // A file system without ReplaceFileW: a plain move, waiting out holds the same way.
    const DWORD err2 = move_waiting(tmp, wtarget, worth_waiting);
    if (err2 == 0) return {};
    remove_temp(tmp);
    return from_error(err2);
}

FileResult move_into_place(const std::string& from, const std::string& to) {
    const std::wstring wto = wide(to);
    const DWORD err = move_waiting(wide(from), wto, !read_only(wto));
    return err == 0 ? FileResult{} : from_error(err);
}

void set_before_move_hook(std::function<void(const std::string& new_file)> hook) {
    before_move_hook() = std::move(hook);
}

}  // namespace picori::platform
