// The sign-in order: token cache, refresh, browser flow; and how each can fail.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/token_store.h"
#include "net_fixture.h"

namespace picori::testing_net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Only the permission bits are kept, so the file type never enters the comparison with 0600. A
// path that stat cannot read gives -1, which matches no mode, so a missing file fails the check
// too.
int file_mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class SignIn : public NetFixture {};

TEST_F(SignIn, FirstRunUsesBrowserThenCacheIsReadWithoutTouchingIt) {
    {
        // The inner block destroys the first service before the files are examined, so the second
        // start below can rely only on what is on disk.
        auto service = connect();
        EXPECT_EQ(browser_opened_, 1);
        EXPECT_EQ(service->get_calendars().size(), 1u);
    }
    ASSERT_TRUE(fs::exists(cache_path()));
    EXPECT_EQ(file_mode(cache_path()), 0600);
    EXPECT_EQ(file_mode(platform::token_key_file()), 0600);
    std::string bytes = read_bytes(cache_path());
    for (const char* clear : {"ya29.", "1//local-", "local-calendar-secret", "access_token"})
        EXPECT_THAT(bytes, Not(HasSubstr(clear))) << "the cache holds " << clear << " in clear";

    auto mtime = fs::last_write_time(cache_path());
    auto service = connect();
    EXPECT_EQ(browser_opened_, 1);
    EXPECT_EQ(server_->token_request_count("refresh_token"), 0);
    EXPECT_EQ(read_bytes(cache_path()), bytes);
    EXPECT_EQ(fs::last_write_time(cache_path()), mtime);
    EXPECT_EQ(service->get_calendars().size(), 1u);
}

// The console tells a first sign-in from one that replaces a refused authorization.
TEST_F(SignIn, TheConsoleSaysWhyTheBrowserOpens) {
    // Neither sentence contains the other, so finding one and not the other tells the two cases
    // apart.
    const std::string first = "初回の認証のため、ブラウザで認証します";
    const std::string again = "保存済みの認証が無効になったため、ブラウザであらためて認証します";
    server_->set_token_lifetime(std::chrono::seconds(30));  // every start refreshes
    ::testing::internal::CaptureStdout();
    connect();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(first));
    EXPECT_THAT(out, Not(HasSubstr(again)));

    // The cache file stays as it is. The next start finds its token expired, has the refresh
    // refused, and so opens the browser a second time with the other message.
    server_->revoke_refresh_tokens();
    ::testing::internal::CaptureStdout();
    connect();
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(browser_opened_, 2);
    EXPECT_THAT(out, HasSubstr(again));
    EXPECT_THAT(out, Not(HasSubstr(first)));
}

TEST_F(SignIn, ExpiredTokenIsRefreshedKeepingTheRefreshToken) {
    // Shorter than the client's safety margin: every cached token counts as expired.
    server_->set_token_lifetime(std::chrono::seconds(30));
    connect();
    std::string first = read_bytes(cache_path());

    auto service = connect();
    EXPECT_EQ(browser_opened_, 1);
    // The server's count runs on across starts. The first sign-in is not counted under
    // refresh_token, so the second start's refresh makes 1 and the third start's makes 2.
    EXPECT_EQ(server_->token_request_count("refresh_token"), 1);
    EXPECT_NE(read_bytes(cache_path()), first);
    EXPECT_EQ(file_mode(cache_path()), 0600);
    EXPECT_EQ(service->get_calendars().size(), 1u);

    // The refresh answer had no refresh token; the stored one must still work.
    connect();
    EXPECT_EQ(server_->token_request_count("refresh_token"), 2);
    EXPECT_EQ(browser_opened_, 1);
}

TEST_F(SignIn, RefusedRefreshAtStartSignsInAfreshInTheSameStart) {
    server_->set_token_lifetime(std::chrono::seconds(30));
    connect();
    server_->revoke_refresh_tokens();

    auto service = connect();
    // The refused attempt counts too: one refresh request, then the browser.
    EXPECT_EQ(server_->token_request_count("refresh_token"), 1);
    EXPECT_EQ(browser_opened_, 2);
    EXPECT_EQ(service->get_calendars().size(), 1u);
    // The new authorization was kept: the next start refreshes it without the browser.
    connect();
    EXPECT_EQ(browser_opened_, 2);
}

TEST_F(SignIn, UnusableCredentialsFailWithoutBrowser) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, std::strerror(ENOENT)},
        {"web client", R"({"web":{"client_id":"x","client_secret":"y"}})", "デスクトップアプリ用"},
        {"not JSON", "client_id=x", "JSON"},
        {"no secret", R"({"installed":{"client_id":"x","auth_uri":"a","token_uri":"t"}})", "client_secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed first so that the row without content really meets no file;
        // fs::remove accepts a path that is already gone.
        fs::remove(credentials_path());
        if (c.content) write_bytes(credentials_path(), *c.content);
        try {
            connect();
            ADD_FAILURE() << "construction succeeded";
        } catch (const ServiceError& e) {
            EXPECT_THAT(e.what(), HasSubstr("credentials.json"));
            EXPECT_THAT(e.what(), HasSubstr(c.expected));
        }
        EXPECT_EQ(browser_opened_, 0);
        EXPECT_FALSE(fs::exists(cache_path()));
    }
}

TEST_F(SignIn, BadRedirectsFailTheConstructionWithoutCache) {
    struct Case {
        const char* name;
        std::function<void(local::LocalCalendarServer&)> setup;
        std::function<bool(const std::string&)> browser;
        std::string expected;
    };
    // The returned lambda outlives this call, so it copies name and value. It takes the genuine
    // redirect for the consent URL, changes one parameter and sends the result to the listener; an
    // empty value plays the part of a missing one.
    auto rewrite = [](std::string name, std::string value) {
        return [=](const std::string& url) { return browse(with_param(consent_redirect(url), name, value)); };
    };
    const std::vector<Case> cases = {
        {"consent refused", [](auto& s) { s.set_deny_consent(true); }, nullptr, "access_denied"},
        {"wrong state", nullptr, rewrite("state", "forged"), "state"},
        {"no state", nullptr, rewrite("state", ""), "state"},
        {"no code", nullptr, rewrite("code", ""), "認可コード"},
        {"calendar unticked", [](auto& s) { s.set_granted_scope("openid email"); }, nullptr, "カレンダーへのアクセス"},
        {"browser never returns", nullptr, [](const std::string&) { return true; }, "分以内"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server serves all the rows, so the refusal set by the first row and the scope set by
        // a later one must be undone before each.
        server_->set_deny_consent(false);
        server_->set_granted_scope("");
        if (c.setup) c.setup(*server_);
        browser_ = c.browser ? c.browser : net::follow_redirects_browser();
        ServiceOptions o = options();
        // The wait is cut to one second, as the row whose browser never returns has to sit it out
        // in full. The service is built directly below so that it gets these options.
        o.auth_timeout = std::chrono::seconds(1);
        try {
            GoogleService service(o);
            ADD_FAILURE() << "construction succeeded";
        } catch (const ServiceError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.expected));
        }
        // This also keeps the rows independent: with a cache left behind, the next row could start
        // without a browser at all.
        EXPECT_FALSE(fs::exists(cache_path()));
    }
}

TEST_F(SignIn, OtherRequestsToTheListenerDoNotDisturbIt) {
    browser_ = [](const std::string& url) {
        std::string redirect = consent_redirect(url);
        // The search starts at index 7, past the scheme's own slashes. With a host and port of 14
        // characters it stops at index 21, and the first 21 characters are the origin.
        std::string origin = redirect.substr(0, redirect.find('/', std::string("http://").size()));
        browse(origin + "/favicon.ico");
        browse(origin + "/");
        return browse(redirect);
    };
    auto service = connect();
    EXPECT_EQ(service->get_calendars().size(), 1u);
}

TEST_F(SignIn, UnreadableCacheCountsAsAbsent) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& cache)> damage;
    };
    const std::vector<Case> cases = {
        {"one byte flipped", [](const fs::path& p) {
             std::string b = read_bytes(p);
             b[b.size() / 2] ^= 0x01;
             write_bytes(p, b);
         }},
        {"truncated", [](const fs::path& p) { write_bytes(p, read_bytes(p).substr(0, 20)); }},
        {"empty", [](const fs::path& p) { write_bytes(p, ""); }},
        {"plain JSON", [](const fs::path& p) { write_bytes(p, R"({"access_token":"x","expiry":9999999999})"); }},
        {"key lost", [](const fs::path&) { fs::remove(platform::token_key_file()); }},
        {"protected but not JSON", [](const fs::path& p) { write_bytes(p, platform::protect_for_user("{oops")); }},
        {"expired, no refresh token", [](const fs::path& p) {
             // This one unprotects and parses, so the sign-in comes from the expired token with
             // nothing to renew it.
             write_bytes(p, platform::protect_for_user(R"({"access_token":"old","expiry":1})"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // After the first row the cache is the one written by the previous row's sign-in. The
        // count is read after this possible extra sign-in: the first row goes from 1 to 2, the
        // second from 2 to 3.
        if (!fs::exists(cache_path())) connect();
        int opened = browser_opened_;
        c.damage(cache_path());
        auto service = connect();
        EXPECT_EQ(browser_opened_, opened + 1);
        EXPECT_EQ(service->get_calendars().size(), 1u);
    }
}

}  // namespace
}  // namespace picori::testing_net
