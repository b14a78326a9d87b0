#include "key_binding.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "../python/names.h"
#include "../python/objects.h"
#include "../python/values.h"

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

// The whitespace SQLite skips around a number it reads in a text.
bool sqlite_space(Py_UCS4 ch) {
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

bool ascii_digit(Py_UCS4 ch) {
    return ch >= '0' && ch <= '9';
}

// The number SQLite reads in the text `text` where it compares the text with
// a numeric column: [+-] digits [. digits] [e [+-] digits] (or a fraction
// that begins with the point), with whitespace around it. A whole number
// within 64 bits is an integer, any other a float; None when the text spells
// out no number, or an infinite one.
py::object sqlite_number(py::handle text) {
    if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    Py_ssize_t begin = 0;
    Py_ssize_t end = PyUnicode_GET_LENGTH(text.ptr());
    while (begin < end && sqlite_space(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && sqlite_space(PyUnicode_READ(kind, data, end - 1))) --end;
    std::string spelled;
    Py_ssize_t i = begin;
    auto at = [&](Py_ssize_t n) { return n < end ? PyUnicode_READ(kind, data, n) : Py_UCS4(0); };
    auto digits = [&]() {
        const Py_ssize_t first = i;
        while (ascii_digit(at(i))) spelled.push_back(static_cast<char>(at(i++)));
        return i - first;
    };
    if (at(i) == '+' || at(i) == '-') spelled.push_back(static_cast<char>(at(i++)));
    Py_ssize_t whole = digits();
    bool integer = whole > 0;
    if (at(i) == '.') {
        spelled.push_back('.');
        ++i;
        integer = false;
        whole += digits();
    }
    if (whole == 0) return py::none();
    if (at(i) == 'e' || at(i) == 'E') {
        spelled.push_back('e');
        ++i;
        integer = false;
        if (at(i) == '+' || at(i) == '-') spelled.push_back(static_cast<char>(at(i++)));
        if (digits() == 0) return py::none();
    }
    if (i != end) return py::none();
    if (integer) {
        // Without its leading zeros, a whole number within 64 bits has at
        // most 19 digits; a longer one is read as a float below.
        const size_t sign = spelled[0] == '+' || spelled[0] == '-' ? 1 : 0;
        const size_t first = std::min(spelled.find_first_not_of('0', sign), spelled.size() - 1);
        if (spelled.size() - first <= 19) {
            const std::string significant = spelled.substr(0, sign) + spelled.substr(first);
            py::object number = steal(PyLong_FromString(significant.c_str(), nullptr, 10));
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
            if (PyErr_Occurred()) throw py::error_already_set();
            if (overflow == 0) return number;
        }
    }
    // Beyond 64 bits SQLite reads a whole number as a float too.
    const double number = PyOS_string_to_double(spelled.c_str(), nullptr, nullptr);
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(number)) return py::none();
    return steal(PyFloat_FromDouble(number));
}

}  // namespace

KeyBinding::Form KeyBinding::form(py::handle table, py::handle name) {
    py::object column = column_of(table, name);
    if (!column) return Form::as_given;
    switch (column_kind(column)) {
        case ColumnKind::text:
            return Form::as_text;
        case ColumnKind::number:
            // SQLite itself reads a text as the number it spells out.
            return context_.numbers_as_text() ? Form::as_number : Form::as_given;
        case ColumnKind::other:
            break;
    }
    return Form::as_given;
}

py::object KeyBinding::operator()(Form form, py::handle value) {
    switch (form) {
        case Form::as_text:
            return as_text(value);
        case Form::as_number:
            return as_number(value);
        case Form::as_given:
            break;
    }
    return borrow(value);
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

py::object KeyBinding::as_number(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyLong_CheckExact(v) || PyBool_Check(v)) return borrow(value);
    if (PyLong_Check(v)) return steal(PyNumber_Index(v));
    if (PyFloat_Check(v)) {
        const double number = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(number)) return py::none();
        return PyFloat_CheckExact(v) ? borrow(value) : steal(PyFloat_FromDouble(number));
    }
    if (PyUnicode_Check(v)) return sqlite_number(value);
    if (is_byte_string(value)) return py::none();
    // A Decimal by its exact value; others as they are.
    return context_(value);
}

}  // namespace tessaly
