// Shared pieces of the window tests: the offscreen application, a scratch directory,
// a settings file of its own, and scripted boxes.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "common/config_137.h"
#include "common/ui_helpers_qt_137.h"

namespace picori::testing_gui {

std::filesystem::path fixture(const std::string& name);

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Every window test starts with scripted boxes and an empty settings file of its own.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string read_config() const;
    ScratchDir scratch_;
    std::filesystem::path config_;
};

// Processes events until `done` holds or the time is up.
template <class F>
bool wait_until(F done, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void drain_deferred_deletes();

}  // namespace picori::testing_gui
