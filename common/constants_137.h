#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace picori {

// Zones offered by the main window, in display order; the labels are shown nowhere.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TIMEZONE_MAP{{
    {"Asia/Tokyo", "東京"},
    {"Asia/Seoul", "ソウル"},
    {"Asia/Shanghai", "上海"},
    {"Asia/Singapore", "シンガポール"},
    {"Europe/London", "ロンドン"},
    {"America/Los_Angeles", "ロサンゼルス"},
    {"America/New_York", "ニューヨーク"},
}};

// First line of the description of every event this program writes.
inline constexpr std::string_view MANAGED_TAG = "[ManagedByApp]";

// Every event is written in this zone.
inline constexpr std::string_view EVENT_TIMEZONE = "Asia/Tokyo";

}  // namespace picori
