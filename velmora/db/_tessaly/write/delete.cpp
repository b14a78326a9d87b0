// Delete: one record by id, in one session, after a guarded read that
// applies the user's row-level conditions on the main table; the record
// answered shows only what the user may see.
#include "../access/text.h"
#include "guard.h"
#include "hidden_columns.h"
#include "support.h"
#include "write.h"

namespace tessaly::write {

py::object delete_(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle model = a[2];
    py::handle id = a[3];
    py::handle session = a[4];
    auto run = [&](py::handle s) {
        return attr(self, TS_NAME(_delete))(user, model, id, py::arg("session") = s);
    };
    if (truthy(session)) return run(session);
    return in_own_session(self, run);
}

py::object delete_one(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle model = a[2];
    py::handle id = a[3];
    py::handle session = a[4];
    PermCheck check =
        check_operation(self, user, model, TS_STR("deleteEnabled"), TS_STR("删除"), session);
    if (check.refusal) return check.refusal;
    py::object info = check.info();
    py::object table = main_table_of(info);
    if (!table) return no_main_table(info);
    py::object table_name = attr(table, TS_NAME(name));

    Guard guard(self, info, table_name, user);
    KeyTest by_id = guard.id_is(id);
    py::str where = guard.all_of(by_id.conds);
    if (guard.row_level()) {
        where = concat({where, TS_STR(" and ("), guard.any_condition(), TS_STR(")")});
    }
    py::object row = call_with_params(attr(session, TS_NAME(query_one)), guard.select(where),
                                      guard.params({by_id.params}));
    // Every row with this id is deleted, so every one must pass.
    if (!truthy(row) || !guard.every_row_by_id_passes(session, by_id)) {
        if (guard.row_level()) {
            return message_reply(access::join_text({TS_STR("无数据权限删除: "), display_name(info),
                                                    TS_STR("(id="), id, TS_STR(")")}),
                                 403);
        }
        return record_not_found(info, id);
    }
    call_method(session, TS_NAME(delete), table_name, id);
    drop_hidden(self, model, info, row);
    return reply(row, 200);
}

}  // namespace tessaly::write
