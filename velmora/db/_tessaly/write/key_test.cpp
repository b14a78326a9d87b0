/*
 * Builds key conditions of the forms column=:name, column is null and column in list, each with a
 * dict of bind values. Values pass through the KeyBinding made from the object's db for the table
 * and column. Each bind name is chosen by candidate and free_name to avoid both the names that
 * avoid recorded in taken_ and those already given in the same test. avoid must therefore be
 * called before equal or in, since names taken later are not checked against tests already made.
 * rebinds says whether a list built elsewhere can be kept as it is.
 */
#include "key_test.h"

#include "../python/names.h"
#include "support.h"

namespace tessaly::write {
namespace {

// True for a text of one or more word characters, which a placeholder can
// name; other column names ("order no", "a-b") cannot stand after ":".
bool plain_word(py::handle name) {
    // Py_UNICODE_ISALNUM also accepts non-ASCII letters and digits, and a leading digit is
    // allowed.
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_READY(name.ptr()) < 0) return false;
    const Py_ssize_t size = PyUnicode_GET_LENGTH(name.ptr());
    if (size == 0) return false;
    const int kind = PyUnicode_KIND(name.ptr());
    const void* data = PyUnicode_DATA(name.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (!Py_UNICODE_ISALNUM(ch) && ch != '_') return false;
    }
    return true;
}

}  // namespace

KeyTests::KeyTests(py::handle self, py::handle table, py::handle qualifier)
    : self_(self),
      table_(borrow(table)),
      qualifier_(qualifier ? borrow(qualifier) : py::object()),
      escape_(self),
      binding_(attr(self, TS_NAME(db))),
      taken_(steal(PySet_New(nullptr))) {}

void KeyTests::avoid(py::handle params) {
    for (py::handle name : params) {
        if (PySet_Add(taken_.ptr(), name.ptr()) < 0) throw py::error_already_set();
    }
}

// For id this gives id, id_1, id_2; for "order no" it gives key, key_1.
py::object KeyTests::candidate(py::handle wanted, long n) const {
    py::handle base = plain_word(wanted) ? wanted : TS_STR("key");
    if (n == 0) return borrow(base);
    return concat({base, TS_STR("_"), text_of(py::int_(n))});
}

py::object KeyTests::free_name(py::handle wanted, py::handle assigned) const {
    for (long n = 0;; ++n) {
        py::object name = candidate(wanted, n);
        // Each n gives a distinct name, so the loop ends within as many tries as there are taken
        // and assigned names, plus one.
        if (!contains(taken_, name) && !contains(assigned, name)) return name;
    }
}

py::object KeyTests::qualified(py::handle column) {
    py::object quoted = escape_(column);
    return qualifier_ ? concat({qualifier_, TS_STR("."), quoted}) : quoted;
}

KeyTest KeyTests::equal(py::handle row, py::handle keys, bool null_is_null) {
    KeyTest test{new_list(), new_dict()};
    for (py::handle key : keys) {
        py::object column = qualified(key);
        py::object value = item(row, key);
        if (null_is_null && value.is_none()) {
            append(test.conds, concat({column, TS_STR(" is null")}));
            continue;
        }
        // Passing the test's own params keeps apart two keys that both fall back to key: the first
        // gets key, the second key_1.
        py::object name = free_name(key, test.params);
        append(test.conds, concat({column, TS_STR("=:"), name}));
        set_item(test.params, name, binding_(table_, key, value));
    }
    return test;
}

bool KeyTests::takes_a_name(py::handle params) const {
    for (py::handle name : params) {
        if (contains(taken_, name)) return true;
    }
    return false;
}

// Values are compared by identity, so a binding that returns an equal but new object also counts
// as rebinding.
bool KeyTests::rebinds(py::handle column, py::handle params) {
    if (takes_a_name(params)) return true;
    const KeyBinding::Form form = binding_.form(table_, column);
    if (form == KeyBinding::Form::as_given) return false;
    py::object values = steal(PyMapping_Values(params.ptr()));
    for (py::handle value : values) {
        if (binding_(form, value).ptr() != value.ptr()) return true;
    }
    return false;
}

KeyTest KeyTests::in(py::handle column, py::handle base, py::handle values) {
    py::object items = borrow(values);
    const KeyBinding::Form form = binding_.form(table_, column);
    // Values are converted once, before any base is tried.
    if (form != KeyBinding::Form::as_given) {
        items = new_list();
        for (py::handle value : values) append(items, binding_(form, value));
    }
    // The names of one base are none of another's, so each taken name turns
    // one base away at most; a handle whose lists keep their names whatever
    // the base is refused rather than asked for ever.
    const Py_ssize_t tries = PySet_GET_SIZE(taken_.ptr()) + 1;
    for (long n = 0; n < tries; ++n) {
        auto [placeholders, params] =
            unpack<2>(call_method(self_, TS_NAME(in_clause), candidate(base, n), items));
        // Any clash with a taken name moves on to the next base: base, then base_1, and so on.
        if (takes_a_name(params)) continue;
        KeyTest test{new_list(), params};
        append(test.conds, concat({qualified(column), TS_STR(" in "), placeholders}));
        return test;
    }
    PyErr_SetString(PyExc_ValueError,
                    "in_clause gives only names that the statement binds already");
    throw py::error_already_set();
}

}  // namespace tessaly::write
