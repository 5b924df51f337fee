// Whole passes on a company network: through the proxy that the environment names, a proxy that
// asks for a password, and no way out at all. A failure stops the pass before anything changes,
// with a box that says what to check.
#include <cstdlib>

#include <gmock/gmock.h>

#include "connect_proxy.h"
#include "pass_fixture.h"

using namespace picori;
using namespace picori::testing;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const Json kSheet = Json::array({
    Json::array({"2024年1月 予定"}),
    Json::array({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"}),
    Json::array({"定例会議", "date:2024-01-05", "09:30", "date:2024-01-05", "10:30", "会議室A"}),
    Json::array({"出張", "date:2024-01-10", nullptr, "date:2024-01-12", nullptr, nullptr}),
});

// The calendar service behind a proxy: its address goes by a name that only the proxy resolves,
// while the sign-in (the consent redirect, the token endpoint) stays on this machine, direct.
class NetworkPassTest : public PassTest {
public:
    void SetUp() override {
        PassTest::SetUp();
        for (const char* name : kNames) {
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            unsetenv(name);
        }
        api_host = "calendar.test";
    }
    void TearDown() override {
        proxy.reset();
        for (const char* name : kNames) unsetenv(name);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
        PassTest::TearDown();
    }

    void use_proxy(std::string basic = {}) {
        local::ConnectProxyOptions o;
        o.hosts[api_host] = "127.0.0.1";
        o.basic_credentials = std::move(basic);
        proxy = std::make_unique<local::ConnectProxy>(o);
        proxy->start();
        setenv("http_proxy", proxy->url().c_str(), 1);
        setenv("https_proxy", proxy->url().c_str(), 1);
    }

    // The boxes the pass showed, the file dialog left out.
    std::vector<std::string> boxes() const {
        std::vector<std::string> out;
        for (const auto& l : ui.log)
            if (l.rfind("file|", 0) != 0 && l.rfind("progress|", 0) != 0 && l.rfind("maximum|", 0) != 0)
                out.push_back(l);
        return out;
    }

    std::unique_ptr<local::ConnectProxy> proxy;

private:
    static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                             "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace

TEST_F(NetworkPassTest, ExportAndImportThroughTheProxy) {
    use_proxy();
    write_default_settings();
    make_workbook(kSheet);
    run_export();
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:2\n更新:0");
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(dump_workbook()["cells"]["G2"], "ID");

    ui = ScriptedDialogs{};
    ui.file = workbook;
    write_settings(Json{{"header_names", Json::array({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"})},
                        {"header_row", 2},
                        {"header_mapping", HeaderMapping::defaults().to_json()}});
    run_import();
    EXPECT_EQ(ui.log.back(), "complete|完了|Google → Excel 取り込み完了\n更新:0  新規追加:0\n変更なし:2");

    EXPECT_GE(proxy->tunnels(), 2);  // one pass, one client, one tunnel each at least
    for (const std::string& target : proxy->targets()) EXPECT_THAT(target, StartsWith("calendar.test:"));
}

TEST_F(NetworkPassTest, AProxyThatAsksForAPasswordStopsThePassBeforeAnyChange) {
    use_proxy("taro:secret");
    write_default_settings();
    make_workbook(kSheet);
    const Json before = dump_workbook();
    run_export();
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_THAT(shown[0], AllOf(StartsWith("show_error|エラー|プロキシサーバー " + proxy->url().substr(7) +
                                           " はサインインが必要です。\n"),
                                HasSubstr("ユーザー名とパスワード")));
    EXPECT_TRUE(ui.main_window_closed);
    EXPECT_TRUE(ui.of_kind("file").empty());  // stopped before the workbook was even asked for
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(dump_workbook(), before);
    EXPECT_EQ(server->call_count(), 0);
}

TEST_F(NetworkPassTest, NoWayOutGivesTheOfflineBoxAtEachPass) {
    struct Case {
        const char* name;
        bool through_proxy;  // a proxy that is down, or no proxy and a name nobody resolves
        bool import;
    } cases[] = {{"export, proxy down", true, false},
                 {"import, proxy down", true, true},
                 {"export, no network", false, false},
                 {"import, no network", false, true}};
    write_default_settings();
    make_workbook(kSheet);
    const Json before = dump_workbook();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui = ScriptedDialogs{};
        ui.file = workbook;
        unsetenv("http_proxy");
        if (c.through_proxy) setenv("http_proxy", "http://127.0.0.1:9", 1);  // discard: nothing listens
        c.import ? run_import() : run_export();
        const auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        // The export closes the window through show_error; the import keeps it open.
        EXPECT_THAT(shown[0], StartsWith(c.import ? "error|エラー|" : "show_error|エラー|"));
        EXPECT_THAT(shown[0], HasSubstr(c.through_proxy ? "プロキシサーバー 127.0.0.1:9 を通して calendar.test に接続できません"
                                                        : "|calendar.test に接続できません。\nインターネットに接続されているか"));
        EXPECT_TRUE(events().empty());
        EXPECT_EQ(dump_workbook(), before);
    }
}
