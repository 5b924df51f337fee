// The two user operations, and the column matching and event helpers they use.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types_137.h"
#include "common/ui_helpers_137.h"

namespace picori {

class GoogleService;
using ServiceFactory = std::function<std::unique_ptr<GoogleService>()>;

std::string norm_col_name(std::optional<std::string_view> s);

// Exact, then as a token, then by similarity at `cutoff`.
std::optional<std::string> find_strict_match(const std::vector<std::string>& columns_norm,
                                             std::string_view target, double cutoff = 0.95);

inline constexpr std::array<std::string_view, 3> ID_FALLBACK_NAMES{"ID", "_SYNC_ID", "同期ID"};

// The managed ID of an event description, or empty text.
std::string extract_managed_id(std::optional<std::string_view> description);

// The (ID, wrapper, start) triple of one fetched event, or nothing when it has no start.
std::optional<FetchedEvent> make_fetched_event(const Json& resource);

// Excel → Google and Google → Excel, run on the UI thread. The service factory makes a fresh,
// authorized client; by default a GoogleService with the default options.
void run_export_process(DialogHelpers& ui, const std::string& selected_name,
                        const ServiceFactory& make_service = {});
void run_import_process(DialogHelpers& ui, const std::string& selected_name,
                        const ServiceFactory& make_service = {});

}  // namespace picori
