/*
 * Turns raw bytes into a workbook file, runs the schedule reader and two writers on it, and
 * returns a text for the first broken promise it meets. place_input puts the file into the work
 * directory and read gives its table, or nothing if the reader refuses it. Each writer gets its
 * own copy of that table, and the file it leaves is read again and compared with the first table
 * and the original bytes. Both writers edit the same path in place, so the original bytes go back
 * between them. The settings file must be in place before the import's writer runs.
 */
#include "workbook_scenario.h"

#include <zip.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/config_137.h"
#include "common/excel_service_137.h"

namespace picori::testing {

namespace {

namespace fs = std::filesystem;

// Takes the place of message boxes so that a run never waits for a user. The error count tells the
// scenario that a writer gave up, in which case its file is not checked; each write gets a fresh
// object, so the counts don't mix.
struct QuietBoxes : MessageBoxes {
    int errors = 0;
    void info_box(const std::string&, const std::string&) override {}
    void error_box(const std::string&, const std::string&) override { ++errors; }
};

// Replaces the whole file. Binary mode matters because packages must land byte for byte, without
// newline translation.
void put(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the whole file as bytes; a file that is missing or empty gives an empty string.
std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parts of the text form, stored uncompressed in a new package at `path`.
void zip_parts(const std::string& text, const fs::path& path) {
    static const std::string marker = "#PART ";
    std::vector<std::pair<std::string, std::string>> parts;
    // Text before the first marker is dropped. A marker counts only at the start of the text or
    // right after a newline.
    size_t pos = text.compare(0, marker.size(), marker) == 0 ? 0 : text.find("\n" + marker);
    if (pos != 0 && pos != std::string::npos) ++pos;
    while (pos != std::string::npos && pos < text.size()) {
        const size_t name_begin = pos + marker.size();
        const size_t name_end = text.find('\n', name_begin);
        if (name_end == std::string::npos) break;
        // The newline before the next marker belongs to that marker, not to the content. In "#PART
        // a.xml\n<a/>\n#PART b.xml\n<b/>" the name ends at 11 and next is 16, so the content is
        // the 4 bytes "<a/>" and the scan goes on at 17.
        size_t next = text.find("\n" + marker, name_end);
        const size_t content_end = next == std::string::npos ? text.size() : next;
        parts.emplace_back(text.substr(name_begin, name_end - name_begin),
                           text.substr(name_end + 1, content_end - name_end - 1));
        pos = next == std::string::npos ? next : next + 1;
    }
    int err = 0;
    // Removing an earlier input's workbook first makes sure that, if nothing gets written below,
    // the old file is not taken for the new one.
    fs::remove(path);
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return;
    for (const auto& [name, content] : parts) {
        // The 0 leaves the buffer with us: libzip reads it only during zip_close, so parts must
        // stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
        if (!src) continue;
        const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
        // zip_file_add takes over the source only on success, so a failed add must free it here. A
        // second part of the same name fails this way, and the first one stays.
        if (idx < 0) {
            zip_source_free(src);
            continue;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    if (zip_close(za) != 0) zip_discard(za);
    if (!fs::exists(path)) put(path, "");  // a package without parts is an empty file
}

// header_row counts from 1 here, while the reader counts from 0. A WorkbookError is a normal
// refusal and becomes nullopt; other exceptions pass through to the caller.
std::optional<ScheduleTable> read(const fs::path& path, int header_row) {
    try {
        return read_schedule_table(path.string(), header_row - 1);
    } catch (const WorkbookError&) {
        return std::nullopt;
    }
}

// A position outside the table, a cell without a value and an empty text all read as "". The
// checks can therefore compare tables of different widths without reporting an absent cell as a
// change.
std::string at(const ScheduleTable& t, size_t row, size_t col) {
    if (row >= t.rows.size() || col >= t.rows[row].size() || !t.rows[row][col]) return {};
    return *t.rows[row][col];
}

// The ID write-back may change one thing: cells that now read as the ID written into their row.
std::optional<std::string> check_write_back(const ScheduleTable& before, const ScheduleTable& after,
                                            const std::vector<std::string>& written) {
    // The loop below pairs rows by index, so the counts must agree first. written needs one entry
    // for each row of before.
    if (after.rows.size() != before.rows.size())
        return "the ID write-back changed the number of rows from " + std::to_string(before.rows.size()) + " to " +
               std::to_string(after.rows.size());
    // The wider table sets the range, so a newly added ID column is compared too. With 2 columns
    // before and 3 after, cell (0, 2) goes from "" to "fz-0" and passes if written[0] is "fz-0".
    const size_t ncols = std::max(before.columns.size(), after.columns.size());
    std::set<size_t> changed_cols;
    for (size_t i = 0; i < before.rows.size(); ++i) {
        for (size_t j = 0; j < ncols; ++j) {
            const std::string a = at(before, i, j), b = at(after, i, j);
            if (a == b) continue;
            // An empty entry in written means that nothing was written into the row, so no
            // difference is allowed there.
            if (written[i].empty() || b != written[i])
                return "the ID write-back changed row " + std::to_string(i) + " column " + std::to_string(j) + " from '" + a +
                       "' to '" + b + "'";
            changed_cols.insert(j);
        }
    }
    if (changed_cols.size() > 1) return "the ID write-back wrote into more than one column";
    return std::nullopt;
}

// Used in two places: check_merge lets the import's writer change these columns, and the import
// pass adds those its table lacks, except 削除候補. A name added here therefore also loosens the
// check. The names are compared with normalized headers, so they must be spelled as normalize
// leaves them.
const std::vector<std::string> kRoleNames = {"ID", "タスク", "開始日", "終了日", "備考", "開始時刻", "終了時刻", "削除候補"};

// The import's writer may change the columns of its roles and the rows it fills; every other
// column of a row that held anything keeps its texts.
std::optional<std::string> check_merge(const ScheduleTable& before, const ScheduleTable& after) {
    if (after.rows.size() < before.rows.size()) return "the import's writer dropped rows";
    for (size_t j = 0; j < before.columns.size(); ++j) {
        std::string name = normalize(before.columns[j]);
        // Drops a numeric suffix so that a repeated header is judged by its base name: "備考.1"
        // counts as "備考". The suffix needs at least one digit and nothing else, so "ID." and
        // "v1.a" stay as they are.
        if (auto dot = name.rfind('.'); dot != std::string::npos && dot + 1 < name.size() &&
                                        name.find_first_not_of("0123456789", dot + 1) == std::string::npos)
            name = normalize(name.substr(0, dot));
        const bool owned = name.empty() || name.rfind("Unnamed", 0) == 0 ||
                           std::find(kRoleNames.begin(), kRoleNames.end(), name) != kRoleNames.end() ||
                           (j < before.header_is_date.size() && before.header_is_date[j]);
        if (owned) continue;
        // Columns are matched by position, so a foreign column that moved is reported as well as
        // one that was renamed.
        if (j >= after.columns.size() || after.columns[j] != before.columns[j])
            return "the import's writer renamed column " + std::to_string(j) + " '" + before.columns[j] + "'";
        for (size_t i = 0; i < before.rows.size(); ++i) {
            // A row without a single non-empty cell is free for the writer to fill, so its later
            // texts are not compared.
            bool content = false;
            for (const auto& c : before.rows[i]) content = content || (c && !c->empty());
            if (!content) continue;
            if (at(before, i, j) != at(after, i, j))
                return "the import's writer changed row " + std::to_string(i) + " column '" + before.columns[j] + "' from '" +
                       at(before, i, j) + "' to '" + at(after, i, j) + "'";
        }
    }
    return std::nullopt;
}

// The XML parts of a package that do not parse.
std::set<std::string> malformed_parts(const std::string& bytes) {
    // Stays empty when the bytes do not open as a package, so an empty result does not prove that
    // there were parts to parse.
    std::set<std::string> out;
    zip_error_t err;
    zip_error_init(&err);
    // The archive reads straight from bytes without a copy, so the string must outlive it. The
    // source is freed by hand only if opening fails; after that the archive owns it.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    zip_error_fini(&err);
    if (!za) {
        if (src) zip_source_free(src);
        return out;
    }
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        if (!name) continue;
        const std::string nm = name;
        auto ends = [&](const std::string& tail) {
            return nm.size() >= tail.size() && nm.compare(nm.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (!ends(".xml") && !ends(".rels")) continue;
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        std::string content;
        bool ok = f != nullptr;
        if (f) {
            char buf[1 << 14];
            zip_int64_t got;
            while ((got = zip_fread(f, buf, sizeof buf)) > 0 && content.size() < (64u << 20)) content.append(buf, static_cast<size_t>(got));
            // got is 0 only when the part was read to its end. It is negative after a read error
            // and still positive when the 64 MiB cap stopped the loop; both cases count as
            // malformed.
            ok = got == 0;
            zip_fclose(f);
        }
        pugi::xml_document doc;
        if (!ok || !doc.load_buffer(content.data(), content.size(), pugi::parse_default | pugi::parse_doctype)) out.insert(nm);
    }
    zip_discard(za);
    return out;
}

// Every XML part that parsed before the write still parses after it.
std::optional<std::string> check_parts(const std::string& before, const fs::path& path, const char* writer) {
    // Compares by part name, so damage that the input already had is forgiven, while a part the
    // writer added must parse like the rest.
    const auto was = malformed_parts(before);
    for (const auto& name : malformed_parts(get(path)))
        if (!was.count(name)) return std::string(writer) + " left " + name + " malformed";
    return std::nullopt;
}

}  // namespace

// The reverse of zip_parts, for turning a real package into an input that can be edited as text.
// Bytes that do not open as a package give an empty string, and entries that cannot be opened are
// left out. A content that holds a "#PART " line of its own would be split there when read back.
std::string pack_parts(const std::string& package_bytes) {
    std::string out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(package_bytes.data(), package_bytes.size(), 0, &err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (!za) {
        if (src) zip_source_free(src);
        zip_error_fini(&err);
        return out;
    }
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!name || !f) continue;
        // This separator is the newline that zip_parts counts as part of the next marker, so
        // contents come back without an extra byte at the end.
        if (!out.empty()) out += '\n';
        out += "#PART ";
        out += name;
        out += '\n';
        char buf[1 << 14];
        zip_int64_t got;
        while ((got = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
        zip_fclose(f);
    }
    zip_discard(za);
    zip_error_fini(&err);
    return out;
}

namespace {

// The workbook an input stands for, written into `workdir`, and its header row.
struct Placed {
    fs::path path;
    // Counts from 1, as in the settings file.
    int header_row;
};

// Needs at least one byte, which both scenarios check first. Bit 0 selects the text form, bit 1
// moves the header to row 2 and bit 2 picks the .xlsm name; higher bits are ignored. Mode 3 gives
// parts, header row 2 and book.xlsx; mode 4 gives raw bytes, header row 1 and book.xlsm.
Placed place_input(const uint8_t* data, size_t size, const fs::path& workdir) {
    const uint8_t mode = data[0];
    Placed placed{workdir / ((mode & 4) ? "book.xlsm" : "book.xlsx"), 1 + ((mode >> 1) & 1)};
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    fs::create_directories(workdir);
    if (mode & 1) zip_parts(rest, placed.path);
    else put(placed.path, rest);
    return placed;
}

}  // namespace

std::optional<std::string> run_reader_scenario(const uint8_t* data, size_t size, const fs::path& workdir) {
    if (size < 1) return std::nullopt;
    const Placed placed = place_input(data, size, workdir);
    const std::optional<ScheduleTable> table = read(placed.path, placed.header_row);
    // A refused workbook is an expected outcome, so there is nothing to check.
    if (!table) return std::nullopt;
    const size_t ncols = table->columns.size();
    if (table->header_is_date.size() != ncols)
        return std::to_string(ncols) + " columns but " + std::to_string(table->header_is_date.size()) + " date flags";
    for (size_t i = 0; i < table->rows.size(); ++i)
        if (table->rows[i].size() != ncols)
            return "row " + std::to_string(i) + " has " + std::to_string(table->rows[i].size()) + " cells for " +
                   std::to_string(ncols) + " columns";
    // The set merges equal names, so it is smaller than the column count as soon as one name
    // occurs twice.
    if (std::set<std::string>(table->columns.begin(), table->columns.end()).size() != ncols)
        return "two columns share a name";
    return std::nullopt;
}

std::optional<std::string> run_workbook_scenario(const uint8_t* data, size_t size, const fs::path& workdir) {
    if (size < 1) return std::nullopt;
    const auto [path, header_row] = place_input(data, size, workdir);
    // Kept for two uses: to restore the file before the second writer, and as the baseline for
    // check_parts after both.
    const std::string original = get(path);

    const fs::path config = workdir / "config.json";
    // The import's writer takes no header row argument, so the scenario states the row here, along
    // with the column names. It must match the row passed to read, or the two would look at
    // different headers.
    put(config, nlohmann::json{{"header_row", header_row},
                               {"header_mapping",
                                {{"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"}, {"body", "備考"},
                                 {"start_time", "開始時刻"}, {"end_time", "終了時刻"}, {"category", ""}}}}
                    .dump());
    set_config_file(config);

    const std::optional<ScheduleTable> before = read(path, header_row);

    // The export's write-back: IDs into every other row.
    {
        // If the reader refused the workbook, a three-row table is written all the same, so the
        // writer also meets packages that do not read. There is no baseline then, and the checks
        // below are skipped.
        ScheduleTable t = before ? *before : ScheduleTable{};
        if (!before) {
            t.columns = {"タスク"};
            for (int i = 0; i < 3; ++i) t.rows.push_back({Cell("x")});
        }
        if (!t.has_column("ID")) t.add_column("ID", Cell());
        std::vector<std::string> written(t.rows.size());
        // Rows 0, 2, 4 and so on get "fz-0", "fz-2", "fz-4", replacing an ID they already had. The
        // odd rows between them show whether the writer touches rows it was given no new ID for.
        for (size_t i = 0; i < t.rows.size(); i += 2) {
            written[i] = "fz-" + std::to_string(i);
            t.set(i, "ID", written[i]);
        }
        for (size_t i = 1; i < t.rows.size(); i += 2) {
            // A row whose ID is empty keeps whatever its cell held.
            const std::string kept = t.text(i, "ID");
            // An ID the row already had counts as written too, so its cell may come back as
            // exactly that text. Without one the entry stays empty and check_write_back accepts no
            // change in the row.
            if (!kept.empty()) written[i] = kept;
        }
        QuietBoxes boxes;
        save_excel(t, path.string(), boxes, header_row);
        // An error box means that the writer gave up, which is an allowed result, so the file is
        // compared only after a write without errors.
        if (before && boxes.errors == 0) {
            const auto after = read(path, header_row);
            if (!after) return "the workbook written by the ID write-back does not reopen";
            if (auto broken = check_write_back(*before, *after, written)) return broken;
            if (auto broken = check_parts(original, path, "the ID write-back")) return broken;
        }
    }

    // The import's writer on the original: one changed row, two new ones, one mark.
    put(path, original);
    {
        ScheduleTable t = before ? *before : ScheduleTable{};
        for (const auto& name : kRoleNames)
            if (name != "削除候補" && !t.has_column(name)) t.add_column(name, Cell());
        std::set<std::string> candidates = {"fz-none"};
        for (size_t i = 0; i < t.rows.size(); ++i) {
            const std::string id = t.text(i, "ID");
            if (id.empty()) continue;
            if (candidates.size() == 1) t.set(i, "タスク", std::string("変更"));
            else candidates.insert(id);
        }
        for (int k = 1; k <= 2; ++k) {
            // The row is made after the columns were added, so it has one cell for each of them.
            t.rows.emplace_back(t.columns.size(), Cell());
            t.set(t.rows.size() - 1, "ID", "fz-new-" + std::to_string(k));
            t.set(t.rows.size() - 1, "タスク", std::string("追加"));
            t.set(t.rows.size() - 1, "開始日", std::string("2024-01-05"));
            // The month and day have no leading zeros here, unlike the start date, so the writer
            // meets both spellings.
            t.set(t.rows.size() - 1, "終了日", std::string("2024-1-6"));
        }
        QuietBoxes boxes;
        reset_optional_notice_for_tests();
        try {
            // The ID column is named in this call because the header mapping in the settings file
            // has no entry for it.
            save_excel_from_outlook(t, path.string(), candidates, "mark", {{"id", "ID"}}, boxes);
        } catch (const MissingColumnsError&) {
            return "the import's writer found no column names though the settings hold them";
        }
        if (before && boxes.errors == 0) {
            // Reopening comes first because check_merge needs the table that was read back; the
            // XML of the parts is compared last.
            const auto after = read(path, header_row);
            if (!after) return "the workbook written by the import's writer does not reopen";
            if (auto broken = check_merge(*before, *after)) return broken;
            if (auto broken = check_parts(original, path, "the import's writer")) return broken;
        }
    }
    return std::nullopt;
}

}  // namespace picori::testing
