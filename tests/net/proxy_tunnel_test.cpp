// The calendar client behind a company proxy: the proxy comes from the environment, the calendar
// service is reached through a CONNECT tunnel, the sign-in receiver and the local token endpoint
// stay direct, and each way of failing gets its own Japanese text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "connect_proxy.h"
#include "internal/platform/proxy.h"
#include "net_fixture.h"

namespace picori::testing_net {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The proxy variables as a test sets them; the ones the machine had come back afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment() {
        for (const char* name : kNames) {
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            unsetenv(name);
        }
    }
    ~ProxyEnvironment() {
        for (const char* name : kNames) unsetenv(name);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }
    void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

private:
    static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                             "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

// The local service's address under a name that only the proxy knows: this machine cannot
// resolve it, so a request can only get there through the proxy.
constexpr char kRemoteName[] = "calendar.test";

class ProxyFixture : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        env_ = std::make_unique<ProxyEnvironment>();
    }
    void TearDown() override {
        env_.reset();
        NetFixture::TearDown();
    }

    std::string remote(std::string url) const {
        return url.replace(url.find("127.0.0.1"), 9, kRemoteName);
    }
    ServiceOptions remote_options() {
        ServiceOptions o = options();
        o.api_base = remote(server_->api_base());
        o.batch_uri = remote(server_->batch_uri());
        return o;
    }
    std::unique_ptr<local::ConnectProxy> start_proxy(std::string basic = {}) {
        local::ConnectProxyOptions po;
        po.hosts[kRemoteName] = "127.0.0.1";
        po.basic_credentials = std::move(basic);
        auto proxy = std::make_unique<local::ConnectProxy>(po);
        proxy->start();
        return proxy;
    }
    // The failure text of listing the calendars.
    std::string failure_of_listing() {
        try {
            GoogleService(remote_options()).get_calendars();
        } catch (const ServiceError& e) {
            return e.what();
        }
        ADD_FAILURE() << "the listing did not fail";
        return {};
    }

    std::unique_ptr<ProxyEnvironment> env_;
};

TEST_F(ProxyFixture, EnvironmentChoosesTheProxyPerSchemeAndNoProxyAndLoopbackStayDirect) {
    env_->set("https_proxy", "proxy.corp:8080");
    env_->set("http_proxy", "http://plain.corp:3128");
    env_->set("no_proxy", "intranet.corp");
    platform::SystemProxy proxy;
    EXPECT_EQ(proxy.for_url("https://www.googleapis.com/calendar/v3").proxy, "http://proxy.corp:8080");
    EXPECT_EQ(proxy.for_url("http://calendar.test:80/").proxy, "http://plain.corp:3128");
    EXPECT_EQ(proxy.for_url("https://wiki.intranet.corp/").proxy, "");
    EXPECT_EQ(proxy.for_url("http://127.0.0.1:8080/token").proxy, "");
    // Decided once per host for the life of the object (one pass).
    env_->set("https_proxy", "other.corp:1");
    EXPECT_EQ(proxy.for_url("https://www.googleapis.com/calendar/v3/users").proxy, "http://proxy.corp:8080");
}

TEST_F(ProxyFixture, APassGoesThroughTheProxyWhileTheSignInStaysDirect) {
    auto proxy = start_proxy();
    env_->set("http_proxy", proxy->url());
    env_->set("https_proxy", proxy->url());
    GoogleService service(remote_options());
    const std::string calendar = server_->add_calendar("業務予定");
    ASSERT_EQ(service.get_calendars().size(), 2u);
    std::vector<EventWrite> writes(3, EventWrite{EventWrite::Kind::insert, {}, GoogleService::_convert_to_google_event(
                                                     {"id-1", "会議", tokyo(2024, 1, 5, 9, 30), tokyo(2024, 1, 5, 10, 0), ""})});
    int ok = 0;
    service.write_events(calendar, writes, [&](size_t, const WriteResult& r) { ok += r.ok; });
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(server_->stored_events(calendar).size(), 3u);
    EXPECT_GE(proxy->tunnels(), 1);
    // Only the calendar service went through the proxy: the consent redirect to the receiver
    // and the token endpoint, both on this machine, never did.
    for (const std::string& target : proxy->targets()) EXPECT_EQ(target.rfind(kRemoteName, 0), 0u) << target;
    EXPECT_EQ(server_->token_request_count("authorization_code"), 1);
}

TEST_F(ProxyFixture, AProxyThatAsksForAPasswordIsNamedAndNothingIsSent) {
    auto proxy = start_proxy("taro:secret");
    env_->set("http_proxy", proxy->url());
    const std::string proxy_name = proxy->url().substr(7);
    const long before = server_->api_request_count();
    EXPECT_THAT(failure_of_listing(),
                AllOf(HasSubstr("プロキシサーバー " + proxy_name + " はサインインが必要です"),
                      HasSubstr("ユーザー名とパスワードを求めています"), Not(HasSubstr("secret"))));
    EXPECT_GE(proxy->refused_sign_ins(), 1);
    EXPECT_EQ(proxy->tunnels(), 0);
    EXPECT_EQ(server_->api_request_count(), before);
}

TEST_F(ProxyFixture, OfflineTextsForARefusingProxyAnUnknownHostAndAnUnreachableOne) {
    // A port on which nothing listens: a proxy that is down.
    int closed_port = 0;
    {
        auto probe = start_proxy();
        closed_port = std::stoi(probe->url().substr(17));
    }
    env_->set("http_proxy", "http://127.0.0.1:" + std::to_string(closed_port));
    EXPECT_THAT(failure_of_listing(),
                AllOf(HasSubstr("プロキシサーバー 127.0.0.1:" + std::to_string(closed_port) + " を通して calendar.test に接続できません"),
                      HasSubstr("インターネットに接続されているか"), HasSubstr("詳細: ")));

    // Direct, a name that no resolver knows: what a machine without a network sees.
    env_.reset();
    env_ = std::make_unique<ProxyEnvironment>();
    EXPECT_THAT(failure_of_listing(), AllOf(HasSubstr("calendar.test に接続できません"),
                                            HasSubstr("インターネットに接続されているか（LAN ケーブル、Wi-Fi）"),
                                            Not(HasSubstr("プロキシ"))));

    // Through a working proxy that cannot reach the host.
    auto proxy = start_proxy();
    env_->set("http_proxy", proxy->url());
    ServiceOptions o = remote_options();
    o.api_base = "http://nowhere.test:1/calendar/v3";
    try {
        GoogleService(o).get_calendars();
        ADD_FAILURE() << "the listing did not fail";
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), net::TransportFailure::offline);
        EXPECT_THAT(e.what(), HasSubstr("を通して nowhere.test に接続できません"));
    }
}

TEST_F(ProxyFixture, AFailedSecureConnectionNamesTheHostAndTheInspectingNetwork) {
    // https to a port that speaks plain http: the handshake fails.
    ServiceOptions o = options();
    o.api_base = "https://" + server_->api_base().substr(7);
    try {
        GoogleService(o).get_calendars();
        ADD_FAILURE() << "the listing did not fail";
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), net::TransportFailure::tls);
        EXPECT_THAT(e.what(), AllOf(HasSubstr("127.0.0.1 との接続が安全であることを確認できませんでした"),
                                    HasSubstr("TLS インスペクション"), HasSubstr("詳細: ")));
    }
}

// Connected but never answered is a timeout, not "offline": the network is there.
TEST(TransportFailures, AnUnansweredRequestTimesOutAsSuch) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);  // the kernel completes the handshake; nobody ever reads
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    net::HttpClientOptions o;
    o.timeout = std::chrono::seconds(1);
    net::HttpClient client(o);
    try {
        client.perform({"GET", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, std::nullopt});
        ADD_FAILURE() << "an answer came";
    } catch (const net::TransportError& e) {
        EXPECT_EQ(e.kind(), net::TransportFailure::timeout) << e.detail();
        EXPECT_THAT(e.what(), HasSubstr("127.0.0.1 からの応答が時間内にありませんでした。"));
    }
    ::close(fd);
}

}  // namespace
}  // namespace picori::testing_net
