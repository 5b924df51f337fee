// The occurrences of a recurring event, as Google expands them for singleEvents=true. Only what
// the tests need: RRULE with FREQ=DAILY or WEEKLY, INTERVAL, and COUNT or UNTIL.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace picori::local {

struct Occurrence {
    std::string id;  // <seriesId>_<yyyymmddThhmmssZ>, or <seriesId>_<yyyymmdd> all day
    nlohmann::ordered_json start, end, original_start;
};

// Nothing when the event has no recurrence; an error text when its rule is not understood.
struct Expansion {
    std::vector<Occurrence> occurrences;
    std::string error;
};
std::optional<Expansion> expand_recurrence(const nlohmann::ordered_json& series, const std::string& calendar_zone);

}  // namespace picori::local
