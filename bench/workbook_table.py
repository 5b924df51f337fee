#!/usr/bin/python3
"""The schedule workbook of gen_schedule.py with its schedule (A2 down to the last row) kept as an
Excel Table, or as a plain range when --plain is given. Both go through the same load and save, so
that the two inputs differ by the table alone. --totals gives the table a totals row (集計, the sum
of 工数).

Usage: workbook_table.py IN.xlsx OUT.xlsx [--plain | --totals]
"""
import sys

from openpyxl import load_workbook
from openpyxl.worksheet.filters import AutoFilter
from openpyxl.worksheet.table import Table, TableStyleInfo


def main(src, out, plain, totals):
    wb = load_workbook(src)
    ws = wb.worksheets[0]
    if not plain:
        ref = ws.auto_filter.ref
        ws.auto_filter.ref = None
        if totals:
            last = ws.max_row + 1
            ws.cell(row=last, column=1, value="集計")
            ws.cell(row=last, column=9, value="=SUBTOTAL(109,予定表[工数])")
            ref = ref.split(":")[0] + f":I{last}"
        table = Table(displayName="予定表", ref=ref)
        if totals:
            table.totalsRowCount = 1
            table.autoFilter = AutoFilter(ref=ref.split(":")[0] + f":I{last - 1}")
        table.tableStyleInfo = TableStyleInfo(name="TableStyleMedium2", showRowStripes=True)
        ws.add_table(table)
    wb.save(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], "--plain" in sys.argv[3:], "--totals" in sys.argv[3:])
