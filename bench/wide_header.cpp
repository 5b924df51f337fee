// Reading a sheet whose header row reaches the last column, XFD: 16,384 column names, most of them
// "Unnamed: n" and many repeated, each made unique against all before it.
//
//   bench_wide_header
//
// The workbook is written once by the benchmark itself (inline strings, one header row and one data
// row), so the figure is the reader's, chiefly the naming of the columns.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/excel_service_137.h"

namespace {

std::string column_letters(int index) {  // 0 -> A
    std::string s;
    for (int n = index + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), char('A' + (n - 1) % 26));
    return s;
}

std::string inline_cell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// Every third header cell blank, the rest cycling through 100 names: blanks, repeats and names that
// look like the generated ones ("件名.1") all meet.
std::filesystem::path write_wide_workbook() {
    std::string header, data;
    for (int c = 0; c < 16384; ++c) {
        const std::string col = column_letters(c);
        if (c % 3 != 2) header += inline_cell(col + "1", c % 7 == 0 ? "件名.1" : "件名" + std::to_string(c % 100));
        if (c % 512 == 0 || c == 16383) data += inline_cell(col + "2", "x");
    }
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
         R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
        {"xl/workbook.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
         R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="予定" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
        {"xl/worksheets/sheet1.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
         R"(<row r="1">)" + header + R"(</row><row r="2">)" + data + "</row></sheetData></worksheet>"},
    };
    const auto path = std::filesystem::temp_directory_path() / "picori_bench_wide_header.xlsx";
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, content] : parts)
        zip_file_add(za, name.c_str(), zip_source_buffer(za, content.data(), content.size(), 0), ZIP_FL_ENC_UTF_8);
    zip_close(za);
    return path;
}

void BM_ReadWideHeader(benchmark::State& state) {
    const auto path = write_wide_workbook();
    size_t columns = 0;
    for (auto _ : state) {
        picori::ScheduleTable t = picori::read_schedule_table(path.string(), 0);
        columns = t.columns.size();
        benchmark::DoNotOptimize(t);
    }
    state.counters["columns"] = static_cast<double>(columns);
    std::filesystem::remove(path);
}
BENCHMARK(BM_ReadWideHeader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
