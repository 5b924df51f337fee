// One schedule row becomes one EventRecord carrying the managed description.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/types_137.h"

namespace picori {

// Keys: タスク, 開始日, 開始時刻, 終了日, 終了時刻, 備考, ID. A missing key is empty text.
using RowRecord = std::map<std::string, std::string>;

// Nothing when the start or the end does not parse. Stores a generated ID in row["ID"].
std::optional<EventRecord> build_event(RowRecord& row);

std::string sanitize_body_text(std::string_view text);

// "[ManagedByApp]\nID:{id}\n{details}"
std::string managed_description(std::string_view id, std::string_view details);

}  // namespace picori
