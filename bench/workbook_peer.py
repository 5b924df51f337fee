#!/usr/bin/python3
"""The openpyxl peer of bench_workbook, on the same workbook: the read of the first sheet (normal
and read-only mode) and the export's ID write-back (load, fill every empty ID, save).

Usage: workbook_peer.py read|read_only|write WORKBOOK [HEADER_ROW]
Prints one line: mode, wall seconds, peak RSS in MiB (of this process).
"""
import resource
import shutil
import sys
import tempfile
import time
import uuid

from openpyxl import load_workbook


def read(path, header_row):
    wb = load_workbook(path, data_only=True)
    ws = wb.worksheets[0]
    rows = [[("" if v is None else str(v)) for v in r] for r in ws.iter_rows(min_row=header_row, values_only=True)]
    return len(rows) - 1


def read_only(path, header_row):
    wb = load_workbook(path, read_only=True, data_only=True)
    ws = wb.worksheets[0]
    rows = [[("" if v is None else str(v)) for v in r] for r in ws.iter_rows(min_row=header_row, values_only=True)]
    wb.close()
    return len(rows) - 1


def write(path, header_row):
    scratch = tempfile.NamedTemporaryFile(suffix=".xlsx", delete=False).name
    shutil.copyfile(path, scratch)
    start = time.perf_counter()
    wb = load_workbook(scratch)
    ws = wb.worksheets[0]
    id_col = next(c.column for c in ws[header_row] if c.value == "ID")
    filled = 0
    for r in range(header_row + 1, ws.max_row + 1):
        c = ws.cell(r, id_col)
        if c.value in (None, ""):
            c.value = str(uuid.uuid4())
            filled += 1
    wb.save(scratch)
    return filled, start


def main(mode, path, header_row=2):
    header_row = int(header_row)
    start = time.perf_counter()
    if mode == "write":
        n, start = write(path, header_row)
    else:
        n = {"read": read, "read_only": read_only}[mode](path, header_row)
    wall = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{mode}\t{wall:.2f} s\t{peak:.0f} MiB\t({n})")


if __name__ == "__main__":
    main(*sys.argv[1:])
