// The safety net around whole passes against the local calendar service.
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/file_ops.h"
#include "internal/safety/safety.h"
#include "pass_fixture.h"

namespace picori::testing {
namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service keeps its tokens in a state file here, so the test knows every token it issued.
class SafetyPassTest : public PassTest {
public:
    void SetUp() override {
        PassTest::SetUp();
        local::LocalCalendarOptions o;
        o.state_file = (dir / "service-state.json").string();
        server = std::make_unique<local::LocalCalendarServer>(o);
        server->start();
        std::ofstream(dir / "credentials.json") << server->credentials_json().dump(2);
        calendar_id = server->add_calendar("業務予定");
    }
};

TEST_F(SafetyPassTest, ImportAfterExportKeepsTheWorkbookAsItWasAndTheLogHoldsNoSecret) {
    write_default_settings();
    make_workbook(Json::array({Json::array({"予定表"}),
                               Json::array({"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"}),
                               Json::array({nullptr, "定例会議", "date:2026-12-18", "09:00", "date:2026-12-18", "10:00", "会議室A"}),
                               Json::array({nullptr, "出張", "date:2026-12-19", nullptr, "date:2026-12-20", nullptr, nullptr})}));
    run_export();
    ASSERT_EQ(events().size(), 2u);
    server->add_event(calendar_id, Json{{"summary", "来客対応"},
                                        {"start", {{"dateTime", "2026-12-21T13:00:00+09:00"}}},
                                        {"end", {{"dateTime", "2026-12-21T14:00:00+09:00"}}}});

    const std::string before_import = slurp(workbook);
    const fs::path backup = safety::keep_backup(workbook, "取り込み前");
    ui.answers = {true};
    run_import();
    ASSERT_NE(slurp(workbook), before_import) << "the import added a row";
    EXPECT_EQ(slurp(backup), before_import);
    EXPECT_EQ(backup.parent_path(), dir / "backup" / platform::u8path("予定表"));

    // The record the import would write: every event, and every message the pass showed as a reason.
    {
        safety::PassLog log("取り込み", workbook, "業務予定");
        int row = 3;
        for (const auto& e : events())
            log.row("更新", row++, e.value("summary", ""), e["start"].value("dateTime", ""), e.dump());
        for (const auto& l : ui.log) log.row("失敗", 0, "", "", l);
        // A listing that the service keeps refusing, with its own error text as the reason.
        local::Fault refused;
        refused.status = 500;
        server->fail_next(50, refused);
        try {
            factory()()->get_calendars();
        } catch (const std::exception& e) {
            log.row("失敗", 0, "", "", e.what());
        }
        EXPECT_TRUE(log.write("Google → Excel 取り込み完了\n更新:2  新規追加:1"));
    }

    const std::string text = slurp(safety::current_log_file());
    EXPECT_THAT(text, ::testing::HasSubstr("来客対応"));
    const Json state = Json::parse(slurp(dir / "service-state.json"));
    std::vector<std::string> secrets{"local-calendar-secret", "Bearer"};
    for (const auto& [token, expiry] : state["access_tokens"].items()) secrets.push_back(token);
    for (const auto& [token, scope] : state["refresh_tokens"].items()) secrets.push_back(token);
    ASSERT_GE(secrets.size(), 4u) << "the service issued tokens";
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
    const std::string credentials = slurp(dir / "credentials.json");
    EXPECT_EQ(text.find(credentials), std::string::npos);
}

}  // namespace
}  // namespace picori::testing
