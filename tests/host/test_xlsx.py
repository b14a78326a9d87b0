"""Spreadsheet export: real files, read back with openpyxl."""

import datetime
import decimal
import os
import stat
import tempfile

import openpyxl
import pytest

from isolated import assert_runs_clean
from velmora.db import xlsx
from velmora.db.db import Dict


class Info:
    def __init__(self, model="order", displayName="Orders"):
        self.model = Dict(model=model, displayName=displayName)



def read_back(path):
    ws = openpyxl.load_workbook(path).active
    return ws, [[c for c in row] for row in ws.iter_rows()]


def values(rows):
    return [[c.value for c in row] for row in rows]


class TestContent:
    def test_headers_then_values_under_keys(self, export_dir):
        rows = [{"a": 1, "b": "x", "extra": "not exported"}, {"a": None}, Dict(b="y", a=2.5)]
        path, name = xlsx.create_sheet(Info(), "Orders", ["A", "B"], ["a", "b"], rows)
        ws, cells = read_back(path)
        assert values(cells) == [["A", "B"], [1, "x"], [None, None], [2.5, "y"]]
        assert ws.title == "Orders"
        assert cells[0][0].font.b

    def test_value_types(self, export_dir):
        dt = datetime.datetime(2024, 1, 2, 3, 4, 5)
        aware = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
        row = {"dt": dt, "aware": aware, "d": datetime.date(2024, 1, 2), "dec":
               decimal.Decimal("12.50"), "b": True, "obj": {"k": 1}, "raw": b"bytes",
               "ctl": "a\x00b\x07c", "zh": "\u8ba2\u5355"}
        keys = list(row)
        path, _ = xlsx.create_sheet(Info(), "t", keys, keys, [row])
        _, cells = read_back(path)
        got = dict(zip(keys, values(cells)[1]))
        assert got["dt"] == dt and got["aware"] == dt
        assert got["d"] in (datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2))
        assert got["dec"] == 12.5 and got["b"] is True
        assert got["obj"] == "{'k': 1}" and got["raw"] == "bytes"
        assert got["ctl"] == "abc" and got["zh"] == "\u8ba2\u5355"

    # Outside XML 1.0: U+FFFE, U+FFFF, lone surrogates, control characters;
    # any one of them made the XML writer refuse the whole workbook.
    @pytest.mark.parametrize("bad", ["\uffff", "\ufffe", "\ud800", "\udfff", "\x00", "\x0b",
                                     "\x1f"])
    def test_characters_xml_cannot_carry_are_dropped_everywhere(self, export_dir, bad):
        title = "Or%sders" % bad
        path, name = xlsx.create_sheet(Info(), title, ["Head%s" % bad, "Kept"], ["a", "b"],
                                       [{"a": "x%sy" % bad, "b": "\t\n\r\U0010ffff\ufdd0\ufffd"}])
        ws, cells = read_back(path)
        assert values(cells) == [["Head", "Kept"], ["xy", "\t\n\r\U0010ffff\ufdd0\ufffd"]]
        assert ws.title == "Orders" and name.startswith("Or_ders_")

    @pytest.mark.parametrize("text", [
        "=1+2", "=HYPERLINK(\"http://x\",\"y\")", "+1", "-1", "@SUM(A1:A2)", "=cmd|' /C calc'!A0",
        "-", "=",
    ])
    def test_formula_looking_text_stays_text(self, export_dir, text):
        path, _ = xlsx.create_sheet(Info(), "t", [text], ["v"], [{"v": text}])
        _, cells = read_back(path)
        for cell in (cells[0][0], cells[1][0]):
            assert cell.value == text and cell.data_type == "s"
        assert cells[1][0].quotePrefix

    @pytest.mark.parametrize("value", [-1, -2.5])
    def test_negative_numbers_stay_numbers(self, export_dir, value):
        path, _ = xlsx.create_sheet(Info(), "t", ["v"], ["v"], [{"v": value}])
        _, cells = read_back(path)
        assert cells[1][0].value == value and cells[1][0].data_type == "n"

    def test_many_rows(self, export_dir):
        rows = ({"n": i, "s": "r%d" % i} for i in range(3000))
        path, _ = xlsx.create_sheet(Info(), "big", ["n", "s"], ["n", "s"], rows)
        ws = openpyxl.load_workbook(path, read_only=True).active
        data = list(ws.iter_rows(values_only=True))
        assert len(data) == 3001 and data[-1] == (2999, "r2999")


class TestFileNames:
    @pytest.mark.parametrize("title", [
        "../../etc/passwd", "..", "../", "a/b\\c", "/abs/path", "C:\\x\\y", "..\\..\\z",
        "name\x00with nul", "   ", "", None, "x" * 500, "\u8ba2\u5355 export", "a:b*c?d",
    ])
    def test_always_inside_the_directory(self, export_dir, title):
        path, name = xlsx.create_sheet(Info(), title, ["h"], ["h"], [{"h": 1}])
        assert os.path.dirname(os.path.abspath(path)) == str(export_dir)
        assert os.path.basename(path) == name and name.endswith(".xlsx")
        assert "/" not in name and "\\" not in name and ".." not in name
        assert "\x00" not in name and len(name) < 100
        assert sorted(os.listdir(export_dir)) == [name]
        assert values(read_back(path)[1]) == [["h"], [1]]

    def test_name_from_title_else_model(self, export_dir):
        _, by_title = xlsx.create_sheet(Info(), "Order list", [], [], [])
        _, by_model = xlsx.create_sheet(Info(displayName="Orders"), None, [], [], [])
        _, fallback = xlsx.create_sheet(None, None, [], [], [])
        assert by_title.startswith("Order_list_")
        assert by_model.startswith("Orders_")
        assert fallback.startswith("export_")

    def test_same_title_never_overwrites(self, export_dir):
        first, _ = xlsx.create_sheet(Info(), "same", ["v"], ["v"], [{"v": 1}])
        second, _ = xlsx.create_sheet(Info(), "same", ["v"], ["v"], [{"v": 2}])
        assert first != second
        assert values(read_back(first)[1])[1] == [1]
        assert values(read_back(second)[1])[1] == [2]

    def test_sheet_title_is_made_valid(self, export_dir):
        path, _ = xlsx.create_sheet(Info(), "a/b[c]:d*e?" + "z" * 40, [], [], [])
        ws, _ = read_back(path)
        assert len(ws.title) <= 31 and not set("/[]:*?") & set(ws.title)


class TestDirectory:
    def test_module_setting_wins_over_environment(self, tmp_path, monkeypatch):
        setting, env = tmp_path / "setting", tmp_path / "env"
        monkeypatch.setenv("VELMORA_EXPORT_DIR", str(env))
        monkeypatch.setattr(xlsx, "export_dir", str(setting))
        path, _ = xlsx.create_sheet(Info(), "t", [], [], [])
        assert os.path.dirname(path) == str(setting)

    def test_environment_then_temporary_directory(self, tmp_path, monkeypatch):
        monkeypatch.setattr(xlsx, "export_dir", None)
        monkeypatch.setenv("VELMORA_EXPORT_DIR", str(tmp_path / "env"))
        path, _ = xlsx.create_sheet(Info(), "t", [], [], [])
        assert os.path.dirname(path) == str(tmp_path / "env")
        monkeypatch.delenv("VELMORA_EXPORT_DIR")
        path, _ = xlsx.create_sheet(Info(), "t", [], [], [])
        assert os.path.isfile(path)
        assert os.path.dirname(path) == xlsx.export_directory()
        os.remove(path)


class TestPrivacy:
    """An export is its owner's alone, whatever the umask."""

    @pytest.fixture(autouse=True)
    def umask_022(self):
        before = os.umask(0o022)
        yield
        os.umask(before)

    def test_files_are_0600_and_directories_made_for_them_0700(self, tmp_path, monkeypatch):
        target = tmp_path / "made" / "on" / "demand"
        monkeypatch.setattr(xlsx, "export_dir", str(target))
        path, _ = xlsx.create_sheet(Info(), "t", ["h"], ["h"], [{"h": 1}])
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        for made in (target, target.parent, target.parent.parent):
            assert stat.S_IMODE(os.stat(made).st_mode) == 0o700

    def test_an_existing_directory_keeps_its_mode(self, tmp_path, monkeypatch):
        target = tmp_path / "shared"
        target.mkdir()
        target.chmod(0o755)
        monkeypatch.setattr(xlsx, "export_dir", str(target))
        path, _ = xlsx.create_sheet(Info(), "t", [], [], [])
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o755
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text form")


class TestFailure:
    """A failed write leaves neither the partial workbook nor openpyxl's
    temporary file of the sheet behind."""

    @pytest.fixture
    def spool(self, tmp_path, monkeypatch):
        """The temporary directory openpyxl spools sheets to, of this test."""
        target = tmp_path / "spool"
        target.mkdir()
        monkeypatch.setattr(tempfile, "tempdir", str(target))
        return target

    @pytest.mark.parametrize("value, error", [
        (Unprintable(), RuntimeError),  # a value without a text form
        (10 ** 400, OverflowError),     # a number openpyxl refuses
    ], ids=["no text form", "huge number"])
    def test_a_value_that_cannot_be_written(self, export_dir, spool, value, error):
        rows = [{"v": n} for n in range(500)] + [{"v": value}]
        with pytest.raises(error):
            xlsx.create_sheet(Info(), "t", ["v"], ["v"], rows)
        assert os.listdir(export_dir) == [] and os.listdir(spool) == []
        # The writer still works afterwards.
        path, _ = xlsx.create_sheet(Info(), "t", ["v"], ["v"], rows[:1])
        assert values(read_back(path)[1]) == [["v"], [0]]

    def test_a_full_disk(self, tmp_path):
        """Files may grow to 64 KiB only: the sheet's spool fills up."""
        out, spool = tmp_path / "out", tmp_path / "spool"
        spool.mkdir()
        assert_runs_clean("""
            import os, resource, signal, tempfile
            from velmora.db import xlsx

            tempfile.tempdir = %r
            xlsx.export_dir = %r
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))
            rows = ({"v": "row %%d of a long export" %% n} for n in range(100000))
            try:
                xlsx.create_sheet(None, "t", ["v"], ["v"], rows)
            except Exception as error:
                print(type(error).__name__, error)
            print(os.listdir(xlsx.export_dir), os.listdir(tempfile.tempdir))
            """ % (str(spool), str(out)), "SerialisationError IO_WRITE\n[] []\n")
