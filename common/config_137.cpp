#include "common/config_137.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "internal/platform/executable_dir.h"
#include "internal/platform/file_ops.h"

namespace picori {

namespace fs = std::filesystem;

namespace {

std::mutex path_mutex;

// An integer too long for 64 bits would come back as a float and be saved rounded. It is held as
// its digits in a binary value, which no reader takes for a number or a text, and written back
// as it was read.
constexpr std::uint64_t kRawIntegerSubtype = 0x49;

bool is_integer_lexeme(const std::string& s) {
    size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

struct KeepLongIntegers : nlohmann::detail::json_sax_dom_parser<Json> {
    using json_sax_dom_parser::json_sax_dom_parser;
    bool number_float(double value, const std::string& lexeme) {
        if (!is_integer_lexeme(lexeme)) return json_sax_dom_parser::number_float(value, lexeme);
        Json::binary_t raw(std::vector<std::uint8_t>(lexeme.begin(), lexeme.end()), kRawIntegerSubtype);
        return binary(raw);
    }
};

// The layout of nlohmann's dump(2), with the kept integers written as their digits.
void write_json(std::string& out, const Json& j, size_t indent) {
    if (j.is_binary()) {
        const auto& raw = j.get_binary();
        if (raw.has_subtype() && raw.subtype() == kRawIntegerSubtype) {
            out.append(raw.begin(), raw.end());
            return;
        }
    }
    const bool object = j.is_object();
    if ((!object && !j.is_array()) || j.empty()) {
        out += j.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
        return;
    }
    out += object ? "{\n" : "[\n";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        if (object) {
            out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
        }
        write_json(out, it.value(), indent + 2);
    }
    out += '\n';
    out.append(indent, ' ');
    out += object ? '}' : ']';
}
fs::path& config_file_slot() {
    static fs::path path = get_config_path();
    return path;
}

}  // namespace

fs::path get_config_path() {
    fs::path dir = platform::executable_dir();
    return (dir.empty() ? fs::current_path() : dir) / "config.json";
}

const fs::path& CONFIG_FILE() {
    std::lock_guard lock(path_mutex);
    return config_file_slot();
}

void set_config_file(fs::path path) {
    std::lock_guard lock(path_mutex);
    config_file_slot() = std::move(path);
}

Json load_all() {
    std::cout << "config_137 load_all() 呼ばれた" << std::endl;
    const fs::path& path = CONFIG_FILE();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        std::cout << "config.json が存在しません" << std::endl;
        return Json::object();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return Json::object();
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The JSON library would skip a byte-order mark; the file format does not allow one.
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) return Json::object();
    Json parsed;
    KeepLongIntegers sax(parsed, /*allow_exceptions=*/false);
    if (!Json::sax_parse(content, &sax) || !parsed.is_object()) return Json::object();
    return parsed;
}

Json load_config() { return load_all(); }

std::string serialize_config(const Json& data) {
    std::string out;
    write_json(out, data, 0);
    return out;
}

std::optional<std::string> try_save_all(const Json& data) {
    const fs::path& path = CONFIG_FILE();
    fs::path tmp = path;
    tmp += ".tmp";
    try {
        std::string text = serialize_config(data);
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) throw std::system_error(errno, std::generic_category(), tmp.string());
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.flush();
            if (!out) throw std::system_error(errno, std::generic_category(), tmp.string());
        }
        // Waits out another program's brief hold on either file (Windows).
        const auto moved = platform::move_into_place(platform::path_utf8(tmp), platform::path_utf8(path));
        if (!moved.ok()) throw std::runtime_error(platform::path_utf8(path) + ": " + moved.message);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void save_all(const Json& data) {
    if (auto err = try_save_all(data)) std::cout << "save error: " << *err << std::endl;
}

std::optional<int> config_int(const Json& settings, const char* key) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<long long>();
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int>(v);
}

std::optional<std::string> config_string(const Json& settings, const char* key) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string get_timezone() {
    return config_string(load_all(), "timezone").value_or("Asia/Tokyo");
}

}  // namespace picori
