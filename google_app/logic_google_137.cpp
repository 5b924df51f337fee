/*
 * Finds the column that answers to a wanted name, and turns calendar event resources into records
 * with an ID and a comparable start. Column lookup does no normalizing itself, so names must
 * arrive normalized. Nothing here keeps state between calls.
 */
#include "google_app/logic_google_137.h"

#include <algorithm>

#include "common/logic_sync_137.h"
#include "internal/text/text.h"

namespace picori {

std::string norm_col_name(std::optional<std::string_view> s) { return norm_col_name_local(s); }

namespace {

// A hit counts only when no word character touches it; otherwise the search resumes one position
// on. For "id" in "grid id", the hit at 2 fails on the "r" before it and the one at 5 passes.
bool contains_as_token(std::u32string_view name, std::u32string_view target) {
    for (size_t pos = name.find(target); pos != std::u32string_view::npos;
         pos = name.find(target, pos + 1)) {
        bool left_ok = pos == 0 || !text::is_word_char(name[pos - 1]);
        size_t after = pos + target.size();
        bool right_ok = after >= name.size() || !text::is_word_char(name[after]);
        if (left_ok && right_ok) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> find_strict_match(const std::vector<std::string>& columns_norm,
                                             std::string_view target, double cutoff) {
    if (target.empty()) return std::nullopt;
    for (const auto& c : columns_norm)
        if (c == target) return std::string(target);

    const auto t = text::to_u32(target);
    std::vector<std::u32string> names;
    names.reserve(columns_norm.size());
    for (const auto& c : columns_norm) names.push_back(text::to_u32(c));

    // Every column gets the token test before similarity is tried, so a near spelling cannot beat
    // a whole-word hit further on.
    for (size_t i = 0; i < names.size(); ++i)
        if (contains_as_token(names[i], t)) return columns_norm[i];

    std::optional<std::string> best;
    double best_ratio = -1.0;
    for (size_t i = 0; i < names.size(); ++i) {
        double r = text::similarity_ratio(t, names[i]);
        // A ratio equal to the cutoff passes; on a tie the earlier column stays.
        if (r >= cutoff && r > best_ratio) {
            best_ratio = r;
            best = columns_norm[i];
        }
    }
    return best;
}

std::string extract_managed_id(std::optional<std::string_view> description) {
    if (!description || description->empty()) return {};
    for (const auto& line : text::split_lines(*description)) {
        // The first line starting with "ID:" decides, even when nothing follows it.
        if (!text::starts_with(line, "ID:")) continue;
        return text::trim(text::replace_all(line, "ID:", ""));
    }
    return {};
}

std::optional<FetchedEvent> make_fetched_event(const Json& resource) {
    GoogleEventWrapper wrapper(resource);
    auto start = normalize_dt_for_compare(wrapper.Start());
    if (!start) return std::nullopt;
    // The same tie as the export's: sync_uuid, else a managed description's ID, else the own id.
    std::string id = event_tie_id(resource);
    return FetchedEvent{std::move(id), std::move(wrapper), *start};
}

}  // namespace picori
