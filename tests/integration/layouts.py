#!/usr/bin/python3
"""Schedules laid out as Japanese offices lay them out, written the way Excel saves them: cached
results in formula cells, phonetic runs (rPh) in the shared strings, merged title rows above the
header and 年月日 date formats.

  layouts.py make OUTDIR   writes the workbooks below
  layouts.py dump FILE     prints the first sheet as JSON: cell values (formulas as text, dates as
                           "date:YYYY-MM-DD"), merged ranges, hidden rows and tables

  wbs.xlsx          WBS: title A1:H1; 予定 C3:D3 and 実績 E3:F3 above the header row 4 (No, タスク,
                    開始日, 終了日, 開始日, 終了日, 備考, 予定日数 =D-C+1); tasks in rows 5-8, the later ones
                    not started (実績 empty).
  kintai.xlsx       勤怠表: title A1:E1, 氏名 in A2, header row 3 (開始日, 曜日 =TEXT(A,"aaa"), タスク,
                    終了日, 備考), days in rows 4-8, row 9 empty, the 特記事項 box A10:E13 merged,
                    rows 14 and 15 hidden.
  two_row.xlsx      工程表: title A1:F1, header row 2 (No, タスク, 担当, 開始日, 終了日, 備考); three
                    entries of two rows each (rows 3-4, 5-6, 7-8), every column merged.
  table_period.xlsx title A1:D1, table 出張 A2:D6 (タスク, 開始日, 終了日, 備考) whose totals row 6
                    holds 期間, SUBTOTAL(105,[開始日]) and SUBTOTAL(104,[終了日]).
  table_id.xlsx     table 予定表 A1:E5 (ID, タスク, 開始日, 終了日, 備考), IDs empty; totals row 5 holds
                    集計 in the ID column, SUBTOTAL(103,[タスク]) and a count left under 開始日's date
                    format.
"""
import datetime as dt
import json
import os
import re
import sys
import zipfile

YMD = 'yyyy"年"m"月"d"日"'
MD = 'm"月"d"日"'
# Phonetic guides as Excel's IME leaves them.
READINGS = {"要件定義": "ヨウケンテイギ", "基本設計": "キホンセッケイ", "出張（大阪）": "シュッチョウ（オオサカ）",
            "在宅勤務": "ザイタクキンム", "設計レビュー": "セッケイレビュー", "顧客訪問": "コキャクホウモン"}


def d(y, m, day):
    return dt.datetime(y, m, day)


def serial(x):
    return (x - dt.datetime(1899, 12, 30)).days


def wbs(path):
    import xlsxwriter
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("WBS")
    title = wb.add_format({"bold": True, "font_size": 14, "align": "center"})
    group = wb.add_format({"bold": True, "align": "center", "border": 1})
    head = wb.add_format({"bold": True, "border": 1, "bg_color": "#DDEBF7"})
    date = wb.add_format({"num_format": YMD, "border": 1})
    cell = wb.add_format({"border": 1})
    ws.merge_range("A1:H1", "システム更改 WBS", title)
    ws.merge_range("C3:D3", "予定", group)
    ws.merge_range("E3:F3", "実績", group)
    for c, h in enumerate(["No", "タスク", "開始日", "終了日", "開始日", "終了日", "備考", "予定日数"]):
        ws.write(3, c, h, head)
    tasks = [(1, "要件定義", d(2024, 4, 1), d(2024, 4, 5), d(2024, 4, 1), d(2024, 4, 8), "完了"),
             (2, "基本設計", d(2024, 4, 8), d(2024, 4, 19), d(2024, 4, 9), None, "進行中"),
             (3, "詳細設計", d(2024, 4, 22), d(2024, 5, 10), None, None, None),
             (4, "製造", d(2024, 5, 13), d(2024, 6, 7), None, None, None)]
    for i, (no, task, ps, pe, rs, re_, note) in enumerate(tasks):
        r = 4 + i
        ws.write_number(r, 0, no, cell)
        ws.write_string(r, 1, task, cell)
        for c, v in ((2, ps), (3, pe), (4, rs), (5, re_)):
            if v is None:
                ws.write_blank(r, c, None, date)
            else:
                ws.write_datetime(r, c, v, date)
        if note is None:
            ws.write_blank(r, 6, None, cell)
        else:
            ws.write_string(r, 6, note, cell)
        ws.write_formula(r, 7, f"=D{r + 1}-C{r + 1}+1", cell, (pe - ps).days + 1)
    wb.close()


def kintai(path):
    import xlsxwriter
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("勤怠表")
    ws.merge_range("A1:E1", "勤怠表　2024年1月", wb.add_format({"bold": True, "font_size": 14}))
    ws.write("A2", "氏名：山田 太郎")
    head = wb.add_format({"bold": True, "border": 1})
    date = wb.add_format({"num_format": MD, "border": 1})
    cell = wb.add_format({"border": 1})
    for c, h in enumerate(["開始日", "曜日", "タスク", "終了日", "備考"]):
        ws.write(2, c, h, head)
    days = [(d(2024, 1, 8), "月", "出社", None), (d(2024, 1, 9), "火", "在宅勤務", None),
            (d(2024, 1, 10), "水", "出張（大阪）", "直行直帰"), (d(2024, 1, 11), "木", "出社", None),
            (d(2024, 1, 12), "金", "研修", "終日")]
    for i, (day, wd, task, note) in enumerate(days):
        r = 3 + i
        ws.write_datetime(r, 0, day, date)
        ws.write_formula(r, 1, f'=TEXT(A{r + 1},"aaa")', cell, wd)
        ws.write_string(r, 2, task, cell)
        ws.write_datetime(r, 3, day, date)
        if note:
            ws.write_string(r, 4, note, cell)
        else:
            ws.write_blank(r, 4, None, cell)
    box = wb.add_format({"text_wrap": True, "valign": "top", "border": 2})
    ws.merge_range("A10:E13", "特記事項\n・1/10 は大阪出張のため直行直帰\n・交通費は別紙で精算", box)
    for r in (13, 14):
        ws.set_row(r, None, None, {"hidden": True})
    wb.close()


def two_row(path):
    import xlsxwriter
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("工程表")
    ws.merge_range("A1:F1", "工程表（第2四半期）", wb.add_format({"bold": True, "font_size": 14}))
    head = wb.add_format({"bold": True, "border": 1})
    cell = wb.add_format({"border": 1, "valign": "vcenter"})
    date = wb.add_format({"border": 1, "valign": "vcenter", "num_format": YMD})
    for c, h in enumerate(["No", "タスク", "担当", "開始日", "終了日", "備考"]):
        ws.write(1, c, h, head)
    entries = [(1, "設計レビュー", "佐藤", d(2024, 7, 1), d(2024, 7, 3), "第1会議室"),
               (2, "顧客訪問", "鈴木", d(2024, 7, 8), d(2024, 7, 8), ""),
               (3, "結合試験", "田中", d(2024, 7, 16), d(2024, 7, 26), "環境B")]
    for i, (no, task, who, s, e, note) in enumerate(entries):
        top = 3 + 2 * i
        rng = lambda col: f"{col}{top}:{col}{top + 1}"
        ws.merge_range(rng("A"), no, cell)
        ws.merge_range(rng("B"), task, cell)
        ws.merge_range(rng("C"), who, cell)
        ws.merge_range(rng("D"), "", date)
        ws.write_datetime(top - 1, 3, s, date)
        ws.merge_range(rng("E"), "", date)
        ws.write_datetime(top - 1, 4, e, date)
        ws.merge_range(rng("F"), note, cell)
    wb.close()


def table_period(path):
    import xlsxwriter
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("予定")
    ws.merge_range("A1:D1", "出張予定", wb.add_format({"bold": True}))
    date = wb.add_format({"num_format": YMD})
    rows = [("出張（大阪）", d(2024, 2, 5), d(2024, 2, 6), "新幹線"),
            ("顧客訪問", d(2024, 2, 13), d(2024, 2, 13), ""),
            ("出張（福岡）", d(2024, 2, 20), d(2024, 2, 22), "飛行機")]
    ws.add_table("A2:D6", {
        "name": "出張", "total_row": True, "data": [list(r) for r in rows], "style": "Table Style Medium 9",
        "columns": [{"header": "タスク", "total_string": "期間"},
                    {"header": "開始日", "format": date, "total_function": "min", "total_value": serial(d(2024, 2, 5))},
                    {"header": "終了日", "format": date, "total_function": "max", "total_value": serial(d(2024, 2, 22))},
                    {"header": "備考"}]})
    # As Excel writes them: with the table's name.
    ws.write_formula("B6", "=SUBTOTAL(105,出張[開始日])", date, serial(d(2024, 2, 5)))
    ws.write_formula("C6", "=SUBTOTAL(104,出張[終了日])", date, serial(d(2024, 2, 22)))
    wb.close()


def table_id(path):
    import xlsxwriter
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Sheet1")
    date = wb.add_format({"num_format": YMD})
    rows = [(None, "定例会議", d(2024, 3, 4), d(2024, 3, 4), "オンライン"),
            (None, "設計レビュー", d(2024, 3, 6), d(2024, 3, 6), ""),
            (None, "月次報告", d(2024, 3, 29), d(2024, 3, 29), "部長宛")]
    ws.add_table("A1:E5", {
        "name": "予定表", "total_row": True, "data": [list(r) for r in rows], "style": "Table Style Light 9",
        "columns": [{"header": "ID", "total_string": "集計"},
                    {"header": "タスク", "total_function": "count", "total_value": 3},
                    # A count left under the column's date format: Excel shows 1900/1/3.
                    {"header": "開始日", "format": date, "total_function": "count_nums", "total_value": 3},
                    {"header": "終了日", "format": date, "total_function": "max", "total_value": serial(d(2024, 3, 29))},
                    {"header": "備考"}]})
    ws.write_formula("B5", "=SUBTOTAL(103,予定表[タスク])", None, 3)
    ws.write_formula("C5", "=SUBTOTAL(102,予定表[開始日])", date, 3)
    ws.write_formula("D5", "=SUBTOTAL(104,予定表[終了日])", date, serial(d(2024, 3, 29)))
    wb.close()


def add_phonetics(path):
    """Gives the listed strings the phonetic runs Excel writes for text typed through the IME."""
    with zipfile.ZipFile(path) as z:
        items = {n: z.read(n) for n in z.namelist()}
    sst = items["xl/sharedStrings.xml"].decode("utf-8")

    def with_reading(m):
        text = m.group(1)
        if text not in READINGS:
            return m.group(0)
        return (f"<si><t>{text}</t><rPh sb=\"0\" eb=\"{len(text)}\"><t>{READINGS[text]}</t></rPh>"
                f"<phoneticPr fontId=\"1\"/></si>")
    sst = re.sub(r"<si><t>([^<]*)</t></si>", with_reading, sst)
    items["xl/sharedStrings.xml"] = sst.encode("utf-8")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n, b in items.items():
            z.writestr(n, b)


def make(out):
    os.makedirs(out, exist_ok=True)
    for name, fn in (("wbs", wbs), ("kintai", kintai), ("two_row", two_row), ("table_period", table_period),
                     ("table_id", table_id)):
        path = os.path.join(out, name + ".xlsx")
        fn(path)
        add_phonetics(path)


def dump(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    ws = wb.worksheets[0]
    cells = {}
    for row in ws.iter_rows():
        for c in row:
            v = c.value
            if isinstance(v, dt.datetime):
                v = "date:" + v.date().isoformat()
            if v is not None:
                cells[c.coordinate] = v
    tables = {t.displayName: {"ref": t.ref, "totals": t.totalsRowCount or 0} for t in ws.tables.values()}
    hidden = [r for r, d_ in ws.row_dimensions.items() if d_.hidden]
    print(json.dumps({"cells": cells, "merged": sorted(str(r) for r in ws.merged_cells.ranges), "hidden": hidden,
                      "tables": tables}, ensure_ascii=False))


if __name__ == "__main__":
    {"make": lambda: make(sys.argv[2]), "dump": lambda: dump(sys.argv[2])}[sys.argv[1]]()
