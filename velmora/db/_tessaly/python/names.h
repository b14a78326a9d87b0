// Interned Python strings for attribute names, keys and fixed texts.
//
// Every name the module looks up is interned once, on first use, and kept for
// the life of the process, so hot paths pay one pointer load per lookup.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tessaly {

namespace py = pybind11;

// Interns `text` once per use site; the object is never released.
#define TS_STR(text)                                                        \
    ([]() -> ::pybind11::handle {                                           \
        static PyObject* const interned = PyUnicode_InternFromString(text); \
        return interned;                                                    \
    }())

// Same for an identifier written without quotes: TS_NAME(model_info).
#define TS_NAME(id) TS_STR(#id)

}  // namespace tessaly
