"""Spreadsheet export.

``create_sheet(info, title, headers, keys, rows)`` writes one .xlsx workbook:
a header row of ``headers``, then one row per mapping of ``rows`` holding its
values under ``keys`` (a missing key gives an empty cell).  It returns
``(path, file_name)``.

Where files go: the module variable ``export_dir`` when set, else the
environment variable ``VELMORA_EXPORT_DIR``, else a private temporary
directory made once per process.  Files are created readable and writable by
their owner only (0600); a directory the writer has to make (with any missing
parent) is made 0700, while an existing one keeps its own mode.

File names: built from ``title`` (else the model's display name or name, else
"export"), reduced to letters, digits, "-" and "_" (at most 60 characters),
followed by "_<date-time>_<random hex>.xlsx".  A name can therefore never hold
a path separator or "..", never points outside the export directory, and
never replaces an existing file.

Cells: text that starts with "=", "+", "-" or "@" is stored as text (with
Excel's quote prefix), never as a formula; values other than text, numbers,
booleans, dates and times are written as their text form.  Characters that
XML 1.0 cannot carry (control characters other than tab, line feed and
carriage return, lone surrogates, U+FFFE and U+FFFF) are dropped from cells,
headers and the sheet name.

A failed write (a value that cannot be written, a full disk) raises, and
leaves nothing behind: neither the partial file nor the temporary file
openpyxl spools the sheet to.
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
from openpyxl.styles import Font

try:  # openpyxl's list of its spooled temporary files, removed when the process ends
    from openpyxl.worksheet._writer import ALL_TEMP_FILES as _SPOOLED
except ImportError:
    _SPOOLED = []

__all__ = ["create_sheet", "export_dir", "export_directory"]

# Directory for exported files; None: VELMORA_EXPORT_DIR, then a temporary one.
export_dir = None

_temp_dir = None
_temp_lock = threading.Lock()

_FORMULA_START = ("=", "+", "-", "@")
# Everything outside XML 1.0's Char production: such a character makes the
# XML writer refuse the whole workbook.
_NOT_XML = re.compile(r"[^\t\n\r\x20-\uD7FF\uE000-\uFFFD\U00010000-\U0010FFFF]+")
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
    _make_private_directory(directory)
    return directory


def _make_private_directory(directory):
    """Makes ``directory`` and its missing parents 0700 (before the umask)."""
    if os.path.isdir(directory):
        return
    parent = os.path.dirname(os.path.abspath(directory))
    if parent != os.path.abspath(directory):
        _make_private_directory(parent)
    try:
        os.mkdir(directory, 0o700)
    except FileExistsError:
        if not os.path.isdir(directory):
            raise


def _base_name(info, title):
    text = title
    if not text and info is not None:
        model = getattr(info, "model", None) or {}
        text = model.get("displayName") or model.get("model")
    text = _NAME_DROP.sub("_", str(text or "")).strip("_-")
    return text[:_MAX_NAME].strip("_-") or "export"


def _sheet_title(title):
    text = _NOT_XML.sub("", _SHEET_DROP.sub("_", str(title or ""))).strip()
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
    value = _NOT_XML.sub("", value)
    if not header and not value.startswith(_FORMULA_START):
        return value
    cell = WriteOnlyCell(ws, value)
    cell.data_type = "s"
    if value.startswith(_FORMULA_START):
        cell.quotePrefix = True
    if header:
        cell.font = _HEADER_FONT
    return cell


def _private_file(path, flags):
    return os.open(path, flags, 0o600)


def _remove(path):
    """Best effort: a file that cannot be removed must not hide the error that
    made its removal necessary."""
    try:
        os.remove(path)
    except OSError:
        pass


def _discard_spool(ws):
    """Closes and removes the temporary file that openpyxl spools a write-only
    sheet to, which it removes itself only once the workbook is saved, or when
    the process ends. The file's writer hangs on the sheet under openpyxl's
    private names, hence the careful lookups."""
    writer = getattr(ws, "_writer", None)
    for stream in (getattr(ws, "_rows", None), getattr(writer, "xf", None)):
        if stream is None:
            continue
        try:
            stream.close()
        except Exception:  # the writer may be broken by the failure itself
            pass
    spool = getattr(writer, "out", None)
    if isinstance(spool, str):
        _remove(spool)
        try:
            _SPOOLED.remove(spool)
        except ValueError:
            pass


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
    # "xb": never replace an existing file; 0600: an export is its owner's alone.
    fh = open(path, "xb", opener=_private_file)
    ws = None
    try:
        with fh:
            wb = openpyxl.Workbook(write_only=True)
            ws = wb.create_sheet(_sheet_title(title))
            ws.append([_cell(ws, h, header=True) for h in headers])
            for row in rows:
                get = row.get
                ws.append([_cell(ws, get(k)) for k in keys])
            wb.save(fh)
    except BaseException:
        if ws is not None:
            _discard_spool(ws)
        _remove(path)  # no half-written workbook is left behind
        raise
    return path, file_name
