// What the Windows tests share: UTF-8 paths, a scratch folder with a Japanese name, and a second
// Windows program that holds a file.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "fixtures.h"
#include "internal/platform/executable_dir.h"

namespace picori::windows_test {

namespace fs = std::filesystem;

inline std::string utf8(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

inline fs::path helper_exe() { return platform::executable_dir() / L"hold_file.exe"; }

inline bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A folder named like the users' own ("予定 表": Japanese and a blank) inside a fresh temp folder.
class JapaneseDir {
public:
    JapaneseDir() : path_(tmp_.path() / u8"予定 表") { fs::create_directories(path_); }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::u8string& name) const { return path_ / name; }

private:
    testing::TempDir tmp_;
    fs::path path_;
};

// Runs hold_file.exe on `file` and returns once it holds it; it lets go after `for_ms`
// milliseconds when that is given, else at release() or in the destructor.
class Holder {
public:
    Holder(const wchar_t* mode, const fs::path& file, int for_ms = -1) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE out_read, out_write, in_read;
        if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&in_read, &in_write_, &inherit, 0))
            throw std::runtime_error("CreatePipe failed");
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_read;
        si.hStdOutput = out_write;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring cmd = L"\"" + helper_exe().wstring() + L"\" " + mode + L" \"" + file.wstring() + L"\"";
        if (for_ms >= 0) cmd += L" " + std::to_wstring(for_ms);
        const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_);
        CloseHandle(out_write);
        CloseHandle(in_read);
        if (!started) {
            CloseHandle(out_read);
            throw std::runtime_error("cannot start hold_file.exe: " + std::to_string(GetLastError()));
        }
        std::string said;
        char c;
        DWORD got = 0;
        while (said.find('\n') == std::string::npos && ReadFile(out_read, &c, 1, &got, nullptr) && got == 1) said += c;
        CloseHandle(out_read);
        if (said != "ready\n") {
            release();
            throw std::runtime_error("hold_file.exe did not hold the file: " + said);
        }
    }
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    void release() {
        if (in_write_) CloseHandle(in_write_);
        in_write_ = nullptr;
        if (pi_.hProcess) {
            WaitForSingleObject(pi_.hProcess, 10000);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
            pi_ = {};
        }
    }

private:
    HANDLE in_write_ = nullptr;
    PROCESS_INFORMATION pi_{};
};

}  // namespace picori::windows_test
