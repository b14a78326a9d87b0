/*
 * Holds the steps that open each read. check_and_compile runs the operation check and, only when
 * it passes, the object's build_sql; it gives back a refusal reply, or fills its out parameter
 * with the compiled result. read_keywords builds the keywords of a handle read and raises on a
 * name given twice, as the Python call would. read passes those keywords and the SQL to the named
 * method of self.db.
 */
#include "calls.h"

#include "../access/operation_check.h"
#include "../python/names.h"

namespace tessaly::read {

py::object check_and_compile(const Request& request, py::handle op_key, py::handle op_name,
                             py::object& result) {
    access::PermCheck check =
        access::check_operation(request.self, request.user, request.entity, op_key, op_name);
    // A refusal returns before build_sql runs, so nothing is compiled for an operation the user
    // may not perform.
    if (check.refusal) return check.refusal;

    py::object keywords = new_dict();
    set_item(keywords, TS_NAME(args), request.args);
    set_item(keywords, TS_NAME(extra_conds), request.extra_conds);
    set_item(keywords, TS_NAME(extra_params), request.extra_params);
    auto [compiled, compiled_status] =
        unpack<2>(call_with_keywords(attr(request.self, TS_NAME(build_sql)),
                                     py::make_tuple(request.user, request.entity), keywords));
    // A status that succeeded rejects returns build_sql's own reply, such as its 404 for an
    // unknown model, and result stays untouched.
    if (!succeeded(compiled_status)) return reply(compiled, compiled_status);
    result = compiled;
    return py::object();
}

namespace {

[[noreturn]] void raise_repeated(const char* operation, py::handle name) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%S'", operation,
                 name.ptr());
    throw py::error_already_set();
}

}  // namespace

py::dict read_keywords(const char* operation, std::initializer_list<Keyword> leading,
                       py::handle params, py::handle session) {
    py::dict keywords;
    for (const Keyword& keyword : leading) set_item(keywords, keyword.first, keyword.second);
    // `**params` takes any mapping; its entries are read once, in its order.
    py::dict values;
    if (PyDict_Merge(values.ptr(), params.ptr(), 1) < 0) throw py::error_already_set();
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(values.ptr(), &pos, &name, &value)) {
        const int repeated = PyDict_Contains(keywords.ptr(), name);
        if (repeated < 0) throw py::error_already_set();
        // In export, a bind value named limit meets the leading limit keyword and raises here,
        // before any read.
        if (repeated == 1) raise_repeated(operation, name);
        set_item(keywords, name, value);
    }
    const int repeated = PyDict_Contains(keywords.ptr(), TS_NAME(session).ptr());
    if (repeated < 0) throw py::error_already_set();
    // Checked after the bind values, so a bind value named session raises rather than being
    // overwritten.
    if (repeated == 1) raise_repeated(operation, TS_NAME(session));
    set_item(keywords, TS_NAME(session), session);
    return keywords;
}

py::object read(py::handle self, py::handle operation, py::handle sql, py::handle keywords) {
    return call_with_keywords(attr(attr(self, TS_NAME(db)), operation), py::make_tuple(sql),
                              keywords);
}

}  // namespace tessaly::read
