// Excel → Google: the left round action button.
#include <optional>
#include <unordered_map>

#include "common/config_137.h"
#include "common/excel_service_137.h"
#include "common/logic_sync_137.h"
#include "google_app/logic_google_137_common.h"
#include "internal/text/text.h"

namespace picori {

namespace {

// Managed ID → first event carrying it, for the current list.
std::unordered_map<std::string, size_t> index_managed(const std::vector<Json>& events) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < events.size(); ++i) {
        auto id = extract_managed_id(json_text(events[i], "description"));
        if (!id.empty()) index.emplace(std::move(id), i);  // emplace keeps the first
    }
    return index;
}

// Ideographic spaces become blanks, names are trimmed, repeats get ".1", ".2", …
void rework_column_names(ScheduleTable& table) {
    std::unordered_map<std::string, int> seen;
    for (auto& name : table.columns) {
        name = text::trim(text::replace_all(name, "\u3000", " "));
        int n = seen[name]++;
        if (n > 0) name.append(".").append(std::to_string(n));  // not "." + s: a false -Wrestrict in GCC 12
    }
    if (!table.has_column("ID")) table.add_column("ID");
}

std::vector<std::string> mapping_problems(const HeaderMapping& m, const ScheduleTable& table) {
    const std::pair<const char*, const std::string*> keys[] = {
        {"title", &m.title},   {"start_date", &m.start_date}, {"end_date", &m.end_date},
        {"body", &m.body},     {"start_time", &m.start_time}, {"end_time", &m.end_time}};
    std::vector<std::string> lines;
    for (size_t k = 0; k < std::size(keys); ++k) {
        const auto& [key, name] = keys[k];
        if (k < 3 && name->empty())
            lines.push_back(std::string(key) + "（未設定）");
        else if (!name->empty() && !table.has_column(*name))
            lines.push_back(std::string(key) + " → " + *name);
    }
    return lines;
}

std::string event_start_text(const Json& event) {
    const Json* start = event.is_object() && event.contains("start") ? &event["start"] : nullptr;
    if (!start) return {};
    std::string s = json_text(*start, "dateTime");
    return s.empty() ? json_text(*start, "date") : s;
}

std::string stopped_text(const std::string& cause) {
    return "Google の認証が無効になったため、同期を途中で中止しました。\n"
           "作成済みの予定の ID は Excel に書き込みました。\n"
           "もう一度実行すると、ブラウザで認証してから続きを同期します。\n\n詳細：" +
           cause;
}

// A pass stopped half way: what was sent stands, and the IDs are saved, so the rest goes next time.
std::string stopped_half_way_text(const std::string& reason, const std::string& next, const std::string& cause,
                                  int created, int updated, int failed, size_t not_sent) {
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

}  // namespace

void run_export_process(DialogHelpers& ui, const std::string& selected_name,
                        const ServiceFactory& make_service) {
    std::cout << "run_export_process: " << selected_name << std::endl;
    try {
        detail::PassStatus status(ui, "同期中 ");
        auto service = detail::make_service(make_service);
        status.follow(*service);
        const auto calendars = service->get_calendars();

        const std::string path = ui.select_file_E_to_C();
        if (path.empty()) return;

        const Json settings = load_all();
        // The read and the ID write-back share one header row, 2 when the file has none.
        const int header_row = config_int(settings, "header_row").value_or(2);
        const bool has_names = settings.contains("header_names") && settings["header_names"].is_array() &&
                               !settings["header_names"].empty();
        if (!has_names) {
            ui.error_box("設定エラー", "ヘッダー設定がされていません");
            return;
        }

        ScheduleTable table;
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

        const HeaderMapping mapping = (settings.contains("header_mapping") && settings["header_mapping"].is_object()
                                           ? HeaderMapping::from_json(settings["header_mapping"])
                                           : HeaderMapping::defaults())
                                          .trimmed();
        if (auto problems = mapping_problems(mapping, table); !problems.empty()) {
            ui.show_mapping_error(problems);
            return;
        }

        const size_t total = table.rows.size();
        const Json calendar = detail::find_calendar(calendars, selected_name);
        if (calendar.is_null()) {
            ui.post([&ui, selected_name] { ui.show_error("カレンダー取得失敗: " + selected_name); });
            return;
        }
        const std::string calendar_id = json_text(calendar, "id");
        status.set_total(total);

        std::vector<Json> managed = service->get_events(calendar_id);
        auto managed_index = index_managed(managed);

        // Every call of the pass, in order: the confirmed deletions, then one call per row that
        // changes something. `row_of` holds each call's item, or nothing for a deletion.
        std::vector<EventWrite> writes;
        std::vector<std::optional<size_t>> row_of;

        // Events whose managed ID no row carries any more, offered one by one.
        std::set<std::string> sheet_ids, service_ids;
        const int id_col = table.column_index("ID");
        for (const auto& row : table.rows)
            sheet_ids.insert(static_cast<size_t>(id_col) < row.size() ? row[id_col].value_or("") : "");
        for (const auto& [id, _] : managed_index) service_ids.insert(id);
        for (const auto& candidate : detect_deletions_excel_to_service(sheet_ids, service_ids)) {
            auto hit = managed_index.find(candidate);
            if (hit == managed_index.end()) continue;
            const Json event = managed[hit->second];
            const std::string question = "次の予定は Excel に存在しません\n予定を Googleカレンダー から削除しますか\n\n件名: " +
                                         json_text(event, "summary") + "\n開始: " + event_start_text(event) +
                                         "\nID: " + candidate;
            if (!ui.confirm_delete(question)) continue;
            writes.push_back({EventWrite::Kind::remove, json_text(event, "id"), {}});
            row_of.push_back(std::nullopt);
            // The list in memory becomes the list after the deletion, without listing again.
            managed.erase(managed.begin() + static_cast<std::ptrdiff_t>(hit->second));
            managed_index = index_managed(managed);
        }

        ui.post([&ui, total] { ui.set_progress_maximum(static_cast<int>(total)); });

        const auto items = sync_excel_to_service(table, mapping);
        int unchanged = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            auto existing = managed_index.find(text::trim(item.eid));
            if (existing == managed_index.end()) {
                writes.push_back({EventWrite::Kind::insert, {}, GoogleService::_convert_to_google_event(item.event)});
            } else {
                Json& listed = managed[existing->second];
                if (GoogleService::_same_as_listed(item.event, listed)) {
                    ++unchanged;
                    continue;
                }
                Json patch = GoogleService::_patch_body(item.event, listed);
                writes.push_back({EventWrite::Kind::patch, json_text(listed, "id"), patch});
                // A later row with the same ID is compared with what this one sends.
                listed.merge_patch(patch);
            }
            row_of.push_back(i);
        }

        int created = 0, updated = 0, deleted = 0, failed = 0;
        size_t progressed = 0;  // rows whose progress has been posted
        auto progress_to = [&](size_t rows) {
            for (; progressed < rows; ++progressed) status.show(progressed + 1);
        };
        std::optional<std::string> lost;     // the authorization died: the rest was not sent
        std::optional<std::string> limited;  // Google's usage limits stopped the pass
        std::optional<std::string> broken;   // the connection did not come back
        std::vector<bool> answered(writes.size(), false);
        try {
            service->write_events(calendar_id, writes, [&](size_t w, const WriteResult& result) {
                answered[w] = true;
                if (!result.ok) {
                    detail::print_trace(row_of[w] ? items[*row_of[w]].eid.c_str() : "delete_event",
                                        ServiceError(result.error));
                    ++failed;
                } else if (row_of[w]) {
                    ++(writes[w].kind == EventWrite::Kind::insert ? created : updated);
                } else {
                    ++deleted;
                }
                if (row_of[w]) progress_to(*row_of[w] + 1);
            });
            progress_to(items.size());
        } catch (const AuthorizationLost& e) {
            detail::print_trace("write_events", e);
            lost = e.what();
        } catch (const UsageLimitReached& e) {
            detail::print_trace("write_events", e);
            limited = e.what();
        } catch (const NetworkError& e) {  // ConnectionLost, or a proxy that now refuses
            detail::print_trace("write_events", e);
            broken = e.what();
        }

        for (auto& row : table.rows)
            if (static_cast<size_t>(id_col) < row.size() && !row[id_col]) row[id_col] = std::string();
        // Also after a lost authorization: the events created so far must find their rows next time.
        save_excel(table, path, ui, header_row);

        if (lost) {
            const std::string msg = stopped_text(*lost);
            ui.post([&ui, msg] { ui.show_error(msg); });
            return;
        }
        if (limited || broken) {
            size_t not_sent = 0;
            for (size_t w = 0; w < writes.size(); ++w)
                if (row_of[w] && !answered[w]) ++not_sent;
            const std::string msg = limited ? usage_limit_text(*limited, created, updated, failed, not_sent)
                                            : connection_lost_text(*broken, created, updated, failed, not_sent);
            ui.post([&ui, msg] { ui.show_error(msg); });
            return;
        }
        std::string done = "完了\n新規:" + std::to_string(created) + "\n更新:" + std::to_string(updated);
        if (unchanged > 0) done += "\n変更なし:" + std::to_string(unchanged);
        if (deleted > 0) done += "\n削除:" + std::to_string(deleted);
        if (failed > 0) {
            done += "\n失敗:" + std::to_string(failed);
            ui.post([&ui, done] { ui.show_complete_warning(done); });
        } else {
            ui.post([&ui, done] { ui.show_complete(done); });
        }
    } catch (const std::exception& e) {
        detail::print_trace("run_export_process", e);
        const std::string msg = e.what();
        ui.post([&ui, msg] { ui.show_error(msg); });
    }
}

}  // namespace picori
