// A small HTTP proxy that opens CONNECT tunnels, as company proxies do, for tests and manual
// runs. It can demand a password (Basic, answering 407 without one), and it knows host names
// that the machine's own resolver does not, so that a test can send a "remote" host through it
// while this machine's own addresses stay direct. Plain sockets: POSIX and Winsock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace picori::local {

struct ConnectProxyOptions {
    // Names the proxy resolves itself, e.g. {"calendar.test", "127.0.0.1"}. Other names fail with
    // 502, as behind a proxy whose resolver does not know them; IP addresses are used as they are.
    std::map<std::string, std::string> hosts;
    // Non-empty: every CONNECT must carry "Proxy-Authorization: Basic" with this "user:password",
    // or it is answered 407 with "Proxy-Authenticate: Basic".
    std::string basic_credentials;
};

class ConnectProxy {
public:
    explicit ConnectProxy(ConnectProxyOptions options = {});
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // Listens on 127.0.0.1 (port 0: the system picks) and serves on background threads.
    // Returns the port. Throws std::runtime_error.
    int start(int port = 0);
    void stop();

    std::string url() const;  // http://127.0.0.1:<port>
    long tunnels() const;     // CONNECT requests that got a tunnel
    long refused_sign_ins() const;  // 407 answers
    // The "host:port" targets of every CONNECT request, in order of arrival.
    std::vector<std::string> targets() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace picori::local
