/*
 * Defines a Python callable type that wraps a C++ body taking an array of argument handles, so
 * that C++ operations can sit in Python classes as methods. make_function fills an object from a
 * spec, with interned parameter names and a tuple of defaults for the trailing parameters, and
 * init_function_type must have readied the type before that. A call binds positional and keyword
 * arguments into a fixed array of slots by Python's rules, fills in defaults last, and hands the
 * borrowed slots to the body. Any C++ exception becomes a Python error. Read through an instance,
 * the object becomes a bound method, so the instance fills the first parameter.
 */
#include "function.h"

#include <cstddef>

#include "errors.h"

namespace tessaly {
namespace {

// No operation of the module takes more parameters than this (self included).
constexpr Py_ssize_t kMaxParams = 12;

// The instance layout. Its PyObject* fields are released in function_clear, and signature and dict
// may stay null until first use.
struct FunctionObject {
    PyObject_HEAD Body body;
    Py_ssize_t nparams;
    Py_ssize_t first_default;  // index of the first parameter with a default
    PyObject* names;           // tuple of str, one per parameter
    PyObject* defaults;        // tuple, or None when no parameter has a default
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* signature;  // built on first request
    PyObject* dict;
};

// A static type; its slots are filled in by init_function_type().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// The interpreter's own wording, so callers see the TypeError a `def` would give.
void raise_too_many_positional(FunctionObject* f, Py_ssize_t given) {
    // With defaults the message gives a range: four parameters, first_default 3 and five arguments
    // read "f() takes from 3 to 4 positional arguments but 5 were given".
    const Py_ssize_t ndefaults = f->nparams - f->first_default;
    if (ndefaults > 0) {
        PyErr_Format(PyExc_TypeError,
                     "%U() takes from %zd to %zd positional arguments but %zd %s given",
                     f->qualname, f->first_default, f->nparams, given, given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                     f->qualname, f->nparams, f->nparams == 1 ? "" : "s", given,
                     given == 1 ? "was" : "were");
    }
}

// Called only when a required slot is empty, so at least one name is listed. Each name is quoted
// by repr.
void raise_missing(FunctionObject* f, PyObject* const* slots) {
    py::list missing;
    for (Py_ssize_t i = 0; i < f->first_default; ++i) {
        if (slots[i] == nullptr) {
            missing.append(py::repr(PyTuple_GET_ITEM(f->names, i)));
        }
    }
    const Py_ssize_t count = static_cast<Py_ssize_t>(missing.size());
    py::str listed;
    // Names are joined as Python joins them: 'a' alone, 'a' and 'b' for two, and 'a', 'b', and 'c'
    // for three.
    if (count == 1) {
        listed = missing[0];
    } else if (count == 2) {
        listed = py::str("{} and {}").format(missing[0], missing[1]);
    } else {
        py::list head(missing[py::slice(0, count - 1, 1)]);
        listed = py::str("{}, and {}").format(py::str(", ").attr("join")(head), missing[count - 1]);
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 f->qualname, count, count == 1 ? "" : "s", listed.ptr());
}

// Gives the keyword's slot. It gives -1 when no parameter has that name, and -2 when a comparison
// raised and left a Python error set.
Py_ssize_t parameter_index(FunctionObject* f, PyObject* keyword) {
    // The names are interned in make_function, so a keyword written in source is usually the same
    // object and this pass finds it without comparing text.
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        if (PyTuple_GET_ITEM(f->names, i) == keyword) return i;
    }
    // PyUnicode_Compare gives -1 both for "less" and for an error, so PyErr_Occurred is what tells
    // the two apart.
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
        const int cmp = PyUnicode_Compare(PyTuple_GET_ITEM(f->names, i), keyword);
        if (cmp == 0) return i;
        if (cmp == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// Fills `slots` from the positional tuple and keyword mapping, Python's rules.
bool bind_arguments(FunctionObject* f, PyObject* args, PyObject* kwargs, PyObject** slots) {
    // `slots` must arrive all null, since a null slot marks a parameter not yet bound. The slots
    // only borrow from args, kwargs and defaults.
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    // Checked before copying, so the loop below never writes past nparams, which make_function
    // caps at kMaxParams.
    if (given > f->nparams) {
        raise_too_many_positional(f, given);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            const Py_ssize_t index = parameter_index(f, key);
            if (index == -2) return false;
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             f->qualname, key);
                return false;
            }
            // A slot already set by a positional argument or by an earlier keyword gives Python's
            // "multiple values" error.
            if (slots[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, key);
                return false;
            }
            slots[index] = value;
        }
    }
    // Required parameters are checked only after all keywords are bound, so a keyword may supply a
    // required one.
    for (Py_ssize_t i = 0; i < f->first_default; ++i) {
        if (slots[i] == nullptr) {
            raise_missing(f, slots);
            return false;
        }
    }
    // Only slots still empty take defaults, and defaults[0] belongs to parameter first_default.
    // For example, with four parameters and one default, slot 3 takes defaults[0].
    for (Py_ssize_t i = f->first_default; i < f->nparams; ++i) {
        if (slots[i] == nullptr) slots[i] = PyTuple_GET_ITEM(f->defaults, i - f->first_default);
    }
    return true;
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionObject* f = as_function(self);
    // Zeroed so that bind_arguments can tell unbound slots. The size is the cap that make_function
    // enforces.
    PyObject* slots[kMaxParams] = {};
    if (!bind_arguments(f, args, kwargs, slots)) return nullptr;
    py::handle handles[kMaxParams];
    for (Py_ssize_t i = 0; i < f->nparams; ++i) handles[i] = slots[i];
    try {
        // The body gets borrowed handles. An empty result object is handed back to Python as None.
        py::object result = f->body(handles);
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    } catch (...) {
        // Every C++ exception, Python errors included, becomes the pending Python error, and the
        // nullptr below reports it to the interpreter.
        set_error_from_current_exception();
    }
    return nullptr;
}

// Functions become bound methods when read through an instance.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
    // Read through the class, with no instance, the function itself comes back. Read through an
    // instance, PyMethod_New binds that instance as the first argument.
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

// A getter must return a new reference, hence the increment.
PyObject* get_field(PyObject* field) {
    Py_INCREF(field);
    return field;
}

PyObject* get_name(PyObject* self, void*) {
    return get_field(as_function(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return get_field(as_function(self)->qualname);
}
PyObject* get_module(PyObject* self, void*) {
    return get_field(as_function(self)->module);
}
PyObject* get_doc(PyObject* self, void*) {
    return get_field(as_function(self)->doc);
}
PyObject* get_defaults(PyObject* self, void*) {
    return get_field(as_function(self)->defaults);
}
// No parameter is keyword-only, so there are never keyword defaults.
PyObject* get_kwdefaults(PyObject*, void*) {
    Py_RETURN_NONE;
}

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // The signature is built once and cached on the object. Every parameter is
    // positional-or-keyword, and those from first_default on carry their defaults. If building
    // raises, the error is set, nothing is cached, and the next read tries again.
    if (f->signature == nullptr) {
        try {
            py::module_ inspect = py::module_::import("inspect");
            py::object parameter = inspect.attr("Parameter");
            py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
            py::list parameters;
            for (Py_ssize_t i = 0; i < f->nparams; ++i) {
                py::handle name = PyTuple_GET_ITEM(f->names, i);
                if (i < f->first_default) {
                    parameters.append(parameter(name, kind));
                } else {
                    py::handle value = PyTuple_GET_ITEM(f->defaults, i - f->first_default);
                    parameters.append(parameter(name, kind, py::arg("default") = value));
                }
            }
            f->signature = inspect.attr("Signature")(parameters).release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    }
    return get_field(f->signature);
}

// __dict__ uses the generic accessors over the dict field that tp_dictoffset points at. The
// all-null entry ends the table.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Visits each Python object field for the cycle collector, and Py_VISIT skips nulls such as a
// signature not yet built. The body is a C++ value and is not visited.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->names);
    Py_VISIT(f->defaults);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    Py_VISIT(f->dict);
    return 0;
}

// Py_CLEAR nulls each field before dropping it, so running clear again, as dealloc does after the
// collector has cleared, is harmless.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->names);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracked first, so the collector never sees the object while its fields are being released.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

}  // namespace

// Must run once before any make_function call, because PyType_Ready is what finishes the static
// type. The dotted tp_name makes the type's __module__ the part before the last dot.
void init_function_type() {
    function_type.tp_name = "velmora.db._tessaly.function";
    function_type.tp_basicsize = sizeof(FunctionObject);
    function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    function_type.tp_call = function_call;
    function_type.tp_descr_get = function_get;
    function_type.tp_getset = function_getset;
    function_type.tp_repr = function_repr;
    function_type.tp_getattro = PyObject_GenericGetAttr;
    function_type.tp_setattro = PyObject_GenericSetAttr;
    // Attributes set on a function go into its dict field, which is created on first write.
    function_type.tp_dictoffset = offsetof(FunctionObject, dict);
    function_type.tp_traverse = function_traverse;
    function_type.tp_clear = function_clear;
    function_type.tp_dealloc = function_dealloc;
    // A failed PyType_Ready leaves a Python error set, and error_already_set carries it out.
    if (PyType_Ready(&function_type) < 0) throw py::error_already_set();
}

py::object make_function(FunctionSpec spec) {
    const auto nparams = static_cast<Py_ssize_t>(spec.params.size());
    // The cap keeps every call within the fixed slot arrays of function_call.
    if (nparams > kMaxParams) throw std::length_error("too many parameters for " + spec.qualname);
    py::tuple names(nparams);
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        // Interned so that keyword lookup in parameter_index usually matches by identity.
        names[i] = py::reinterpret_steal<py::object>(
            PyUnicode_InternFromString(spec.params[static_cast<size_t>(i)].c_str()));
    }
    // Left as None rather than an empty tuple when there are no defaults, which is what
    // __defaults__ then reports.
    py::object defaults = py::none();
    if (!spec.defaults.empty()) {
        py::tuple values(spec.defaults.size());
        for (size_t i = 0; i < spec.defaults.size(); ++i) values[i] = spec.defaults[i];
        defaults = values;
    }
    py::object doc = spec.doc != nullptr ? py::object(py::str(spec.doc)) : py::none();

    // PyObject_GC_New leaves the fields unset, so each one is assigned below before the object is
    // tracked.
    auto* f = PyObject_GC_New(FunctionObject, &function_type);
    if (f == nullptr) throw py::error_already_set();
    f->body = spec.body;
    f->nparams = nparams;
    // Defaults cover the last parameters, so five parameters and two defaults give first_default
    // 3.
    f->first_default = nparams - static_cast<Py_ssize_t>(spec.defaults.size());
    f->names = names.release().ptr();
    f->defaults = defaults.release().ptr();
    f->name = py::str(spec.name).release().ptr();
    f->qualname = py::str(spec.qualname).release().ptr();
    f->module = py::str(spec.module).release().ptr();
    f->doc = doc.release().ptr();
    f->signature = nullptr;
    f->dict = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    // Takes over the reference that PyObject_GC_New gave, so the returned object owns the
    // function.
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace tessaly
