// hold_file share PATH [MS]   opens PATH the way Excel does (others may only read it)
// hold_file lock PATH [MS]    opens PATH shared and locks its first byte
// hold_file scan PATH [MS]    opens PATH for reading the way a virus scanner or the indexer does
//                             (others may read and write it, but not rename or delete it)
// hold_file record OUT TEXT   writes TEXT to OUT as UTF-8 (stands in for the browser)
// The holding forms print "ready" once they hold the file, and let go after MS milliseconds, or
// when their input closes.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Straight to the pipe: the C runtime's text mode would turn "\n" into "\r\n".
void say(const std::string& text) {
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

void wait_for_input_to_close() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[64];
    DWORD got = 0;
    while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    }
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3) return 2;
    const std::wstring mode = argv[1];
    if (mode == L"record" && argc == 4) {
        HANDLE h = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 1;
        const std::string text = utf8(argv[3]);
        DWORD wrote = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
        CloseHandle(h);
        return 0;
    }
    const bool lock = mode == L"lock", scan = mode == L"scan";
    if (!lock && !scan && mode != L"share") return 2;
    HANDLE h = CreateFileW(argv[2], scan ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                           lock || scan ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        say("cannot open: " + std::to_string(GetLastError()) + "\n");
        return 1;
    }
    OVERLAPPED ov{};
    if (lock && !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        say("cannot lock: " + std::to_string(GetLastError()) + "\n");
        return 1;
    }
    say("ready\n");
    if (argc == 4) Sleep(static_cast<DWORD>(_wtoi(argv[3])));
    else wait_for_input_to_close();
    if (lock) UnlockFileEx(h, 0, 1, 0, &ov);
    CloseHandle(h);
    return 0;
}
