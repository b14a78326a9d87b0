#include "key_binding.h"

#include <cmath>
#include <string>

#include "../python/names.h"
#include "../python/objects.h"
#include "../python/values.h"
#include "namespace.h"

namespace tessaly {
namespace {

// A float as SQLite writes it when it compares one with a text: printf's
// "%.15g", with ".0" added to a mantissa without a point, and no sign on zero.
py::object sqlite_text(double number) {
    if (number == 0) number = 0;  // -0.0 is written as "0.0"
    char* text = PyOS_double_to_string(number, 'g', 15, 0, nullptr);
    if (text == nullptr) throw py::error_already_set();
    std::string written(text);
    PyMem_Free(text);
    const size_t exponent = written.find('e');
    const size_t mantissa_end = exponent == std::string::npos ? written.size() : exponent;
    if (written.find('.') == std::string::npos) written.insert(mantissa_end, ".0");
    return steal(
        PyUnicode_FromStringAndSize(written.data(), static_cast<Py_ssize_t>(written.size())));
}

}  // namespace

bool KeyBinding::holds_text(py::handle table, py::handle name) {
    if (!table || table.is_none()) return false;
    py::object column = get(attr(table, TS_NAME(c)), name);
    if (column.is_none()) return false;
    // One of SQLAlchemy's String types: VARCHAR, CHAR, TEXT, ENUM and the like.
    const int text = PyObject_IsInstance(attr(column, TS_NAME(type)).ptr(),
                                         module_global(TS_NAME(String)).ptr());
    if (text < 0) throw py::error_already_set();
    return text == 1;
}

py::object KeyBinding::as_text(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyUnicode_CheckExact(v)) return borrow(value);
    if (PyFloat_Check(v)) {
        const double number = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(number)) return py::none();
        return context_.numbers_as_text() ? sqlite_text(number) : borrow(value);
    }
    return context_(value);
}

}  // namespace tessaly
