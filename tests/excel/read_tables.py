#!/usr/bin/python3
"""Reads the Excel Tables, conditional formats, validations and defined names of a workbook's
first sheet with openpyxl and prints them as JSON.

Usage: read_tables.py FILE
Output: {"tables": {name: {"ref", "autofilter", "columns": [names], "ids": [ids], "totals",
                          "sort": [the sort's ref, each condition's ref...] (of the table or its filter)}},
         "rows": {row: "ht=… custom=… hidden=… level=… styled=…"} for rows with attributes,
         "cf": [sqref, ...], "dv": [sqref, ...], "names": {name: text}, "formulas": {ref: text},
         "others": {sheet: {ref: formula}}}
"""
import json
import sys

from openpyxl import load_workbook


def sort_refs(t):
    out = []
    for s in (t.sortState, t.autoFilter.sortState if t.autoFilter is not None else None):
        if s is not None:
            out += [s.ref] + [c.ref for c in s.sortCondition]
    return out


def row_attributes(ws):
    out = {}
    for r, d in ws.row_dimensions.items():
        text = (f"ht={d.ht} custom={bool(d.customHeight)} hidden={bool(d.hidden)} level={d.outlineLevel or 0} "
                f"styled={bool(d.customFormat)}")
        if text != "ht=None custom=False hidden=False level=0 styled=False":
            out[str(r)] = text
    return out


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
            "sort": sort_refs(t),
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
    print(json.dumps({"tables": tables, "others": others, "rows": row_attributes(ws),
                      "cf": sorted(str(r.sqref) for r in ws.conditional_formatting),
                      "dv": sorted(str(d.sqref) for d in ws.data_validations.dataValidation),
                      "names": names, "formulas": formulas}, ensure_ascii=False))


if __name__ == "__main__":
    main(sys.argv[1])
