// Schema sync: the database schema re-read, then the property rows of a
// model's main table and join tables regenerated in one session.
#include "../frame/model_info.h"
#include "../frame/namespace.h"
#include "../frame/replies.h"
#include "../python/context.h"
#include "../python/objects.h"
#include "generate.h"

namespace tessaly::generate {
namespace {

// The handle re-reads the whole schema into a new mapping of reflected
// tables. When that fails the previous mapping is put back, so that the
// handle is not left with no tables or a part of them; an ordinary error is
// logged as a warning and the sync goes on, anything else (an interrupt, an
// exit) passes on.
void reread_schema(py::handle self) {
    py::object db;
    py::object previous;
    bool replaced = false;
    try {
        db = attr(self, TS_NAME(db));
        previous = attr(db, TS_NAME(tables));
        set_attr(db, TS_NAME(tables), new_dict());
        replaced = true;
        attr(db, TS_NAME(reflect))(py::arg("extend_existing") = true);
    } catch (py::error_already_set& error) {
        if (replaced) set_attr(db, TS_NAME(tables), previous);
        if (!error.matches(PyExc_Exception)) throw;
        call_method(module_global(TS_NAME(log)), TS_NAME(warning), text_of(error.value()));
    }
}

void generate_table(py::handle self, py::handle s, py::handle model, py::handle table,
                    py::handle columns, py::handle alias, bool is_main, py::handle info) {
    attr(self, TS_NAME(generate_table_columns))(
        s, model, table, py::arg("columns") = columns, py::arg("alias") = alias,
        py::arg("is_main") = py::bool_(is_main), py::arg("info") = info);
}

}  // namespace

py::object generate_columns_in(Args a) {
    py::handle self = a[0];
    py::handle model = a[1];
    py::handle info = a[2];
    py::handle s = a[3];
    generate_table(self, s, model, attr(info, TS_NAME(main_table)),
                   item(attr(info, TS_NAME(model)), TS_NAME(columns)), py::none(), true, info);
    for (py::handle entry : attr(info, TS_NAME(join_tables))) {
        // By the entry's own table name from the handle: in the description's
        // tables a lookup's object name may stand for another table.
        py::object table =
            get(attr(attr(self, TS_NAME(db)), TS_NAME(tables)), item(entry, TS_NAME(table)));
        if (table.is_none()) continue;
        py::object alias = item(entry, TS_NAME(alias));
        if (!truthy(alias)) alias = attr(table, TS_NAME(name));
        generate_table(self, s, model, table, item(entry, TS_NAME(columns)), alias, false, info);
    }
    return py::none();
}

py::object generate_columns(Args a) {
    py::handle self = a[0];
    py::handle model = a[1];
    py::handle info = a[2];
    py::handle session = a[3];
    auto generate = [&](py::handle s) {
        return call_method(self, TS_NAME(_generate_columns), model, info, s);
    };
    if (truthy(session)) return generate(session);
    return with_context(call_method(attr(self, TS_NAME(db)), TS_NAME(session)), generate);
}

py::object sync_model(Args a) {
    py::handle self = a[0];
    py::handle model = a[1];
    py::handle session = a[2];
    reread_schema(self);
    // Built now, not taken from the cache: a description cached before the
    // re-read holds the reflected tables as they were. The cache is left as
    // it is; the host empties it after a sync.
    py::object info = frame::describe_model(self, model, py::none(), session);
    if (info.is_none()) {
        return message_reply(concat({TS_STR("Model("), text_of(model), TS_STR(") Not Found")}),
                             404);
    }
    attr(self, TS_NAME(generate_columns))(model, info, py::arg("session") = session);
    return message_reply(TS_STR("success"), 200);
}

}  // namespace tessaly::generate
