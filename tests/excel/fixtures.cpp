/*
 * Builds the workbook packages for the Excel tests from hand-written XML and reads finished
 * workbooks back through a Python script that uses openpyxl. The small cell and worksheet helpers
 * compose sheet XML, parts_of wraps it in a complete package with content types and relationships,
 * and write_zip stores the parts with libzip. Text goes into the XML unescaped, so callers must
 * pass text that is already valid there. The rest gives tests a folder of their own, a settings
 * file and the output of shell commands.
 */
#include "fixtures.h"

#include <zip.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "common/config_137.h"

namespace picori::testing {

// The order of the entries in cellXfs must match the Xf enum, whose values are positions in that
// list: eleven entries, 0 to 10. A new one goes at the end, with the count raised and the enum
// extended. Formats 14, 20, 22, 31 and 32 are built into the file format and need no numFmt entry,
// while custom ones start at 164. The solid fill is number 2 because spreadsheet programs reserve
// the first two fills.
const char* const kTestStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<numFmts count="5"><numFmt numFmtId="164" formatCode="yyyy&quot;年&quot;m&quot;月&quot;d&quot;日&quot;"/>)"
    R"(<numFmt numFmtId="165" formatCode="0&quot;日&quot;"/><numFmt numFmtId="166" formatCode="[Red]yyyy/mm/dd"/>)"
    R"(<numFmt numFmtId="167" formatCode="yyyy/mm/dd"/><numFmt numFmtId="168" formatCode="\y\y0"/></numFmts>)"
    R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Meiryo"/></font></fonts>)"
    R"(<fills count="3"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FFE2EFDA"/><bgColor indexed="64"/></patternFill></fill></fills>)"
    R"(<borders count="2"><border><left/><right/><top/><bottom/><diagonal/></border>)"
    R"(<border><left style="thin"/><right style="thin"/><top style="thin"/><bottom style="thin"/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="11"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="22" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="20" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="166" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="31" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="32" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="0" fontId="1" fillId="2" borderId="1" xfId="0" applyFont="1" applyFill="1" applyBorder="1"/>)"
    R"(<xf numFmtId="167" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(</cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>)";

// Replaces whatever is at the path and throws if a step fails, so a test can't go on with half a
// workbook.
void write_zip(const std::filesystem::path& path, const std::vector<Part>& parts) {
    std::filesystem::remove(path);
    int err = 0;
    zip_t* za = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& p : parts) {
        // The final 0 leaves ownership of the bytes with the caller. libzip reads them when the
        // archive is closed, so the parts must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, p.content.data(), p.content.size(), 0);
        // The overwrite flag is left out, so a second part of the same name is refused and throws.
        if (!src || zip_file_add(za, p.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip add failed");
    }
    // This is where the archive is actually written; a full disk or an unwritable folder shows up
    // here and not in the calls above.
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

// Binary mode keeps the bytes as they are, which comparisons before and after a save depend on. A
// file that can't be opened gives an empty string.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The order is set by the worksheet schema: the dimension comes before the sheet data, and
// elements such as merged cells come behind it, through `after`. An empty dimension leaves the
// element out.
std::string worksheet(const std::string& sheet_data, const std::string& after, const std::string& dimension) {
    std::string dim = dimension.empty() ? "" : "<dimension ref=\"" + dimension + "\"/>";
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
           R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
           dim + "<sheetData>" + sheet_data + "</sheetData>" + after + "</worksheet>";
}

// An optional part must be entered in step in three places: the part list, the workbook's
// relationships and the content types. An entry left over in one of them would make a package that
// readers reject or repair.
std::vector<Part> parts_of(const Book& book) {
    std::vector<Part> parts;
    // The content type of the workbook part, and not the file extension, marks a package as
    // macro-enabled.
    const std::string main_type = book.macro ? "application/vnd.ms-excel.sheet.macroEnabled.main+xml"
                                             : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
    std::string types = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                        R"(<Default Extension="xml" ContentType="application/xml"/>)";
    if (book.macro) types += R"(<Default Extension="bin" ContentType="application/vnd.ms-office.vbaProject"/>)";
    types += R"(<Override PartName="/xl/workbook.xml" ContentType=")" + main_type + "\"/>";
    std::string wb_rels = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                          R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    std::string sheets;
    // Relationships listed in reverse, so that only the workbook's own order tells the first sheet.
    std::string rels_items;
    for (size_t i = 0; i < book.sheets.size(); ++i) {
        const auto& s = book.sheets[i];
        // One number serves as file number, sheetId and relationship id. A chart in third place
        // becomes chartsheets/sheet3.xml under rId3.
        const std::string n = std::to_string(i + 1);
        const std::string file = s.chart ? "chartsheets/sheet" + n + ".xml" : "worksheets/sheet" + n + ".xml";
        const std::string type = s.chart ? "chartsheet" : "worksheet";
        // Prepending puts rId2 ahead of rId1 for two sheets, while the sheet list below grows in
        // book order.
        rels_items = R"(<Relationship Id="rId)" + n + R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" +
                     type + R"(" Target=")" + file + "\"/>" + rels_items;
        sheets += "<sheet name=\"" + s.name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        types += "<Override PartName=\"/xl/" + file + "\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml." +
                 (s.chart ? "chartsheet" : "worksheet") + "+xml\"/>";
        parts.push_back({"xl/" + file, s.xml});
    }
    wb_rels += rels_items;
    if (!book.styles.empty()) {
        wb_rels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
        types += R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)";
        parts.push_back({"xl/styles.xml", book.styles});
    }
    // Cells refer to these strings by position, counted from 0, so the order in the Book matters.
    if (!book.shared_strings.empty()) {
        std::string sst = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                          R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count=")" +
                          std::to_string(book.shared_strings.size()) + "\" uniqueCount=\"" +
                          std::to_string(book.shared_strings.size()) + "\">";
        for (const auto& si : book.shared_strings) sst += "<si>" + si + "</si>";
        sst += "</sst>";
        wb_rels += R"(<Relationship Id="rIdT" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
        types += R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)";
        parts.push_back({"xl/sharedStrings.xml", sst});
    }
    if (book.calc_chain) {
        wb_rels += R"(<Relationship Id="rIdC" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain" Target="calcChain.xml"/>)";
        types += R"(<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/>)";
        // The chain names cell C2 of sheet 1 whatever the book holds, so a Book that sets
        // calc_chain should have a formula there.
        parts.push_back({"xl/calcChain.xml", R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="C2" i="1"/></calcChain>)"});
    }
    if (book.macro) {
        wb_rels += R"(<Relationship Id="rIdV" Type="http://schemas.microsoft.com/office/2006/relationships/vbaProject" Target="vbaProject.bin"/>)";
        std::string bin(6144, '\0');
        // The fixed seed gives the same bytes on each run. They aren't a real VBA project; they
        // serve to show whether the part is carried over unchanged.
        std::mt19937 rng(7);
        for (auto& c : bin) c = static_cast<char>(rng());
        parts.push_back({"xl/vbaProject.bin", bin});
    }
    wb_rels += "</Relationships>";
    types += "</Types>";
    std::string wb = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                     R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                     R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";
    // With the 1904 setting the same serial number means a date 1462 days later, so date cells in
    // such a book need other numbers.
    wb += book.date1904 ? "<workbookPr date1904=\"1\"/>" : "<workbookPr/>";
    // The defined name points at Sheet1, so a book needs a sheet of that name for it to resolve.
    wb += "<sheets>" + sheets + "</sheets><definedNames><definedName name=\"Keep\">Sheet1!$A$1</definedName></definedNames>";
    wb += "<calcPr calcId=\"191029\"/></workbook>";
    // These four go in last, because their text is complete only after the loop and the optional
    // parts, but they stand first in the package.
    parts.insert(parts.begin(), {{"[Content_Types].xml", types},
                                 {"_rels/.rels", R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                                 R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                                                 R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
                                                 R"(</Relationships>)"},
                                 {"xl/workbook.xml", wb},
                                 {"xl/_rels/workbook.xml.rels", wb_rels}});
    // Extra parts get no Override and no workbook relationship. They rely on the default types by
    // extension, and a name already in use makes write_zip throw.
    for (const auto& p : book.extra) parts.push_back(p);
    return parts;
}

void write_book(const std::filesystem::path& path, const Book& book) { write_zip(path, parts_of(book)); }

TempDir::TempDir() {
    std::random_device rd;
    // Two random numbers in the name keep test processes running side by side out of each other's
    // folders.
    path_ = std::filesystem::temp_directory_path() / ("picori_xl_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code doesn't throw, which matters in a destructor; a folder that
    // can't be removed is left behind.
    std::filesystem::remove_all(path_, ec);
}

// The command goes through the shell, so callers quote their paths. The redirection is appended at
// the end and therefore applies to the last command of a list.
std::pair<std::string, int> run_command(const std::string& cmd) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {"cannot run " + cmd, -1};
    std::string out;
    std::array<char, 4096> buf{};
    size_t got;
    while ((got = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), got);
    const int rc = pclose(p);
#ifdef _WIN32
    return {out, rc};
#else
    // The wait status packs the exit code together with other bits. A process ended by a signal
    // has no exit code and gives -1, as does a pipe that couldn't be opened.
    return {out, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
#endif
}

nlohmann::json inspect(const std::filesystem::path& path) {
    const std::string script = std::string(PICORI_SOURCE_DIR) + "/tests/excel/read_back_workbook.py";
    // Standard error is mixed into the output. That puts Python's traceback into the exception
    // below, but it also means a successful run must print nothing except its JSON.
    auto [out, rc] = run_command("/usr/bin/python3 '" + script + "' '" + path.string() + "'");
    if (rc != 0) throw std::runtime_error("openpyxl could not read the workbook:\n" + out);
    return nlohmann::json::parse(out);
}

void use_settings(const std::filesystem::path& dir, const nlohmann::ordered_json& settings) {
    const auto file = dir / "config.json";
    // The file is written before the store is pointed at it, so the settings are there whenever
    // the store first reads them.
    write_bytes(file, settings.dump(2));
    set_config_file(file);
}

// An inline string carries its own text, so a sheet made of these needs no shared strings part.
std::string s(const std::string& ref, const std::string& text, int style) {
    return "<c r=\"" + ref + "\"" + (style ? " s=\"" + std::to_string(style) + "\"" : "") +
           " t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// A cell without a type attribute is a number. The value is taken as text and written exactly as
// given, so a date is passed as its serial number together with a date style.
std::string n(const std::string& ref, const std::string& v, int style) {
    return "<c r=\"" + ref + "\"" + (style ? " s=\"" + std::to_string(style) + "\"" : "") + "><v>" + v + "</v></c>";
}

nlohmann::ordered_json schedule_settings(int header_row) {
    return {{"header_row", header_row},
            {"header_mapping",
             {{"title", "タスク"}, {"start_date", "開始日"}, {"end_date", "終了日"}, {"body", "備考"},
              {"start_time", "開始時刻"}, {"end_time", "終了時刻"}, {"category", ""}}}};
}

}  // namespace picori::testing
