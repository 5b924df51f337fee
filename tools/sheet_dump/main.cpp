// Prints what the table reader makes of a workbook's first sheet, as JSON, to diagnose odd files.
//   sheet_dump FILE [--header N]     N: the 1-based header row
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/excel_service_137.h"

// Turns the arguments into one read_schedule_table call and writes the result to stdout as a
// single line of JSON. A bad header number or a thrown exception also gives JSON there, with an
// "error" key, while usage mistakes go to stderr as plain text. Both kinds of failure return 2.
int main(int argc, char** argv) {
    using nlohmann::ordered_json;
    std::optional<std::string> file;
    std::optional<int> header;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--header" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            // "12x" leaves *end at 'x'; an empty argument parses as 0 and fails n < 1. The upper
            // bound keeps the cast to int lossless.
            if (!end || *end || n < 1 || n > 1048576) {
                std::cout << ordered_json{{"error", "--header には 1 以上の行番号を指定してください"}}.dump() << "\n";
                return 2;
            }
            header = static_cast<int>(n);
        } else if (!file) {
            file = a;
        } else {
            std::cerr << "usage: sheet_dump FILE [--header N]\n";
            return 2;
        }
    }
    if (!file) {
        std::cerr << "usage: sheet_dump FILE [--header N]\n";
        return 2;
    }
    try {
        // The reader gets a 0-based row, so --header 3 passes 2.
        const picori::ScheduleTable t =
            picori::read_schedule_table(*file, header ? std::optional<int>(*header - 1) : std::nullopt);
        ordered_json out = ordered_json::object();
        if (header) {
            out["columns"] = t.columns;
            ordered_json flags = ordered_json::array();
            for (bool b : t.header_is_date) flags.push_back(b);
            out["header_is_date"] = flags;
        }
        ordered_json rows = ordered_json::array();
        for (const auto& r : t.rows) {
            ordered_json row = ordered_json::array();
            // A cell without a value prints as "", keeping later cells in position.
            for (const auto& c : r) row.push_back(c ? *c : std::string());
            rows.push_back(std::move(row));
        }
        out["rows"] = std::move(rows);
        // With the default handler, dump throws on invalid UTF-8; replace substitutes U+FFFD.
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cout << ordered_json{{"error", e.what()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
        return 2;
    }
}
