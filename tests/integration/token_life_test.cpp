// Whole exports while the authorization runs out or is withdrawn, and the texts that report it.
#include "pass_fixture.h"

using namespace picori;
using namespace picori::testing;

namespace {

const Json kHeader = Json::array({"タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考", "ID"});

// Sixty rows: batches of 10, 40 and 10 calls (a pass starts with a small one).
Json sixty_rows() {
    Json rows = Json::array({Json::array({"2024年1月 予定"}), kHeader});
    for (int i = 0; i < 60; ++i) {
        char day[32];
        std::snprintf(day, sizeof day, "date:2024-%02d-%02d", 1 + i / 28, 1 + i % 28);
        rows.push_back(Json::array({"予定" + std::to_string(i), day, "09:30", day, "10:30", "", ""}));
    }
    return rows;
}

Json two_rows(const std::string& id_a = "", const std::string& id_b = "") {
    return Json::array({
        Json::array({"2024年1月 予定"}),
        kHeader,
        Json::array({"定例会議", "date:2024-01-05", "09:30", "date:2024-01-05", "10:30", "", id_a}),
        Json::array({"出張", "date:2024-01-10", "", "date:2024-01-12", "", "", id_b}),
    });
}

}  // namespace

// Requests of a first export of sixty rows: calendar list, event list, then three batches.
TEST_F(PassTest, ExportGoesOnWhenTheTokenRunsOutMidPass) {
    write_default_settings();
    make_workbook(sixty_rows());
    server->expire_access_tokens_at(5);
    run_export();
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:60\n更新:0");
    EXPECT_EQ(events().size(), 60u);
    EXPECT_EQ(server->token_request_count("refresh_token"), 1);
    EXPECT_EQ(server->auth_request_count(), 1);
    EXPECT_EQ(server->api_request_count(), 6);  // the last batch went twice
}

TEST_F(PassTest, RefusedRefreshStopsTheExportAndKeepsTheCreatedIds) {
    write_default_settings();
    make_workbook(sixty_rows());
    server->revoke_access_at(5);
    run_export();

    ASSERT_EQ(events().size(), 50u);
    auto stop = ui.of_kind("show_error");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].rfind("show_error|エラー|Google の認証が無効になったため、同期を途中で中止しました。\n"
                            "作成済みの予定の ID は Excel に書き込みました。\n"
                            "もう一度実行すると、ブラウザで認証してから続きを同期します。\n\n詳細：",
                            0),
              0u);
    EXPECT_NE(stop[0].find("invalid_grant"), std::string::npos);
    EXPECT_TRUE(ui.of_kind("complete").empty());
    EXPECT_EQ(ui.of_kind("progress").back(), "progress|50|同期中 50/60");
    EXPECT_TRUE(ui.main_window_closed);
    auto wb = dump_workbook();
    for (const auto& ev : events()) {
        // Each created event finds its row by the ID written back.
        const int row = std::stoi(ev["summary"].get<std::string>().substr(std::string("予定").size())) + 3;
        EXPECT_EQ(wb["cells"]["G" + std::to_string(row)], sync_uuid(ev)) << row;
    }

    // The next export signs in afresh and creates only what is missing.
    ui = ScriptedDialogs{};
    ui.file = workbook;
    run_export();
    EXPECT_EQ(server->auth_request_count(), 2);
    EXPECT_TRUE(ui.of_kind("confirm_delete").empty());
    EXPECT_EQ(ui.log.back(), "complete|完了|完了\n新規:10\n更新:0\n変更なし:50");
    EXPECT_EQ(events().size(), 60u);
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
    server->fail_part(server->batch_part_count() + 1, {403, "forbidden"});
    run_export();
    EXPECT_EQ(ui.of_kind("confirm_delete").size(), 1u);
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(ui.log.back(), "complete_warning|完了|完了\n新規:0\n更新:0\n変更なし:1\n失敗:1\n\n失敗した行（1 件）\n"
                             "・削除「出張」: この予定を変更する権限がありません（他の人が作成した予定です）"
                             "（Google カレンダーがエラーを返しました (HTTP 403: Injected failure (forbidden))）");
}
