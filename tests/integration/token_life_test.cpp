// Whole exports while the authorization runs out or is withdrawn, and the texts that report it.
#include "pass_fixture.h"

using namespace picori;
using namespace picori::testing;

namespace {

Json two_rows(const std::string& id_a = "", const std::string& id_b = "") {
    return Json::array({
        Json::array({"2024年1月 予定"}),
        Json::array({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"}),
        Json::array({"定例会議", "date:2024-01-05", "09:30", "date:2024-01-05", "10:30", "", id_a}),
        Json::array({"出張", "date:2024-01-10", "", "date:2024-01-12", "", "", id_b}),
    });
}

}  // namespace

// Requests of a first export of two rows: calendar list, event list, then one call per row.
TEST_F(PassTest, ExportGoesOnWhenTheTokenRunsOutMidPass) {
    write_default_settings();
    make_workbook(two_rows());
    server->expire_access_tokens_at(4);
    run_export();
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:2\n更新:0");
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(server->token_request_count("refresh_token"), 1);
    EXPECT_EQ(server->auth_request_count(), 1);
}

TEST_F(PassTest, RefusedRefreshStopsTheExportAndKeepsTheCreatedIds) {
    write_default_settings();
    make_workbook(two_rows());
    server->revoke_access_at(4);
    run_export();

    ASSERT_EQ(events().size(), 1u);
    const std::string created = sync_uuid(events()[0]);
    auto stop = ui.of_kind("show_error");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].rfind("show_error|エラー|Google の認証が無効になったため、同期を途中で中止しました。\n"
                            "作成済みの予定の ID は Excel に書き込みました。\n"
                            "もう一度実行すると、ブラウザで認証してから続きを同期します。\n\n詳細：",
                            0),
              0u);
    EXPECT_NE(stop[0].find("invalid_grant"), std::string::npos);
    EXPECT_TRUE(ui.of_kind("complete").empty());
    EXPECT_TRUE(ui.main_window_closed);
    auto wb = dump_workbook();
    EXPECT_EQ(wb["cells"]["G3"], created);

    // The next export signs in afresh and creates only what is missing.
    ui = ScriptedDialogs{};
    ui.file = workbook;
    run_export();
    EXPECT_EQ(server->auth_request_count(), 2);
    EXPECT_TRUE(ui.of_kind("confirm_delete").empty());
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:1\n更新:1");
    auto evs = events();
    ASSERT_EQ(evs.size(), 2u);
    wb = dump_workbook();
    std::set<std::string> ids{sync_uuid(evs[0]), sync_uuid(evs[1])};
    EXPECT_EQ(ids, (std::set<std::string>{wb["cells"]["G3"], wb["cells"]["G4"]}));
}

TEST_F(PassTest, RevokedAccessAtStartSignsInAgainInTheSameExport) {
    write_default_settings();
    make_workbook(two_rows());
    factory()();  // signed in once; the cached token still looks valid afterwards
    server->revoke_access();
    run_export();
    EXPECT_EQ(server->auth_request_count(), 2);
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:2\n更新:0");
}

TEST_F(PassTest, FailedDeletionIsCountedInTheWarning) {
    write_default_settings();
    make_workbook(two_rows());
    run_export();
    const std::string kept = dump_workbook()["cells"]["G3"];
    Json sheet = two_rows(kept);
    sheet.erase(3);
    make_workbook(sheet);
    ui = ScriptedDialogs{};
    ui.file = workbook;
    ui.answers = {true};
    // Calendar list, event list, then the confirmed deletion.
    server->fail_request(server->api_request_count() + 3, {403, "forbidden"});
    run_export();
    EXPECT_EQ(ui.of_kind("confirm_delete").size(), 1u);
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(ui.log.back(), "complete_warning|完了|完了\n新規:0\n更新:1\n失敗:1");
}
