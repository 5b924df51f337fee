#!/usr/bin/python3
"""Writes a sample schedule workbook: a title in row 1, the headers in row 2, a few weeks of
office events below. Used by `make demo` and by the help pictures.

usage: make_sample_workbook.py OUT.xlsx [YYYY-MM-DD] [--empty | --rows N]
  YYYY-MM-DD: the first Monday of the schedule; --empty: the title and headers only, a sheet
  for the import to fill; --rows N: N one-hour events instead, eight a day (for timings).
"""
import datetime
import sys

import openpyxl
from openpyxl.styles import Alignment, Border, Font, PatternFill, Side

HEADERS = ["ID", "タスク", "開始日", "開始時刻", "終了日", "終了時刻", "備考"]

# (day offset, title, start, end, end day offset, details)
EVENTS = [
    (0, "週次定例会議", "09:30", "10:30", 0, "第1会議室\nアジェンダは前日までに共有"),
    (0, "見積書作成（A社）", "13:00", "15:00", 0, ""),
    (1, "新人研修", "10:00", "17:00", 1, "研修室B"),
    (2, "B社 打合せ", "14:00", "15:30", 2, "オンライン（Meet）"),
    (3, "経費精算 締切", None, None, 3, "終日"),
    (4, "月次報告書 提出", "16:00", "17:00", 4, "部長宛"),
    (7, "出張（大阪）", "08:00", "19:00", 8, "新幹線 のぞみ 7:30発"),
    (9, "社内勉強会", "17:30", "18:30", 9, "テーマ: Excel 関数"),
    (11, "四半期レビュー", "10:00", "12:00", 11, ""),
]


def generated(n):
    for i in range(n):
        hour = 9 + i % 8
        yield (i // 8, f"予定 {i + 1}", f"{hour:02d}:00", f"{hour:02d}:50", i // 8, f"メモ {i + 1}")


def main(argv):
    empty = "--empty" in argv
    argv = [a for a in argv if a != "--empty"]
    rows = None
    if "--rows" in argv:
        at = argv.index("--rows")
        rows = int(argv[at + 1])
        del argv[at:at + 2]
    if len(argv) < 2:
        print(__doc__)
        return 2
    start = datetime.date.fromisoformat(argv[2]) if len(argv) > 2 else datetime.date(2026, 1, 5)
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws["A1"] = "予定表"
    ws["A1"].font = Font(bold=True, size=14)
    thin = Side(style="thin", color="999999")
    for col, name in enumerate(HEADERS, start=1):
        cell = ws.cell(row=2, column=col, value=name)
        cell.font = Font(bold=True, color="FFFFFF")
        cell.fill = PatternFill("solid", fgColor="4CAF50")
        cell.alignment = Alignment(horizontal="center")
        cell.border = Border(top=thin, bottom=thin, left=thin, right=thin)
    for row, (offset, title, t0, t1, end_offset, details) in enumerate(
            [] if empty else EVENTS if rows is None else generated(rows), start=3):
        day = start + datetime.timedelta(days=offset)
        end_day = start + datetime.timedelta(days=end_offset)
        values = [None, title, day, None, end_day, None, details or None]
        if t0:
            values[3] = datetime.time.fromisoformat(t0)
            values[5] = datetime.time.fromisoformat(t1)
        for col, value in enumerate(values, start=1):
            cell = ws.cell(row=row, column=col, value=value)
            cell.border = Border(top=thin, bottom=thin, left=thin, right=thin)
            if isinstance(value, datetime.date):
                cell.number_format = "yyyy/mm/dd"
            elif isinstance(value, datetime.time):
                cell.number_format = "hh:mm"
        ws.cell(row=row, column=7).alignment = Alignment(wrap_text=True, vertical="top")
    for letter, width in zip("ABCDEFG", (38, 22, 12, 10, 12, 10, 30)):
        ws.column_dimensions[letter].width = width
    wb.save(argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
