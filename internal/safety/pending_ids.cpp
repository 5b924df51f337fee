/*
 * Keeps one JSON object on disk that maps each workbook to the IDs still waiting for it. A change
 * loads the whole object, alters one entry and writes it all back, under g_mutex so that threads
 * do not lose each other's changes. A caller of remember() learns of a failed write by exception,
 * while forget() only logs it.
 */
#include "internal/safety/pending_ids.h"

#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/safety/safety.h"
#include "internal/platform/file_ops.h"

namespace picori::recovery {

namespace {

using Json = nlohmann::ordered_json;

std::mutex g_mutex;
std::optional<std::filesystem::path> g_override;

// One key per workbook, whatever way its path was written.
std::string key_of(const std::string& workbook) {
    // Works for a file that does not exist yet; when it fails, the absolute path is tried, then
    // the path as given.
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(platform::u8path(workbook), ec);
    if (ec) p = std::filesystem::absolute(platform::u8path(workbook), ec);
    std::string key = platform::path_utf8(ec ? platform::u8path(workbook) : p);
#ifdef _WIN32
    // "C:\Work\A.xlsx" and "c:\work\a.xlsx" share one key. Only ASCII letters change, so the bytes
    // of other UTF-8 characters stay intact.
    for (auto& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
    return key;
}

Json load() {
    std::string bytes;
    auto r = platform::read_file(platform::path_utf8(pending_file()), bytes, 16 << 20);
    if (!r.ok()) return Json::object();
    Json j = Json::parse(bytes, nullptr, false);
    if (!j.is_object()) {
        std::cerr << "pending IDs unreadable, ignored: " << platform::path_utf8(pending_file()) << std::endl;
        return Json::object();
    }
    return j;
}

void store(const Json& j) {
    const std::string target = platform::path_utf8(pending_file());
    // With no entries left the file itself goes; load() gives an empty object when there is
    // nothing to read.
    if (j.empty()) {
        std::error_code ec;
        std::filesystem::remove(pending_file(), ec);
        return;
    }
    // Written whole beside the file, then renamed over it: a crash leaves the old list or the new.
    std::filesystem::path tmp = pending_file();
    tmp += ".tmp";  // not through string(): on Windows that is the ANSI code page, which may lack the folder's name
    std::string why;
    {
        // The inner block closes the stream before the move, since Windows does not rename a file
        // that is open this way.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << j.dump(2);
        out.flush();
        if (!out) why = "書き込めません";
    }
    if (why.empty()) {
        auto r = platform::move_into_place(platform::path_utf8(tmp), target);
        if (!r.ok()) why = r.message;
    }
    if (!why.empty()) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("作成する予定の ID を控えるファイルに書き込めません。\n\n" + target + "\n\n" + why);
    }
}

}  // namespace

// Takes no lock, because load() and store() call it with g_mutex held and one thread cannot lock a
// std::mutex twice.
std::filesystem::path pending_file() {
    if (g_override) return *g_override;
    return safety::data_dir() / "pending_ids.json";
}

void set_pending_file_for_tests(std::filesystem::path path) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(path);
}

void remember(const std::string& workbook, const std::vector<PendingId>& ids) {
    std::lock_guard lock(g_mutex);
    Json j = load();
    Json list = Json::array();
    for (const auto& p : ids)
        list.push_back({{"row", p.sheet_row}, {"id", p.id}, {"title", p.title}, {"start", p.start}});
    // An empty list drops the workbook's entry instead of storing an empty array.
    if (list.empty()) j.erase(key_of(workbook));
    else j[key_of(workbook)] = std::move(list);
    store(j);
}

std::vector<PendingId> pending(const std::string& workbook) {
    std::lock_guard lock(g_mutex);
    const Json j = load();
    std::vector<PendingId> out;
    auto it = j.find(key_of(workbook));
    if (it == j.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        if (!e.is_object()) continue;
        try {
            PendingId p;
            // A missing field takes its default, but one of the wrong type, such as a row written
            // as "12" in quotes, throws and drops this entry alone.
            p.sheet_row = e.value("row", 0);
            p.id = e.value("id", "");
            p.title = e.value("title", "");
            p.start = e.value("start", "");
            if (!p.id.empty()) out.push_back(std::move(p));
        } catch (const std::exception&) {  // an entry edited by hand: the others still count
        }
    }
    return out;
}

void forget(const std::string& workbook) {
    std::lock_guard lock(g_mutex);
    Json j = load();
    // Nothing was waiting, so the file is left untouched.
    if (!j.erase(key_of(workbook))) return;
    try {
        store(j);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    }
}

}  // namespace picori::recovery
