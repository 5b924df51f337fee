// Google → Excel: the right round action button.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/config_137.h"
#include "common/excel_service_137.h"
#include "common/logic_sync_137.h"
#include "google_app/logic_google_137_common.h"
#include "internal/platform/file_ops.h"
#include "internal/safety/safety.h"
#include "internal/text/safe_text.h"
#include "internal/text/text.h"

namespace picori {

namespace {

// The seven resolved columns: normalised sheet names, or empty where nothing resolved.
struct Resolved {
    // An empty name means the column was not found. The lookups in this file turn it into an empty
    // text, an index of -1 or no write, so optional columns need no flag of their own.
    std::string title, body, start_date, start_time, end_date, end_time, id;
};

// The fallback is used when `obj` is not an object, the key is absent or its value is not a
// string. A stored empty string counts as a value and does not bring the fallback back. Both ways
// go through norm_col_name, so the result can be compared with normalised headings.
std::string setting_name(const Json& obj, const char* key, const char* fallback = "") {
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end() && it->is_string()) return norm_col_name(it->get<std::string>());
    }
    return norm_col_name(std::string(fallback));
}

// Drops what the writer must not see: unnamed and empty columns, rows without any key value.
void clean_merged(ScheduleTable& t, const Resolved& r) {
    // `r` holds normalised names, so the headings have to be in the same form before column_index
    // can find them below.
    for (auto& name : t.columns) name = text::trim(norm_col_name(name));
    std::vector<size_t> keep_cols;
    for (size_t c = 0; c < t.columns.size(); ++c)
        if (!t.columns[c].empty() && !text::starts_with(t.columns[c], "Unnamed")) keep_cols.push_back(c);

    // Rebuilds the table from the given column indexes, in that order. Cells are moved out of the
    // old rows, so an index must not appear twice in `cols`. A row shorter than the index gets an
    // empty cell, which leaves the rows equally long. Just columns and rows are carried over:
    // formula_cells is not, which is why the import asks the table it read, not the merged one,
    // about formulas.
    auto project = [&](const std::vector<size_t>& cols) {
        ScheduleTable out;
        for (size_t c : cols) out.columns.push_back(t.columns[c]);
        for (auto& row : t.rows) {
            std::vector<Cell> cells;
            cells.reserve(cols.size());
            for (size_t c : cols) cells.push_back(c < row.size() ? std::move(row[c]) : Cell());
            out.rows.push_back(std::move(cells));
        }
        t = std::move(out);
    };
    project(keep_cols);

    // Looked up after the projection, because dropping columns shifts the indexes.
    std::vector<int> key_cols;
    for (const std::string* name : {&r.title, &r.body, &r.id})
        if (!name->empty())
            if (int c = t.column_index(*name); c >= 0) key_cols.push_back(c);
    // Without a key column no row may be judged: none_of over an empty list is true, so the erase
    // would empty the whole table.
    if (!key_cols.empty()) {
        // One non-blank value among title, body and ID is enough to keep a row. A row with just a
        // date goes.
        std::erase_if(t.rows, [&](const std::vector<Cell>& row) {
            return std::none_of(key_cols.begin(), key_cols.end(), [&](int c) {
                return static_cast<size_t>(c) < row.size() && row[c] && !text::is_blank(*row[c]);
            });
        });
    }
    // An empty text becomes no value, so that the column test below does not take it for content.
    // A cell holding spaces still counts.
    for (auto& row : t.rows)
        for (auto& cell : row)
            if (cell && cell->empty()) cell.reset();

    // A column with no value in the remaining rows is dropped, and with no rows left that means
    // all of them. `put` adds a column again when an imported event needs it.
    std::vector<size_t> filled;
    for (size_t c = 0; c < t.columns.size(); ++c)
        if (std::any_of(t.rows.begin(), t.rows.end(), [&](const auto& row) { return c < row.size() && row[c]; }))
            filled.push_back(c);
    project(filled);
}

// Writes `value` into the named column, adding the column (empty elsewhere) when `add` allows.
void put(ScheduleTable& t, size_t row, const std::string& column, const std::string& value, bool add) {
    // An unresolved column is skipped here, otherwise add_column would create one without a
    // heading.
    if (column.empty()) return;
    if (!t.has_column(column)) {
        if (!add) return;
        t.add_column(column, Cell());
    }
    t.set(row, column, value);
}

// Builds the list for the delete question: "title / date time" when the ID is found in the table
// as read, "ID=..." when it is not. It stops at ten lines and counts the rest, so 12 candidates
// give ten lines and "...他 2 件".
std::string candidate_lines(const std::set<std::string>& candidates, const ScheduleTable& read,
                            const Resolved& r) {
    // First row of the read table per trimmed ID.
    std::unordered_map<std::string, size_t> first_row;
    // emplace leaves an existing key alone, so a second row with the same ID does not replace the
    // first.
    if (!r.id.empty() && read.has_column(r.id))
        for (size_t i = 0; i < read.rows.size(); ++i) first_row.emplace(text::trim(read.text(i, r.id)), i);
    auto cell = [&](size_t i, const std::string& col) { return col.empty() ? std::string() : read.text(i, col); };

    std::string lines;
    size_t n = 0;
    for (const auto& eid : candidates) {
        if (n == 10) break;
        // `n` is tested before it grows, so the first line gets no line break in front.
        if (n++) lines += "\n";
        auto hit = first_row.find(text::trim(eid));
        if (hit == first_row.end())
            lines += "ID=" + eid;
        else
            lines += cell(hit->second, r.title) + " / " + cell(hit->second, r.start_date) + " " +
                     cell(hit->second, r.start_time);
    }
    if (candidates.size() > 10) lines += "\n...他 " + std::to_string(candidates.size() - 10) + " 件";
    return lines;
}

// Passes the writer's boxes on and notes whether it reported a failure.
class WriteWatch : public MessageBoxes {
public:
    explicit WriteWatch(MessageBoxes& inner) : inner_(inner) {}
    void info_box(const std::string& title, const std::string& text) override { inner_.info_box(title, text); }
    void error_box(const std::string& title, const std::string& text) override {
        // Set before the box opens and not cleared again, so a separate WriteWatch is needed for
        // each write whose result matters.
        failed = true;
        inner_.error_box(title, text);
    }
    // Stays false when no write was started, so a skipped write does not count as a failed one.
    bool failed = false;

private:
    // Held by reference: the inner boxes must outlive this object.
    MessageBoxes& inner_;
};

}  // namespace

// Runs one import from start to end: check the calendar, pick the workbook, read it and resolve
// its columns, fetch and merge the events, then write. There are up to two writes: updates and
// delete marks first, then the events the user accepted one by one. An early return leaves the
// steps after it undone. Progress and completion go through ui.post, and the function may run on a
// worker thread, as the main window does it.
void run_import_process(DialogHelpers& ui, const std::string& selected_name,
                        const ServiceFactory& make_service) {
    std::cout << "run_import_process: " << selected_name << std::endl;
    try {
        // Declared before the service, so it is destroyed after it and is still there for as long
        // as the service follows it.
        detail::PassStatus status(ui, "取込中 ");
        auto service = detail::make_service(make_service);
        status.follow(*service);
        // Checked before the file dialog, so an unknown calendar name ends the pass before the
        // user has picked a workbook.
        if (detail::find_calendar(service->get_calendars(), selected_name).is_null()) {
            ui.show_error("カレンダー取得失敗: " + selected_name);
            return;
        }

        const std::string path = ui.select_file_C_to_E();
        // No path ends the pass without a message, and before the log is opened.
        if (path.empty()) return;
        safety::PassLog log("取り込み", path, selected_name);
        // Must come before load_all: an unreadable settings file is taken as empty there, and the
        // pass would go on with column names the user did not set.
        if (auto problem = config_problem()) {
            ui.error_box("設定エラー", *problem);
            return;
        }
        const Json settings = load_all();
        // Counted from 1, as the sheet shows it. The reader takes it from 0, and the data starts
        // one row below.
        const int header_row = config_header_row(settings);
        {
            const HeaderMapping mapping = (settings.contains("header_mapping") && settings["header_mapping"].is_object()
                                               ? HeaderMapping::from_json(settings["header_mapping"])
                                               : HeaderMapping::defaults())
                                              .trimmed();
            // Done before the table is read, so that whatever this step writes to the workbook is
            // part of `read`. A header row below 1 skips it and is reported by the read step that
            // follows.
            if (header_row >= 1 && !detail::settle_pending_ids(ui, path, header_row, mapping)) return;
        }

        ScheduleTable read;
        try {
            // Thrown rather than reported here, so that a bad header row ends in the same error
            // box as a failed read. Header row 1 is passed on as 0.
            if (header_row < 1) throw WorkbookError("ヘッダー行の設定が不正です: " + std::to_string(header_row));
            read = read_schedule_table(path, header_row - 1);
            for (auto& name : read.columns) name = text::trim(name);
        } catch (const std::exception& e) {
            detail::print_trace("read_schedule_table", e);
            ui.error_box("エラー", "Excel読み込みに失敗しました\n\nExcelを開いている場合には閉じて再度実行してください\n\n\n" +
                                       std::string(e.what()));
            return;
        }

        // The headings as the sheet has them are kept for messages and the mismatch check; the
        // normalised ones serve for matching.
        const std::vector<std::string> raw_names = read.columns;
        std::vector<std::string> norm_names;
        for (const auto& n : raw_names) norm_names.push_back(norm_col_name(n));

        const Json mapping = settings.contains("header_mapping") ? settings["header_mapping"] : Json::object();
        const std::string cfg_title = setting_name(mapping, "title"), cfg_body = setting_name(mapping, "body"),
                          cfg_sdate = setting_name(mapping, "start_date"),
                          cfg_stime = setting_name(mapping, "start_time"),
                          cfg_edate = setting_name(mapping, "end_date"), cfg_etime = setting_name(mapping, "end_time"),
                          cfg_id = setting_name(settings, "id_col", "ID");
        // The configured name is first settled against the headings and then has to pass the
        // strict match. No match gives an empty string instead of an error, so the code below
        // decides which columns the pass can do without.
        auto resolve = [&](const std::string& name) {
            return find_strict_match(norm_names, settle_heading(name, norm_names), 0.98).value_or("");
        };
        // Filled by position, and all members are strings: swapping two entries would compile and
        // write values into the wrong column. The order must follow Resolved.
        Resolved r{resolve(cfg_title), resolve(cfg_body),  resolve(cfg_sdate), resolve(cfg_stime),
                   resolve(cfg_edate), resolve(cfg_etime), resolve(cfg_id)};
        std::cout << "resolved columns: title=" << r.title << " body=" << r.body << " start_date=" << r.start_date
                  << " start_time=" << r.start_time << " end_date=" << r.end_date << " end_time=" << r.end_time
                  << " id=" << r.id << std::endl;

        const std::string cols_text = text::name_list(raw_names);
        // Title, end date and start date are the columns the import cannot work without. The
        // pointers lead to the resolved names, while the text shows the configured name the user
        // has to correct.
        const std::pair<const std::string*, std::string> required[] = {
            {&r.title, "タスク列が見つかりません\n\n事前設定画面で登録を行ってください\n\n設定値: " + cfg_title},
            {&r.end_date, "終了日列が見つかりません\n\n事前設定画面で登録を行ってください\n\n設定値: " + cfg_edate},
            {&r.start_date, "開始日列が見つかりません\n\n事前設定画面で登録を行ってください\n\n設定値: " + cfg_sdate},
        };
        for (const auto& [col, text] : required) {
            if (col->empty()) {
                ui.show_error(text + "\nExcel列: " + cols_text);
                return;
            }
        }
        // The fallback names are tried in their order, and just while the configured ID column was
        // not found. The first hit ends the loop.
        for (std::string_view fallback : ID_FALLBACK_NAMES) {
            if (!r.id.empty()) break;
            r.id = resolve(norm_col_name(fallback));
        }

        // Details and the two times are optional: a mismatch is shown and the pass goes on. For an
        // unresolved one, reading gives an empty text and `put` writes nothing.
        std::vector<MismatchEntry> mismatches;
        diff_config_vs_actual("備考", cfg_body, raw_names, mismatches);
        diff_config_vs_actual("開始時刻", cfg_stime, raw_names, mismatches);
        diff_config_vs_actual("終了時刻", cfg_etime, raw_names, mismatches);
        if (!mismatches.empty()) ui.show_column_mismatch(mismatches);

        // From here on `read` is searched by the names in `r`, which are normalised. With the raw
        // headings a resolved column could be missed.
        read.columns = norm_names;
        if (r.id.empty()) {
            ui.error_box("エラー", "ID列が見つかりません。\n\n現在の列: " + text::name_list(read.columns) +
                                       "\n\n設定画面でヘッダー行を再設定してください");
            return;
        }

        // Looked up again, as the dialogs in between may have stayed open for a long time and the
        // ID is needed now.
        const Json calendar = detail::find_calendar(service->get_calendars(), selected_name);
        if (calendar.is_null()) {
            ui.show_error("カレンダー取得失敗: " + selected_name);
            return;
        }
        std::vector<FetchedEvent> fetched;
        // Events that make_fetched_event gives nothing for are left out, so they count neither in
        // the progress nor in the result.
        for (const auto& raw : service->get_events(json_text(calendar, "id")))
            if (auto ev = make_fetched_event(raw)) fetched.push_back(std::move(*ev));
        // Must stay before the merge: merged.targets is read by the same index as `fetched`, so a
        // later reorder would pair events with the wrong rows. Events with an equal start keep the
        // order in which the service gave them.
        std::stable_sort(fetched.begin(), fetched.end(),
                         [](const FetchedEvent& a, const FetchedEvent& b) { return wall_clock_less(a.start, b.start); });
        const size_t total = fetched.size();
        // The posted call may run after this function has moved on, so `total` is captured by
        // value.
        ui.post([&ui, total] { ui.set_progress_maximum(static_cast<int>(total)); });

        MergeResult merged = sync_service_to_excel(read, fetched, settings);
        ScheduleTable& table = merged.table;
        // This may drop rows and columns of the merged table. `read` stays whole, and the
        // comparison below takes its old values and row numbers from there.
        clean_merged(table, r);

        // What each matched row said before: a row that already holds what its event holds is
        // 変更なし. A date that the row computes by a formula stays a formula, so Google's change of
        // it is named instead of counted.
        auto col_of = [&](const std::string& name) { return name.empty() ? -1 : read.column_index(name); };
        // -1 stands for a column that is not there; is_formula answers false for it.
        const int c_sdate = col_of(r.start_date), c_edate = col_of(r.end_date);
        auto is_formula = [&](size_t row, int c) {
            return c >= 0 && read.formula_cells.count({row, static_cast<size_t>(c)}) > 0;
        };
        auto cell = [&](size_t row, const std::string& col) { return col.empty() ? std::string() : read.text(row, col); };
        int updated = 0, unchanged = 0;
        std::vector<std::string> formula_rows, cut_rows;
        // A title or details longer than a cell holds is cut by the writer: named, so it is no surprise.
        auto note_cut = [&](const std::string& where, const FetchedEvent& ev) {
            // The limit is measured in UTF-16 units, so a character outside the basic plane, such
            // as an emoji, counts as two.
            if (text::utf16_length(ev.event.Subject()) <= text::kExcelCellMax &&
                text::utf16_length(event_details(ev.event.raw)) <= text::kExcelCellMax)
                return;
            cut_rows.push_back(where + "「" + detail::short_text(text::trim(ev.event.Subject())) + "」");
            log.row("切り詰め", 0, ev.event.Subject(), {}, "Excel のセルの上限（32,767 文字）を超えた分を切りました");
        };
        for (size_t i = 0; i < fetched.size(); ++i) {
            const ImportTarget& target = merged.targets[i];
            // Events that need the user's answer are left for the loop after the first write.
            if (target.kind != ImportTarget::Kind::row) continue;
            const size_t row = target.row;
            // Also filled by position, and the body comes last here, unlike in Resolved.
            const RowFields before{cell(row, r.title),    cell(row, r.start_date), cell(row, r.start_time),
                                   cell(row, r.end_date), cell(row, r.end_time),   cell(row, r.body)};
            const Json& raw = fetched[i].event.raw;
            // Turns the index into the sheet's own row number for messages and the log: with the
            // header in row 3, index 0 is row 4.
            const int sheet_row = header_row + 1 + static_cast<int>(row);
            if (row_matches_event(before, raw, target.series)) {
                ++unchanged;
                continue;
            }
            // The row as it was, but with the event's title and details. If it still differs from
            // the event, the difference can lie in the dates or times alone.
            RowFields dates_kept = before;
            dates_kept.title = fetched[i].event.Subject();
            dates_kept.body = event_details(raw);
            if (!target.series && (is_formula(row, c_sdate) || is_formula(row, c_edate)) &&
                !row_matches_event(dates_kept, raw, false)) {
                formula_rows.push_back(std::to_string(sheet_row) + " 行目「" + text::trim(before.title) + "」");
                log.row("対象外", sheet_row, before.title, before.start_date,
                        "日付が数式のため、Google での日付の変更を書き込みませんでした");
                if (row_matches_event(dates_kept, raw, true)) continue;  // only the date differed
            }
            ++updated;
            note_cut(std::to_string(sheet_row) + " 行目", fetched[i]);
            log.row("更新", sheet_row, fetched[i].event.Subject(),
                    date_text(normalize_dt_for_compare(std::optional<DateTime>(fetched[i].start))));
        }

        // Stays "none" without candidates or when the answer is No. Both writes receive it.
        std::string delete_action = "none";
        if (!merged.delete_candidates.empty()) {
            const std::string question = "Google に存在しない予定が Excel にあります\n\n" +
                                         candidate_lines(merged.delete_candidates, read, r) +
                                         "\n\nどうしますか？\nYes: Excelに削除候補としてマーク\nNo: 何もしない";
            if (ui.remind_diff(question)) delete_action = "mark";
        }

        // Ties the fixed role names to the headings of this workbook. An optional column that was
        // not found goes in with an empty name.
        const ColMap col_map{{"title", r.title},       {"body", r.body},         {"start_date", r.start_date},
                             {"start_time", r.start_time}, {"end_date", r.end_date}, {"end_time", r.end_time},
                             {"id", r.id}};
        if (delete_action == "mark")
            for (const auto& id : merged.delete_candidates) log.row("削除候補", 0, {}, {}, "ID " + id);
        // The workbook as it was, once, before the first write of the pass.
        bool backed_up = false;
        auto backup = [&] {
            // The second write reuses the copy made before the first. A new copy at that point
            // would already hold the changes of this pass. False tells the caller to end the pass.
            if (backed_up) return true;
            try {
                safety::keep_backup(platform::u8path(path), "取り込み前");
            } catch (const safety::BackupError& e) {
                ui.error_box("バックアップエラー", std::string(e.what()) + "\n\nブックは変更していません。");
                log.write("中止: バックアップを作れませんでした");
                return false;
            }
            return backed_up = true;
        };
        // Nothing changed, nothing written: the workbook, its time and a synced folder's copy stay.
        WriteWatch first_write(ui);
        // This write comes before the questions about new events, so the updates are already
        // written if the pass ends while the user is answering. Delete marks alone are reason
        // enough for it.
        const bool first_needed = updated > 0 || delete_action == "mark";
        if (first_needed) {
            if (!backup()) return;
            save_excel_from_outlook(table, path, merged.delete_candidates, delete_action, col_map, first_write);
        }

        int added = 0;
        for (size_t i = 0; i < fetched.size(); ++i) {
            const ImportTarget& target = merged.targets[i];
            const int done = static_cast<int>(i + 1);
            // Captures `done` by value, since the post may run when the loop is already further
            // on. The first event, index 0, shows as 1.
            auto progress = [&] {
                ui.post([&ui, done, total] {
                    ui.update_progress(done, "取込中 " + std::to_string(done) + "/" + std::to_string(total));
                });
            };
            if (target.kind != ImportTarget::Kind::ask) {
                progress();
                continue;
            }
            const auto& ev = fetched[i];
            const auto start = normalize_dt_for_compare(std::optional<DateTime>(ev.start));
            const auto end = normalize_dt_for_compare(ev.event.End());
            const std::string subject = ev.event.Subject(), body = ev.event.Body();
            const std::string question = "Excelにない予定がGoogleにあります。\nExcelに書き込みますか？\n\n件名: " +
                                         subject + "\n開始: " + date_text(start) + " " + time_text(start) +
                                         "\nID: " + target.id;
            // The helper's name speaks of deleting, but here true means that the event is added to
            // the sheet.
            if (!ui.confirm_delete(question)) continue;
            // The row has to exist before `put` can set cells in it, and it gets one empty cell
            // per present column so that it is as long as the others.
            table.rows.emplace_back(table.columns.size(), Cell());
            const size_t row = table.rows.size() - 1;
            // `add` is true throughout, because clean_merged may have dropped a column that was
            // empty so far. For an event at the first time of day in a sheet without times, for
            // instance, the time column comes back here.
            put(table, row, r.id, target.id, true);
            put(table, row, r.title, subject, true);
            put(table, row, r.body, body, true);
            put(table, row, r.start_date, date_text(start), true);
            put(table, row, r.start_time, time_text(start), true);
            put(table, row, r.end_date, date_text(end), true);
            put(table, row, r.end_time, time_text(end), true);
            ++added;
            note_cut("新しい行", ev);
            log.row("新規", 0, subject, date_text(start));
            progress();  // a No answer posts none, as the event was left alone
        }

        WriteWatch second_write(ui);
        if (added > 0) {
            if (!backup()) return;
            // The whole table is passed again, together with the same candidates and action, not
            // just the new rows.
            save_excel_from_outlook(table, path, merged.delete_candidates, delete_action, col_map, second_write);
        }
        // The second write carries everything, the updated rows too.
        const bool updates_saved = !first_write.failed || (added > 0 && !second_write.failed);
        // With 3 updated and 2 added: if just the first write failed, 0 are lost, because the
        // second carried the updates; if just the second failed, 2; if both failed, 5. Without
        // additions a failed first write loses its 3.
        const int failed = (updates_saved ? 0 : updated) + (second_write.failed ? added : 0);
        std::string done =
            "Google → Excel 取り込み完了\n更新:" + std::to_string(updated) + "  新規追加:" + std::to_string(added);
        if (unchanged > 0) done += "\n変更なし:" + std::to_string(unchanged);
        if (failed > 0) done += "\n失敗:" + std::to_string(failed);
        detail::append_named(done, "日付が数式のため、Google での日付の変更を書き込まなかった行", formula_rows);
        detail::append_named(done, "Excel のセルの上限（32,767 文字）を超えたため、末尾を「…」で切った行", cut_rows);
        log.write(done);
        // Failures and formula rows leave something for the user to do, so they get the warning
        // box. Cut texts alone are named in the normal completion box.
        if (failed > 0 || !formula_rows.empty()) {
            ui.post([&ui, done] { ui.show_complete_warning(done); });
        } else {
            ui.post([&ui, done] { ui.show_complete(done); });
        }
    } catch (const std::exception& e) {
        // The pass ends where it failed; what the first write saved stays saved, and the window
        // stays open so the user can start again.
        detail::print_trace("run_import_process", e);
        ui.error_box("エラー", e.what());
    }
}

}  // namespace picori
