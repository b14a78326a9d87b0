/*
 * Builds and checks the guarded statements of record writes. The constructor asks the object for
 * the user's row-level conditions and for the model's SQL block, both with one context dict
 * holding the user, and keeps their joins, conditions and bind values. select, all_of and params
 * then assemble statement text and binds from that state. every_row_passes reads the key-matched
 * rows three ways: from the table alone, through the joins under the row-level conditions, and,
 * when some rows read alike, through the joins without those conditions. It then compares counts
 * of identical value tuples. The stored-value select lists behind those reads are built on first
 * use and cached.
 */
#include "guard.h"

#include "../access/params.h"
#include "../frame/column_kind.h"
#include "../frame/dialect.h"
#include "support.h"

namespace tessaly::write {

Guard::Guard(py::handle self, py::handle info, py::handle table_name, py::handle user)
    : self_(self), main_table_(attr(info, TS_NAME(main_table))), table_name_(borrow(table_name)) {
    py::object ctx = new_dict();
    set_item(ctx, TS_NAME(user), user);
    auto [conds, acl_params, acl_joins] =
        unpack<3>(call_method(self, TS_NAME(build_acl_cond_sql), ctx, table_name));
    py::object block = attr(self, TS_NAME(build_sql_blocks))(info, py::arg("ctx") = ctx);
    row_level_ = length(conds) > 0;
    if (row_level_) {
        // This must come before the sorted_join_tables read below: joins_ is built once here, so
        // joins added later would never reach the statement.
        extend(attr(block, TS_NAME(join_tables)), acl_joins);
    }
    joins_ = join(TS_STR(" "), call_method(block, TS_NAME(sorted_join_tables)));
    conds_ = conds;
    block_params_ = attr(block, TS_NAME(params));
    acl_params_ = acl_params;

    py::object model = attr(info, TS_NAME(model));
    py::object alias = item(model, TS_NAME(alias));
    // table_ names the table itself and qualifier_ names it as the FROM item does. With model
    // table orders and alias o, table_ escapes orders and qualifier_ escapes o. Without an alias
    // the two are equal, which requalified treats as nothing to do.
    table_ = call_method(self, TS_NAME(escape), table_name);
    qualifier_ =
        call_method(self, TS_NAME(escape), truthy(alias) ? alias : item(model, TS_NAME(table)));
}

py::str Guard::select(py::handle where) const {
    return concat(
        {TS_STR("select "), qualifier_, TS_STR(".* from "), joins_, TS_STR(" where "), where});
}

py::str Guard::select_ids(py::handle where) const {
    return concat(
        {TS_STR("select "), id_column(), TS_STR(" from "), joins_, TS_STR(" where "), where});
}

py::str Guard::any_condition() const {
    return join(TS_STR(" or "), conds_);
}

py::str Guard::keys_and_row_level(py::handle keys) const {
    return concat({TS_STR("("), keys, TS_STR(") and ("), any_condition(), TS_STR(")")});
}

py::str Guard::id_column() const {
    return concat({qualifier_, TS_STR("."), call_method(self_, TS_NAME(escape), TS_STR("id"))});
}

py::object Guard::requalified(py::handle cond) const {
    // A condition is rewritten only when it starts with the escaped table name and a dot. A
    // non-text condition, or one that names the table only later (inside parentheses or after
    // another column), is returned as given.
    if (equal(table_, qualifier_) || !PyUnicode_Check(cond.ptr())) return borrow(cond);
    py::object prefix = concat({table_, TS_STR(".")});
    if (!truthy(call_method(cond, TS_NAME(startswith), prefix))) return borrow(cond);
    // Keeps everything after the prefix: with prefix T. and qualifier Q, T.id=:id becomes
    // Q.id=:id.
    py::object rest = steal(PySequence_GetSlice(cond.ptr(), length(prefix), length(cond)));
    return concat({qualifier_, TS_STR("."), rest});
}

py::dict Guard::params(std::initializer_list<py::handle> more) const {
    py::dict params;
    access::merge_params(params, block_params_);
    // Row-level binds join only when row_level_ holds, matching the conditions the statement then
    // carries; the extra mappings are merged last.
    if (row_level_) access::merge_params(params, acl_params_);
    for (py::handle source : more) access::merge_params(params, source);
    return params;
}

py::str Guard::all_of(py::handle conds) const {
    py::object texts = new_list();
    for (py::handle cond : conds) append(texts, requalified(cond));
    return join(TS_STR(" and "), texts);
}

KeyTests Guard::keys() const {
    KeyTests tests(self_, main_table_, table_);
    // Both block and acl names are marked taken, the acl ones even without row-level conditions,
    // so a request key never reuses either.
    tests.avoid(block_params_);
    tests.avoid(acl_params_);
    return tests;
}

KeyTest Guard::id_is(py::handle id) const {
    // null_is_null is false, so a None id is bound and compared with "=" and matches no row,
    // rather than matching rows with a null id.
    return keys().equal(single_entry(TS_NAME(id), id), py::make_tuple(TS_NAME(id)), false);
}

KeyTest Guard::id_in(py::handle conds, py::handle params) const {
    KeyTests tests = keys();
    // When the list needs no rebinding, the given conditions and binds are returned unchanged.
    // Otherwise the mapping's values are listed again under the base <table name>_ids.
    if (!tests.rebinds(TS_NAME(id), params)) return {borrow(conds), borrow(params)};
    return tests.in(TS_NAME(id), concat({text_of(table_name_), TS_STR("_ids")}),
                    steal(PyMapping_Values(params.ptr())));
}

namespace {

// The values of a row, in the order of its labels, as a tuple.
py::object values_of(py::handle row) {
    py::object values = steal(PyMapping_Values(row.ptr()));
    return steal(PySequence_Tuple(values.ptr()));
}

// The number `counts` (a dict) holds for `key`, 0 when it holds none.
Py_ssize_t count_of(py::handle counts, py::handle key) {
    // This is a borrowed reference: a null result with no error set means the key is absent.
    PyObject* count = PyDict_GetItemWithError(counts.ptr(), key.ptr());
    if (count == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return 0;
    }
    return PyLong_AsSsize_t(count);
}

}  // namespace

void Guard::list_stored_values() const {
    // Both lists are set together, so one check covers the pair.
    if (!stored_of_table_) {
        // MariaDB sends a FLOAT with about six significant digits; as a
        // DOUBLE it sends the value stored.
        const bool widen_floats = runs_on_mysql(attr(self_, TS_NAME(db)));
        py::object of_table = new_list();
        py::object of_joins = new_list();
        for (py::handle column : attr(main_table_, TS_NAME(c))) {
            // Each value under its column's name: the names of a table's
            // columns differ, so no label hides another in the row read.
            py::object name = call_method(self_, TS_NAME(escape), attr(column, TS_NAME(name)));
            const bool widen = widen_floats && holds_floats(column);
            // Each column goes into both lists in the same order and under the same label, once
            // qualified by the table's own name and once by the FROM item's, so a row read either
            // way yields a comparable tuple. A float column price gives cast(T.price as double) as
            // price and cast(Q.price as double) as price.
            for (auto [list, qualifier] :
                 {std::pair<py::handle, py::handle>{of_table, table_}, {of_joins, qualifier_}}) {
                py::object read = concat({qualifier, TS_STR("."), name});
                if (widen) {
                    read = concat({TS_STR("cast("), read, TS_STR(" as double) as "), name});
                }
                append(list, read);
            }
        }
        stored_of_table_ = join(TS_STR(", "), of_table);
        stored_of_joins_ = join(TS_STR(", "), of_joins);
    }
}

py::str Guard::stored_from_table() const {
    list_stored_values();
    return concat({stored_of_table_, TS_STR(" from "), table_});
}

py::str Guard::stored_from_joins() const {
    list_stored_values();
    return concat({stored_of_joins_, TS_STR(" from "), joins_});
}

// Example: rows (1,'a'), (1,'a'), (2,'b') give {(1,'a'): 2, (2,'b'): 1}.
py::object Guard::counted(py::handle rows) {
    py::object counts = new_dict();
    try {
        for (py::handle row : rows) {
            py::object values = values_of(row);
            set_item(counts, values, py::int_(count_of(counts, values) + 1));
        }
    } catch (py::error_already_set& e) {
        // A value that cannot be compared so (an unhashable one) tells no
        // row apart.
        if (e.matches(PyExc_TypeError)) return py::object();
        throw;
    }
    return counts;
}

bool Guard::every_row_passes(py::handle reader, const KeyTest& keys) const {
    if (!row_level_) return true;
    py::object query = attr(reader, TS_NAME(query));
    auto counted_rows = [&](py::handle from, py::handle where, py::handle params) {
        return counted(call_with_params(
            query, concat({TS_STR("select "), from, TS_STR(" where "), where}), params));
    };
    // Reads from the table alone, where the key conditions, qualified by its own name, fit as made
    // and only the key binds are needed.
    py::object touched = counted_rows(stored_from_table(), keys.all(), keys.params);
    // An unhashable value refuses the write, since its rows cannot be counted.
    if (!touched) return false;
    // No row matches the keys, so none can fail.
    if (PyDict_GET_SIZE(touched.ptr()) == 0) return true;
    // The same key conditions, requalified for the FROM item, are then ANDed with the row-level
    // conditions joined by "or".
    py::object guarded_keys = all_of(keys.conds);
    py::object all_params = params({keys.params});
    py::object passing =
        counted_rows(stored_from_joins(), keys_and_row_level(guarded_keys), all_params);
    if (!passing) return false;
    py::object joined;  // read only when some rows read alike
    PyObject* values = nullptr;
    PyObject* count = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(touched.ptr(), &position, &values, &count)) {
        const Py_ssize_t alike = PyLong_AsSsize_t(count);
        const Py_ssize_t passed = count_of(passing, values);
        // A group of stored values that the guarded read never finds is one the row-level
        // conditions do not let through.
        if (passed == 0) return false;
        // A single stored row passes when any of its joined copies passes, however many copies the
        // joins make.
        if (alike == 1) continue;
        if (!joined) {
            // This read happens once, at the first group of alike rows, and is reused for the
            // rest.
            joined = counted_rows(stored_from_joins(), guarded_keys, all_params);
            if (!joined) return false;
        }
        // Example: two touched rows read alike. Two passing and two joined rows let the write
        // through, while four of each (joins doubling every row) refuse it, as does one passing
        // row against two joined.
        if (passed != alike || count_of(joined, values) != alike) return false;
    }
    return true;
}

bool Guard::ids_name_one_row_each(py::handle ids) const {
    py::object primary_key = attr(main_table_, TS_NAME(primary_key));
    // A composite key, or no key at all, means an id may not name a single row, so the rows are
    // read.
    if (length(primary_key) != 1) return false;
    py::object column;
    for (py::handle only : primary_key) column = borrow(only);
    if (!equal(attr(column, TS_NAME(name)), TS_NAME(id))) return false;
    py::object kind = call_method(self_, TS_NAME(guess_column_type), column);
    int (*of_kind)(PyObject*) = nullptr;
    if (equal(kind, TS_STR("integer"))) {
        // CheckExact rejects bool, an int subclass; for text columns, str subclasses are accepted.
        of_kind = [](PyObject* value) { return PyLong_CheckExact(value); };
    } else if (equal(kind, TS_STR("string"))) {
        of_kind = [](PyObject* value) { return PyUnicode_Check(value); };
    } else {
        return false;
    }
    // An empty mapping binds no id and passes.
    py::object values = steal(PyMapping_Values(ids.ptr()));
    for (py::handle value : values) {
        if (!of_kind(value.ptr())) return false;
    }
    return true;
}

bool Guard::every_row_by_id_passes(py::handle reader, const KeyTest& keys) const {
    // Only under row-level conditions, with ids that may name several rows, does the check read
    // anything.
    if (!row_level_ || ids_name_one_row_each(keys.params)) return true;
    return every_row_passes(reader, keys);
}

}  // namespace tessaly::write
