// The property pass of build_sql_blocks, kept in the object's cache.
//
// What the pass gives (the select, export, search, match, filter and default
// order entries, the export properties and the lookup joins) follows from
// the model description, the properties hidden from the user, the function
// that quotes names and the reflected tables the lookups find; the join
// texts and bind values that depend on the request context are made afresh
// by every call. A block over the same description for the same user takes
// the kept pass when every one of those inputs is still the one it was made
// from, and otherwise makes it again. The pass lives in the object's cache
// under "/block/" + model name + "/" + user id, so emptying the cache drops
// it with the descriptions, and with the cache off no pass is kept.
#include "../python/values.h"
#include "block.h"

namespace tessaly::query {
namespace {

enum Slot : Py_ssize_t {
    kInfo,      // the description the pass was made from
    kProps,     // its properties as met: key, record, key, record, ...
    kExcluded,  // the hidden property names (a frozenset)
    kQuoting,   // Escape::identity()
    kLastKey,   // the sort key of the last join before the pass
    kLookups,   // table name, table found (or None), ...
    kSelect,    // the block's lists, in the pass's order
    kExport,
    kSearch,
    kMatch,
    kFilter,
    kFilterParams,
    kOrderBy,
    kExportProps,
    kJoins,  // the lookup joins appended to join_tables
    kSlots
};

// The block lists that the pass fills, with their slots.
struct ListSlot {
    Slot slot;
    py::object BlockBuilder::*list;
};
constexpr ListSlot kLists[] = {
    {kSelect, &BlockBuilder::select_columns},   {kExport, &BlockBuilder::export_columns},
    {kSearch, &BlockBuilder::search_columns},   {kMatch, &BlockBuilder::match_columns},
    {kFilter, &BlockBuilder::filter_columns},   {kFilterParams, &BlockBuilder::filter_params},
    {kOrderBy, &BlockBuilder::orderby_columns}, {kExportProps, &BlockBuilder::export_props},
};

py::object last_join_key(const BlockBuilder& b) {
    return item(item(b.join_tables, py::int_(-1)), py::int_(1));
}

bool same_objects(py::handle a, py::handle b) {
    const Py_ssize_t n = PyTuple_GET_SIZE(a.ptr());
    if (PyTuple_GET_SIZE(b.ptr()) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(a.ptr(), i) != PyTuple_GET_ITEM(b.ptr(), i)) return false;
    }
    return true;
}

// The properties of the description, key and record in turn.
py::object props_met(py::handle info) {
    py::object props = attr(info, TS_NAME(props));
    py::object met = new_list();
    py::object keys = steal(PyObject_GetIter(props.ptr()));
    while (PyObject* next = PyIter_Next(keys.ptr())) {
        py::object key = py::reinterpret_steal<py::object>(next);
        append(met, key);
        append(met, item(props, key));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return steal(PySequence_Tuple(met.ptr()));
}

// The description still holds the same records under the same keys, in the
// same order.
bool same_props(py::handle info, py::handle met) {
    py::object props = attr(info, TS_NAME(props));
    if (!PyDict_CheckExact(props.ptr())) return same_objects(met, props_met(info));
    if (2 * PyDict_GET_SIZE(props.ptr()) != PyTuple_GET_SIZE(met.ptr())) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* record = nullptr;
    while (PyDict_Next(props.ptr(), &pos, &key, &record)) {
        if (key != PyTuple_GET_ITEM(met.ptr(), at) ||
            record != PyTuple_GET_ITEM(met.ptr(), at + 1)) {
            return false;
        }
        at += 2;
    }
    return true;
}

// Every lookup table still the one the pass found under its name.
bool same_lookups(const BlockBuilder& b, py::handle lookups) {
    const Py_ssize_t n = PyTuple_GET_SIZE(lookups.ptr());
    if (n == 0) return true;
    py::object db_tables = attr(attr(b.self, TS_NAME(db)), TS_NAME(tables));
    for (Py_ssize_t i = 0; i < n; i += 2) {
        py::object found = get(db_tables, PyTuple_GET_ITEM(lookups.ptr(), i));
        if (found.ptr() != PyTuple_GET_ITEM(lookups.ptr(), i + 1)) return false;
    }
    return true;
}

}  // namespace

bool BlockBuilder::take_kept_pass(py::handle key) {
    py::object kept = call_method(self, TS_NAME(_read_cache), key);
    if (!PyTuple_CheckExact(kept.ptr()) || PyTuple_GET_SIZE(kept.ptr()) != kSlots) return false;
    auto slot = [&kept](Slot s) { return py::handle(PyTuple_GET_ITEM(kept.ptr(), s)); };
    if (slot(kInfo).ptr() != info.ptr()) return false;
    if (!same_props(info, slot(kProps))) return false;
    if (!equal(slot(kExcluded), excluded)) return false;
    if (!same_objects(slot(kQuoting), escape.identity())) return false;
    if (!equal(slot(kLastKey), last_join_key(*this))) return false;
    if (!same_lookups(*this, slot(kLookups))) return false;

    for (const ListSlot& list : kLists) extend(this->*list.list, slot(list.slot));
    extend(join_tables, slot(kJoins));
    return true;
}

void BlockBuilder::keep_pass(py::handle key, Py_ssize_t joins_before) {
    py::object kept = steal(PyTuple_New(kSlots));
    auto put = [&kept](Slot s, py::object value) {
        PyTuple_SET_ITEM(kept.ptr(), s, value.release().ptr());
    };
    put(kInfo, py::reinterpret_borrow<py::object>(info));
    put(kProps, props_met(info));
    put(kExcluded, steal(PyFrozenSet_New(excluded.ptr())));
    put(kQuoting, escape.identity());
    // The sort key the pass's first lookup join counted from.
    put(kLastKey, item(item(join_tables, py::int_(joins_before - 1)), py::int_(1)));
    py::object found = steal(PyTuple_New(static_cast<Py_ssize_t>(2 * lookups.size())));
    Py_ssize_t at = 0;
    for (const auto& [name, table] : lookups) {
        PyTuple_SET_ITEM(found.ptr(), at++, py::object(name).release().ptr());
        PyTuple_SET_ITEM(found.ptr(), at++, py::object(table).release().ptr());
    }
    put(kLookups, found);
    // export_fallback may have put new lists in the block: read them there.
    export_columns = attr(block, TS_NAME(export_columns));
    export_props = attr(block, TS_NAME(export_props));
    for (const ListSlot& list : kLists)
        put(list.slot, steal(PySequence_Tuple((this->*list.list).ptr())));
    py::object joins = steal(PySequence_GetSlice(join_tables.ptr(), joins_before, PY_SSIZE_T_MAX));
    put(kJoins, steal(PySequence_Tuple(joins.ptr())));
    call_method(self, TS_NAME(_write_cache), key, kept);
}

}  // namespace tessaly::query
