// The token cache on Windows: DPAPI protection, and a sign-in whose credentials.json and cache
// lie in a working folder with a Japanese name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "google_app/google_service_137.h"
#include "internal/net/scripted_browser.h"
#include "internal/platform/token_store.h"
#include "local_calendar.h"
#include "windows_support.h"

namespace picori::windows_test {
namespace {

TEST(TokenProtection, RoundTripsForThisUserOnlyAndHidesTheText) {
    // Holds both words searched for below, plus non-ASCII text, so the round trip also covers
    // multi-byte characters.
    const std::string secret = R"({"refresh_token":"1//秘密-refresh","access_token":"ya29.secret"})";
    const std::string blob = platform::protect_for_user(secret);
    EXPECT_EQ(blob.find("refresh"), std::string::npos);
    EXPECT_EQ(blob.find("secret"), std::string::npos);
    EXPECT_EQ(platform::unprotect_for_user(blob), secret);

    std::string tampered = blob;
    // XOR with a non-zero value always changes the byte, whatever it was.
    tampered.back() ^= 0x5a;  // the blob's signature
    EXPECT_EQ(platform::unprotect_for_user(tampered), std::nullopt);
    // Damaged, shortened, empty or never protected input all give nullopt, not an exception or
    // partial text.
    EXPECT_EQ(platform::unprotect_for_user(blob.substr(0, blob.size() - 4)), std::nullopt);
    EXPECT_EQ(platform::unprotect_for_user(""), std::nullopt);
    EXPECT_EQ(platform::unprotect_for_user(secret), std::nullopt);
}

// Each test gets its own server, folder and browser count. The working folder belongs to the whole
// process, so it is switched in SetUp and put back in TearDown.
class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        server.add_calendar("業務予定");
        testing::write_bytes(dir / u8"credentials.json", server.credentials_json().dump(2));
        old_cwd = fs::current_path();
        fs::current_path(dir.path());  // credentials.json and the cache are found here
    }
    // Runs before the members are destroyed. Windows does not remove a folder that is still a
    // process's current one, so dir must be left first.
    void TearDown() override { fs::current_path(old_cwd); }

    // A client with the program's own file names, relative to the working folder.
    std::unique_ptr<GoogleService> connect() {
        ServiceOptions o;
        o.api_base = server.api_base();
        o.batch_uri = server.batch_uri();
        // The callback captures the fixture, so a client must not outlive the test. The count
        // rises before the browser runs, so failed attempts are counted too.
        o.open_browser = [this](const std::string& url) {
            ++browser_opened;
            return browser(url);
        };
        o.auth_timeout = std::chrono::seconds(10);
        return std::make_unique<GoogleService>(o);
    }

    std::vector<std::string> calendar_names(GoogleService& service) {
        std::vector<std::string> names;
        for (const auto& c : service.get_calendars()) names.push_back(c.value("summary", ""));
        return names;
    }

    local::LocalCalendarServer server;
    JapaneseDir dir;
    fs::path old_cwd;
    std::function<bool(const std::string&)> browser = net::follow_redirects_browser();
    int browser_opened = 0;
};

TEST_F(SignIn, TheBrowserOnceThenTheProtectedCache) {
    // The client is a temporary that dies with this statement, so the later connect() starts
    // without its in-memory state.
    EXPECT_THAT(calendar_names(*connect()), ::testing::Contains("業務予定"));
    EXPECT_EQ(browser_opened, 1);

    const std::string cache = testing::read_bytes(dir / u8"token_cache.bin");
    ASSERT_FALSE(cache.empty());
    EXPECT_EQ(cache.find("refresh_token"), std::string::npos);
    EXPECT_EQ(cache.find("access_token"), std::string::npos);
    const auto plain = platform::unprotect_for_user(cache);
    ASSERT_TRUE(plain);
    // Finding the field name in the decrypted text shows that its absence from the raw file comes
    // from the protection, not from a different spelling.
    EXPECT_NE(plain->find("refresh_token"), std::string::npos);

    EXPECT_THAT(calendar_names(*connect()), ::testing::Contains("業務予定"));
    // Still 1: the second client listed the calendars without a new sign-in.
    EXPECT_EQ(browser_opened, 1);
}

TEST_F(SignIn, ACacheThisUserCannotOpenMeansSigningInAgain) {
    testing::write_bytes(dir / u8"token_cache.bin", "not a DPAPI blob");
    EXPECT_THAT(calendar_names(*connect()), ::testing::Contains("業務予定"));
    EXPECT_EQ(browser_opened, 1);
    // The unreadable file was replaced during the sign-in by one this user can open.
    EXPECT_TRUE(platform::unprotect_for_user(testing::read_bytes(dir / u8"token_cache.bin")));
}

}  // namespace
}  // namespace picori::windows_test
