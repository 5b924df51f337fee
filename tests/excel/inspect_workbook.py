#!/usr/bin/python3
"""Reads a workbook with openpyxl and prints what the tests compare, as JSON.

Usage: inspect_workbook.py FILE
Output: {"sheets": [names], "cells": {"A1": {"value", "type", "format", "fill"}}, (first sheet)
         "full_calc": bool, "entries": {name: [sha256 of content, compressed size]}}
"""
import datetime
import hashlib
import json
import sys
import zipfile

from openpyxl import load_workbook


def value(v):
    if isinstance(v, datetime.datetime):
        return v.isoformat(sep=" ")
    if isinstance(v, (datetime.date, datetime.time)):
        return v.isoformat()
    return v


def main(path):
    wb = load_workbook(path)
    ws = wb.worksheets[0]
    cells = {}
    for row in ws.iter_rows():
        for c in row:
            if c.value is None and not c.has_style:
                continue
            fill = c.fill.fgColor.rgb if c.fill is not None and c.fill.fill_type == "solid" else None
            cells[c.coordinate] = {"value": value(c.value), "type": c.data_type,
                                   "format": c.number_format, "fill": fill if isinstance(fill, str) else None}
    calc = wb.calculation
    entries = {}
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            entries[info.filename] = [hashlib.sha256(z.read(info)).hexdigest(), info.compress_size]
    print(json.dumps({"sheets": wb.sheetnames, "cells": cells,
                      "full_calc": bool(calc is not None and calc.fullCalcOnLoad),
                      "entries": entries}, ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1])
