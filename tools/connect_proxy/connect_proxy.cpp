/*
 * Accepts connections on the loopback address, reads an HTTP request head from each and, for
 * CONNECT, joins the client to the requested host and copies bytes between the two. One acceptor
 * thread hands every client to its own worker thread, which uses blocking calls from the request
 * head to the end of the tunnel. The workers share the target list, the open socket set and two
 * counters with the public methods. Stopping relies on that set: shutting the listed sockets down
 * wakes workers blocked on them so that they can be joined.
 */
#include "connect_proxy.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <sodium.h>

namespace picori::local {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kNoSignal = 0;
constexpr int kShutBoth = SD_BOTH;
void close_socket(Socket s) { ::closesocket(s); }
// The timeout of -1 waits without limit, so an idle tunnel stays up until one of its sockets has
// something to report.
int poll_sockets(pollfd* fds, int n) { return ::WSAPoll(fds, static_cast<ULONG>(n), -1); }
int same_prefix(const char* a, const char* b, size_t n) { return _strnicmp(a, b, n); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
// Sending to a peer that has closed then returns an error, which send_all reports as false,
// instead of raising SIGPIPE and ending the process.
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
void close_socket(Socket s) { ::close(s); }
int poll_sockets(pollfd* fds, int n) { return ::poll(fds, static_cast<nfds_t>(n), -1); }
int same_prefix(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
#endif

// One send may take only part of the data, so it repeats from the first unsent byte. False means
// the connection failed, possibly after some bytes went out.
bool send_all(Socket fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const int n = static_cast<int>(
            ::send(fd, data.data() + sent, static_cast<int>(data.size() - sent), kNoSignal));
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The request head, up to and with the blank line; empty when the client went away first.
std::string read_head(Socket fd) {
    std::string head;
    char c;
    // A head that reaches 16384 bytes without a blank line also gives an empty result, and the
    // connection is then closed without an answer.
    while (head.size() < 16384) {
        // Reading single bytes stops exactly after the blank line. A larger read could swallow the
        // first tunnel bytes, which must stay in the socket for pipe_both_ways.
        if (::recv(fd, &c, 1, 0) != 1) return {};
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
    }
    return {};
}

// Walks the lines after the request line and returns the first match without its leading blanks. A
// missing header and an empty one both give an empty string.
std::string header_value(const std::string& head, const std::string& name) {
    size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
        size_t start = line + 2, end = head.find("\r\n", start);
        std::string l = head.substr(start, end - start);
        size_t colon = l.find(':');
        // The prefix test ignores case, and the colon's position makes it a whole-name match: for
        // "Proxy-Authorization" the colon must be at index 19.
        if (colon != std::string::npos && same_prefix(l.c_str(), name.c_str(), name.size()) == 0 &&
            colon == name.size()) {
            std::string v = l.substr(colon + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
        line = end;
    }
    return {};
}

std::string base64(const std::string& s) {
    std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length from sodium counts the terminating NUL, which must go before the text is
    // compared: "ab" gets 5 bytes and ends as the 4 characters "YWI=".
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Takes dotted IPv4 text only and looks no names up, so a host name that was not mapped beforehand
// fails here. The caller owns the returned socket.
Socket connect_to(const std::string& address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return kNoSocket;
    Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == kNoSocket) return kNoSocket;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close_socket(fd);
        return kNoSocket;
    }
    return fd;
}

// Copies both ways until either side closes.
void pipe_both_ways(Socket a, Socket b) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll_sockets(fds, 2) < 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors go on to recv as well, whose result of zero or less ends the
            // tunnel. Both sockets are left for the callers to close.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int n = static_cast<int>(::recv(fds[i].fd, buf, sizeof buf, 0));
            if (n <= 0) return;
            if (!send_all(fds[1 - i].fd, std::string(buf, static_cast<size_t>(n)))) return;
        }
    }
}

}  // namespace

// The mutex guards open_fds, workers and targets, which several threads touch. The counters and
// the stop flag are atomic and are read without it.
struct ConnectProxy::Impl {
    ConnectProxyOptions options;
    Socket listen_fd = kNoSocket;
    int port = 0;
    std::thread acceptor;
    std::mutex mutex;
    std::set<Socket> open_fds;
    std::vector<std::thread> workers;
    std::vector<std::string> targets;
    std::atomic<long> tunnels{0}, refused{0};
    std::atomic<bool> stopping{false};

    void track(Socket fd, bool open) {
        std::lock_guard lock(mutex);
        if (open) open_fds.insert(fd);
        else open_fds.erase(fd);
    }

    void serve(Socket client) {
        track(client, true);
        handle(client);
        // Leave the set before closing: the system may reuse a closed socket's number, and stop()
        // would then shut down an unrelated connection.
        track(client, false);
        close_socket(client);
    }

    // Loops only while sign-ins are refused; an established tunnel, any other answer or a lost
    // client ends the connection.
    void handle(Socket client) {
        for (;;) {
            const std::string head = read_head(client);
            if (head.empty()) return;
            const std::string request_line = head.substr(0, head.find("\r\n"));
            if (request_line.rfind("CONNECT ", 0) != 0) {
                send_all(client, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            // In "CONNECT calendar.test:443 HTTP/1.1" the next space is at 25, so 17 characters
            // from index 8 give "calendar.test:443". It is recorded before the password check, so
            // a refused try and its repeat are two entries.
            const std::string target = request_line.substr(8, request_line.find(' ', 8) - 8);
            {
                std::lock_guard lock(mutex);
                targets.push_back(target);
            }
            if (!options.basic_credentials.empty() &&
                header_value(head, "Proxy-Authorization") != "Basic " + base64(options.basic_credentials)) {
                ++refused;
                // The connection stays open, as proxies keep it for the client's next try.
                if (!send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                      "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n"))
                    return;
                continue;
            }
            const size_t colon = target.rfind(':');
            std::string host = target.substr(0, colon);
            const int port = colon == std::string::npos ? 443 : std::atoi(target.c_str() + colon + 1);
            // Only the address is replaced; the port stays the one the client asked for, or 443
            // when it named none.
            if (auto known = options.hosts.find(host); known != options.hosts.end()) host = known->second;
            const Socket upstream = connect_to(host, port);
            if (upstream == kNoSocket) {
                send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            // Listed so that stop() can shut this side down too while the tunnel is being copied.
            track(upstream, true);
            // Counted before the 200 goes out, so a client that has seen the answer is already in
            // the count.
            ++tunnels;
            if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) pipe_both_ways(client, upstream);
            track(upstream, false);
            close_socket(upstream);
            return;
        }
    }
};

ConnectProxy::ConnectProxy(ConnectProxyOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

ConnectProxy::~ConnectProxy() { stop(); }

int ConnectProxy::start(int port) {
    // A repeated call returns 1, which is fine; only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    Impl& m = *impl_;
    m.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m.listen_fd == kNoSocket) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    int yes = 1;
    ::setsockopt(m.listen_fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m.listen_fd, 64) != 0)
        throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
#ifdef _WIN32
    int len = sizeof addr;
#else
    socklen_t len = sizeof addr;
#endif
    ::getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the socket, because with port 0 the system chose the number during bind.
    m.port = ntohs(addr.sin_port);
    m.acceptor = std::thread([&m] {
        for (;;) {
            Socket client = ::accept(m.listen_fd, nullptr, nullptr);
            // A failed accept ends the thread only once stopping is set; otherwise it tries again.
            if (client == kNoSocket) {
                if (m.stopping) return;
                continue;
            }
            std::lock_guard lock(m.mutex);
            // Finished threads stay in this list until stop() joins them.
            m.workers.emplace_back([&m, client] { m.serve(client); });
        }
    });
    return m.port;
}

void ConnectProxy::stop() {
    Impl& m = *impl_;
    // Does nothing if no socket was opened or stop() already ran, so the destructor may follow an
    // explicit stop. The flag is set before the listener closes, so the acceptor sees it when
    // accept fails.
    if (m.listen_fd == kNoSocket || m.stopping.exchange(true)) return;
    ::shutdown(m.listen_fd, kShutBoth);
    close_socket(m.listen_fd);
    // Joined first, so that no worker is added after the list is taken below.
    if (m.acceptor.joinable()) m.acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m.mutex);
        // Shutdown only wakes the blocked calls; each worker still closes its own sockets.
        for (Socket fd : m.open_fds) ::shutdown(fd, kShutBoth);
        workers.swap(m.workers);
    }
    // Joined without the mutex, since every worker needs it in track() on its way out and would
    // otherwise deadlock with this thread.
    for (auto& w : workers) w.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
long ConnectProxy::tunnels() const { return impl_->tunnels; }
long ConnectProxy::refused_sign_ins() const { return impl_->refused; }
std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

}  // namespace picori::local
