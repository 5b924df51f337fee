/*
 * Checks a configured column name against a sheet's real ones and, when it is missing, records it
 * with the closest match.
 */
#include "common/ui_helpers_137.h"

#include "internal/text/text.h"

namespace picori {

void diff_config_vs_actual(const std::string& label, const std::string& cfg_value,
                           const std::vector<std::string>& actual_cols,
                           std::vector<MismatchEntry>& mismatch_list) {
    if (cfg_value.empty()) return;
    for (const auto& c : actual_cols)
        if (c == cfg_value) return;
    const auto target = text::to_u32(cfg_value);
    std::string suggestion;
    double best = -1.0;
    for (const auto& c : actual_cols) {
        double r = text::similarity_ratio(target, text::to_u32(c));
        // Below 0.6 the suggestion stays empty; on equal ratios the earlier column is kept.
        if (r >= 0.6 && r > best) {
            best = r;
            suggestion = c;
        }
    }
    mismatch_list.push_back({label, cfg_value, suggestion});
}

}  // namespace picori
