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

// Typed reads that treat a member of the wrong JSON type as absent.
std::optional<int> config_int(const Json& settings, const char* key);
std::optional<std::string> config_string(const Json& settings, const char* key);

}  // namespace picori
