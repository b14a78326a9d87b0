// Create: one record or a batch inserted into the model's main table after
// the create permission check and completion. A batch is written whole or
// not at all: one record with a missing required value refuses all of them.
// The stored record that create answers shows only what the user may see.
#include "completion.h"
#include "hidden_columns.h"
#include "support.h"
#include "write.h"

namespace tessaly::write {

py::object create(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle model = a[2];
    py::handle data = a[3];
    py::handle session = a[4];
    if (!truthy(data)) return message_reply(TS_STR("不能创建空表单"), 400);

    PermCheck check =
        check_operation(self, user, model, TS_STR("createEnabled"), TS_STR("创建"), session);
    if (check.refusal) return check.refusal;
    py::object info = check.info();
    py::object table = main_table_of(info);
    if (!table) return no_main_table(info);

    py::object errors = call_method(self, TS_NAME(normalize_create_entity), user, data, info);
    complete_hidden(self, user, model, info, py::make_tuple(data), true);
    if (truthy(errors)) return reply(errors, 400);
    py::object stored = attr(attr(self, TS_NAME(db)), TS_NAME(add))(
        attr(table, TS_NAME(name)), data, py::arg("session") = session);
    drop_hidden(self, model, info, stored);
    return reply(stored, 200);
}

py::object create_many(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle model = a[2];
    py::handle session = a[4];
    PermCheck check = check_operation(self, user, model, TS_STR("createEnabled"), TS_STR("创建"));
    if (check.refusal) return check.refusal;
    py::object data = as_rows(a[3]);
    py::object info = check.info();
    py::object table = main_table_of(info);
    if (!table) return no_main_table(info);

    py::object errors = call_method(self, TS_NAME(normalize_create_entity_list), user, data, info);
    complete_hidden(self, user, model, info, data, true);
    if (truthy(errors)) return reply(errors, 400);
    py::object written = attr(attr(self, TS_NAME(db)), TS_NAME(add_many))(
        attr(table, TS_NAME(name)), data, py::arg("session") = session);
    return reply(written, 200);
}

}  // namespace tessaly::write
