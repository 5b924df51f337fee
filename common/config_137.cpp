/*
 * Loads, checks, writes and backs up the JSON settings object, and offers typed reads of single
 * members. The file path sits in one slot shared under a mutex, while parsed settings are not
 * cached, so each load reads the file again. load_all turns an unusable file into an empty object,
 * and config_problem runs its own pass over the same file to say why. Both parse through
 * KeepLongIntegers, and write_json undoes what that handler did to long integers. The saving
 * functions do not look at what they replace, so keep_unreadable_config has to run before them if
 * a broken file is to be kept.
 */
#include "common/config_137.h"

#include <algorithm>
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
#include "internal/text/safe_text.h"
#include "internal/text/text.h"

namespace picori {

namespace fs = std::filesystem;

namespace {

std::mutex path_mutex;

// An integer too long for 64 bits would come back as a float and be saved rounded. It is held as
// its digits in a binary value, which no reader takes for a number or a text, and written back
// as it was read.
constexpr std::uint64_t kRawIntegerSubtype = 0x49;

// Tells an overlong integer from a real float by its spelling: "-12" passes, while "1e5", "1.0", a
// lone "-" and empty text do not.
bool is_integer_lexeme(const std::string& s) {
    size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

struct KeepLongIntegers : nlohmann::detail::json_sax_dom_parser<Json> {
    using json_sax_dom_parser::json_sax_dom_parser;
    // The parser calls this for real floats and also for integers that fit neither 64-bit type,
    // such as 18446744073709551616, so the lexeme has to decide.
    bool number_float(double value, const std::string& lexeme) {
        if (!is_integer_lexeme(lexeme)) return json_sax_dom_parser::number_float(value, lexeme);
        Json::binary_t raw(std::vector<std::uint8_t>(lexeme.begin(), lexeme.end()), kRawIntegerSubtype);
        // Going through the base handler's binary event puts the value into whichever array or
        // member is being built.
        return binary(raw);
    }
};

// The layout of nlohmann's dump(2), with the kept integers written as their digits.
void write_json(std::string& out, const Json& j, size_t indent) {
    // This test must come before the scalar branch, where dump would print the binary as an object
    // of bytes and subtype.
    if (j.is_binary()) {
        const auto& raw = j.get_binary();
        if (raw.has_subtype() && raw.subtype() == kRawIntegerSubtype) {
            out.append(raw.begin(), raw.end());
            return;
        }
    }
    const bool object = j.is_object();
    // Scalars and empty containers take the compact form, so an empty object stays {} on one line.
    // Invalid UTF-8 in a string becomes U+FFFD instead of raising an exception.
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
            // Wrapping the key in a Json value gives it the same quoting and escaping as a string
            // value.
            out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
        }
        write_json(out, it.value(), indent + 2);
    }
    out += '\n';
    out.append(indent, ' ');
    out += object ? '}' : ']';
}
// Callers must hold path_mutex. The default path is worked out once, on the first call, even when
// that call comes from set_config_file.
fs::path& config_file_slot() {
    static fs::path path = get_config_path();
    return path;
}

}  // namespace

fs::path get_config_path() {
    fs::path dir = platform::executable_dir();
    // Falls back to the working directory when the executable's own directory is not known.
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
    // With the error_code overload, a check that fails counts as a missing file instead of
    // throwing.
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
    // With exceptions off, a syntax error makes sax_parse return false. A valid array or bare
    // value at the top level is also refused, so the result is an object in every case.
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
        // Serialising comes before the temporary file is opened, so a failure here touches nothing
        // on disk.
        std::string text = serialize_config(data);
        {
            // The inner block closes the stream before the move, since Windows does not normally
            // let an open file be renamed.
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) throw std::system_error(errno, std::generic_category(), tmp.string());
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            // Flushing brings out a late write error, such as a full disk, while it can still be
            // checked; the destructor would swallow it and a cut-off file would be moved into
            // place.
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
    // A stored 3000000000 yields nothing rather than a wrapped negative int.
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int>(v);
}

std::optional<std::string> config_string(const Json& settings, const char* key) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The checks run from the specific to the general, because an empty file, a byte-order mark or
// Shift_JIS text would otherwise be reported only as a JSON mistake.
std::optional<std::string> config_problem() {
    const fs::path& path = CONFIG_FILE();
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    const std::string where = "設定ファイルを読み込めません。\n\n" + platform::path_utf8(path) + "\n\n";
    const std::string fix = "\n\n設定画面で設定し直してください（元のファイルは config.json.bak として残します）。";
    std::ifstream in(path, std::ios::binary);
    if (!in) return where + "ファイルを開けません。" + fix;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text::trim(content).empty()) return where + "ファイルが空です。" + fix;
    if (content.rfind("\xEF\xBB\xBF", 0) == 0)
        return where + "ファイルの先頭に BOM（バイトオーダーマーク）があります。BOM なしの UTF-8 で保存してください。" + fix;
    if (!text::is_valid_utf8(content))
        return where + "文字コードが UTF-8 ではありません（Shift_JIS などで保存されています）。UTF-8 で保存してください。" + fix;
    Json parsed;
    KeepLongIntegers sax(parsed, /*allow_exceptions=*/false);
    if (!Json::sax_parse(content, &sax)) {
        // Where the parser stopped: at the end, the file was cut short.
        size_t line = 1;
        size_t stop = content.size();
        try {
            (void)Json::parse(content);
        } catch (const Json::parse_error& e) {
            // The parser counts bytes from 1, so byte 7 becomes index 6; zero is kept apart
            // because subtracting from it would wrap.
            stop = std::min(e.byte ? e.byte - 1 : 0, content.size());
        } catch (const std::exception&) {
        }
        // Only blanks after the stopping point mean the text ran out: {"a":1 without its closing
        // brace ends up here.
        const std::string rest = text::trim(std::string_view(content).substr(std::min(stop, content.size())));
        if (rest.empty()) return where + "JSON が途中で終わっています（ファイルが壊れているか、保存が途中で止まりました）。" + fix;
        for (size_t i = 0; i < stop && i < content.size(); ++i) line += content[i] == '\n';
        return where + "JSON の書き方に誤りがあります（" + std::to_string(line) + " 行目付近）。" + fix;
    }
    if (!parsed.is_object()) {
        const char* kind = parsed.is_array() ? "配列 [ ]" : parsed.is_string() ? "文字列" : parsed.is_null() ? "null" : "数値など";
        return where + "中身が設定の形（{ } で囲んだ項目の並び）ではなく、" + kind + " です。" + fix;
    }
    return std::nullopt;
}

int config_header_row(const Json& settings) {
    if (!settings.is_object()) return kDefaultHeaderRow;
    auto it = settings.find("header_row");
    if (it == settings.end()) return kDefaultHeaderRow;
    long long v = 0;
    if (it->is_number_integer()) {
        v = it->get<long long>();
    } else if (it->is_number_float()) {
        const double d = it->get<double>();
        // A float counts only when it is whole: 3.0 is row 3, while 2.5 gives the default.
        if (d != static_cast<double>(static_cast<long long>(d))) return kDefaultHeaderRow;
        v = static_cast<long long>(d);
    } else if (it->is_string()) {
        // NFKC folds full-width digits, so "３" typed with a Japanese input method reads as 3.
        const std::string t = text::trim(text::nfkc(it->get<std::string>()));
        // Nine digits at most keep stoll from overflowing; a sign or a decimal point also leads to
        // the default.
        if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return kDefaultHeaderRow;
        v = std::stoll(t);
    } else {
        return kDefaultHeaderRow;
    }
    return v >= 1 && v <= INT32_MAX ? static_cast<int>(v) : kDefaultHeaderRow;
}

ConfigBackup keep_unreadable_config() {
    ConfigBackup out;
    // Both fields stay empty when the file is usable or absent, which tells the caller there was
    // nothing to keep.
    if (!config_problem()) return out;
    const fs::path& path = CONFIG_FILE();
    fs::path bak = path;
    bak += ".bak";
    std::error_code ec;
    // An earlier .bak is replaced, so only the latest unreadable file survives.
    fs::copy_file(path, bak, fs::copy_options::overwrite_existing, ec);
    if (ec) out.error = "読み込めない設定ファイルを " + platform::path_utf8(bak) + " に残せませんでした（" + ec.message() + "）";
    else out.kept = bak;
    return out;
}

std::string get_timezone() {
    // A missing or non-string member gives Tokyo, but an empty string is returned as it stands.
    return config_string(load_all(), "timezone").value_or("Asia/Tokyo");
}

}  // namespace picori
