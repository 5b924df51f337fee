// local_calendar: serves the local stand-in for Google's sign-in and Calendar API until stopped.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "local_calendar.h"

namespace {

// Prints to stderr and returns, leaving the exit status to the caller: 2 for a bad command line, 0
// when help was asked for.
void usage() {
    std::cerr << "usage: local_calendar [--port N] [--state FILE] [--token-lifetime SECONDS] [--latency MS]\n"
                 "                      [--fault N:STATUS[:REASON[:RETRY_AFTER]]]...\n"
                 "                      [--part-fault N:STATUS[:REASON[:RETRY_AFTER]]]... [--deny-consent]\n"
                 "                      [--batch-fault N:FAULT]... [--token-fault N:FAULT]... [--stall MS]\n"
                 "                      [--window CALLS:MS] [--per-second CALLS] [--rate-limit-status 403|429]\n"
                 "                      [--quota CALLS] [--write-credentials FILE] [--port-file FILE]\n"
                 "  --fault 3:503          the 3rd Calendar API request answers 503\n"
                 "  --fault 5:403:rateLimitExceeded\n"
                 "  --part-fault 2:429    the 2nd call inside batch requests answers 429\n"
                 "  --fault 4:drop         the 4th request: the connection closes before it is processed\n"
                 "  --batch-fault 3:lose   the 3rd batch request is processed, its answer never sent\n"
                 "  --batch-fault 3:stall  ... half its answer sent, then nothing for --stall MS\n"
                 "  --batch-fault 3:late:25000  held 25 s without a byte of answer, then stored\n"
                 "  --batch-fault 3:cut:20     answered 200 with a body that ends after 20 parts\n"
                 "  --batch-fault 3:omit:5     answered 200 without 5 of its parts\n"
                 "  --fault 2:proxy-502    a proxy's 502 page (also 503, 504); nothing processed\n"
                 "  --window 600:60000    at most 600 calls in any 60 s, as Google's per-user quota\n"
                 "  --per-second 5        at most 5 calls in any second\n"
                 "  --quota 1000          every call after the 1000th is 403 quotaExceeded\n";
}

}  // namespace

// Reads the whole command line before it creates the server, so a bad option ends the run with 2
// and nothing has been started. An exception while the server is set up or started ends it with 1,
// a stop by signal with 0.
int main(int argc, char** argv) {
    using namespace picori::local;
    LocalCalendarOptions options;
    // Keyed by ordinal, one map for each kind of fault. Giving the same option twice with the same
    // N keeps the later fault, because the assignment at the end of the fault branch overwrites
    // the earlier entry.
    std::map<long, Fault> faults, part_faults, batch_faults, token_faults;
    std::string credentials_file, port_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after the current option and moves the loop's own `i` past it, so the
        // loop doesn't read the value as an option. Call it once per option: a second call would
        // consume another argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") options.port = std::atoi(value().c_str());
        else if (arg == "--state") options.state_file = value();
        else if (arg == "--token-lifetime") options.token_lifetime = std::chrono::seconds(std::atol(value().c_str()));
        else if (arg == "--latency") options.latency = std::chrono::milliseconds(std::atol(value().c_str()));
        else if (arg == "--deny-consent") options.deny_consent = true;
        else if (arg == "--stall") options.stall = std::chrono::milliseconds(std::atol(value().c_str()));
        else if (arg == "--window") {
            std::string spec = value();
            // CALLS:MS is split at the first colon, so 600:60000 gives 600 calls in a window of
            // 60000 ms.
            size_t colon = spec.find(':');
            if (colon == std::string::npos) {
                usage();
                return 2;
            }
            options.limits.window_calls = std::atoi(spec.substr(0, colon).c_str());
            options.limits.window = std::chrono::milliseconds(std::atol(spec.substr(colon + 1).c_str()));
        } else if (arg == "--per-second") options.limits.calls_per_second = std::atoi(value().c_str());
        else if (arg == "--rate-limit-status") options.limits.rate_limit_status = std::atoi(value().c_str());
        else if (arg == "--quota") options.limits.quota_calls = std::atol(value().c_str());
        else if (arg == "--write-credentials") credentials_file = value();
        else if (arg == "--port-file") port_file = value();
        else if (arg == "--fault" || arg == "--part-fault" || arg == "--batch-fault" || arg == "--token-fault") {
            std::string spec = value();
            Fault f;
            // N ends at the first colon and the rest is split again below. With
            // 5:429:rateLimitExceeded:2 the ordinal is 5, `what` is 429, and `b` is the colon in
            // front of the reason.
            size_t a = spec.find(':');
            if (a == std::string::npos) {
                usage();
                return 2;
            }
            long ordinal = std::atol(spec.substr(0, a).c_str());
            std::string rest = spec.substr(a + 1);
            size_t b = rest.find(':');
            // Without a second colon `b` is npos, and substr then takes the whole rest.
            const std::string what = rest.substr(0, b);
            if (what == "drop") f.connection = Fault::Connection::drop;
            else if (what == "lose") f.connection = Fault::Connection::lose_answer;
            else if (what == "stall") f.connection = Fault::Connection::stall;
            else if (what == "late" || what == "cut" || what == "omit") {
                // late:MS holds the request that long; cut:N and omit:N shape a batch answer.
                f.connection = what == "late"  ? Fault::Connection::late_store
                               : what == "cut" ? Fault::Connection::cut_answer
                                               : Fault::Connection::omit_parts;
                // Here the field after the second colon is a number, not a reason: late:25000
                // gives a delay of 25000 ms, cut:20 gives 20 parts. Left out, it counts as 0.
                const long n = b == std::string::npos ? 0 : std::atol(rest.substr(b + 1).c_str());
                if (what == "late") f.delay = std::chrono::milliseconds(n);
                else f.parts = static_cast<int>(n);
                // The number has been used up. Clearing `b` keeps the block below from storing it
                // as the error reason too.
                b = std::string::npos;
            } else if (what.rfind("proxy-", 0) == 0) {
                f.connection = Fault::Connection::proxy;
                // Skips the six characters of "proxy-", so proxy-502 leaves 502 as the status.
                f.status = std::atoi(what.c_str() + 6);
            } else f.status = std::atoi(what.c_str());
            // Reason and retry time are both optional. 503::5 has an empty reason, which leaves
            // the choice of reason to the server, and a Retry-After of 5 seconds. Without the last
            // field the value stays at -1 and no such header is sent.
            if (b != std::string::npos) {
                std::string tail = rest.substr(b + 1);
                size_t c = tail.find(':');
                f.reason = tail.substr(0, c);
                if (c != std::string::npos) f.retry_after_seconds = std::atoi(tail.substr(c + 1).c_str());
            }
            (arg == "--fault"         ? faults
             : arg == "--part-fault"  ? part_faults
             : arg == "--batch-fault" ? batch_faults
                                      : token_faults)[ordinal] = f;
        } else {
            usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }

    // Stop cleanly on Ctrl+C or a TERM from the demo script, so the state file is complete.
    sigset_t stop_signals;
    // The signals must be blocked before the server creates its thread, because a new thread
    // inherits the mask of the one that creates it. With an unblocked thread around, a TERM could
    // be delivered there and end the process by default action, before stop() has run.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        LocalCalendarServer server(options);
        // Faults are installed before start(), so that even the first request to arrive can be hit
        // by one.
        for (const auto& [ordinal, f] : faults) server.fail_request(ordinal, f);
        for (const auto& [ordinal, f] : part_faults) server.fail_part(ordinal, f);
        for (const auto& [ordinal, f] : batch_faults) server.fail_batch(ordinal, f);
        for (const auto& [ordinal, f] : token_faults) server.fail_token_request(ordinal, f);
        // With port 0 the operating system picks the port, so the real number is known from here
        // on. The files and the message below depend on that.
        int port = server.start();
        // The temporary stream is closed at the end of its statement. The port file comes second,
        // so a script that waits for it can count on the credentials having been written before.
        if (!credentials_file.empty()) std::ofstream(credentials_file) << server.credentials_json().dump(2) << "\n";
        if (!port_file.empty()) std::ofstream(port_file) << port << "\n";
        std::cout << "local_calendar: " << server.base_url() << "/ (Ctrl+C で終了)" << std::endl;
        int received = 0;
        // Blocks until SIGINT or SIGTERM is pending. One that arrived during start-up has stayed
        // pending because of the mask, so it isn't lost and ends the wait at once.
        sigwait(&stop_signals, &received);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "local_calendar: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
