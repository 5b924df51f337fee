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
    // The service is assigned after the base set-up, so everything tied to it is made here again:
    // credentials.json must come from this server, and calendar_id must name a calendar on it.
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
    // The title sits in row 1 and the headings in row 2, so the first task is row 3, the number
    // looked for in the log below. The second task has no times.
    make_workbook(Json::array({Json::array({"予定表"}),
                               Json::array({"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"}),
                               Json::array({nullptr, "定例会議", "date:2026-12-18", "09:00", "date:2026-12-18", "10:00", "会議室A"}),
                               Json::array({nullptr, "出張", "date:2026-12-19", nullptr, "date:2026-12-20", nullptr, nullptr})}));
    run_export();
    ASSERT_EQ(events().size(), 2u);
    // Added on the service alone, so the import has exactly one event that the workbook lacks.
    server->add_event(calendar_id, Json{{"summary", "来客対応"},
                                        {"start", {{"dateTime", "2026-12-21T13:00:00+09:00"}}},
                                        {"end", {{"dateTime", "2026-12-21T14:00:00+09:00"}}}});

    // Taken after the export, since that pass writes back to the workbook; the copy made before
    // the import must equal this state, not the original one.
    const std::string before_import = slurp(workbook);
    // Fresh dialogs drop what the export recorded. The single true answers the import's question.
    ui = ScriptedDialogs{};
    ui.file = workbook;
    ui.answers = {true};
    run_import();
    ASSERT_NE(slurp(workbook), before_import) << "the import added a row";
    std::vector<fs::path> copies;
    fs::path before_the_import;
    for (const auto& e : fs::directory_iterator(dir / "backup" / platform::u8path("予定表"))) {
        copies.push_back(e.path());
        // Directory order is unspecified, so the copy is found by the label in its name.
        if (platform::path_utf8(e.path().filename()).find("取り込み前") != std::string::npos) before_the_import = e.path();
    }
    ASSERT_EQ(copies.size(), 2u) << "one before the export's write-back, one before the import";
    ASSERT_FALSE(before_the_import.empty());
    EXPECT_TRUE(slurp(before_the_import) == before_import) << "the copy is the workbook's bytes before the import";

    // The passes' own record names what each did; a failed listing's text goes in as a reason too.
    {
        safety::PassLog log("取り込み", workbook, "業務予定");
        local::Fault refused;
        refused.status = 500;
        // Fifty refusals are queued so that a repeated call meets the same answer and the listing
        // ends in an exception.
        server->fail_next(50, refused);
        try {
            factory()()->get_calendars();
        } catch (const std::exception& e) {
            log.row("失敗", 0, "", "", e.what());
        }
        EXPECT_TRUE(log.write("中止"));
    }

    const std::string text = slurp(safety::current_log_file());
    EXPECT_THAT(text, ::testing::HasSubstr("\t書き出し\t"));
    EXPECT_THAT(text, ::testing::HasSubstr("\t新規\t3\t定例会議\t"));
    EXPECT_THAT(text, ::testing::HasSubstr("\t新規\t\t来客対応\t2026-12-21"));
    const Json state = Json::parse(slurp(dir / "service-state.json"));
    std::vector<std::string> secrets{"local-calendar-secret", "Bearer"};
    // The state file uses the tokens as object keys, so the key of each item is the secret to look
    // for.
    for (const auto& [token, expiry] : state["access_tokens"].items()) secrets.push_back(token);
    for (const auto& [token, scope] : state["refresh_tokens"].items()) secrets.push_back(token);
    // Two strings are fixed, so 4 proves that at least two tokens were read and the loop below
    // does not pass for lack of them.
    ASSERT_GE(secrets.size(), 4u) << "the service issued tokens";
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
    const std::string credentials = slurp(dir / "credentials.json");
    EXPECT_EQ(text.find(credentials), std::string::npos);
}

// A backup that cannot be made stops the pass before the calendar or the workbook changes.
TEST_F(SafetyPassTest, ABackupFolderThatCannotBeWrittenStopsThePassFirst) {
    write_default_settings();
    make_workbook(Json::array({Json::array({"予定表"}),
                               Json::array({"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"}),
                               Json::array({nullptr, "定例会議", "date:2026-12-18", "09:00", "date:2026-12-18", "10:00"})}));
    // A regular file where the folder should go stops its creation whatever the user's rights are.
    std::ofstream(dir / "backup") << "not a folder";
    const std::string before = slurp(workbook);
    run_export();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(slurp(workbook), before);
    ASSERT_FALSE(ui.of_kind("error").empty());
    EXPECT_THAT(ui.of_kind("error")[0], ::testing::HasSubstr("error|バックアップエラー|"));

    // The import needs something to write, or it might end before it reaches the backup.
    server->add_event(calendar_id, Json{{"summary", "来客対応"},
                                        {"start", {{"dateTime", "2026-12-21T13:00:00+09:00"}}},
                                        {"end", {{"dateTime", "2026-12-21T14:00:00+09:00"}}}});
    ui = ScriptedDialogs{};
    ui.file = workbook;
    ui.answers = {true};
    run_import();
    EXPECT_EQ(slurp(workbook), before);
    // ui was replaced, so index 0 is the import's own error; at() throws if none was shown.
    EXPECT_THAT(ui.of_kind("error").at(0), ::testing::HasSubstr("ブックは変更していません。"));
}

}  // namespace
}  // namespace picori::testing
