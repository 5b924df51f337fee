// Receives the consent redirect of the installed-application flow on 127.0.0.1, on a port
// that the operating system assigns.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace picori::net {

struct RedirectOutcome {
    std::string code;   // set when the redirect is good
    std::string error;  // Japanese text when it is not
};

class LoopbackReceiver {
public:
    // Listens at once; throws std::runtime_error when no port can be had.
    explicit LoopbackReceiver(std::string expected_state);
    ~LoopbackReceiver();
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    int port() const;
    std::string redirect_uri() const;  // http://127.0.0.1:<port>/

    // The first redirect that carries a code, an error or a state; other requests (a favicon,
    // a bare "/") are answered and ignored. Empty when the time runs out.
    std::optional<RedirectOutcome> wait(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Judges a redirect's parameters against the state that was sent.
RedirectOutcome judge_redirect(const std::string& query, const std::string& expected_state);

}  // namespace picori::net
