// Condition groups and the request's where, join conditions and order, which
// the host's JSON condition parser turns into SQL texts and bind values.
#include "../frame/namespace.h"
#include "../python/values.h"
#include "query.h"
#include "readers.h"

namespace tessaly::query {
namespace {

// A new parser over the model, looked up in the module at each call: the host
// (or a test) may rebind JsonSqlParser after import.
py::object new_parser(py::handle self, py::handle info) {
    return call(module_global(TS_NAME(JsonSqlParser)), info, attr(self, TS_NAME(db)));
}

// The names under which the request may give a model join a condition: each
// join's alias, or its table when it has none, as build_sql_blocks looks
// them up.
py::object join_names(py::handle info) {
    py::object names = steal(PySet_New(nullptr));
    py::object entries = steal(PyObject_GetIter(attr(info, TS_NAME(join_tables)).ptr()));
    while (PyObject* next = PyIter_Next(entries.ptr())) {
        py::object entry = py::reinterpret_steal<py::object>(next);
        py::object alias = item(entry, TS_NAME(alias));
        py::object name = truthy(alias) ? alias : item(entry, TS_NAME(table));
        if (PySet_Add(names.ptr(), name.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return names;
}

}  // namespace

// Appends the conditions as one group: "(X)" for one, "((X) and (Y))" for
// more. Each item keeps its own parentheses so that an "or" inside one
// condition cannot escape into its neighbours.
py::object add_cond(Args a) {
    py::handle conds = a[1];
    py::object items = steal(PySequence_Fast(a[2].ptr(), "new_conds must be iterable"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    py::str group;
    if (n == 1) {
        group = concat({TS_STR("("), PySequence_Fast_GET_ITEM(items.ptr(), 0), TS_STR(")")});
    } else {
        py::str separator = concat({TS_STR(") "), text_of(a[3]), TS_STR(" (")});
        py::str joined = join(separator, items);
        group = n == 0 ? py::str(TS_STR("()")) : concat({TS_STR("(("), joined, TS_STR("))")});
    }
    append(conds, group);
    return py::none();
}

// ([condition text] or [], bind values) for the request's `where`.
py::object parse_where_cond(Args a) {
    py::handle self = a[0];
    py::handle args = a[1];
    py::handle info = a[2];
    py::object tree = get(args, TS_NAME(where));
    py::object conds = steal(PyList_New(0));
    py::object params = steal(PyDict_New());
    if (truthy(tree)) {
        py::object text = call_method(new_parser(self, info), TS_NAME(parse_cond), params, tree);
        if (truthy(text)) append(conds, text);
    }
    return py::make_tuple(conds, params);
}

// ({join alias: condition text}, bind values) for the request's `joinCond`;
// one parser and one bind-value mapping serve every join. A condition for a
// join the model does not have would never reach the statement while its
// values were bound all the same: it is refused before it is parsed.
py::object parse_join_cond(Args a) {
    py::handle self = a[0];
    py::handle args = a[1];
    py::handle info = a[2];
    py::object trees = get(args, TS_NAME(joinCond));
    py::object join_cond = steal(PyDict_New());
    py::object params = steal(PyDict_New());
    if (truthy(trees)) {
        py::object keys = steal(PySequence_List(trees.ptr()));
        py::object joins = join_names(info);
        for (py::handle key : keys) {
            if (contains(joins, key)) continue;
            PyErr_Format(PyExc_ValueError, "joinCond: the model has no join named %R", key.ptr());
            throw py::error_already_set();
        }
        py::object parser = new_parser(self, info);
        for (py::handle key : keys) {
            py::object text = call_method(parser, TS_NAME(parse_cond), params, item(trees, key));
            if (truthy(text) && PyDict_SetItem(join_cond.ptr(), key.ptr(), text.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
    }
    return py::make_tuple(join_cond, params);
}

// The parser's ORDER BY items for the request's `order`, or None.
py::object parse_orderby(Args a) {
    py::handle self = a[0];
    py::handle args = a[1];
    py::handle info = a[2];
    py::object order = get(args, TS_NAME(order));
    if (!truthy(order)) return py::none();
    return call_method(new_parser(self, info), TS_NAME(parse_orderby), order);
}

}  // namespace tessaly::query
