// The checks every written text now passes: XML characters, Excel's cell limit, Japanese dates.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/logic_sync_137.h"
#include "internal/text/safe_text.h"

namespace {

// Cell texts of a 100,000-row schedule: IDs, titles, details with line breaks.
std::vector<std::string> cell_texts() {
    std::vector<std::string> out;
    out.reserve(300000);
    for (int i = 0; i < 100000; ++i) {
        // Adding i to a twelve-digit base keeps the last group at twelve digits, so every ID has
        // 36 characters: i = 7 ends in 100000000007.
        out.push_back("3f2b8c1e-6a4d-4e7f-9b2a-" + std::to_string(100000000000 + i));
        out.push_back("打合せ " + std::to_string(i) + "（第二会議室）");
        out.push_back("会議室A→B\n資料※持参\n担当: 山田・佐藤 " + std::to_string(i));
    }
    return out;
}

void BM_IsXmlSafe300k(benchmark::State& state) {
    const auto texts = cell_texts();
    size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    for (auto _ : state) {
        size_t ok = 0;
        // Each true adds one, and handing the sum to DoNotOptimize keeps the compiler from
        // dropping the checks.
        for (const auto& t : texts) ok += picori::text::is_xml_safe(t, true);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_IsXmlSafe300k)->Unit(benchmark::kMillisecond);

void BM_XmlSafeRepair(benchmark::State& state) {
    // A 1,000-character details text with a U+FFFE in the middle: the slow path.
    std::string t;
    for (int i = 0; i < 500; ++i) t += "詳細";
    // The text is 500 × 6 = 3,000 bytes, so the insert lands at byte 1,500, a multiple of three,
    // and splits no character.
    t.insert(t.size() / 2, "\xEF\xBF\xBE");
    for (auto _ : state) benchmark::DoNotOptimize(picori::text::xml_safe(t, true));
}
BENCHMARK(BM_XmlSafeRepair)->Unit(benchmark::kMicrosecond);

void BM_FitExcelCell40k(benchmark::State& state) {
    std::string body;
    // 40,000 characters of three bytes each, above Excel's limit of 32,767 in a cell.
    for (int i = 0; i < 40000; ++i) body += "詳";
    for (auto _ : state) {
        // A fresh copy lets each iteration start from the full text even if the call shortens t;
        // copying its 120,000 bytes is part of the time.
        std::string t = body;
        benchmark::DoNotOptimize(picori::text::fit_excel_cell(t));
    }
}
BENCHMARK(BM_FitExcelCell40k)->Unit(benchmark::kMicrosecond);

void BM_ParseDates(benchmark::State& state) {
    // The last text holds no date, so input that fails to parse counts towards the average too.
    const std::vector<std::string> texts = {"2024-01-05 09:30", "2026年3月10日(火) 9時30分", "R8.3.11",
                                            "２０２６/３/２１", "令和元年5月1日", "会議"};
    for (auto _ : state)
        for (const auto& t : texts) benchmark::DoNotOptimize(picori::parse_datetime_lenient(t));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_ParseDates);

}  // namespace

BENCHMARK_MAIN();
