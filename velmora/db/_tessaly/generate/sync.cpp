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

// The handle re-reads the whole schema and puts the new mapping of reflected
// tables in place in one step, so that requests served meanwhile see the old
// tables or the new ones, and a failed re-read leaves the tables as they
// were. Its `tables` is therefore never emptied here first: other threads
// would read that empty mapping. An ordinary error is logged as a warning and
// the sync goes on with the tables the handle holds; anything else (an
// interrupt, an exit) passes on.
void reread_schema(py::handle self) {
    try {
        attr(attr(self, TS_NAME(db)), TS_NAME(reflect))(py::arg("extend_existing") = true);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        call_method(module_global(TS_NAME(log)), TS_NAME(warning), text_of(error.value()));
    }
}

// Two generations of one model, in threads or processes, would each find a
// property missing and both add it. The first statement of a generation
// locks the model's `_model` row in the generation's session, so that a
// second one waits until the first has committed and then reads its rows. It
// writes, as the sequence counters' lock does: SQLite takes its write lock at
// once instead of upgrading a read lock later (which it may refuse without
// waiting), and MariaDB locks the one row before the session reads anything.
// A description without the row's id (one made by the caller) locks the rows
// of the model's name.
const char* const kLockModelRow = "update _model set model = model where id = :id";
const char* const kLockModelRows = "update _model set model = model where model = :model";

void lock_model(py::handle s, py::handle model, py::handle info) {
    py::object id = get(attr(info, TS_NAME(model)), TS_NAME(id));
    py::object execute = attr(s, TS_NAME(execute));
    if (id.is_none()) {
        execute(kLockModelRows, py::arg("model") = model);
    } else {
        execute(kLockModelRow, py::arg("id") = id);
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
    lock_model(s, model, info);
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
