// Time zones on Windows come from the tzdata folder beside the program, without any network.
#include <gtest/gtest.h>

#include <fstream>

#include "common/constants_137.h"
#include "internal/platform/tzdata.h"
#include "internal/time/datetime.h"
#include "windows_support.h"

namespace picori::windows_test {
namespace {

// The hour defaults to noon, so a bare date names a moment well away from the night hours in which
// clocks usually change.
DateTime at(int y, int mo, int d, int h = 12) {
    DateTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    return t;
}

TEST(ShippedTimeZones, EveryOfferedZoneResolvesWithItsSeasons) {
    EXPECT_TRUE(fs::exists(platform::shipped_tzdata_dir() / L"asia"));
    struct Case {
        std::string zone;
        int winter, summer;  // offsets in minutes on 2024-01-15 and 2024-07-15
    };
    // Offsets count minutes east of UTC, so New York is -300 in winter and -240 in summer, while
    // zones without daylight saving repeat one number.
    const std::vector<Case> cases = {
        {"Asia/Tokyo", 540, 540},     {"Asia/Seoul", 540, 540},       {"Asia/Shanghai", 480, 480},
        {"Asia/Singapore", 480, 480}, {"Europe/London", 0, 60},       {"America/Los_Angeles", -480, -420},
        {"America/New_York", -300, -240},
    };
    // A zone added to TIMEZONE_MAP without a row here stops the test at this count.
    ASSERT_EQ(cases.size(), TIMEZONE_MAP.size());
    for (const auto& [zone, label] : TIMEZONE_MAP) {
        auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.zone == zone; });
        // Has to be an ASSERT: it leaves the test when no row matches, because the next lines
        // dereference c.
        ASSERT_NE(c, cases.end()) << zone;
        EXPECT_EQ(zone_offset_minutes(c->zone, at(2024, 1, 15)), c->winter) << zone;
        EXPECT_EQ(zone_offset_minutes(c->zone, at(2024, 7, 15)), c->summer) << zone;
    }
}

TEST(ShippedTimeZones, TokyoKeepsItsPostWarDaylightSaving) {
    // 600 is the usual 540 plus one hour of summer time. By July 1952 the offset is 540 again, so
    // the answer depends on the year as well as the season.
    EXPECT_EQ(zone_offset_minutes("Asia/Tokyo", at(1950, 7, 1)), 600);
    EXPECT_EQ(zone_offset_minutes("Asia/Tokyo", at(1950, 12, 1)), 540);
    EXPECT_EQ(zone_offset_minutes("Asia/Tokyo", at(1952, 7, 1)), 540);
    // An unknown name must throw; a silent offset of 0 would pass for UTC.
    EXPECT_THROW(zone_offset_minutes("Asia/Nowhere", at(2024, 1, 1)), std::runtime_error);
}

TEST(ShippedTimeZones, TheLibraryCanOpenThemUnderAJapaneseFolderName) {
    // The library reads its files with narrow names: the program may be unpacked anywhere.
    JapaneseDir dir;
    fs::copy(platform::shipped_tzdata_dir(), dir / u8"tzdata", fs::copy_options::recursive);
    const std::string narrow = platform::crt_path(dir / u8"tzdata" / u8"asia");
    ASSERT_FALSE(narrow.empty());
    std::ifstream in(narrow);
    std::string line;
    // Reading a line proves that the narrow path opens and that the file has content.
    EXPECT_TRUE(std::getline(in, line)) << narrow;
}

}  // namespace
}  // namespace picori::windows_test
