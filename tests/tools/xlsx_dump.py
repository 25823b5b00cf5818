"""Prints a workbook as JSON, read by openpyxl (an independent reader): per
sheet its frozen cell, filter range, column widths and every cell as
[type, value, number format]; date-times as ISO text, texts as Excel shows
them (openpyxl keeps the file's "_xHHHH_" escapes, Excel reads each as the
character HHHH)."""
import datetime
import json
import sys

import openpyxl
from openpyxl.utils.escape import unescape


def cell(c):
    value = c.value
    if isinstance(value, datetime.datetime):
        value = value.isoformat()
    elif isinstance(value, str):
        value = unescape(value)
    return [c.data_type, value, c.number_format]


def main(path):
    wb = openpyxl.load_workbook(path)
    out = {"sheets": wb.sheetnames}
    for ws in wb.worksheets:
        out[ws.title] = {
            "freeze": ws.freeze_panes,
            "filter": ws.auto_filter.ref,
            "widths": {k: v.width for k, v in ws.column_dimensions.items()},
            "rows": [[cell(c) for c in row] for row in ws.iter_rows()],
        }
    json.dump(out, sys.stdout, ensure_ascii=False)


main(sys.argv[1])
