// A signed-in world for whole passes: the local calendar service, a scratch directory with
// credentials.json, config.json and the workbook, scripted dialogs, and openpyxl as the checker.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/config_137.h"
#include "common/excel_service_137.h"
#include "google_app/google_service_137.h"
#include "google_app/logic_google_137.h"
#include "internal/net/scripted_browser.h"
#include "local_calendar.h"
#include "scripted_dialogs.h"
#include "../run_command.h"

namespace picori::testing {

namespace fs = std::filesystem;

// Each test gets its own scratch directory, settings and calendar server. Cases prepare the
// workbook, settings and stored events first, then run a pass. The pass sees them through the
// files in `dir` and a service built by `factory()`, and leaves its traces in `ui.log`, the
// workbook and the server.
class PassTest : public ::testing::Test {
public:  // the table-driven cases prepare the fixture through lambdas
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the path has to sit in a writable string.
        std::string tmpl = (fs::temp_directory_path() / "picori-pass-XXXXXX").string();
        dir = fs::path(mkdtemp(tmpl.data()));
        setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
        set_config_file(dir / "config.json");
        reset_optional_notice_for_tests();
        server = std::make_unique<local::LocalCalendarServer>();
        server->start();
        std::ofstream(dir / "credentials.json") << server->credentials_json().dump(2);
        calendar_id = server->add_calendar("業務予定");
        workbook = (dir / "予定表.xlsx").string();
        ui.file = workbook;
    }
    void TearDown() override {
        // The server goes before the directory. The error_code overload keeps a failed removal
        // from throwing out of the teardown.
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The lambda keeps `this` and reads `pace`, `connection_stall` and `api_host` only when a
    // service is built, so a test can change them until the pass starts. The fixture must outlive
    // the factory.
    ServiceFactory factory() {
        return [this] {
            ServiceOptions o;
            o.api_base = on_api_host(server->api_base());
            o.batch_uri = on_api_host(server->batch_uri());
            o.credentials_file = (dir / "credentials.json").string();
            o.token_cache_file = (dir / "token_cache.bin").string();
            o.open_browser = net::follow_redirects_browser();
            o.auth_timeout = std::chrono::seconds(10);
            o.sleep = [](std::chrono::milliseconds) {};  // waits pass on the client's own clock
            o.pace = pace;
            o.connection_stall = connection_stall;
            return std::make_unique<GoogleService>(o);
        };
    }

    // The service's URL under `api_host` when one is set (a name that only a test proxy knows).
    std::string on_api_host(std::string url) const {
        return api_host.empty() ? url : url.replace(url.find("127.0.0.1"), 9, api_host);
    }

    // The temporary stream closes at the end of the statement, so the whole file is on disk before
    // a pass reads it.
    void write_settings(const Json& settings) { std::ofstream(dir / "config.json") << settings.dump(2); }

    // The usual settings: headers in row 2, the default names.
    void write_default_settings(int header_row = 2) {
        write_settings(Json{{"header_names", Json::array({"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"})},
                            {"header_row", header_row},
                            {"header_mapping", HeaderMapping::defaults().to_json()}});
    }

    // The rows travel in a JSON file, so quotes or line breaks in a cell never meet the shell.
    void make_workbook(const Json& rows, const std::string& sheet = "予定表") {
        fs::path spec = dir / "spec.json";
        std::ofstream(spec) << Json{{"sheet", sheet}, {"rows", rows}}.dump();
        run_command("/usr/bin/python3 " PICORI_WB_TOOL " make '" + spec.string() + "' '" + workbook + "' 2>&1");
    }

    // No 2>&1 here, unlike in make_workbook: the output is parsed as JSON.
    Json dump_workbook() {
        return Json::parse(run_command("/usr/bin/python3 " PICORI_WB_TOOL " dump '" + workbook + "'"));
    }

    // Calls the pass handed to post() take effect only in run_queued(), so checks on `ui` belong
    // after it.
    void run_export() {
        run_export_process(ui, "業務予定", factory());
        ui.run_queued();
    }
    void run_import() {
        run_import_process(ui, "業務予定", factory());
        ui.run_queued();
    }

    std::vector<Json> events() { return server->stored_events(calendar_id); }

    fs::path dir;
    std::string workbook, calendar_id;
    std::unique_ptr<local::LocalCalendarServer> server;
    ScriptedDialogs ui;
    net::PaceLimits pace;
    std::chrono::milliseconds connection_stall{20000};
    std::string api_host;
};

// An event lacking any part of this path gives an empty string, not an exception.
inline std::string sync_uuid(const Json& event) {
    return event.value("/extendedProperties/private/sync_uuid"_json_pointer, std::string());
}

}  // namespace picori::testing
