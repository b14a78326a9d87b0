"""Column lookup, column type words and hidden properties."""
import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import mysql

from velmora.db._tessaly import Tessaly

from builders import add_model, add_prop, add_role, add_user_role, create_table, hide_prop
from recording import CountingHandle


@pytest.fixture
def obj(db):
    create_table(db, "dept", {"name": "str"})
    return Tessaly(db)


@pytest.mark.parametrize("text,found,column", [
    ("dept.name", True, "name"),
    ("dept.nothing", True, "nothing"),
    ("dept.", True, ""),
    ("dept", False, None),
    ("a.dept.name", False, None),
    (" dept.name", False, None),
    ("absent.name", False, None),
])
def test_table_column(obj, text, found, column):
    table, name = obj.table_column(text)
    assert (table is obj.db.tables["dept"]) if found else (table is None)
    assert name == column


def test_table_column_of_none_fails(obj):
    with pytest.raises(AttributeError):
        obj.table_column(None)


def col(type_, name="c"):
    return sa.Column(name, type_)


@pytest.mark.parametrize("column,word", [
    (None, "string"),
    (col(sa.String(20)), "string"),
    (col(sa.Text()), "string"),
    (col(sa.String), "string"),
    (col(sa.Integer()), "integer"),
    (col(sa.BigInteger()), "integer"),
    (col(sa.Integer(), "isOpen"), "bool"),
    (col(sa.Integer(), "island"), "bool"),
    (col(sa.Integer(), "flagEnabled"), "bool"),
    (col(sa.Integer(), "flagenabled"), "integer"),
    (col(mysql.TINYINT(1), "active"), "integer"),
    (col(mysql.TINYINT(1), "isActive"), "bool"),
    (col(sa.DateTime()), "datetime"),
    (col(sa.Time()), "time"),
    (col(sa.Boolean()), "bool"),
    (col(sa.Numeric(10, 2)), "string"),
    (col(sa.JSON()), "string"),
    (col(sa.Date()), "string"),
])
def test_guess_column_type(column, word):
    assert Tessaly.guess_column_type(column) == word


def test_guess_column_type_accepts_classes():
    class Described:
        name = "x"

        def __init__(self, type_):
            self.type = type_

    assert Tessaly.guess_column_type(Described(sa.Integer)) == "integer"
    assert Tessaly.guess_column_type(Described(sa.DateTime)) == "datetime"


def test_guess_column_type_of_reflected_columns(db):
    table = create_table(db, "kinds", {"n": "int", "at": "datetime", "flag": "bool", "isOn": "bool",
                                       "s": "str", "t": "time"})
    words = {c.name: Tessaly.guess_column_type(c) for c in table.c}
    # MariaDB stores a boolean as TINYINT(1), an integer type: only the name tells a flag.
    flag = "integer" if db.dialect_name == "mysql" else "bool"
    assert words == {"id": "integer", "n": "integer", "at": "datetime", "flag": flag,
                     "isOn": "bool", "s": "string", "t": "time"}


@pytest.fixture
def hidden(db):
    add_model(db, "m", "t")
    for name in ["a", "b", "c"]:
        add_prop(db, "m", name, "t", name)
    add_model(db, "other", "t")
    add_prop(db, "other", "a", "t", "a")
    r1, r2, r3 = (add_role(db, n) for n in ("r1", "r2", "r3"))
    add_user_role(db, 7, r1)
    add_user_role(db, 7, r2)
    hide_prop(db, r1, "m", "a")
    hide_prop(db, r2, "m", "a")
    hide_prop(db, r2, "m", "b")
    hide_prop(db, r1, "other", "a")
    hide_prop(db, r3, "m", "c")  # a role the user does not hold
    return db


def test_hidden_properties_of_a_user(hidden):
    handle = CountingHandle(hidden)
    obj = Tessaly(handle)
    assert obj.acl_prop(7, "m") == {"a", "b"}
    assert obj.acl_prop("7", "m") is obj.acl_prop(7, "m")
    assert obj.acl_prop(7, "other") == {"a"}
    assert len(handle.statements) == 2
    assert set(obj.cache) == {"/acl_prop/7/m", "/acl_prop/7/other"}


def test_no_roles_gives_an_empty_set_that_is_cached(hidden):
    handle = CountingHandle(hidden)
    obj = Tessaly(handle)
    assert obj.acl_prop(8, "m") == set()
    assert obj.acl_prop(8, "m") == set()
    assert len(handle.statements) == 1


def test_hidden_statement_text(hidden):
    handle = CountingHandle(hidden)
    Tessaly(handle).acl_prop(7, "m")
    assert handle.statements[0] == (
        "\n        SELECT\n            _prop.model,\n            _prop.name\n        FROM\n"
        "            _prop\n        JOIN _role_prop ON _role_prop.propId = _prop.id\n"
        "        JOIN _user_role ur ON ur.roleId = _role_prop.roleId\n"
        "        AND _role_prop.roleId = ur.roleId AND ur.userId = :uid\n        WHERE\n"
        "             _prop.model = :model\n        ")
