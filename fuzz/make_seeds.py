#!/usr/bin/python3
"""Seeds for fuzz_workbook from workbooks: make_seeds.py OUTDIR WORKBOOK...

Each workbook gives two seeds: its bytes as they are, and its parts in the text form the fuzz
target zips itself ("#PART name" lines), so that mutations reach the XML. The first byte of a
seed is the mode: bit 0 text form, bit 1 header in row 2, bit 2 saved as .xlsm.
"""
import hashlib
import os
import sys
import zipfile


def text_form(path):
    out = []
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            out.append(b"#PART " + info.filename.encode("utf-8") + b"\n" + z.read(info))
    return b"\n".join(out)


def main(outdir, books):
    os.makedirs(outdir, exist_ok=True)
    for book in books:
        xlsm = 4 if book.endswith(".xlsm") else 0
        header = 2 if "row2" in os.path.basename(book) else 0
        with open(book, "rb") as f:
            raw = f.read()
        for mode, body in ((xlsm | header, raw), (xlsm | header | 1, text_form(book))):
            seed = bytes([mode]) + body
            name = hashlib.sha1(seed).hexdigest()
            with open(os.path.join(outdir, name), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
