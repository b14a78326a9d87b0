"""Shared fixtures: a real database per test (SQLite by default, MariaDB when
TESSALY_TEST_DB names one, see tools/with-mariadb.sh) holding the system
tables and nothing else.

The package is imported from the repository root, or from the staged package
that TESSALY_PACKAGE_ROOT names (the sanitized build, tools/with-sanitizers.sh)."""

import os
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("TESSALY_PACKAGE_ROOT") or os.path.dirname(TESTS)
for path in (ROOT, TESTS):
    if path not in sys.path:
        sys.path.insert(0, path)

from velmora.db import xlsx  # noqa: E402
from velmora.db.db import Database  # noqa: E402
from velmora.db.schema import create_system_tables, drop_all_tables  # noqa: E402

import builders  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "sqlite_only: runs only on SQLite")
    config.addinivalue_line("markers", "mariadb_only: runs only on MariaDB")
    # SQLite stores DECIMAL columns as floating point; the sample data stays
    # within its exact range.
    config.addinivalue_line(
        "filterwarnings",
        r"ignore:Dialect sqlite\+pysqlite does \*not\* support Decimal:sqlalchemy.exc.SAWarning")


def current_dialect():
    """'sqlite' or 'mysql' (MariaDB), from TESSALY_TEST_DB."""
    url = os.environ.get("TESSALY_TEST_DB") or "sqlite://"
    return "mysql" if url.startswith("mysql") else "sqlite"


def pytest_collection_modifyitems(config, items):
    dialect = current_dialect()
    for item in items:
        if dialect != "sqlite" and item.get_closest_marker("sqlite_only"):
            item.add_marker(pytest.mark.skip(reason="SQLite only"))
        if dialect != "mysql" and item.get_closest_marker("mariadb_only"):
            item.add_marker(pytest.mark.skip(reason="MariaDB only"))


@pytest.fixture
def db_url(tmp_path):
    return os.environ.get("TESSALY_TEST_DB") or "sqlite:///%s" % (tmp_path / "test.db")


def fresh_database(url):
    """A handle over ``url`` whose database holds only the system tables."""
    handle = Database(url, reflect=False)
    if handle.dialect_name != "sqlite":
        drop_all_tables(handle)
    create_system_tables(handle)
    return handle


@pytest.fixture
def db(db_url):
    """A fresh handle over a database holding only the system tables."""
    handle = fresh_database(db_url)
    yield handle
    handle.dispose()


@pytest.fixture(scope="module")
def module_db(tmp_path_factory):
    """A fresh handle like ``db``, shared by the tests of one module that
    only read (on MariaDB the suite's one database, emptied for the module)."""
    url = os.environ.get("TESSALY_TEST_DB") or "sqlite:///%s" % (
        tmp_path_factory.mktemp("module") / "module.db")
    handle = fresh_database(url)
    yield handle
    handle.dispose()


@pytest.fixture
def export_dir(tmp_path, monkeypatch):
    """A directory of the test's own for exported spreadsheets."""
    target = tmp_path / "exports"
    target.mkdir()
    monkeypatch.setattr(xlsx, "export_dir", str(target))
    return target


@pytest.fixture
def sample(db):
    """The sample business data of builders.build_sample."""
    return builders.build_sample(db)
