// IDs of events that were sent before the workbook could take them. They wait in a small file
// beside the settings until a later pass writes them into their rows, so that an export the user
// cancelled, or a program that was killed, never creates an event twice.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace picori::recovery {

struct PendingId {
    int sheet_row = 0;  // worksheet row when the ID was given
    std::string id;
    // What identifies the row if rows moved in between.
    std::string title, start;
};

// Beside config.json (or in the per-user folder when that cannot be written).
std::filesystem::path pending_file();
void set_pending_file_for_tests(std::filesystem::path path);

// Replaces what waits for `workbook` with `ids`. Throws std::runtime_error with a Japanese text
// when the file cannot be written: the pass must then not send anything.
void remember(const std::string& workbook, const std::vector<PendingId>& ids);
// What waits for `workbook`; empty when nothing does or the file cannot be read.
std::vector<PendingId> pending(const std::string& workbook);
// Nothing waits for `workbook` any more. Never throws.
void forget(const std::string& workbook);

}  // namespace picori::recovery
