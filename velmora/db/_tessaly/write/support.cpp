/*
 * Helpers that the write operations share: they find a model's main table and its columns, build
 * the 404 replies for a missing table or record, and turn ids and row input into comparable forms.
 * Most take the reflected `info` description and read its `model` mapping and `props`, so they
 * expect that shape. Failing Python C-API calls become raised Python errors.
 */
#include "support.h"

#include "../access/text.h"
#include "../frame/namespace.h"

namespace tessaly::write {

py::object main_table_of(py::handle info) {
    py::object table = attr(info, TS_NAME(main_table));
    // None becomes a null object so that callers can test `!table`.
    return table.is_none() ? py::object() : table;
}

py::object no_main_table(py::handle info) {
    py::object table = item(attr(info, TS_NAME(model)), TS_NAME(table));
    return message_reply(access::join_text({TS_STR("主表"), table, TS_STR("不存在")}), 404);
}

py::object whole_description(py::handle self, py::handle model, py::handle info) {
    py::object whole = call_method(self, TS_NAME(model_info), model);
    // Identity, not equality: when model_info gives back the very `info` object, there is nothing
    // wider to add.
    if (whole.is_none() || whole.ptr() == info.ptr()) return py::object();
    return whole;
}

py::object display_name(py::handle info) {
    return item(attr(info, TS_NAME(model)), TS_NAME(displayName));
}

py::object record_not_found(py::handle info, py::handle id) {
    return message_reply(
        access::join_text({display_name(info), TS_STR("(id="), id, TS_STR(")不存在")}), 404);
}

bool names_main_table(py::handle model, py::handle table) {
    if (!truthy(model)) return false;
    py::object alias = get(model, TS_NAME(alias));
    // The alias is compared only when truthy, so an empty alias never matches a property whose
    // table is empty.
    return equal(table, get(model, TS_NAME(table))) || (truthy(alias) && equal(table, alias));
}

py::object main_table_columns(py::handle info) {
    // A set, so a column that several properties map to appears once.
    py::object columns = steal(PySet_New(nullptr));
    py::object model = attr(info, TS_NAME(model));
    py::object props = attr(info, TS_NAME(props));
    for (py::handle name : props) {
        py::object prop = item(props, name);
        if (!names_main_table(model, get(prop, TS_NAME(table)))) continue;
        if (PySet_Add(columns.ptr(), attr(prop, TS_NAME(column)).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return columns;
}

void remove_key(py::handle mapping, py::handle key) {
    // The membership test comes first, so a missing key is skipped instead of raising KeyError.
    if (contains(mapping, key) && PyObject_DelItem(mapping.ptr(), key.ptr()) < 0) {
        throw py::error_already_set();
    }
}

bool is_column(py::handle columns, py::handle key) {
    // The type test comes first because the column collection refuses non-text keys.
    return PyUnicode_Check(key.ptr()) && contains(columns, key);
}

py::object id_text(py::handle id) {
    if (is_byte_string(id)) {
        py::object bytes = steal(PyBytes_FromObject(id.ptr()));
        return steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.ptr()),
                                          PyBytes_GET_SIZE(bytes.ptr()), "surrogateescape"));
    }
    return text_of(id);
}

py::object id_texts(py::handle rows) {
    py::object ids = steal(PySet_New(nullptr));
    for (py::handle row : rows) {
        if (PySet_Add(ids.ptr(), id_text(item(row, TS_NAME(id))).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return ids;
}

bool is_list_or_tuple(py::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

py::object as_rows(py::handle value) {
    // The same object is handed back, not a copy, so changes to the rows reach the caller's list.
    if (is_list_or_tuple(value)) return borrow(value);
    py::object rows = new_list();
    append(rows, value);
    return rows;
}

py::object call_with_params(py::handle callable, py::handle sql, py::handle params) {
    return call_with_keywords(callable, py::make_tuple(sql), params);
}

py::object single_entry(py::handle key, py::handle value) {
    py::object mapping = new_dict();
    set_item(mapping, key, value);
    return mapping;
}

py::object now() {
    return call_method(module_global(TS_NAME(datetime)), TS_NAME(now));
}

bool own_operation(py::handle self, py::handle name) {
    py::object cls = module_global(TS_NAME(Tessaly));
    // Without a class to compare against, the operation counts as not the module's own.
    if (!PyType_Check(cls.ptr())) return false;
    PyObject* own = type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
    py::object bound = attr(self, name);
    // The method must be bound to this very `self` and wrap the function found on the class, so an
    // override on a subclass or on the instance gives false.
    return own != nullptr && PyMethod_Check(bound.ptr()) &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
           PyMethod_GET_FUNCTION(bound.ptr()) == own;
}

}  // namespace tessaly::write
