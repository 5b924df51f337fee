#!/usr/bin/python3
"""Reads a pass log as a spreadsheet user would get it.

  read_log.py tsv LOG.tsv         parses it with Python's csv module (tab-separated, UTF-8 with BOM)
  read_log.py calc LOG.tsv DIR    converts it with LibreOffice as a UTF-8 tab-separated text and
                                  reads the resulting workbook back with openpyxl

Prints {"bom": bool, "rows": [[cell, ...], ...]} as JSON, every cell as text.
"""
import csv
import datetime
import json
import os
import subprocess
import sys


def read_tsv(path):
    raw = open(path, "rb").read()
    text = raw.decode("utf-8-sig")
    rows = list(csv.reader(text.splitlines(), delimiter="\t", quotechar='"'))
    return {"bom": raw.startswith(b"\xef\xbb\xbf"), "boms": raw.count(b"\xef\xbb\xbf"), "rows": rows}


def cell_text(v):
    if v is None:
        return ""
    if isinstance(v, datetime.datetime):
        return v.strftime("%Y-%m-%d") if v.time() == datetime.time() else v.strftime("%Y-%m-%d %H:%M:%S")
    return str(v)


def read_calc(path, outdir):
    import openpyxl
    profile = "file://" + os.path.join(outdir, "profile")
    # Tab separator (9), double quote (34), UTF-8 (76).
    subprocess.run(["soffice", "-env:UserInstallation=" + profile, "--headless", "--infilter=Text - txt - csv (StarCalc):9,34,76",
                    "--convert-to", "xlsx", "--outdir", outdir, path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    out = os.path.join(outdir, os.path.splitext(os.path.basename(path))[0] + ".xlsx")
    ws = openpyxl.load_workbook(out).active
    rows = []
    for row in ws.iter_rows(values_only=True):
        rows.append([cell_text(v) for v in row])
    return {"bom": False, "rows": rows}


if __name__ == "__main__":
    if sys.argv[1] == "tsv":
        print(json.dumps(read_tsv(sys.argv[2]), ensure_ascii=False))
    else:
        print(json.dumps(read_calc(sys.argv[2], sys.argv[3]), ensure_ascii=False))
