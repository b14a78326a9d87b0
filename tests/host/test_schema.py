"""System tables and the sample data, checked through the statements the
data-access core runs against them."""

import pytest

from velmora.db.schema import SYSTEM_TABLES, create_system_tables, drop_all_tables

COLUMNS = {
    "_model": "id model table alias where groupBy orderBy sql spName spParams distinctEnabled "
              "uiData columns displayName",
    "_model_table": "id model table columns alias join order",
    "_prop": "id model name table column asEnabled dataType displayName displayOrder "
             "selectEnabled searchEnabled matchEnabled filterEnabled orderEnabled orderAsDefault "
             "orderDir exportEnabled transTable transColumns transObjectName transDict transModel "
             "defaultValue autoGen validateEnabled validateFailureMsg createUserEnabled "
             "createOrgEnabled createTimeEnabled updateUserEnabled updateTimeEnabled",
    "_role": "id name",
    "_role_prop": "id roleId propId",
    "_user_role": "id userId roleId",
    "_resource": "id resource type",
    "_acl_func": "id funcKey resourceId",
    "_role_acl_func": "id roleId aclFuncId",
    "_acl_data": "id cond join model name order",
    "_role_acl_data": "id roleId aclDataId",
    "_dict": "id domain key value order",
    "_seq": "id name digits timeFormat prefix",
    "_seq_value": "id seqId orgId value",
}

SEQ_SQL = """
        SELECT s.*, v.id as "valueId", v.value
        FROM _seq s LEFT JOIN _seq_value v ON s.id = v.seqId and orgId=:orgId
        WHERE s.name=:name
        """

ACL_FUNC_SQL = (
    'select distinct s.resource, s.type, a.funcKey, a.id as "funcId", a.resourceId '
    "from _acl_func a, _resource s, _user_role ur, _role_acl_func rf where "
    "s.type = :resource_type and s.resource = :resource and "
    "a.resourceId = s.id and ur.userId = :uid and ur.roleId = rf.roleId and rf.aclFuncId = a.id")

ACL_DATA_SQL = (
    "select distinct a.cond, a.join, a.model, a.name, a.order "
    "from _acl_data a, _user_role ur, _role_acl_data rd where a.model = :model and "
    "ur.userId = :uid and ur.roleId = rd.roleId and rd.aclDataId = a.id")

HIDDEN_SQL = """
        SELECT _prop.name
        FROM
            _prop
        JOIN _role_prop ON _role_prop.propId = _prop.id
        JOIN _user_role ur ON ur.roleId = _role_prop.roleId
        AND _role_prop.roleId = ur.roleId AND ur.userId = :uid
        WHERE
             _prop.model = :model
"""


class TestSystemTables:
    @pytest.mark.parametrize("table", sorted(COLUMNS))
    def test_columns(self, db, table):
        assert set(COLUMNS[table].split()) <= set(db.tables[table].c.keys())
        assert list(db.tables[table].primary_key.columns.keys()) == ["id"]

    def test_exactly_the_system_tables(self, db):
        assert set(SYSTEM_TABLES) == set(COLUMNS) == set(db.tables)

    def test_create_is_idempotent_and_drop_empties(self, db):
        db.add("_role", {"name": "kept"})
        create_system_tables(db)
        assert db.query("select name from _role") == [{"name": "kept"}]
        drop_all_tables(db)
        assert db.tables == {}
        assert db.reflect() == {}

    def test_sequence_statement(self, db):
        seq = db.add("_seq", {"name": "inv", "digits": 3, "timeFormat": "", "prefix": "I"})
        first = db.query_one(SEQ_SQL, name="inv", orgId="org1")
        assert first["valueId"] is None and first["value"] is None and first["prefix"] == "I"
        counter = db.add("_seq_value", {"value": 0, "seqId": seq["id"], "orgId": "org1"})
        db.merge("_seq_value", {"id": counter["id"], "value": 7})
        again = db.query_one(SEQ_SQL, name="inv", orgId="org1")
        assert again["valueId"] == counter["id"] and again["value"] == 7
        other = db.query_one(SEQ_SQL, name="inv", orgId="org2")
        assert other["valueId"] is None

    def test_dictionary_statement(self, db):
        db.add_many("_dict", [{"domain": "d", "key": "b", "value": "B", "order": 2},
                              {"domain": "e", "key": "x", "value": "X", "order": 0},
                              {"domain": "d", "key": "a", "value": "A", "order": 1}])
        text, params = db.in_clause("domains", ["d"])
        rows = db.query("select * from _dict where domain in " + text + " order by "
                        + db.escape("order"), **params)
        assert [(r["key"], r["value"]) for r in rows] == [("a", "A"), ("b", "B")]


class TestSample:
    @pytest.mark.parametrize("user, ops", [
        ("alice", {"queryEnabled", "exportEnabled", "createEnabled", "updateEnabled",
                   "deleteEnabled"}),
        ("bob", {"queryEnabled"}),
    ])
    def test_operations(self, sample, user, ops):
        rows = sample.db.query(ACL_FUNC_SQL, uid=getattr(sample, user).id, resource_type="model",
                               resource=sample.model)
        assert {r["funcKey"] for r in rows} == ops
        assert {(r["resource"], r["type"]) for r in rows} == {(sample.model, "model")}

    @pytest.mark.parametrize("user, model, conds", [
        ("alice", "order", []),
        ("bob", "order", ["o.orgId = $user.orgId"]),
        ("bob", "orders", ["o.orgId = $user.orgId"]),
    ])
    def test_row_conditions(self, sample, user, model, conds):
        rows = sample.db.query(ACL_DATA_SQL, uid=getattr(sample, user).id, model=model)
        assert [r["cond"] for r in rows] == conds

    @pytest.mark.parametrize("user, hidden", [("alice", set()), ("bob", {"note"})])
    def test_hidden_properties(self, sample, user, hidden):
        rows = sample.db.query(HIDDEN_SQL, uid=getattr(sample, user).id, model=sample.model)
        assert {r["name"] for r in rows} == hidden

    def test_bob_condition_selects_his_organisation(self, sample):
        db = sample.db
        rows = db.query("select o.id from orders o where o.orgId = :user_orgId order by o.id",
                        user_orgId=sample.bob.orgId)
        assert [r["id"] for r in rows] == sample.org2_order_ids

    def test_model_rows(self, sample):
        db = sample.db
        model = db.query_one(
            'select _model.*, mt.table as "mt.table", mt.join as "mt.join", mt.order as "mt.order" '
            "from _model left join _model_table mt on _model.model = mt.model "
            "where _model.model=:model order by mt.order asc", model=sample.model)
        assert (model["table"], model["alias"], model["mt.table"], model["mt.order"]) == (
            "orders", "o", "customers", 1)
        lookup = db.query_one("select * from _prop where model=:model and name=:name",
                              model=sample.model, name="deptId")
        assert (lookup.transTable, lookup.transColumns, lookup.transObjectName) == (
            "departments.id", "name,code", "dept")
