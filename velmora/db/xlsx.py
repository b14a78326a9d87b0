"""Spreadsheet export.

``create_sheet(info, title, headers, keys, rows)`` writes one .xlsx workbook:
a header row of ``headers``, then one row per mapping of ``rows`` holding its
values under ``keys`` (a missing key gives an empty cell).  It returns
``(path, file_name)``.

Where files go: the module variable ``export_dir`` when set, else the
environment variable ``VELMORA_EXPORT_DIR``, else a private temporary
directory made once per process.

File names: built from ``title`` (else the model's display name or name, else
"export"), reduced to letters, digits, "-" and "_" (at most 60 characters),
followed by "_<date-time>_<random hex>.xlsx".  A name can therefore never hold
a path separator or "..", never points outside the export directory, and
never replaces an existing file.

Cells: text that starts with "=", "+", "-" or "@" is stored as text (with
Excel's quote prefix), never as a formula; characters that XML cannot carry
are dropped; values other than text, numbers, booleans, dates and times are
written as their text form.
"""

import datetime
import decimal
import os
import re
import tempfile
import threading
import uuid

import openpyxl
from openpyxl.cell import WriteOnlyCell
from openpyxl.cell.cell import ILLEGAL_CHARACTERS_RE
from openpyxl.styles import Font

__all__ = ["create_sheet", "export_dir", "export_directory"]

# Directory for exported files; None: VELMORA_EXPORT_DIR, then a temporary one.
export_dir = None

_temp_dir = None
_temp_lock = threading.Lock()

_FORMULA_START = ("=", "+", "-", "@")
_NAME_DROP = re.compile(r"[^\w\-]+")
_SHEET_DROP = re.compile(r"[\[\]:*?/\\']+")
_MAX_NAME = 60
_HEADER_FONT = Font(bold=True)


def export_directory():
    """The directory exports are written to (created when missing)."""
    global _temp_dir
    directory = export_dir or os.environ.get("VELMORA_EXPORT_DIR")
    if not directory:
        with _temp_lock:
            if _temp_dir is None or not os.path.isdir(_temp_dir):
                _temp_dir = tempfile.mkdtemp(prefix="velmora-export-")
            directory = _temp_dir
    os.makedirs(directory, exist_ok=True)
    return directory


def _base_name(info, title):
    text = title
    if not text and info is not None:
        model = getattr(info, "model", None) or {}
        text = model.get("displayName") or model.get("model")
    text = _NAME_DROP.sub("_", str(text or "")).strip("_-")
    return text[:_MAX_NAME].strip("_-") or "export"


def _sheet_title(title):
    text = ILLEGAL_CHARACTERS_RE.sub("", _SHEET_DROP.sub("_", str(title or ""))).strip()
    return text[:31] or "Sheet1"


def _cell(ws, value, header=False):
    """A write-only cell for ``value``; text never becomes a formula."""
    if value is None:
        return None if not header else WriteOnlyCell(ws, "")
    if isinstance(value, bool) or isinstance(value, (int, float, decimal.Decimal)):
        return value
    if isinstance(value, (datetime.datetime, datetime.time)):
        if value.tzinfo is not None:
            value = value.replace(tzinfo=None)  # xlsx has no time zones
        return value
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    elif not isinstance(value, str):
        value = str(value)
    value = ILLEGAL_CHARACTERS_RE.sub("", value)
    if not header and not value.startswith(_FORMULA_START):
        return value
    cell = WriteOnlyCell(ws, value)
    cell.data_type = "s"
    if value.startswith(_FORMULA_START):
        cell.quotePrefix = True
    if header:
        cell.font = _HEADER_FONT
    return cell


def create_sheet(info, title, headers, keys, rows):
    """Write the workbook and return ``(path, file_name)`` (see module notes)."""
    directory = export_directory()
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    file_name = "%s_%s_%s.xlsx" % (_base_name(info, title), stamp, uuid.uuid4().hex[:12])
    path = os.path.join(directory, file_name)
    real_dir = os.path.realpath(directory)
    if os.path.dirname(os.path.realpath(path)) != real_dir:  # cannot happen; kept as a guard
        raise ValueError("export file name escapes the export directory")

    keys = list(keys)
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet(_sheet_title(title))
    ws.append([_cell(ws, h, header=True) for h in headers])
    for row in rows:
        get = row.get
        ws.append([_cell(ws, get(k)) for k in keys])
    # "xb": never replace an existing file.
    fh = open(path, "xb")
    try:
        with fh:
            wb.save(fh)
    except BaseException:
        if os.path.exists(path):
            os.remove(path)  # no half-written workbook is left behind
        raise
    return path, file_name
