#!/usr/bin/python3
"""Writes schedule workbooks the way other programs write them, for the round-trip tests and as
fuzzing seeds.

Usage: make_workbooks.py OUTDIR

Every workbook has the headers of the schedule in row 1 (ID, タスク, 開始日, 終了日, 備考, 開始時刻,
終了時刻) and, from column H on, columns the writers never own, holding every kind of cell:
shared or inline text, rich text, numbers, dates, times, booleans, errors, plain, shared-looking
(filled down) and array formulas. Row 2 is the template row. Rows 5 and 6 are free (no values,
formats only), row 7 was typed without an ID. Merged cells, styles, data validation, a
conditional format, a comment and a hyperlink are in every workbook; xlsxwriter's also carry an
image, and its .xlsm a macro project.

  openpyxl.xlsx     written by openpyxl (inline strings, formulas without cached values)
  xlsxwriter.xlsx   written by xlsxwriter (shared strings, cached results)
  xlsxwriter.xlsm   the same with the VBA project of data/vba_seed.xlsm
  shared.xlsx       xlsxwriter.xlsx with column N stored as one shared formula, as Excel does
"""
import datetime as dt
import os
import struct
import sys
import zipfile
import zlib

HEADERS = ["ID", "タスク", "開始日", "終了日", "備考", "開始時刻", "終了時刻",
           "担当", "数値", "日付", "時刻", "真偽", "エラー", "式", "配列式", "リンク", "メモ"]
# (ID, title, start, end, details, start time, end time, owner, number, date, time, flag)
ROWS = [
    ("id-1", "週次定例", dt.date(2024, 1, 5), dt.date(2024, 1, 5), "資料は共有フォルダ", "09:30", "10:00",
     "山田 太郎", 1.5, dt.datetime(2024, 1, 5, 9, 30), dt.time(9, 30), True),
    ("id-2", "設計レビュー", dt.date(2024, 1, 6), dt.date(2024, 1, 7), "", "13:00", "15:00",
     "佐藤 花子", 42, dt.datetime(2024, 2, 29), dt.time(13, 0), False),
    ("id-3", "出張（大阪）", dt.date(2024, 1, 8), dt.date(2024, 1, 9), "新幹線\n2行目", "", "",
     "鈴木 一郎", -3.25, dt.datetime(2023, 12, 31, 23, 59), dt.time(23, 59), True),
]
HERE = os.path.dirname(os.path.abspath(__file__))


def tiny_png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"\x00\xff\x00\x00"
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def with_openpyxl(path):
    from openpyxl import Workbook
    from openpyxl.comments import Comment
    from openpyxl.formatting.rule import CellIsRule
    from openpyxl.styles import Alignment, Border, Font, PatternFill, Protection, Side
    from openpyxl.worksheet.datavalidation import DataValidation

    wb = Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws.append(HEADERS)
    thin = Side(style="thin", color="FF999999")
    fill = PatternFill("solid", fgColor="FFE2EFDA")
    for i, r in enumerate(ROWS):
        row = 2 + i
        for col, v in enumerate(r, start=1):
            ws.cell(row=row, column=col, value=v)
        ws.cell(row=row, column=13, value="#N/A")
        ws.cell(row=row, column=13).data_type = "e"
        ws.cell(row=row, column=14, value=f"=I{row}*2")
        ws.cell(row=row, column=16, value="サイト").hyperlink = f"https://example.com/{row}"
        for col in range(1, 18):
            ws.cell(row=row, column=col).border = Border(left=thin, right=thin, top=thin, bottom=thin)
        ws.cell(row=row, column=3).number_format = "yyyy/mm/dd"
        ws.cell(row=row, column=4).number_format = "yyyy/mm/dd"
        ws.cell(row=row, column=10).number_format = "yyyy-mm-dd hh:mm"
        ws.cell(row=row, column=11).number_format = "hh:mm"
        ws.cell(row=row, column=9).number_format = "0.00"
    ws["O2"] = "=SUM(I2:I4*2)"
    ws.formula_attributes["O2"] = {"t": "array", "ref": "O2"}
    ws["H2"].font = Font(name="Meiryo", bold=True, color="FFC00000")
    ws["H2"].fill = fill
    ws["H2"].alignment = Alignment(wrap_text=True, vertical="top")
    ws["H2"].protection = Protection(locked=False)
    ws["H2"].comment = Comment("担当者のメモ", "作成者")
    ws["Q2"] = "結合"
    ws.merge_cells("Q2:R3")
    for row in (5, 6):  # free rows: formats only
        for col in range(1, 9):
            ws.cell(row=row, column=col).border = Border(left=thin, right=thin, top=thin, bottom=thin)
    ws["B7"] = "手入力の予定"
    ws["H7"] = "田中 健"
    dv = DataValidation(type="list", formula1='"山田 太郎,佐藤 花子,鈴木 一郎"', allow_blank=True)
    ws.add_data_validation(dv)
    dv.add("H2:H100")
    ws.conditional_formatting.add("I2:I100", CellIsRule(operator="lessThan", formula=["0"], fill=fill))
    ws.freeze_panes = "B2"
    other = wb.create_sheet("凡例")
    other["A1"] = "色の意味"
    wb.save(path)


def with_xlsxwriter(path, vba=None):
    import xlsxwriter

    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Sheet1")
    bold = wb.add_format({"bold": True, "font_color": "#C00000", "bg_color": "#E2EFDA", "text_wrap": True})
    border = wb.add_format({"border": 1})
    date = wb.add_format({"num_format": "yyyy/mm/dd", "border": 1})
    stamp = wb.add_format({"num_format": "yyyy-mm-dd hh:mm", "border": 1})
    clock = wb.add_format({"num_format": "hh:mm", "border": 1})
    number = wb.add_format({"num_format": "0.00", "border": 1, "italic": True})
    red = wb.add_format({"color": "red"})
    ws.write_row(0, 0, HEADERS)
    for i, r in enumerate(ROWS):
        row = 1 + i
        excel_row = row + 1
        ws.write_string(row, 0, r[0], border)
        ws.write_string(row, 1, r[1], border)
        ws.write_datetime(row, 2, dt.datetime.combine(r[2], dt.time()), date)
        ws.write_datetime(row, 3, dt.datetime.combine(r[3], dt.time()), date)
        ws.write_string(row, 4, r[4], border) if r[4] else ws.write_blank(row, 4, None, border)
        ws.write(row, 5, r[5] or None, border)
        ws.write(row, 6, r[6] or None, border)
        if i == 0:
            ws.write_rich_string(row, 7, "担当 ", red, r[7], bold)
        else:
            ws.write_string(row, 7, r[7], border)
        ws.write_number(row, 8, r[8], number)
        ws.write_datetime(row, 9, r[9], stamp)
        ws.write_datetime(row, 10, r[10], clock)
        ws.write_boolean(row, 11, r[11], border)
        ws.write_formula(row, 12, "=NA()", border, "#N/A")
        ws.write_formula(row, 13, f"=I{excel_row}*2", border, r[8] * 2)
        ws.write_url(row, 15, f"https://example.com/{excel_row}", string="サイト")
    ws.write_array_formula("O2:O2", "{=SUM(I2:I4*2)}", border, 80.5)
    ws.merge_range("Q2:R3", "結合", bold)
    ws.write_comment("H3", "担当者のメモ")
    for row in (4, 5):
        for col in range(0, 8):
            ws.write_blank(row, col, None, border)
    ws.write_string(6, 1, "手入力の予定")
    ws.write_string(6, 7, "田中 健")
    ws.data_validation("H2:H100", {"validate": "list", "source": ["山田 太郎", "佐藤 花子", "鈴木 一郎"]})
    ws.conditional_format("I2:I100", {"type": "cell", "criteria": "<", "value": 0, "format": red})
    png = os.path.join(os.path.dirname(path), "tiny.png")
    with open(png, "wb") as f:
        f.write(tiny_png())
    ws.insert_image("T2", png)
    ws.freeze_panes(1, 1)
    wb.add_worksheet("凡例").write_string(0, 0, "色の意味")
    if vba:
        wb.add_vba_project(vba)
    wb.close()
    os.remove(png)


def excel_style_shared(src, dst):
    """The same workbook with the formulas of column N stored as Excel stores a filled-down
    formula: one shared formula, its text in the first cell only."""
    import re
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = zin.read(info)
            if info.filename == "xl/worksheets/sheet1.xml":
                xml = data.decode("utf-8")
                xml = xml.replace("<f>I2*2</f>", '<f t="shared" ref="N2:N4" si="0">I2*2</f>')
                xml = re.sub(r"<f>I([34])\*2</f>", '<f t="shared" si="0"/>', xml)
                data = xml.encode("utf-8")
            zout.writestr(info, data)


def main(out):
    os.makedirs(out, exist_ok=True)
    with_openpyxl(os.path.join(out, "openpyxl.xlsx"))
    with_xlsxwriter(os.path.join(out, "xlsxwriter.xlsx"))
    vba = os.path.join(out, "vbaProject.bin")
    with zipfile.ZipFile(os.path.join(HERE, "data", "vba_seed.xlsm")) as z, open(vba, "wb") as f:
        f.write(z.read("xl/vbaProject.bin"))
    with_xlsxwriter(os.path.join(out, "xlsxwriter.xlsm"), vba)
    os.remove(vba)
    excel_style_shared(os.path.join(out, "xlsxwriter.xlsx"), os.path.join(out, "shared.xlsx"))


if __name__ == "__main__":
    main(sys.argv[1])
