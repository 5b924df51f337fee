#include "internal/net/loopback_receiver.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <sodium.h>

#include "internal/net/url.h"

namespace picori::net {

namespace {

const char* kDonePage =
    "<!DOCTYPE html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>ピコリ_for_Google</title></head>"
    "<body style=\"font-family:sans-serif;margin:3em\"><h2>ピコリ_for_Google</h2>"
    "<p>認証が完了しました。このウィンドウは閉じてかまいません。</p></body></html>";

const char* kFailedPage =
    "<!DOCTYPE html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>ピコリ_for_Google</title></head>"
    "<body style=\"font-family:sans-serif;margin:3em\"><h2>ピコリ_for_Google</h2>"
    "<p>認証できませんでした。このウィンドウを閉じて、ピコリの画面のメッセージをご確認ください。</p></body></html>";

// sodium_memcmp takes the same time wherever the bytes differ, but reads one length from both
// buffers, so the sizes must match first.
bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Exactly one of code and error is filled on return; the GET handler relies on that to choose its
// page. The state is checked before the rest, so an error or code from a foreign request is never
// reported as ours.
RedirectOutcome judge_redirect(const std::string& query, const std::string& expected_state) {
    auto params = parse_query(query);
    RedirectOutcome out;
    auto state = params.find("state");
    if (state == params.end() || !same_secret(state->second, expected_state)) {
        out.error = "認証の応答が、このアプリの送った要求と一致しません (state 不一致)";
        return out;
    }
    // Checked before the code: an answer with an error would otherwise be reported as merely
    // lacking one.
    if (auto err = params.find("error"); err != params.end()) {
        out.error = err->second == "access_denied"
                        ? "Google アカウントへのアクセスが許可されませんでした (access_denied)"
                        : "認証に失敗しました (" + err->second + ")";
        return out;
    }
    auto code = params.find("code");
    if (code == params.end() || code->second.empty()) {
        out.error = "認証の応答に認可コードがありません";
        return out;
    }
    out.code = code->second;
    return out;
}

struct LoopbackReceiver::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string expected_state;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<RedirectOutcome> outcome;
    std::atomic<bool> finished{false};
};

LoopbackReceiver::LoopbackReceiver(std::string expected_state) : impl_(std::make_unique<Impl>()) {
    impl_->expected_state = std::move(expected_state);
    // The handler and the thread keep this raw pointer; it stays valid because the destructor
    // joins the thread before impl_ is freed.
    Impl* impl = impl_.get();
    // One request per connection, and a connection that stays silent (a browser's speculative
    // preconnect) is dropped after a second: shutting down waits for every open connection, and
    // with the default 5 s each sign-in would hang that long after the consent.
    impl->server.set_keep_alive_max_count(1);
    impl->server.set_keep_alive_timeout(1);
    impl->server.set_read_timeout(std::chrono::seconds(10));
    impl->server.Get("/", [impl](const httplib::Request& req, httplib::Response& res) {
        std::string query;
        // The server has already decoded the parameters, so they are encoded again for
        // judge_redirect; a bare & inside a value would otherwise split it.
        for (const auto& [name, value] : req.params) {
            if (!query.empty()) query += '&';
            query += url_encode(name) + "=" + url_encode(value);
        }
        bool is_redirect = req.has_param("code") || req.has_param("error") || req.has_param("state");
        if (!is_redirect) {
            res.status = 404;
            res.set_content("", "text/plain");
            return;
        }
        std::lock_guard lock(impl->mutex);
        // Only the first redirect counts: a reloaded page is shown the stored outcome and cannot
        // change it.
        if (!impl->outcome) {
            impl->outcome = judge_redirect(query, impl->expected_state);
            impl->cv.notify_all();
        }
        res.set_content(impl->outcome->error.empty() ? kDonePage : kFailedPage, "text/html; charset=utf-8");
    });
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("認証の受信用ポートを開けませんでした");
    impl->thread = std::thread([impl] {
        impl->server.listen_after_bind();
        // Ends the constructor's waiting loop if listening returns at once, when is_running()
        // might never be seen true.
        impl->finished = true;
    });
    // stop() only works once the accept loop runs; a stop before that would leave it running.
    while (!impl->server.is_running() && !impl->finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The join has to follow stop(), which makes listen_after_bind() return; destroying a thread that
// is still joinable would terminate the program.
LoopbackReceiver::~LoopbackReceiver() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackReceiver::port() const { return impl_->port; }

std::string LoopbackReceiver::redirect_uri() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

// The predicate covers an outcome stored before the call as well as spurious wake-ups. The outcome
// is copied, not taken, so a later call returns it again at once.
std::optional<RedirectOutcome> LoopbackReceiver::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait_for(lock, timeout, [&] { return impl_->outcome.has_value(); });
    return impl_->outcome;
}

}  // namespace picori::net
