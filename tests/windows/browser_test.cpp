// The browser opener on Windows: only http(s) reaches ShellExecuteW, and the URL arrives whole.
#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/browser.h"
#include "windows_support.h"

namespace picori::windows_test {
namespace {

// Under Wine the prefix is the test's own: its http and https handlers can be pointed at
// hold_file.exe, which writes down the URL it was given. On a real Windows the user's
// browser choice is not touched, and these tests are skipped.
class BrowserOpener : public ::testing::Test {
protected:
    void SetUp() override {
        if (!under_wine()) GTEST_SKIP() << "needs a Wine prefix of its own";
        const std::wstring command = L"\"" + helper_exe().wstring() + L"\" record \"" + seen.wstring() + L"\" \"%1\"";
        for (const wchar_t* scheme : {L"http", L"https"}) {
            const std::wstring key = std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
            for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
                HKEY k;
                ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
                RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                               static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
                RegCloseKey(k);
            }
        }
    }

    // What the stand-in browser was given, waiting a while for it to start.
    std::string handed_over() {
        for (int i = 0; i < 100 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return fs::exists(seen) ? testing::read_bytes(seen) : "";
    }

    testing::TempDir tmp;
    fs::path seen = tmp.path() / L"opened.txt";
};

TEST_F(BrowserOpener, RefusesAnythingButWebAddresses) {
    for (const char* url : {"file:///C:/windows/system32/notepad.exe", "C:\\windows\\system32\\notepad.exe",
                            "notepad.exe", "javascript:alert(1)", "ms-settings:privacy", "\\\\server\\share\\x.exe",
                            "mailto:a@example.com", "-nohome", " https://example.com/", "https://example.com/ x",
                            "https://example.com/\n", ""}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(platform::open_in_browser(url));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(fs::exists(seen));
}

TEST_F(BrowserOpener, HandsTheWholeUrlOverFromAWorkerThread) {
    // The sign-in opens the browser from a worker thread, with non-ASCII in the query.
    const std::string url = "http://127.0.0.1:9/auth?state=予定&scope=a%20b&x=1";
    bool opened = false;
    std::thread([&] { opened = platform::open_in_browser(url); }).join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(handed_over(), url);
}

}  // namespace
}  // namespace picori::windows_test
