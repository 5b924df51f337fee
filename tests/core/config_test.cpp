/*
 * Checks reading and writing of config.json against real files. The fixture gives each test a
 * directory of its own and points the library at a file in it; tests then write raw bytes, call
 * the library and compare the bytes or messages that result. Reading has to survive anything in
 * the file by giving an empty object, while config_problem says what is wrong and
 * keep_unreadable_config makes a copy before the file is replaced. Saving has to keep members it
 * does not know and leave the old file whole when it fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "common/config_137.h"

namespace fs = std::filesystem;
using picori::Json;

namespace {

// Binary mode keeps line ends as they are on disk, which the byte comparisons need. A file that
// cannot be opened reads as empty text.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The stream closes on return, so the bytes are on file before the
// library reads them.
void write_file(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// The process id and the test name make the directory unique, so tests running side by side do not
// touch each other's files. Every test starts without a config.json.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("picori_config_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an interrupted run with the same process id would otherwise bring
        // old files into the test.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "config.json";
        picori::set_config_file(path);
    }
    void TearDown() override {
        // A test may have taken away write permission, and without it the files inside could not
        // be deleted.
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }
    fs::path dir, path;
};

// What the settings dialog writes on a first run: header_names, header_row, header_mapping.
Json first_run_settings() {
    // Starts from what is on file and sets three members on top, so other settings would be
    // carried along.
    Json data = picori::load_all();
    data["header_names"] = Json::array({"ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"});
    data["header_row"] = 2;
    data["header_mapping"] = picori::HeaderMapping{"タスク", "開始日", "終了日", "備考", "開始時刻", "終了時刻", ""}.to_json();
    return data;
}

}  // namespace

TEST_F(ConfigFile, FirstSaveWritesTheDocumentedLayoutByteForByte) {
    picori::save_all(first_run_settings());
    // The text fixes member order, two-space indentation, Japanese written unescaped and no line
    // break at the end.
    const std::string expected =
        "{\n"
        "  \"header_names\": [\n"
        "    \"ID\",\n"
        "    \"タスク\",\n"
        "    \"開始日\",\n"
        "    \"開始時刻\",\n"
        "    \"終了日\",\n"
        "    \"終了時刻\",\n"
        "    \"備考\"\n"
        "  ],\n"
        "  \"header_row\": 2,\n"
        "  \"header_mapping\": {\n"
        "    \"title\": \"タスク\",\n"
        "    \"start_date\": \"開始日\",\n"
        "    \"end_date\": \"終了日\",\n"
        "    \"body\": \"備考\",\n"
        "    \"start_time\": \"開始時刻\",\n"
        "    \"end_time\": \"終了時刻\",\n"
        "    \"category\": \"\"\n"
        "  }\n"
        "}";
    EXPECT_EQ(read_file(path), expected);
    // No temporary file may remain after a successful save.
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

TEST_F(ConfigFile, SaveKeepsUnknownMembersAndPositions) {
    // The two long integers do not fit in 64 bits; they must come back digit for digit and not as
    // rounded floating-point numbers.
    write_file(path, R"({"timezone": "Asia/Seoul", "header_row": 5, "id_col": "同期ID", "extra": [1, {}],)"
                     R"( "big": 123456789012345678901234567890, "more": {"n": -98765432109876543210, "f": 1.5}})");
    Json data = picori::load_all();
    data["header_names"] = Json::array();
    data["header_row"] = 3;
    data["header_mapping"] = Json::object();
    picori::save_all(data);
    // header_row gets its new value in its old place, while the two members that were not there
    // before go to the end in the order they were set.
    EXPECT_EQ(read_file(path),
              "{\n  \"timezone\": \"Asia/Seoul\",\n  \"header_row\": 3,\n  \"id_col\": \"同期ID\",\n"
              "  \"extra\": [\n    1,\n    {}\n  ],\n  \"big\": 123456789012345678901234567890,\n"
              "  \"more\": {\n    \"n\": -98765432109876543210,\n    \"f\": 1.5\n  },\n"
              "  \"header_names\": [],\n  \"header_mapping\": {}\n}");
    EXPECT_EQ(picori::get_timezone(), "Asia/Seoul");
}

TEST_F(ConfigFile, UnusableFilesReadAsEmpty) {
    // The byte-order mark case holds valid JSON after the mark and is still read as empty, as is
    // well-formed JSON whose top level is not an object.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"syntax error", "{\"header_row\": 2,"},
        {"byte-order mark", "\xEF\xBB\xBF{\"header_row\": 2}"},
        {"array at top", "[1, 2]"},
        {"invalid UTF-8", "{\"a\": \"\xFF\xFE\"}"},
    };
    for (const auto& [name, content] : cases) {
        write_file(path, content);
        Json data = picori::load_all();
        EXPECT_TRUE(data.is_object() && data.empty()) << name;
        EXPECT_EQ(picori::get_timezone(), "Asia/Tokyo") << name;
    }
}

TEST_F(ConfigFile, MissingFileSaysSoAtEveryRead) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(picori::load_all().empty());
    EXPECT_EQ(picori::get_timezone(), "Asia/Tokyo");
    std::string out = testing::internal::GetCapturedStdout();
    // The pair of lines appears twice since get_timezone reads the file anew through load_all
    // instead of using an earlier result.
    EXPECT_EQ(out,
              "config_137 load_all() 呼ばれた\nconfig.json が存在しません\n"
              "config_137 load_all() 呼ばれた\nconfig.json が存在しません\n");
}

TEST_F(ConfigFile, FailedWriteKeepsTheOldFileAndReportsIt) {
    write_file(path, "{\"header_row\": 4}");
#ifdef _WIN32
    const bool folder_permissions_ignored = true;  // Windows has no owner-only folder modes
#else
    const bool folder_permissions_ignored = ::geteuid() == 0;
#endif
    if (folder_permissions_ignored) {
        // root ignores directory permissions; make the temporary path unwritable instead.
        fs::create_directory(dir / "config.json.tmp");
    } else {
        // Read and execute let the owner list and enter the directory but not create files in it,
        // so a new temporary file cannot be made.
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    }
    testing::internal::CaptureStdout();
    // The same failure is taken both ways: try_save_all hands the error back, and save_all returns
    // nothing and prints it.
    auto err = picori::try_save_all(Json{{"header_row", 1}});
    picori::save_all(Json{{"header_row", 1}});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(err.has_value());
    // rfind with position 0 tests for a prefix: the output must begin with "save error: ".
    EXPECT_EQ(out.rfind("save error: ", 0), 0u) << out;
    EXPECT_EQ(read_file(path), "{\"header_row\": 4}");
}

TEST_F(ConfigFile, WrongTypesCountAsAbsent) {
    write_file(path, R"({"header_row": "3", "header_mapping": ["タスク"], "timezone": 9, "id_col": null})");
    // This object keeps the first content; the later write to the file does not change it, so the
    // checks on data still see the null id_col and the array in header_mapping.
    Json data = picori::load_all();
    EXPECT_FALSE(picori::config_int(data, "header_row"));
    // The number is beyond the range of a 64-bit integer and must count as absent instead of being
    // cut to some other value. As id_col it is a number where text is wanted, so it is absent
    // there too.
    write_file(path, R"({"header_row": 100000000000000000000, "id_col": 100000000000000000000})");
    EXPECT_FALSE(picori::config_int(picori::load_all(), "header_row"));
    EXPECT_FALSE(picori::config_string(picori::load_all(), "id_col"));
    EXPECT_FALSE(picori::config_string(data, "id_col"));
    EXPECT_EQ(picori::get_timezone(), "Asia/Tokyo");
    auto m = picori::HeaderMapping::from_json(data["header_mapping"]);
    EXPECT_EQ(m.title, "");
}

TEST_F(ConfigFile, EscapesOnlyWhatJsonDemands) {
    picori::save_all(Json{{"name", "タスク\"\\\n\t\x01"}});
    EXPECT_EQ(read_file(path), "{\n  \"name\": \"タスク\\\"\\\\\\n\\t\\u0001\"\n}");
}

// Works without the fixture because it asks for the default place. The check finds the executable
// by name, so renaming the test program means changing it here as well.
TEST(ConfigPath, LiesBesideTheExecutable) {
    auto p = picori::get_config_path();
    EXPECT_EQ(p.filename(), "config.json");
#ifdef _WIN32
    EXPECT_TRUE(fs::exists(p.parent_path() / "tests_core.exe"));
#else
    EXPECT_TRUE(fs::exists(p.parent_path() / "tests_core"));
#endif
}

TEST_F(ConfigFile, UnreadableFilesAreNamedWithWhatIsWrong) {
    struct Case {
        std::string name, bytes, says;
    };
    // Each case gives a fragment that the message must contain. In the first one the colon is
    // missing on the third line, which is the line the message has to name.
    const std::vector<Case> cases = {
        {"invalid JSON", "{\n  \"header_row\": 2,\n  \"header_mapping\" {}\n}", "3 行目付近"},
        {"truncated", "{\n  \"header_row\": 2,\n  \"header_mapping\": {\n    \"title\": \"タス", "途中で終わっています"},
        {"empty", "", "空です"},
        {"blanks only", "\n  \n", "空です"},
        {"top-level array", "[{\"header_row\": 2}]", "配列"},
        {"Shift_JIS", "{\"header_mapping\": {\"title\": \"\x83\x5E\x83\x58\x83\x4E\"}}", "Shift_JIS"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "BOM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.bytes);
        const auto problem = picori::config_problem();
        ASSERT_TRUE(problem.has_value());
        // The message has to give the full path, so the user knows which file to mend.
        EXPECT_NE(problem->find(path.string()), std::string::npos) << *problem;
        EXPECT_NE(problem->find("設定ファイルを読み込めません"), std::string::npos) << *problem;
        EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
        // Readers still take it as empty and never fail.
        EXPECT_EQ(picori::load_all(), Json::object());
    }
    write_file(path, "{\"header_row\": 2}");
    EXPECT_EQ(picori::config_problem(), std::nullopt);
    fs::remove(path);
    EXPECT_EQ(picori::config_problem(), std::nullopt);  // absent is a first run, not a problem
}

TEST_F(ConfigFile, AnUnreadableFileIsKeptBeforeItIsWrittenOver) {
    const std::string sjis = "{\"timezone\": \"Asia/Tokyo\", \"id_col\": \"\x82\x68\x82\x63\"}";
    write_file(path, sjis);
    const auto backup = picori::keep_unreadable_config();
    ASSERT_FALSE(backup.error) << *backup.error;
    ASSERT_TRUE(backup.kept);
    // ".bak" is added to the whole name, giving config.json.bak; the extension is not replaced.
    EXPECT_EQ(*backup.kept, fs::path(path.string() + ".bak"));
    EXPECT_EQ(read_file(*backup.kept), sjis);

    // A readable file needs no copy, and an old copy is left alone.
    picori::save_all(first_run_settings());
    const auto again = picori::keep_unreadable_config();
    EXPECT_FALSE(again.kept);
    EXPECT_FALSE(again.error);
    // The copy must still hold the first unreadable content, although config.json has been saved
    // since.
    EXPECT_EQ(read_file(path.string() + ".bak"), sjis);

    // A copy that cannot be made stops the write.
    write_file(path, "[");
    fs::remove(path.string() + ".bak");
    // A directory with something in it now stands where the copy would go, so no file can be
    // written there. The old copy has to be removed first, or the directory could not be created
    // under that name.
    fs::create_directories(path.string() + ".bak/locked");
    const auto failed = picori::keep_unreadable_config();
    EXPECT_TRUE(failed.error);
    EXPECT_FALSE(failed.kept);
}

TEST(ConfigHeaderRow, OneDefaultAndNumbersGivenAsText) {
    // Unlike config_int, which refuses "3" given as text, this reader takes digits in text, blanks
    // around them and full-width forms: " ４ " gives 4. A float counts only when it is whole, and
    // zero, negative or otherwise unusable values fall back to the default.
    const std::vector<std::pair<Json, int>> cases = {
        {Json::object(), picori::kDefaultHeaderRow},
        {Json{{"header_row", 3}}, 3},
        {Json{{"header_row", "2"}}, 2},
        {Json{{"header_row", " ４ "}}, 4},
        {Json{{"header_row", 1.0}}, 1},
        {Json{{"header_row", 1.5}}, picori::kDefaultHeaderRow},
        {Json{{"header_row", "二"}}, picori::kDefaultHeaderRow},
        {Json{{"header_row", "-1"}}, picori::kDefaultHeaderRow},
        {Json{{"header_row", 0}}, picori::kDefaultHeaderRow},
        {Json{{"header_row", nullptr}}, picori::kDefaultHeaderRow},
        {Json{{"header_row", Json::array({2})}}, picori::kDefaultHeaderRow},
        {Json::array(), picori::kDefaultHeaderRow},
    };
    for (const auto& [settings, want] : cases) EXPECT_EQ(picori::config_header_row(settings), want) << settings.dump();
    // The table compares with the constant itself, so only this line notices a change of the
    // default.
    EXPECT_EQ(picori::kDefaultHeaderRow, 2);
}
