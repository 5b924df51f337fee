#!/usr/bin/python3
"""The schedule workbook of gen_schedule.py with its schedule (A2 down to the last row) kept as an
Excel Table, or as a plain range when --plain is given. Both go through the same load and save, so
that the two inputs differ by the table alone.

Usage: workbook_table.py IN.xlsx OUT.xlsx [--plain]
"""
import sys

from openpyxl import load_workbook
from openpyxl.worksheet.table import Table, TableStyleInfo


def main(src, out, plain):
    wb = load_workbook(src)
    ws = wb.worksheets[0]
    if not plain:
        ref = ws.auto_filter.ref
        ws.auto_filter.ref = None
        table = Table(displayName="予定表", ref=ref)
        table.tableStyleInfo = TableStyleInfo(name="TableStyleMedium2", showRowStripes=True)
        ws.add_table(table)
    wb.save(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], "--plain" in sys.argv[3:])
