// A signed-in world for the calendar client: an in-process local calendar service, a scratch
// directory holding credentials.json and the token cache, and a browser that records its use.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "google_app/google_service_137.h"
#include "internal/net/http_client.h"
#include "internal/net/scripted_browser.h"
#include "internal/net/url.h"
#include "local_calendar.h"

namespace picori::testing_net {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Where the consent page sends the browser, without going there.
inline std::string consent_redirect(const std::string& auth_url) {
    net::HttpClient client;
    return client.perform({"GET", auth_url, {}, std::nullopt}).header("location");
}

// The URL with one query parameter replaced, or removed when `value` is empty.
inline std::string with_param(const std::string& url, const std::string& name, const std::string& value) {
    auto params = net::parse_query(net::query_of(url));
    if (value.empty()) params.erase(name);
    else params[name] = value;
    net::Params list(params.begin(), params.end());
    return net::with_query(url.substr(0, url.find('?')), list);
}

// A wall-clock time in Tokyo, as the sheet's rows become.
inline DateTime tokyo(int y, int mo, int d, int h, int mi) {
    DateTime t;
    t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi;
    t.offset_minutes = 540;
    t.zone = "Asia/Tokyo";
    return t;
}

inline bool browse(const std::string& url) {
    net::HttpClient client;
    return client.perform({"GET", url, {}, std::nullopt}).status > 0;
}

class NetFixture : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        // DPAPI keeps the protection key with the user's profile.
        dir_ = fs::temp_directory_path() / ("picori-net-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
#else
        std::string tmpl = (fs::temp_directory_path() / "picori-net-XXXXXX").string();
        dir_ = fs::path(mkdtemp(tmpl.data()));
        // The protection key lives under the user's config directory: one per test.
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
#endif
        server_ = std::make_unique<local::LocalCalendarServer>();
        server_->start();
        write_bytes(credentials_path(), server_->credentials_json().dump(2));
        browser_ = net::follow_redirects_browser();
    }
    void TearDown() override {
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path credentials_path() const { return dir_ / "credentials.json"; }
    fs::path cache_path() const { return dir_ / "token_cache.bin"; }

    ServiceOptions options() {
        ServiceOptions o;
        o.api_base = server_->api_base();
        o.batch_uri = server_->batch_uri();
        o.credentials_file = credentials_path().string();
        o.token_cache_file = cache_path().string();
        o.open_browser = [this](const std::string& url) {
            ++browser_opened_;
            return browser_(url);
        };
        o.auth_timeout = std::chrono::seconds(5);
        o.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
        return o;
    }

    std::unique_ptr<GoogleService> connect() { return std::make_unique<GoogleService>(options()); }

    fs::path dir_;
    std::unique_ptr<local::LocalCalendarServer> server_;
    std::function<bool(const std::string&)> browser_;
    int browser_opened_ = 0;
    std::vector<std::chrono::milliseconds> sleeps_;
};

// Signed in once before each test, through the consent page.
class ConnectedFixture : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        service_ = connect();
    }
    void TearDown() override {
        service_.reset();
        NetFixture::TearDown();
    }
    std::unique_ptr<GoogleService> service_;
};

}  // namespace picori::testing_net
