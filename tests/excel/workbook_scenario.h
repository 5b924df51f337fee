// One pass of everything the program does to a workbook it is handed: read the first sheet, write
// IDs back, and run the import's writer with changed, added and marked rows. Shared by the fuzz
// target and by the tests that replay the inputs it found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace picori::testing {

// The input's first byte chooses the header row and how the rest is taken: as the bytes of a
// package, or as parts in the text form of pack_parts(), zipped by the scenario (so that mutations
// reach the XML instead of the deflate streams).
// Returns a description of a broken promise (a written workbook our reader refuses, a cell the
// writer does not own that changed), or nothing when every promise held. Failures of the workbook
// itself (refused reads, error boxes) are expected outcomes, not broken promises.
std::optional<std::string> run_workbook_scenario(const uint8_t* data, size_t size, const std::filesystem::path& workdir);

// The reader alone on the same inputs, many times faster: the table it returns must be whole
// (one cell per column in every row, one flag per column, no two columns of one name).
std::optional<std::string> run_reader_scenario(const uint8_t* data, size_t size, const std::filesystem::path& workdir);

// The text form of a package's parts: "\n#PART name\n" before each part's content.
std::string pack_parts(const std::string& package_bytes);

}  // namespace picori::testing
