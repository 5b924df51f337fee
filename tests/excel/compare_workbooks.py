#!/usr/bin/python3
"""Compares a workbook with its rewrite, independently of the program's own reader.

Usage: compare_workbooks.py ORIGINAL REWRITTEN EXPECT_JSON
EXPECT_JSON: {"owned_cols": ["A", ...],   columns of the first sheet the writer may change
              "owned_cells": ["D9", ...], further cells it may change (in a copied row too;
                                          "Sheet2!A1" on another sheet)
              "style_only": ["A3", ...],  cells whose style may change, not their value
              "copies": {"8": 2, ...},    rows that received a copy of the template row
              "moved": {"4": 6, ...},     rows whose cells moved down as they are (a totals row)
              "changed_parts": [...],     further parts the writer may rewrite (a table)
              "sqref": {"F2:F3": "F2:F5"}} ranges of formats and validations that grow
Prints a JSON list of the differences found; empty when the rewrite kept everything else.

Checks: every XML part is well-formed; every part the writers never edit is byte for byte the
same; in every sheet (openpyxl, formulas as formulas) every cell not owned keeps its value, type,
number format, font, fill, border, alignment and protection; merged cells, validations,
conditional formats, hyperlinks, comments and panes stay; in the first sheet's XML every cell
not owned keeps its attributes, value, inline text and formula (a shared-formula member may have
its formula written out in full); a template copy carries the template's cells.
"""
import json
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

from openpyxl import load_workbook
from openpyxl.formula.translate import Translator
from openpyxl.utils import get_column_letter

NS = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
EDITED = re.compile(r"^(xl/worksheets/sheet1\.xml|xl/sharedStrings\.xml|xl/styles\.xml|xl/workbook\.xml|"
                    r"xl/_rels/workbook\.xml\.rels|\[Content_Types\]\.xml|xl/calcChain\.xml)$")


def style(c):
    return (c.number_format, repr(c.font), repr(c.fill), repr(c.border), repr(c.alignment), repr(c.protection))


def cells_of(ws):
    return {(r, col): c for (r, col), c in ws._cells.items()}


def sheet_xml_cells(z, name):
    root = ET.fromstring(z.read(name))
    out = {}
    for c in root.iter(NS + "c"):
        out[c.get("r")] = c
    return out


def xml_of(e):
    return ET.tostring(e, encoding="unicode") if e is not None else None


def main(original, rewritten, expect_path):
    with open(expect_path, encoding="utf-8") as f:
        expect = json.load(f)
    owned_cols = set(expect.get("owned_cols", []))
    owned_cells = set(expect.get("owned_cells", []))
    style_only = set(expect.get("style_only", []))
    copies = {int(k): int(v) for k, v in expect.get("copies", {}).items()}
    moved = {int(k): int(v) for k, v in expect.get("moved", {}).items()}
    changed_parts = set(expect.get("changed_parts", []))
    grown = expect.get("sqref", {})

    def sqrefs(items):
        return [" ".join(grown.get(r, r) for r in str(s).split()) for s in items]
    problems = []

    def owned(ref, row):
        col = re.match(r"[A-Z]+", ref).group(0)
        return col in owned_cols or ref in owned_cells or row in copies

    with zipfile.ZipFile(original) as zo, zipfile.ZipFile(rewritten) as zr:
        names_r = set(zr.namelist())
        for name in zr.namelist():
            if name.endswith((".xml", ".rels", ".vml")):
                try:
                    ET.fromstring(zr.read(name))
                except ET.ParseError as e:
                    problems.append(f"{name} is not well-formed: {e}")
        for name in zo.namelist():
            if name == "xl/calcChain.xml":
                continue
            if name not in names_r:
                problems.append(f"{name} is gone")
            elif not EDITED.match(name) and name not in changed_parts and zo.read(name) != zr.read(name):
                problems.append(f"{name} changed")
        xo = sheet_xml_cells(zo, "xl/worksheets/sheet1.xml")
        xr = sheet_xml_cells(zr, "xl/worksheets/sheet1.xml")
        for ref, c in xo.items():
            row = int(re.search(r"\d+", ref).group(0))
            if owned(ref, row):
                continue
            n = xr.get(ref)
            if n is None:
                problems.append(f"XML: {ref} is gone")
                continue
            keep_style = ref not in style_only
            for attr in ("t",) + (("s",) if keep_style else ()):
                if c.get(attr) != n.get(attr):
                    problems.append(f"XML: {ref} {attr}={c.get(attr)!r} became {n.get(attr)!r}")
            for child in ("v", "is"):
                if xml_of(c.find(NS + child)) != xml_of(n.find(NS + child)):
                    problems.append(f"XML: {ref} <{child}> {xml_of(c.find(NS + child))} became {xml_of(n.find(NS + child))}")
            fo, fr = c.find(NS + "f"), n.find(NS + "f")
            if xml_of(fo) != xml_of(fr):
                member = fo is not None and fo.get("t") == "shared" and not (fo.text or "")
                if not (member and fr is not None and fr.get("t") is None and fr.text):
                    problems.append(f"XML: {ref} formula {xml_of(fo)} became {xml_of(fr)}")

    keep_vba = original.endswith(".xlsm")
    wo = load_workbook(original, keep_vba=keep_vba)
    wr = load_workbook(rewritten, keep_vba=keep_vba)
    if wo.sheetnames != wr.sheetnames:
        problems.append(f"sheets {wo.sheetnames} became {wr.sheetnames}")
    for index, name in enumerate(wo.sheetnames):
        so, sr = wo[name], wr[name]
        co, cr = cells_of(so), cells_of(sr)
        for (row, col), c in co.items():
            ref = f"{get_column_letter(col)}{row}"
            if (index == 0 and owned(ref, row)) or f"{name}!{ref}" in owned_cells:
                continue
            n = cr.get((row, col))
            if n is None:
                if c.value is not None or c.has_style:
                    problems.append(f"{name}!{ref} is gone")
                continue
            if (c.value, c.data_type) != (n.value, n.data_type):
                problems.append(f"{name}!{ref} {c.value!r} ({c.data_type}) became {n.value!r} ({n.data_type})")
            if ref not in style_only and style(c) != style(n):
                problems.append(f"{name}!{ref} style changed")
            if (c.comment and c.comment.text) != (n.comment and n.comment.text):
                problems.append(f"{name}!{ref} comment changed")
            if (c.hyperlink and c.hyperlink.target) != (n.hyperlink and n.hyperlink.target):
                problems.append(f"{name}!{ref} hyperlink changed")
        if sorted(map(str, so.merged_cells.ranges)) != sorted(map(str, sr.merged_cells.ranges)):
            problems.append(f"{name}: merged cells changed")
        dvo = list(so.data_validations.dataValidation)
        dvr = list(sr.data_validations.dataValidation)
        if [(d.type, s, d.formula1) for d, s in zip(dvo, sqrefs(d.sqref for d in dvo))] != \
                [(d.type, str(d.sqref), d.formula1) for d in dvr]:
            problems.append(f"{name}: data validation changed")
        if sorted(sqrefs(r.sqref for r in so.conditional_formatting)) != sorted(str(r.sqref) for r in sr.conditional_formatting):
            problems.append(f"{name}: conditional formats changed")
        if so.freeze_panes != sr.freeze_panes:
            problems.append(f"{name}: panes changed")

    so, sr = wo.worksheets[0], wr.worksheets[0]
    for src, dst in moved.items():
        for col in range(1, so.max_column + 1):
            o, n = so.cell(src, col), sr.cell(dst, col)
            if (o.value, o.data_type) != (n.value, n.data_type) or style(o) != style(n):
                problems.append(f"moved {o.coordinate} to {n.coordinate}: {n.value!r}, want {o.value!r}")
    for target, template in copies.items():
        for col in range(1, so.max_column + 1):
            letter = get_column_letter(col)
            if letter in owned_cols or f"{letter}{target}" in owned_cells:
                continue
            t, n = so.cell(template, col), sr.cell(target, col)
            want = alt = t.value
            if t.data_type == "f" and isinstance(want, str):
                want = Translator(want, origin=t.coordinate).translate_formula(n.coordinate)
                # The writer moves only references to the template row itself.
                alt = re.sub(r"(?<![A-Za-z0-9_.$])(\$?[A-Za-z]{1,3}\$?)" + str(template) + r"(?![0-9A-Za-z_(])",
                             lambda m: m.group(1) + str(target), t.value)
            if ref_in_merge(so, t.coordinate):
                continue
            if (want, t.data_type) != (n.value, n.data_type) and (alt, t.data_type) != (n.value, n.data_type):
                problems.append(f"copy {n.coordinate} of {t.coordinate}: {n.value!r} ({n.data_type}), want {want!r} ({t.data_type})")
            if style(t) != style(n):
                problems.append(f"copy {n.coordinate} of {t.coordinate}: style differs")
    print(json.dumps(problems, ensure_ascii=False))


def ref_in_merge(ws, ref):
    return any(ref in r for r in ws.merged_cells.ranges)


if __name__ == "__main__":
    main(*sys.argv[1:4])
