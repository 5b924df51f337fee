#!/usr/bin/python3
"""Writes small schedules kept as Excel Tables, the way other programs write them.

Usage: make_tables.py OUTDIR

  xlsxwriter-plain.xlsx   table 予定表 A1:F3 (ID, タスク, 開始日, 終了日, 備考, 日数), 日数 a calculated
                          column (overwritten by a number in F2, the template row); a conditional format on 日数 and a validation on 備考 over the
                          whole data, a conditional format on B2 alone; H2 counts the table's rows
                          with ROWS(予定表[タスク]); a note in A20.
  xlsxwriter-totals.xlsx  the same table with a totals row in row 4 (集計, COUNTA of タスク, SUM of
                          日数); H1 =F4 and the name 合計日数 point at the total by address, H2 sums
                          F2:F3; the sheet 集計表 holds =Sheet1!B2.
  xlsxwriter-linked.xlsx  the same, with 集計表 pointing at the total: =Sheet1!B4.
  xlsxwriter-below.xlsx   the totals table with H3 =F5, the empty cell under the totals row.
  xlsxwriter-beside.xlsx  table 予定表 A1:E4 (タスク, 開始日, 終了日, 備考, 日数) with a totals row (集計, SUM
                          of 日数) and the column ID in F, just right of it and outside it, as an
                          earlier version wrote it; row 2 (the template) 20 points high, the totals
                          row 30 points high, bold as a row style, in outline level 1.
  openpyxl-sorted.xlsx    table 予定 A1:E3 (ID, タスク, 開始日, 終了日, 備考) that remembers a sort by 開始日.
  openpyxl-noid.xlsx      table 予定 A1:D3 (タスク, 開始日, 終了日, 備考) without an ID column.
  openpyxl-clash.xlsx     table 予定 A1:E3 whose last column is named "id".
  openpyxl-apart.xlsx     openpyxl-noid.xlsx with a note in column F, one column apart from the table.
  openpyxl-two.xlsx       the schedule table A1:E3, a table 備品 at A8:B10 under it and a table 凡例
                          at H1:I3 beside it.
"""
import datetime as dt
import os
import sys

ROWS = [("id-1", "週次定例", dt.date(2024, 1, 5), dt.date(2024, 1, 5), "資料は共有フォルダ"),
        ("id-2", "出張（大阪）", dt.date(2024, 1, 8), dt.date(2024, 1, 10), "新幹線")]
DAYS = "=予定表[[#This Row],[終了日]]-予定表[[#This Row],[開始日]]+1"


def with_xlsxwriter(path, totals, linked=False, below=False):
    import xlsxwriter

    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Sheet1")
    date = wb.add_format({"num_format": "yyyy/mm/dd"})
    red = wb.add_format({"font_color": "#C00000"})
    data = [[r[0], r[1], dt.datetime.combine(r[2], dt.time()), dt.datetime.combine(r[3], dt.time()), r[4]] for r in ROWS]
    columns = [{"header": "ID"}, {"header": "タスク"}, {"header": "開始日", "format": date},
               {"header": "終了日", "format": date}, {"header": "備考"}, {"header": "日数", "formula": DAYS}]
    if totals:
        columns[0]["total_string"] = "集計"
        columns[1]["total_function"] = "count"
        columns[5]["total_function"] = "sum"
    last = 3 + (1 if totals else 0)
    ws.add_table(f"A1:F{last}", {"name": "予定表", "total_row": totals, "data": data, "columns": columns,
                                 "style": "Table Style Medium 2"})
    if totals:
        # As Excel writes them: with the table's name.
        ws.write_formula("B4", "=SUBTOTAL(103,予定表[タスク])", None, 2)
        ws.write_formula("F4", "=SUBTOTAL(109,予定表[日数])", None, 5)
        ws.write_formula("H1", "=F4", None, 5)
        ws.write_formula("H2", "=SUM(F2:F3)", None, 5)
        wb.define_name("合計日数", "=Sheet1!$F$4")
        if below:
            ws.write_formula("H3", "=F5", None, 0)
        wb.add_worksheet("集計表").write_formula("A1", "=Sheet1!B4" if linked else "=Sheet1!B2", None, 2)
    else:
        # A cell of the calculated column that the user overwrote: the template row is no model
        # for the column's formula.
        ws.write_number("F2", 99)
        ws.write_string("H1", "行数")
        ws.write_formula("H2", "=ROWS(予定表[タスク])", None, 2)
        ws.write_string("A20", "欄外のメモ")
    ws.conditional_format("F2:F3", {"type": "cell", "criteria": ">", "value": 1, "format": red})
    ws.conditional_format("B2", {"type": "cell", "criteria": "==", "value": '"会議"', "format": red})
    ws.data_validation("E2:E3", {"validate": "length", "criteria": "<=", "value": 200})
    wb.close()


def beside(path):
    import xlsxwriter

    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Sheet1")
    date = wb.add_format({"num_format": "yyyy/mm/dd"})
    bold = wb.add_format({"bold": True})
    data = [[r[1], dt.datetime.combine(r[2], dt.time()), dt.datetime.combine(r[3], dt.time()), r[4]] for r in ROWS]
    columns = [{"header": "タスク", "total_string": "集計"}, {"header": "開始日", "format": date},
               {"header": "終了日", "format": date}, {"header": "備考"},
               {"header": "日数", "formula": DAYS, "total_function": "sum"}]
    ws.add_table("A1:E4", {"name": "予定表", "total_row": True, "data": data, "columns": columns,
                           "style": "Table Style Medium 2"})
    ws.write_formula("E4", "=SUBTOTAL(109,予定表[日数])", None, 4)
    ws.write_string("F1", "ID")
    ws.write_string("F2", ROWS[0][0])
    ws.write_string("F3", ROWS[1][0])
    ws.set_row(1, 20)
    ws.set_row(3, 30, bold, {"level": 1})
    wb.close()


def with_openpyxl(path, kind):
    from openpyxl import Workbook
    from openpyxl.worksheet.table import Table, TableStyleInfo

    wb = Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    style = TableStyleInfo(name="TableStyleMedium9", showRowStripes=True)
    headers = ["タスク", "開始日", "終了日", "備考"] if kind in ("noid", "apart") else \
        ["タスク", "開始日", "終了日", "備考", "id"] if kind == "clash" else ["ID", "タスク", "開始日", "終了日", "備考"]
    ws.append(headers)
    for r in ROWS:
        row = list(r[1:]) if kind in ("noid", "clash", "apart") else list(r)
        if kind == "clash":
            row.append("x")
        ws.append(row)
    for row in ws.iter_rows(min_row=2, max_row=3):
        for c in row:
            if isinstance(c.value, dt.date):
                c.number_format = "yyyy/mm/dd"
    last = chr(ord("A") + len(headers) - 1)
    t = Table(displayName="予定", ref=f"A1:{last}3")
    t.tableStyleInfo = style
    ws.add_table(t)
    if kind == "sorted":
        from openpyxl.worksheet.filters import SortCondition, SortState
        t.sortState = SortState(ref="A2:E3", sortCondition=[SortCondition(ref="C2:C3")])
    if kind == "apart":
        ws["F1"], ws["F2"] = "メモ", "表の外"
    if kind == "two":
        ws["A8"], ws["B8"] = "備品", "数"
        ws["A9"], ws["B9"] = "プロジェクタ", 1
        ws["A10"], ws["B10"] = "マイク", 2
        other = Table(displayName="備品", ref="A8:B10")
        other.tableStyleInfo = style
        ws.add_table(other)
        ws["H1"], ws["I1"] = "色", "意味"
        ws["H2"], ws["I2"] = "赤", "至急"
        ws["H3"], ws["I3"] = "灰", "完了"
        legend = Table(displayName="凡例", ref="H1:I3")
        legend.tableStyleInfo = style
        ws.add_table(legend)
    wb.save(path)


def main(out):
    os.makedirs(out, exist_ok=True)
    with_xlsxwriter(os.path.join(out, "xlsxwriter-plain.xlsx"), totals=False)
    with_xlsxwriter(os.path.join(out, "xlsxwriter-totals.xlsx"), totals=True)
    with_xlsxwriter(os.path.join(out, "xlsxwriter-linked.xlsx"), totals=True, linked=True)
    with_xlsxwriter(os.path.join(out, "xlsxwriter-below.xlsx"), totals=True, below=True)
    beside(os.path.join(out, "xlsxwriter-beside.xlsx"))
    for kind in ("noid", "clash", "two", "apart", "sorted"):
        with_openpyxl(os.path.join(out, f"openpyxl-{kind}.xlsx"), kind)


if __name__ == "__main__":
    main(sys.argv[1])
