#include "hidden_columns.h"

#include "support.h"

namespace tessaly::write {

void drop_hidden(py::handle self, py::handle model, py::handle info, py::handle row) {
    // Rows are attribute dictionaries, not always dict subclasses; anything
    // without keys (a list, a text) has no keys to leave out.
    if (!PyDict_Check(row.ptr()) && !PyObject_HasAttr(row.ptr(), TS_NAME(keys).ptr())) return;
    py::object whole = whole_description(self, model, info);
    if (!whole) return;
    py::object mapping = attr(info, TS_NAME(model));
    py::object shown = attr(info, TS_NAME(props));

    py::object kept = main_table_columns(info);
    py::object all = attr(whole, TS_NAME(props));
    for (py::handle name : all) {
        if (contains(shown, name)) continue;
        py::object prop = item(all, name);
        if (!contains(kept, name)) remove_key(row, name);
        if (!names_main_table(mapping, get(prop, TS_NAME(table)))) continue;
        py::object column = attr(prop, TS_NAME(column));
        if (!contains(kept, column)) remove_key(row, column);
    }
}

}  // namespace tessaly::write
