#!/usr/bin/python3
"""Writes the small workbooks that the window tests read (tests/gui/data/)."""
import datetime
import os
import sys

import openpyxl

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gui", "data")


def headers_sheet(path):
    # Row 2 holds every kind of header cell the settings dialog must sort out.
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws.append(["予定表"])
    ws.append(["ＩＤ", "タスク ", "2024/1/5", "1/5", "12", None, datetime.datetime(2024, 1, 5)])
    ws.append(["a-1", "会議\n準備 ", "x", "y", "z", "", "w"])
    ws.append(["a-2", "出張"])
    wb.save(path)


def header_row_8(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    for r in range(1, 8):
        ws.cell(row=r, column=1, value=f"メモ{r}")
    ws.append(["件名", "ID", "開始日"])
    ws.append(["打合せ", "id-1", "2024-01-05"])
    wb.save(path)


def main():
    os.makedirs(OUT, exist_ok=True)
    headers_sheet(os.path.join(OUT, "settings_headers.xlsx"))
    header_row_8(os.path.join(OUT, "header_row_8.xlsx"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
