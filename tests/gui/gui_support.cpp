/*
 * Registers a googletest environment that creates the one QApplication before the first test runs.
 * Around each test, GuiTest turns on scripted boxes and points the settings at a scratch path,
 * then closes leftover windows. drain_deferred_deletes carries out their pending deletions, since
 * no event loop runs between the tests' own steps.
 */
#include "gui_support.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include <QWidget>

#include "google_app/main_window.h"

namespace picori::testing_gui {
namespace fs = std::filesystem;

namespace {
// One application for the whole program, offscreen unless the caller chose a platform.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            const std::string platform = "offscreen:configfile=" + fixture("screen_1920x1080.json").string();
            // Qt reads this variable when the QApplication is built, so it must be set before
            // that.
            qputenv("QT_QPA_PLATFORM", platform.c_str());
        }
        // QApplication refers to argc and argv for its whole life, hence the statics.
        static int argc = 1;
        static char arg0[] = "tests_gui";
        static char* argv[] = {arg0, nullptr};
        app_ = new QApplication(argc, argv);
        install_japanese_translations(*app_);
        app_->setQuitOnLastWindowClosed(false);
    }

private:
    QApplication* app_ = nullptr;  // left alive: late hand-backs of workers may still arrive
};
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
}  // namespace

fs::path fixture(const std::string& name) { return fs::path(__FILE__).parent_path() / "data" / name; }

ScratchDir::ScratchDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("picori_gui_" + std::to_string(rd()) + "_" + std::to_string(counter++));
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void GuiTest::SetUp() {
    ui_script::enable();
    config_ = scratch_.path() / "config.json";
    set_config_file(config_);
}

void GuiTest::TearDown() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        w->close();
    }
    // Boxes stay scripted until the deletions have run, so one raised while closing cannot wait
    // for a user.
    drain_deferred_deletes();
    ui_script::disable();
}

std::string GuiTest::read_config() const {
    std::ifstream in(config_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void drain_deferred_deletes() {
    for (int i = 0; i < 3; ++i) {
        // processEvents alone would leave deferred deletions pending here. Further rounds handle
        // what earlier ones queued.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

}  // namespace picori::testing_gui
