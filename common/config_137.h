// config.json beside the executable: read afresh at every use, written whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/types_137.h"

namespace picori {

// config.json in the directory of the running executable.
std::filesystem::path get_config_path();
// The path fixed for this run (get_config_path() unless a test has redirected it).
const std::filesystem::path& CONFIG_FILE();
// Tests and tools point the store at another file.
void set_config_file(std::filesystem::path path);

// The settings object in file order, or an empty object when there is no usable file.
Json load_all();
Json load_config();
// Writes `data` as the whole file through config.json.tmp; never throws.
void save_all(const Json& data);
// The same write, telling the caller whether it failed: the error text, or nothing on success.
std::optional<std::string> try_save_all(const Json& data);
// The file's layout: two-space indentation, non-ASCII as itself, no trailing newline.
std::string serialize_config(const Json& data);

std::string get_timezone();

// What is wrong with config.json, in Japanese, naming the file; nothing when the file is fine or
// absent. Readers take such a file as empty; this says why, for the boxes that would otherwise
// only say that a setting is missing.
std::optional<std::string> config_problem();
// The header row of both passes: `header_row` as an integer or as a text of digits ("2"), 2 when
// absent, of the wrong type or below 1.
inline constexpr int kDefaultHeaderRow = 2;
int config_header_row(const Json& settings);

// Before the settings are written over a file that cannot be read, it is copied to config.json.bak.
struct ConfigBackup {
    std::optional<std::filesystem::path> kept;  // the copy, when one was made
    std::optional<std::string> error;           // the copy failed: the file must not be written
};
ConfigBackup keep_unreadable_config();

// Typed reads that treat a member of the wrong JSON type as absent.
std::optional<int> config_int(const Json& settings, const char* key);
std::optional<std::string> config_string(const Json& settings, const char* key);

}  // namespace picori
