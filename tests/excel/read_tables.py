#!/usr/bin/python3
"""Reads the Excel Tables, conditional formats, validations and defined names of a workbook's
first sheet with openpyxl and prints them as JSON.

Usage: read_tables.py FILE
Output: {"tables": {name: {"ref", "autofilter", "columns": [names], "ids": [ids], "totals"}},
         "cf": [sqref, ...], "dv": [sqref, ...], "names": {name: text}, "formulas": {ref: text},
         "others": {sheet: {ref: formula}}}
"""
import json
import sys

from openpyxl import load_workbook


def main(path):
    wb = load_workbook(path)
    ws = wb.worksheets[0]
    tables = {}
    for t in ws.tables.values():
        tables[t.displayName] = {
            "ref": t.ref,
            "autofilter": t.autoFilter.ref if t.autoFilter is not None else None,
            "columns": [c.name for c in t.tableColumns],
            "ids": [c.id for c in t.tableColumns],
            "totals": t.totalsRowCount or 0,
        }
    names = {}
    listed = wb.defined_names.definedName if hasattr(wb.defined_names, "definedName") else wb.defined_names.values()
    for dn in listed:
        names[dn.name] = dn.attr_text
    formulas = {}
    for row in ws.iter_rows():
        for c in row:
            if c.data_type == "f":
                formulas[c.coordinate] = c.value
    others = {}
    for other in wb.worksheets[1:]:
        others[other.title] = {c.coordinate: c.value for row in other.iter_rows() for c in row if c.data_type == "f"}
    print(json.dumps({"tables": tables, "others": others,
                      "cf": sorted(str(r.sqref) for r in ws.conditional_formatting),
                      "dv": sorted(str(d.sqref) for d in ws.data_validations.dataValidation),
                      "names": names, "formulas": formulas}, ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1])
