/*
 * Reads the longest text each text column of _prop holds from the database handle, when the handle
 * offers text_length_limit, and checks generated property rows against those limits. An over-long
 * displayName is cut to fit, while any other over-long text column drops the row with a logged
 * warning.
 */
#include "prop_limits.h"

#include "../frame/namespace.h"
#include "../python/objects.h"

namespace tessaly::generate {
namespace {

// The `_prop` columns of a generated row that hold text.
constexpr const char* kTextColumns[] = {"model",  "name",     "table",
                                        "column", "dataType", "displayName"};

void warn_passed_over(py::handle row, py::handle column, Py_ssize_t length, Py_ssize_t most) {
    py::str text(
        "model {}: property {} passed over, its {} of {} characters is longer than the "
        "{} that _prop.{} holds");
    call_method(module_global(TS_NAME(log)), TS_NAME(warning),
                text.format(get(row, TS_NAME(model)), get(row, TS_NAME(name)), column, length, most,
                            column));
}

}  // namespace

PropLimits::PropLimits(py::handle self) {
    py::object limit_of =
        py::getattr(attr(self, TS_NAME(db)), TS_NAME(text_length_limit), py::none());
    // A handle without the method gives no limits, so fit accepts every row.
    if (limit_of.is_none()) return;
    for (const char* name : kTextColumns) {
        py::str column(name);
        py::object limit = limit_of(TS_STR("_prop"), column);
        if (limit.is_none()) continue;
        const Py_ssize_t most = PyLong_AsSsize_t(limit.ptr());
        if (most == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A column reported with None or a negative limit is not checked.
        if (most >= 0) limits_.emplace_back(column, most);
    }
}

bool PropLimits::fit(py::handle row) const {
    for (const auto& [column, most] : limits_) {
        py::object value = get(row, column);
        // Values that are not text, such as None, are not measured.
        if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) <= most) continue;
        if (equal(column, TS_NAME(displayName))) {
            // With a limit of 40, a 55-character displayName keeps its first 40 characters and the
            // row is still accepted.
            set_item(row, column, steal(PyUnicode_Substring(value.ptr(), 0, most)));
            continue;
        }
        warn_passed_over(row, column, PyUnicode_GET_LENGTH(value.ptr()), most);
        return false;
    }
    return true;
}

}  // namespace tessaly::generate
