// File access the workbook writers need, with the failures they must tell apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace picori::platform {

enum class FileStatus {
    ok,
    not_found,
    access_denied,  // permissions, or another program holds the file (sharing or lock violation)
    too_large,
    other,
};

struct FileResult {
    FileStatus status = FileStatus::ok;
    std::string message;  // the system's own text
    bool ok() const { return status == FileStatus::ok; }
};

// A UTF-8 path as the platform's path type (UTF-16 on Windows).
inline std::filesystem::path u8path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool is_regular_file(const std::string& path);

// A path as UTF-8 text, whatever the system's own encoding of paths.
inline std::string path_utf8(const std::filesystem::path& p) {
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// The whole file; too_large beyond `max_bytes`.
FileResult read_file(const std::string& path, std::string& out, size_t max_bytes);

// On Windows, other programs open a file for a moment right after it changed: antivirus scanners,
// the search indexer, sync clients uploading it. The calls below wait out such a hold for up to
// this long, trying again after short, growing pauses, before they report the file as held.
// Excel holds a workbook for as long as it is open, so it is still reported, only later.
inline constexpr std::chrono::milliseconds kHoldWait{2000};

// Opens the file for reading and writing, takes a non-blocking lock on its first byte and lets it
// go at once. A failure means another program holds the file.
FileResult probe_lock(const std::string& path);

// Writes `data` to a new file in the target's folder, flushes it to disk, gives it the target's
// permissions and puts it in the target's place in one step. On failure the target is untouched
// and the new file is removed. A target that is a symbolic link is written where the link points;
// the link stays. Temporary files that killed saves of the same workbook left are removed first.
FileResult replace_file(const std::string& target, std::string_view data);

// Renames `from` onto `to` in one step, replacing `to` if it exists: the last step of a small
// file's atomic write. `from` stays where it was on failure.
FileResult move_into_place(const std::string& from, const std::string& to);

#ifdef _WIN32
// Called with the new file's path before each try at putting it in place (replace_file,
// move_into_place), so that tests can hold either file at that moment. None by default.
void set_before_move_hook(std::function<void(const std::string& new_file)> hook);
#endif

}  // namespace picori::platform
