// Excel → Google: the left round action button.
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/config_137.h"
#include "common/event_mapper_137.h"
#include "common/excel_service_137.h"
#include "common/logic_sync_137.h"
#include "google_app/logic_google_137_common.h"
#include "internal/platform/file_ops.h"
#include "internal/safety/pending_ids.h"
#include "internal/safety/safety.h"
#include "internal/text/text.h"

namespace picori {

namespace {

// Ideographic spaces become blanks, names are trimmed, repeats get ".1", ".2", …
void rework_column_names(ScheduleTable& table) {
    // `seen` counts how often a finished name has come up so far. With the headers "件名", "件名",
    // "件名" the count before each one is 0, 1 and 2, so they become "件名", "件名.1" and "件名.2".
    std::unordered_map<std::string, int> seen;
    for (auto& name : table.columns) {
        // Trimming comes before the counting, so two headers that differ just in outer blanks
        // count as the same name and the later one gets a suffix.
        name = text::trim(text::replace_all(name, "\u3000", " "));
        int n = seen[name]++;
        if (n > 0) name.append(".").append(std::to_string(n));  // not "." + s: a false -Wrestrict in GCC 12
    }
    // Both callers look up the "ID" column by name right after this and use the result as an index
    // into the rows, so the column has to exist even when the sheet has none.
    if (!table.has_column("ID")) table.add_column("ID");
}

// Returns one line for each mapping entry that cannot be used, and an empty list when the pass may
// go on. Expects column names already run through `rework_column_names`, since the lookup is by
// name.
std::vector<std::string> mapping_problems(const HeaderMapping& m, const ScheduleTable& table) {
    const std::pair<const char*, const std::string*> keys[] = {
        {"title", &m.title},   {"start_date", &m.start_date}, {"end_date", &m.end_date},
        {"body", &m.body},     {"start_time", &m.start_time}, {"end_time", &m.end_time}};
    std::vector<std::string> lines;
    // The order of `keys` matters: the first three are required, so an empty name is a problem
    // there. The other three may stay empty and are reported just when they name a column the
    // table lacks, such as "body → 備考".
    for (size_t k = 0; k < std::size(keys); ++k) {
        const auto& [key, name] = keys[k];
        if (k < 3 && name->empty())
            lines.push_back(std::string(key) + "（未設定）");
        else if (!name->empty() && !table.has_column(*name))
            lines.push_back(std::string(key) + " → " + *name);
    }
    return lines;
}

// Gives the start as Google sends it, for the deletion question. A timed event carries "dateTime",
// an all-day event "date"; with no "start" the text is empty.
std::string event_start_text(const Json& event) {
    const Json* start = event.is_object() && event.contains("start") ? &event["start"] : nullptr;
    if (!start) return {};
    std::string s = json_text(*start, "dateTime");
    return s.empty() ? json_text(*start, "date") : s;
}

// `cause` is the exception's own text and goes last, after the advice. The claim that the IDs are
// in Excel holds because the caller tests `ids_saved` before it uses this text.
std::string stopped_text(const std::string& cause) {
    return "Google の認証が無効になったため、同期を途中で中止しました。\n"
           "作成済みの予定の ID は Excel に書き込みました。\n"
           "もう一度実行すると、ブラウザで認証してから続きを同期します。\n\n詳細：" +
           cause;
}

// A pass stopped half way: what was sent stands, and the IDs are saved, so the rest goes next time.
std::string stopped_half_way_text(const std::string& reason, const std::string& next, const std::string& cause,
                                  int created, int updated, int failed, size_t not_sent) {
    // `reason` and `next` are half sentences that the "、" here completes, so a new caller must
    // pass clauses without an ending. The failure line appears just when something failed; the
    // other counts are shown even at 0.
    return reason + "、同期を途中で中止しました。\n"
           "作成済みの予定の ID は Excel に書き込みました。\n"
           "新規:" + std::to_string(created) + "\n更新:" + std::to_string(updated) +
           (failed > 0 ? "\n失敗:" + std::to_string(failed) : std::string()) +
           "\n未送信:" + std::to_string(not_sent) + "\n" + next + "、残りを同期します。\n\n詳細：" + cause;
}

std::string usage_limit_text(const std::string& cause, int created, int updated, int failed, size_t not_sent) {
    return stopped_half_way_text("Google の利用制限のため", "時間をおいてもう一度実行すると", cause, created, updated,
                                 failed, not_sent);
}

std::string connection_lost_text(const std::string& cause, int created, int updated, int failed, size_t not_sent) {
    return stopped_half_way_text("Google カレンダーとの接続が切れたため", "ネットワークの接続を確かめてからもう一度実行すると",
                                 cause, created, updated, failed, not_sent);
}

// Takes the cell texts of a row as they stand, with an empty text for a field that has no column.
// The braces fill `RowFields` by position: each start or end date is followed by its time, an
// order that must match the struct.
RowFields fields_of(const ScheduleTable& table, size_t row, const HeaderMapping& m) {
    auto cell = [&](const std::string& name) { return name.empty() ? std::string() : table.text(row, name); };
    return {cell(m.title), cell(m.start_date), cell(m.start_time), cell(m.end_date), cell(m.end_time), cell(m.body)};
}

// An invitation can be changed only in the organizer's copy, unless guests may change it.
bool may_modify(const Json& event) {
    // Reads the event's own flags and lets the first clear answer decide. No organizer counts as
    // ours; an organizer with "self" true is ours; otherwise "guestsCanModify" must be present and
    // true. A missing or non-boolean flag counts as false.
    if (!event.is_object()) return false;
    auto org = event.find("organizer");
    if (org == event.end() || !org->is_object()) return true;
    auto self = org->find("self");
    if (self != org->end() && self->is_boolean() && self->get<bool>()) return true;
    auto guests = event.find("guestsCanModify");
    return guests != event.end() && guests->is_boolean() && guests->get<bool>();
}

// What changes an event someone else's program made: only the fields that differ, and no marker,
// so that it stays theirs.
Json foreign_patch(const EventRecord& record, const RowFields& row, const Json& listed) {
    // Starts empty and gains a field per difference, because a patch leaves out what it does not
    // mean to change. The title and the details are compared trimmed, so blanks at their ends
    // alone cause no change.
    Json body = Json::object();
    if (text::trim(json_text(listed, "summary")) != record.title) body["summary"] = record.title;
    const std::string details = sanitize_body_text(row.body);
    if (text::trim(event_details(listed)) != text::trim(details)) body["description"] = details;
    // The title and details are taken from the listed event itself, so that the comparison below
    // can differ just in the dates and times. Without this a changed title would also send the
    // start and end.
    RowFields dates_only = row;
    dates_only.title = json_text(listed, "summary");
    dates_only.body = event_details(listed);
    if (!row_matches_event(dates_only, listed, false)) {
        // `_patch_body` builds the full change for the program's own events; just its start and
        // end are taken over here. They go as a pair even when one of them is unchanged.
        const Json full = GoogleService::_patch_body(record, listed);
        body["start"] = full["start"];
        body["end"] = full["end"];
    }
    return body;
}

// The service's failure in words a user can act on; its own text follows for an administrator.
std::string reason_in_japanese(const std::string& error) {
    // The search words below are in lower case, so the text is lowered first. The order of the
    // tests matters: an error holding both "HTTP 400" and "timeRangeEmpty" must get the advice
    // about the end time, not the general one for 400. A text that matches nothing is returned as
    // it came.
    const std::string lower = text::ascii_lower(error);
    std::string reason;
    if (lower.find("time range is empty") != std::string::npos || lower.find("timerangeempty") != std::string::npos)
        reason = "終了が開始より前になっています。終了日時を直してください";
    else if (lower.find("http 403") != std::string::npos || lower.find("forbidden") != std::string::npos ||
             lower.find("writer access") != std::string::npos)
        reason = "この予定を変更する権限がありません（他の人が作成した予定です）";
    else if (lower.find("http 404") != std::string::npos || lower.find("notfound") != std::string::npos ||
             lower.find("not found") != std::string::npos)
        reason = "予定が見つかりません（Google カレンダーで削除された可能性があります）";
    else if (lower.find("http 400") != std::string::npos)
        reason = "Google カレンダーが内容を受け付けませんでした";
    else
        return error;
    return reason + "（" + error + "）";
}

// Row 7 with the title "会議" gives "7 行目「会議」"; a blank title gives just "7 行目". The title passes
// through `short_text`, so a long one cannot fill the box.
std::string row_label(int sheet_row, const std::string& title) {
    return std::to_string(sheet_row) + " 行目" + (text::is_blank(title) ? std::string() : "「" + detail::short_text(text::trim(title)) + "」");
}

// Holds a writer's failure instead of showing it, so that the pass can offer 再試行.
class HeldBoxes : public MessageBoxes {
public:
    // Dropped on purpose: a success is reported by the pass itself in its closing message.
    void info_box(const std::string&, const std::string&) override {}
    void error_box(const std::string& title, const std::string& text) override {
        // Nothing sets this back to false, so each attempt to save needs a new object. A second
        // error replaces the text of the first.
        failed = true;
        this->title = title;
        this->text = text;
    }
    bool failed = false;
    std::string title, text;
};

}  // namespace

namespace detail {

// Reads the workbook afresh, finds a row for each waiting ID, and saves once for all of them. Each
// path that returns false leaves before `forget`, so the IDs stay on record for the next try. Both
// row numbers and `header_row` count from 1 here, as in Excel.
bool settle_pending_ids(DialogHelpers& ui, const std::string& path, int header_row, const HeaderMapping& mapping) {
    const auto waiting = recovery::pending(path);
    if (waiting.empty()) return true;
    std::cout << "前回保存できなかった ID を書き込みます: " << waiting.size() << " 件" << std::endl;
    ScheduleTable table;
    try {
        // The reader takes a header index that counts from 0, hence the minus one; `save_excel`
        // further down gets the number as it is.
        table = read_schedule_table(path, header_row - 1);
        rework_column_names(table);
    } catch (const std::exception& e) {
        ui.error_box("エラー", "前回の書き出しで作成した予定の ID を Excel に書き込めませんでした。\n\n詳細：" +
                                   std::string(e.what()));
        return false;
    }
    const HeaderMapping settled = settle_mapping(mapping, table.columns);
    const int id_col = table.column_index("ID");
    std::vector<bool> used(table.rows.size(), false);
    // A row can take an ID when its cell is blank and no earlier ID of this loop has claimed it.
    // Two waiting IDs with the same title and start therefore land on two different rows.
    auto free_row = [&](size_t i) { return text::is_blank(table.text(i, "ID")) && !used[i]; };
    // Compares raw cell texts, which is also how the export recorded the title and the start.
    // Reformatting either side would stop rows from being recognized.
    auto same = [&](size_t i, const recovery::PendingId& p) {
        const RowFields f = fields_of(table, i, settled);
        return f.title == p.title && f.start_date == p.start;
    };
    size_t placed = 0;
    for (const auto& p : waiting) {
        std::optional<size_t> row;
        // Undoes the export's `sheet_row`: with the header in row 3, sheet row 6 gives 6 - 3 - 1 =
        // 2, the third data row. A row at or above the header gives a negative number, which the
        // next test rejects before the cast.
        const long at = static_cast<long>(p.sheet_row) - header_row - 1;
        if (at >= 0 && static_cast<size_t>(at) < table.rows.size() && free_row(at) && same(at, p)) row = at;
        // Runs when the recorded place no longer fits, for instance after rows were inserted or
        // sorted. The first free row from the top with the same title and start gets the ID.
        for (size_t i = 0; !row && i < table.rows.size(); ++i)
            if (free_row(i) && same(i, p)) row = i;
        // No row matches, so this ID is given up: it is named on the console and the `forget`
        // below removes it with the rest. Stopping here instead would block every later pass over
        // a row the user has deleted.
        if (!row) {
            std::cout << "ID の行が見つかりません（行が消されたか変更されました）: " << p.id << std::endl;
            continue;
        }
        used[*row] = true;
        // A row may hold fewer cells than there are columns, above all when the "ID" column was
        // just added, so it is widened before the write by index.
        table.rows[*row].resize(table.columns.size());
        table.rows[*row][static_cast<size_t>(id_col)] = p.id;
        ++placed;
    }
    // With nothing placed the workbook is neither copied nor rewritten. Otherwise the backup must
    // succeed first, since the save changes the user's file.
    if (placed > 0) {
        try {
            safety::keep_backup(platform::u8path(path), "ID書き込み前");
        } catch (const safety::BackupError& e) {
            ui.error_box("バックアップエラー", e.what());
            return false;
        }
        HeldBoxes held;
        save_excel(table, path, held, header_row);
        if (held.failed) {
            ui.error_box(held.title, "前回の書き出しで作成した予定の ID を、まだ Excel に書き込めていません。\n"
                                     "先にこの ID を書き込む必要があります。\n\n" + held.text);
            return false;
        }
    }
    // Reached when the save worked or there was nothing to place. Moving it above the save would
    // lose the IDs if the workbook were locked.
    recovery::forget(path);
    return true;
}

}  // namespace detail

// Runs one export from start to end: checks the settings, reads the workbook, compares its rows
// with the calendar's events, and collects the calls in `writes`. New IDs are recorded before the
// first call and saved in the workbook after the last, so that a broken pass can be picked up by
// `settle_pending_ids`. Until `write_events` the calendar is untouched, and the early returns rely
// on that. `ui` is captured by reference in posted work, so it must outlive that work.
void run_export_process(DialogHelpers& ui, const std::string& selected_name,
                        const ServiceFactory& make_service) {
    std::cout << "run_export_process: " << selected_name << std::endl;
    try {
        // Declared before `service` so that it is destroyed after it: the listener set by `follow`
        // keeps a pointer to this object.
        detail::PassStatus status(ui, "同期中 ");
        auto service = detail::make_service(make_service);
        status.follow(*service);
        const auto calendars = service->get_calendars();

        const std::string path = ui.select_file_E_to_C();
        // No file chosen: the pass ends without a message, and before a log is started.
        if (path.empty()) return;
        safety::PassLog log("書き出し", path, selected_name);

        if (auto problem = config_problem()) {
            ui.error_box("設定エラー", *problem);
            return;
        }
        const Json settings = load_all();
        // The read and the ID write-back share one header row.
        const int header_row = config_header_row(settings);
        const bool has_names = settings.contains("header_names") && settings["header_names"].is_array() &&
                               !settings["header_names"].empty();
        if (!has_names) {
            ui.error_box("設定エラー", "ヘッダー設定がされていません");
            return;
        }
        // Missing or malformed mapping settings fall back to the defaults. The names are trimmed
        // because the column names they are matched with are trimmed too.
        const HeaderMapping configured = (settings.contains("header_mapping") && settings["header_mapping"].is_object()
                                              ? HeaderMapping::from_json(settings["header_mapping"])
                                              : HeaderMapping::defaults())
                                             .trimmed();
        // Has to come before the read below, as it may rewrite the workbook; read earlier, the
        // table would lack those IDs and the file time would be out of date. A header row below 1
        // skips this step and is reported by the read's own error box.
        if (header_row >= 1 && !detail::settle_pending_ids(ui, path, header_row, configured)) return;

        ScheduleTable table;
        std::error_code time_ec;
        // Taken before the read, so that a save made during the read also shows up as a change
        // later. `time_ec` records whether the time could be had at all.
        const auto read_time = std::filesystem::last_write_time(platform::u8path(path), time_ec);
        try {
            if (header_row < 1) throw WorkbookError("ヘッダー行の設定が不正です: " + std::to_string(header_row));
            table = read_schedule_table(path, header_row - 1);
            rework_column_names(table);
        } catch (const std::exception& e) {
            detail::print_trace("read_schedule_table", e);
            ui.error_box("エラー",
                         "以下を確認してください\n\n"
                         "・Excelを開いている状態でエラーが出た場合には、Excelを閉じて再試行してください\n"
                         "・Excelを閉じた状態でエラーが出た場合には、ヘッダー行が正しく設定されてるか確認してください\n\n"
                         "詳細：" + std::string(e.what()));
            return;
        }

        const HeaderMapping mapping = settle_mapping(configured, table.columns);
        if (auto problems = mapping_problems(mapping, table); !problems.empty()) {
            ui.show_mapping_error(problems);
            return;
        }

        const size_t total = table.rows.size();
        // The calendar is looked up by its exact name, and the first match wins. All later calls
        // use its ID.
        const Json calendar = detail::find_calendar(calendars, selected_name);
        if (calendar.is_null()) {
            ui.post([&ui, selected_name] { ui.show_error("カレンダー取得失敗: " + selected_name); });
            return;
        }
        const std::string calendar_id = json_text(calendar, "id");
        status.set_total(total);

        const std::vector<Json> events = service->get_events(calendar_id);
        const int id_col = table.column_index("ID");
        // Turns a table index into the row number seen in Excel: with the header in row 3, index 0
        // is row 4.
        auto sheet_row = [&](size_t i) { return header_row + 1 + static_cast<int>(i); };
        // Each row's ID as read: a row whose ID cell ends the pass different gets it written back.
        std::vector<std::string> read_ids(table.rows.size());
        std::set<std::string> sheet_ids;
        for (size_t i = 0; i < table.rows.size(); ++i) {
            // Kept untrimmed, because `rows_with_new_ids` compares it with the raw cell;
            // `sheet_ids` gets the trimmed form used to match events.
            read_ids[i] = table.text(i, "ID");
            if (std::string id = text::trim(read_ids[i]); !id.empty()) sheet_ids.insert(std::move(id));
        }
        const EventTies ties = tie_events(events, sheet_ids);

        // Every call of the pass, in order: the confirmed deletions, then one call per row that
        // changes something. `item_of` holds each call's item, or nothing for a deletion.
        std::vector<EventWrite> writes;
        // Runs in step with `writes`: every push to one needs a push to the other, or the results
        // below would be credited to the wrong rows.
        std::vector<std::optional<size_t>> item_of;
        std::unordered_map<size_t, std::string> deletion_title;

        // The program's own events whose row is gone, offered one by one; a series goes whole.
        std::vector<std::string> gone;
        // An event is offered for deletion just when its ID is on no row and the program made it,
        // so events from elsewhere are never proposed. Rows with unreadable dates still count as
        // present, since `sheet_ids` was filled from the whole table.
        for (const auto& [id, tie] : ties.by_id)
            if (!sheet_ids.count(id) && is_program_event(events[tie.event])) gone.push_back(id);
        std::sort(gone.begin(), gone.end());
        for (const auto& candidate : gone) {
            const EventTies::Tie& tie = ties.by_id.at(candidate);
            const Json& event = events[tie.event];
            const std::string question = "次の予定は Excel に存在しません\n予定を Googleカレンダー から削除しますか\n\n件名: " +
                                         json_text(event, "summary") + "\n開始: " + event_start_text(event) +
                                         "\nID: " + candidate;
            // A refusal leaves the event on the calendar, and nothing is recorded, so the next
            // export asks again.
            if (!ui.confirm_delete(question)) continue;
            // For a series the call names the recurring event rather than the listed occurrence,
            // which removes all its dates at once.
            const std::string target = tie.series() ? json_text(event, "recurringEventId") : json_text(event, "id");
            writes.push_back({EventWrite::Kind::remove, target, {}});
            item_of.push_back(std::nullopt);
            // A deletion has no row to take a title from, so it is kept under the call's index for
            // the log and the failure list.
            deletion_title[writes.size() - 1] = json_text(event, "summary");
        }

        ui.post([&ui, total] { ui.set_progress_maximum(static_cast<int>(total)); });

        SkippedRows skipped;
        auto items = sync_excel_to_service(table, mapping, &skipped);
        // Indexed by table row, not by item, so it can be read with `item.row`. Rows that gave no
        // item keep empty fields.
        std::vector<RowFields> fields(table.rows.size());
        for (const auto& item : items) fields[item.row] = fields_of(table, item.row, mapping);
        for (size_t i : skipped.uncalculated)
            log.row("対象外", sheet_row(i), table.text(i, mapping.title), {}, "日付の数式が計算されていません");
        for (size_t i : skipped.unreadable)
            log.row("対象外", sheet_row(i), table.text(i, mapping.title),
                    mapping.start_date.empty() ? std::string() : table.text(i, mapping.start_date), "日付を読めません");

        // Rows copied in Excel with their ID: one keeps it, the others are new rows with an ID of
        // their own, so no event is ever moved from one row onto another.
        std::vector<std::string> renamed;
        {
            // Groups by the ID as it was read, not by `item.eid`, so rows with a blank ID are left
            // out and are not taken for copies of each other.
            std::map<std::string, std::vector<size_t>> rows_of_id;  // read ID → items, in row order
            for (size_t k = 0; k < items.size(); ++k)
                if (std::string id = text::trim(read_ids[items[k].row]); !id.empty()) rows_of_id[id].push_back(k);
            for (const auto& [id, ks] : rows_of_id) {
                if (ks.size() < 2) continue;
                std::vector<size_t> rows;
                for (size_t k : ks) rows.push_back(items[k].row);
                const EventTies::Tie* tie = ties.find(id);
                // Chooses the one table row that keeps the ID. When no event is tied to the ID,
                // the choice is made without one.
                const size_t keeper =
                    choose_keeper(rows, fields, tie ? &events[tie->event] : nullptr, tie && tie->series());
                for (size_t k : ks) {
                    SyncItem& item = items[k];
                    if (item.row == keeper) continue;
                    // The new ID must go into all four places: `eid`, by which the event is looked
                    // up below, the event's own ID, its description, and the cell that is saved.
                    // No listed event is tied to it, so the row becomes an insert.
                    const std::string fresh = text::uuid_v4();
                    item.eid = item.event.id = fresh;
                    item.event.body = managed_description(fresh, sanitize_body_text(fields[item.row].body));
                    table.rows[item.row][static_cast<size_t>(id_col)] = fresh;
                    renamed.push_back(row_label(sheet_row(item.row), fields[item.row].title));
                    log.row("新しいID", sheet_row(item.row), fields[item.row].title, fields[item.row].start_date,
                            "コピーされた行");
                }
            }
        }

        int unchanged = 0;
        std::vector<std::string> refused_rows;  // invitations that only their organizer can change
        // Each item ends in one of four ways: insert, unchanged, refused, or patch. Just the first
        // and the last add a call, so `writes` can be much shorter than `items`.
        for (size_t k = 0; k < items.size(); ++k) {
            const SyncItem& item = items[k];
            const EventTies::Tie* tie = ties.find(text::trim(item.eid));
            if (!tie) {
                writes.push_back({EventWrite::Kind::insert, {}, GoogleService::_convert_to_google_event(item.event)});
                item_of.push_back(k);
                continue;
            }
            const Json& listed = events[tie->event];
            const RowFields& row = fields[item.row];
            // Tested before `may_modify`, so an invitation that already agrees with its row counts
            // as unchanged and is not listed as refused.
            if (row_matches_event(row, listed, tie->series())) {
                ++unchanged;
                continue;
            }
            if (!may_modify(listed)) {
                refused_rows.push_back(row_label(sheet_row(item.row), row.title));
                log.row("対象外", sheet_row(item.row), row.title, row.start_date, "主催者の予定のため変更できません");
                continue;
            }
            if (tie->series()) {
                // A series keeps its dates, which are Google's; the title and the details go to it all.
                Json patch{{"summary", item.event.title},
                           {"description", is_program_event(listed) ? item.event.body : sanitize_body_text(row.body)}};
                // Addressed to the recurring event, so the change reaches every date. The
                // description keeps the program's marked body for its own series and is plain text
                // for one made elsewhere.
                writes.push_back({EventWrite::Kind::patch, json_text(listed, "recurringEventId"), patch});
            } else if (is_program_event(listed)) {
                writes.push_back({EventWrite::Kind::patch, json_text(listed, "id"),
                                  GoogleService::_patch_body(item.event, listed)});
            } else {
                writes.push_back({EventWrite::Kind::patch, json_text(listed, "id"), foreign_patch(item.event, row, listed)});
            }
            // Shared by the three kinds of patch above; the insert branch does its own push before
            // `continue`.
            item_of.push_back(k);
        }

        // IDs are saved, or nothing is sent: a workbook that cannot take them stops the pass here.
        auto rows_with_new_ids = [&] {
            // Called twice: before sending it lists all IDs the pass has given out, and afterwards
            // those that are left once refused inserts have been taken back. The title and start
            // go along so that `settle_pending_ids` can find the row again if it moves.
            std::vector<recovery::PendingId> out;
            for (size_t i = 0; i < table.rows.size(); ++i) {
                const std::string now = table.text(i, "ID");
                if (now != read_ids[i] && !now.empty())
                    out.push_back({sheet_row(i), now, table.text(i, mapping.title),
                                   mapping.start_date.empty() ? std::string() : table.text(i, mapping.start_date)});
            }
            return out;
        };
        // A pass that just patches or deletes gives out no IDs, so it needs neither a writable
        // workbook nor a backup. Otherwise the three checks run before the first call, and a
        // failure in any of them ends the pass with the calendar unchanged.
        if (auto fresh = rows_with_new_ids(); !fresh.empty()) {
            if (auto problem = workbook_write_problem(path)) {
                ui.error_box("ファイルが使用中です", *problem + "\n\n予定はまだ何も送っていません。");
                return;
            }
            // The copy is made before the calendar changes: failing later, the IDs could not be saved.
            try {
                safety::keep_backup(platform::u8path(path), "書き出し前");
            } catch (const safety::BackupError& e) {
                ui.error_box("バックアップエラー", std::string(e.what()) + "\n\n予定はまだ何も送っていません。");
                return;
            }
            try {
                // Recorded before the first insert: if the pass breaks off between an insert and
                // the save, the next one can still put the ID on its row instead of creating the
                // event again.
                recovery::remember(path, fresh);
            } catch (const std::exception& e) {
                ui.error_box("エラー", std::string(e.what()) + "\n\n予定はまだ何も送っていません。");
                return;
            }
        }

        int created = 0, updated = 0, deleted = 0, failed = 0;
        std::vector<std::string> failed_rows;
        size_t progressed = 0;  // rows whose progress has been posted
        // Also counts items that needed no call. If items 1 and 2 are unchanged, the answer for
        // item 0 shows 1, and the answer for item 3 then shows 2, 3 and 4.
        auto progress_to = [&](size_t rows) {
            for (; progressed < rows; ++progressed) status.show(progressed + 1);
        };
        std::optional<std::string> lost;     // the authorization died: the rest was not sent
        std::optional<std::string> limited;  // Google's usage limits stopped the pass
        std::optional<std::string> broken;   // the connection did not come back
        // Two flags per call tell three cases apart: accepted, refused, and no answer. The last
        // must not be treated as refused, because the event may exist.
        std::vector<bool> answered(writes.size(), false), stored(writes.size(), false);
        try {
            service->write_events(calendar_id, writes, [&](size_t w, const WriteResult& result) {
                answered[w] = true;
                stored[w] = result.ok;
                if (!result.ok) {
                    detail::print_trace(item_of[w] ? items[*item_of[w]].eid.c_str() : "delete_event",
                                        ServiceError(result.error));
                    // Counts refused deletions as well as rows, so it can be higher than the
                    // number of rows that failed. A refusal does not end the pass from here.
                    ++failed;
                    if (item_of[w]) {
                        const SyncItem& item = items[*item_of[w]];
                        failed_rows.push_back(row_label(sheet_row(item.row), fields[item.row].title) + ": " +
                                              reason_in_japanese(result.error));
                        log.row("失敗", sheet_row(item.row), fields[item.row].title, fields[item.row].start_date,
                                reason_in_japanese(result.error));
                    } else {
                        log.row("失敗", 0, deletion_title[w], {}, reason_in_japanese(result.error));
                        failed_rows.push_back("削除「" + deletion_title[w] + "」: " + reason_in_japanese(result.error));
                    }
                } else if (item_of[w]) {
                    const bool insert = writes[w].kind == EventWrite::Kind::insert;
                    ++(insert ? created : updated);
                    const SyncItem& item = items[*item_of[w]];
                    log.row(insert ? "新規" : "更新", sheet_row(item.row), fields[item.row].title,
                            fields[item.row].start_date);
                } else {
                    ++deleted;
                    log.row("削除", 0, deletion_title[w], {});
                }
                // Deletions come first in `writes` and have no row, so they do not move the
                // progress.
                if (item_of[w]) progress_to(*item_of[w] + 1);
            });
            // Covers the items after the last call, which no answer would bring up.
            progress_to(items.size());
        } catch (const AuthorizationLost& e) {
            detail::print_trace("write_events", e);
            // Kept as text rather than thrown on, because the IDs of the events created so far
            // still have to be saved below. An exception of another type goes to the outer catch
            // and skips that save.
            lost = e.what();
        } catch (const UsageLimitReached& e) {
            detail::print_trace("write_events", e);
            limited = e.what();
        } catch (const NetworkError& e) {  // ConnectionLost, or a proxy that now refuses
            detail::print_trace("write_events", e);
            broken = e.what();
        }

        // A row whose insert Google refused keeps no ID, so that no later import takes it for an
        // event deleted in Google. One that got no answer keeps it: its event may stand, and the
        // next export finds it by that ID.
        for (size_t w = 0; w < writes.size(); ++w) {
            if (!item_of[w] || writes[w].kind != EventWrite::Kind::insert || !answered[w] || stored[w]) continue;
            const size_t row = items[*item_of[w]].row;
            // Puts back what was read: a blank for a new row, or the shared ID for a copied one.
            // The cell then equals `read_ids` again, so `rows_with_new_ids` leaves the row out.
            table.rows[row][static_cast<size_t>(id_col)] = read_ids[row];
        }
        for (auto& row : table.rows)
            if (static_cast<size_t>(id_col) < row.size() && !row[id_col]) row[id_col] = std::string();

        // Also after a lost authorization: the events created so far must find their rows next time.
        bool ids_saved = true;
        if (auto fresh = rows_with_new_ids(); !fresh.empty()) {
            try {  // the IDs that stand now (a refused insert has none); the save below goes on regardless
                recovery::remember(path, fresh);
            } catch (const std::exception& e) {
                detail::print_trace("pending IDs", e);
            }
            // Repeats until the save works, the user cancels, or the file turns out to have
            // changed. The time is read again in each round, because the user may save in Excel
            // while the question is open.
            for (;;) {
                std::error_code ec;
                const auto now = std::filesystem::last_write_time(platform::u8path(path), ec);
                // Compared just when both times could be read; otherwise the save is tried without
                // this check.
                if (!time_ec && !ec && now != read_time) {
                    // Saved in Excel meanwhile: rows may have moved, so the IDs wait for the next
                    // pass, which places them by their rows' contents.
                    ids_saved = false;
                    break;
                }
                // A new object for each round, so a failure from the last attempt does not count
                // against this one.
                HeldBoxes held;
                save_excel(table, path, held, header_row);
                if (!held.failed) break;
                if (!ui.ask_retry(held.title, held.text +
                                                  "\n\n作成した予定の ID をまだ Excel に保存していません。\n"
                                                  "Excel を閉じてから「再試行」を押してください。\n"
                                                  "「キャンセル」を押すと、ID は次に書き出すか取り込むときに書き込みます。")) {
                    ids_saved = false;
                    break;
                }
            }
            // After a cancel or a changed file the record stays, and the next export or import
            // starts by writing it.
            if (ids_saved) recovery::forget(path);
        } else {
            // No ID is left to write, for example when every insert was refused, so the record
            // made before sending must go too.
            recovery::forget(path);
        }

        // Adds the row lists to whichever closing message applies. Empty lists add nothing, and
        // each list is cut to a few lines, so the box stays readable.
        auto details = [&](std::string msg) {
            detail::append_named(msg, "新しい ID を付けた行（コピーされた行）", renamed);
            detail::append_named(msg, "送信しなかった行（Excel で開いて保存すると日付が計算されます）", [&] {
                std::vector<std::string> v;
                for (size_t i : skipped.uncalculated) v.push_back(row_label(sheet_row(i), table.text(i, mapping.title)));
                return v;
            }());
            detail::append_named(msg, "日付を読めなかった行", [&] {
                std::vector<std::string> v;
                for (size_t i : skipped.unreadable) {
                    std::string cell = mapping.start_date.empty() ? std::string() : table.text(i, mapping.start_date);
                    v.push_back(row_label(sheet_row(i), table.text(i, mapping.title)) + ": 「" + detail::short_text(cell) + "」");
                }
                return v;
            }());
            detail::append_named(msg, "失敗した行", failed_rows);
            detail::append_named(msg, "変更できない予定（他の人が主催者です）", refused_rows);
            return msg;
        };

        // Tested before the other outcomes because their texts say the IDs are in Excel, which
        // would be untrue here. Each branch returns, so the user gets one closing message.
        if (!ids_saved) {
            std::string msg = "予定は Google カレンダーに書き出しましたが、作成した予定の ID を Excel に保存できませんでした。\n"
                              "ID は控えてあり、次に書き出すか取り込むときに先に書き込みます。予定が二重に作られることはありません。\n\n"
                              "新規:" + std::to_string(created) + "\n更新:" + std::to_string(updated);
            msg = details(msg);
            log.write(msg);
            ui.post([&ui, msg] { ui.show_error(msg); });
            return;
        }
        if (lost) {
            const std::string msg = details(stopped_text(*lost));
            log.write(msg);
            ui.post([&ui, msg] { ui.show_error(msg); });
            return;
        }
        if (limited || broken) {
            // Counts rows whose call got no answer; deletions are left out. With 2 deletions and 8
            // rows, and answers for both deletions and 3 rows, it gives 5. A call that was sent
            // but not answered is included.
            size_t not_sent = 0;
            for (size_t w = 0; w < writes.size(); ++w)
                if (item_of[w] && !answered[w]) ++not_sent;
            const std::string msg = details(limited ? usage_limit_text(*limited, created, updated, failed, not_sent)
                                                    : connection_lost_text(*broken, created, updated, failed, not_sent));
            log.write(msg);
            ui.post([&ui, msg] { ui.show_error(msg); });
            return;
        }
        std::string done = "完了\n新規:" + std::to_string(created) + "\n更新:" + std::to_string(updated);
        // New and updated counts are shown even at 0; the others appear just when there is
        // something to tell.
        if (unchanged > 0) done += "\n変更なし:" + std::to_string(unchanged);
        if (deleted > 0) done += "\n削除:" + std::to_string(deleted);
        if (failed > 0) done += "\n失敗:" + std::to_string(failed);
        // Unreadable dates are named but no warning: a note box under the list is such a row too.
        const bool warn = failed > 0 || !refused_rows.empty() || !skipped.uncalculated.empty();
        done = details(done);
        // The log gets the same text as the window, row lists included.
        log.write(done);
        if (warn) {
            ui.post([&ui, done] { ui.show_complete_warning(done); });
        } else {
            ui.post([&ui, done] { ui.show_complete(done); });
        }
    } catch (const std::exception& e) {
        // Takes what the steps above did not handle themselves, such as a failure while listing
        // the calendars or events. The text is copied into the posted work because `e` ends with
        // this block.
        detail::print_trace("run_export_process", e);
        const std::string msg = e.what();
        ui.post([&ui, msg] { ui.show_error(msg); });
    }
}

}  // namespace picori
