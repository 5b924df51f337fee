#!/usr/bin/python3
"""Makes and reads schedule workbooks for the pass tests with openpyxl, an independent reader.

  wb.py make SPEC.json OUT.xlsx   SPEC: {"sheet": "name", "rows": [[...], ...]}; "date:2024-01-05"
                                  becomes a date cell, "=..." a formula; a second sheet is added.
  wb.py dump FILE.xlsx            prints the first sheet as JSON: values, number formats, fills.
"""
import datetime
import json
import sys

import openpyxl


def make(spec_path, out):
    spec = json.load(open(spec_path, encoding="utf-8"))
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = spec.get("sheet", "Sheet1")
    results = {}
    for r, row in enumerate(spec["rows"], start=1):
        for c, v in enumerate(row, start=1):
            if v is None:
                continue
            if isinstance(v, str) and v.startswith("=") and "|" in v:
                # A formula with the result Excel stored for it: "=B3+7|45458".
                v, cached = v.split("|", 1)
                results[ws.cell(r, c).coordinate] = cached
                ws.cell(r, c, v).number_format = "yyyy/mm/dd"
                continue
            if isinstance(v, str) and v.startswith("date:"):
                v = datetime.datetime.fromisoformat(v[5:])
                ws.cell(r, c, v).number_format = "yyyy/mm/dd"
                continue
            ws.cell(r, c, v)
    other = wb.create_sheet("別シート")
    other["A1"] = "触らないこと"
    wb.save(out)
    if results:
        store_results(out, results)


def store_results(path, results):
    """Writes formula results into the saved sheet, as Excel leaves them; openpyxl stores none."""
    import re
    import shutil
    import zipfile
    tmp = path + ".tmp"
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == "xl/worksheets/sheet1.xml":
                xml = data.decode("utf-8")
                for ref, value in results.items():
                    xml = re.sub(r'(<c r="%s"[^>]*>(<f>[^<]*</f>))<v\s*/?>(</v>)?' % ref, r"\1<v>%s</v>" % value, xml)
                data = xml.encode("utf-8")
            dst.writestr(item, data)
    shutil.move(tmp, path)


def dump(path):
    wb = openpyxl.load_workbook(path)
    ws = wb.worksheets[0]
    cells, fmts, fills = {}, {}, {}
    for row in ws.iter_rows():
        for c in row:
            v = c.value
            if isinstance(v, datetime.datetime):
                v = "date:" + v.date().isoformat()
            if v is not None:
                cells[c.coordinate] = v
                if c.number_format != "General":
                    fmts[c.coordinate] = c.number_format
            if c.fill is not None and c.fill.fill_type == "solid":
                fills[c.coordinate] = c.fill.fgColor.rgb
    print(json.dumps({"sheet": ws.title, "sheets": wb.sheetnames, "cells": cells, "formats": fmts,
                      "fills": fills, "other": wb.worksheets[1]["A1"].value if len(wb.worksheets) > 1 else None},
                     ensure_ascii=False))


if __name__ == "__main__":
    {"make": lambda: make(sys.argv[2], sys.argv[3]), "dump": lambda: dump(sys.argv[2])}[sys.argv[1]]()
