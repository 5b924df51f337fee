// Background work for the windows: a plain detached thread, because a sign-in may wait on the
// browser consent and nothing may await it at exit. The result, or the failure's text, is handed
// to the UI thread as a queued call, and dropped when the window that asked is gone.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

namespace picori {

template <class Owner, class Work, class Done, class Failed>
void run_detached(QPointer<Owner> owner, Work work, Done done, Failed failed) {
    std::thread([owner, work = std::move(work), done = std::move(done), failed = std::move(failed)]() mutable {
        std::optional<decltype(work())> result;
        std::string failure;
        try {
            result.emplace(work());
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [owner, result = std::move(result), failure = std::move(failure), done = std::move(done),
             failed = std::move(failed)]() mutable {
                if (!owner) return;
                if (result) done(std::move(*result));
                else failed(failure);
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace picori
