#!/usr/bin/python3
"""Reads a workbook with openpyxl and prints what the tests compare, as JSON.

Usage: inspect_workbook.py FILE [--parts]
  --parts: only the parts' check, for workbooks openpyxl cannot read (mc:AlternateContent styles)
Output: {"sheets": [names], "cells": {"A1": {"value", "type", "format", "fill"}}, (first sheet)
         "full_calc": bool, "workbook_type": content type of the workbook part,
         "entries": {name: [sha256 of content, compressed size]},
         "malformed": {part: what an XML 1.0 parser says of it}}
"""
import datetime
import hashlib
import json
import re
import sys
import zipfile
from xml.parsers import expat

from openpyxl import load_workbook


def value(v):
    if isinstance(v, datetime.datetime):
        return v.isoformat(sep=" ")
    if isinstance(v, (datetime.date, datetime.time)):
        return v.isoformat()
    return v


def malformed_parts(path):
    """Every XML part that a strict XML 1.0 parser (expat) rejects, with its message."""
    bad = {}
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if not re.search(r"\.(xml|rels|vml)$", name):
                continue
            # With namespaces: a prefix used where it is not declared is an error too.
            p = expat.ParserCreate(namespace_separator=" ")
            try:
                p.Parse(z.read(name), True)
            except expat.ExpatError as e:
                bad[name] = str(e)
    return bad


def main(path):
    malformed = malformed_parts(path)
    if malformed:
        # openpyxl would stop at the first; name them all.
        print(json.dumps({"malformed": malformed}, ensure_ascii=False))
        sys.exit(1)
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
    entries = {}
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            entries[info.filename] = [hashlib.sha256(z.read(info)).hexdigest(), info.compress_size]
        # openpyxl reports fullCalcOnLoad as set whenever calcPr is absent: read the part itself.
        workbook_xml = z.read("xl/workbook.xml").decode("utf-8")
        types = z.read("[Content_Types].xml").decode("utf-8")
    full_calc = re.search(r'<(\w+:)?calcPr\b[^>]*\bfullCalcOnLoad="(1|true)"', workbook_xml) is not None
    main_type = re.search(r'PartName="/xl/workbook.xml"\s+ContentType="([^"]+)"', types)
    print(json.dumps({"sheets": wb.sheetnames, "cells": cells, "full_calc": full_calc,
                      "workbook_type": main_type.group(1) if main_type else None,
                      "entries": entries, "malformed": malformed}, ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[2:] == ["--parts"]:
        print(json.dumps({"malformed": malformed_parts(sys.argv[1])}, ensure_ascii=False))
    else:
        main(sys.argv[1])
