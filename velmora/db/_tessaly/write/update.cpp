// Update: one record in one session after a guarded read, or a batch through
// the handle's batch write after one guarded read of all its ids.
//
// Records are written by their `id` (the handle's merge and its default batch
// key), so the row a guarded read finds is always a row with that id: data
// without an `id` is refused before any read, the single update tests `id`
// beside the primary key, and a batch under row-level conditions may only be
// written by `id`; every row with that id must then pass the row-level
// conditions, since every one of them is written. Create-audit values of the
// data are never written, and the record answered shows only what the user
// may see.
#include "../access/text.h"
#include "../query/query.h"
#include "completion.h"
#include "guard.h"
#include "hidden_columns.h"
#include "support.h"
#include "write.h"

namespace tessaly::write {
namespace {

// The batch key of the handle's batch write names the `id` column alone.
bool by_id_alone(py::handle keys) {
    if (keys.is_none()) return true;
    if (PyUnicode_Check(keys.ptr())) return equal(keys, TS_NAME(id));
    if (!is_list_or_tuple(keys) || length(keys) == 0) return false;
    for (py::handle key : keys) {
        if (!equal(key, TS_NAME(id))) return false;
    }
    return true;
}

py::object refused_by_row_level(py::handle info, py::handle key_params) {
    return message_reply(access::join_text({TS_STR("无数据权限更新: "), display_name(info),
                                            TS_STR(", "), key_params}),
                         403);
}

// The first record whose id is not among `ids`, or a null object.
py::object first_missing(py::handle records, py::handle ids) {
    for (py::handle record : records) {
        py::object id = item(record, TS_NAME(id));
        if (!contains(ids, id_text(id))) return id;
    }
    return py::object();
}

}  // namespace

py::object update(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle model = a[2];
    py::handle data = a[3];
    py::handle session = a[4];
    auto run = [&](py::handle s) {
        return attr(self, TS_NAME(_update))(user, model, data, py::arg("session") = s);
    };
    if (truthy(session)) return run(session);
    return in_own_session(self, run);
}

py::object update_one(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle model = a[2];
    py::handle data = a[3];
    py::handle session = a[4];
    PermCheck check =
        check_operation(self, user, model, TS_STR("updateEnabled"), TS_STR("更新"), session);
    if (check.refusal) return check.refusal;
    py::object info = check.info();
    py::object table = main_table_of(info);
    if (!table) return no_main_table(info);

    call_method(self, TS_NAME(normalize_update_entity), user, data, info);
    Completion(self, user, info).drop_create_audit(data);
    complete_hidden(self, user, model, info, py::make_tuple(data), false);
    auto [key_conds, key_params, key_error] =
        unpack<3>(call_method(self, TS_NAME(primary_key_cond), data, table));
    if (truthy(key_error)) return reply(key_error, 400);
    if (!contains(data, TS_NAME(id))) {
        return reply(single_entry(TS_NAME(id), TS_STR("id is required")), 400);
    }
    py::object id = item(data, TS_NAME(id));

    py::object table_name = attr(table, TS_NAME(name));
    Guard guard(self, info, table_name, user);
    py::object query_one = attr(session, TS_NAME(query_one));
    py::object row;
    KeyTest by_id = guard.id_is(id);
    if (guard.row_level()) {
        // The row checked is the row that merge writes: the one with this id.
        // Its primary-key values are tested beside the id; the guard binds
        // them, so that no bind value of the key conditions stands in for a
        // context variable of the row-level conditions.
        py::object checked = new_dict();
        for (py::handle column : attr(table, TS_NAME(primary_key))) {
            py::object name = attr(column, TS_NAME(name));
            if (contains(key_params, name)) set_item(checked, name, item(key_params, name));
        }
        if (!contains(checked, TS_NAME(id))) set_item(checked, TS_NAME(id), id);
        KeyTest keys = guard.keys().equal(checked, checked, false);
        py::str where = guard.keys_and_row_level(guard.all_of(keys.conds));
        row = call_with_params(query_one, guard.select(where), guard.params({keys.params}));
        if (!truthy(row) || !guard.every_row_by_id_passes(session, by_id)) {
            return refused_by_row_level(info, checked);
        }
    } else {
        row = call_with_params(query_one, guard.select(guard.all_of(by_id.conds)),
                               guard.params({by_id.params}));
        if (!truthy(row)) return record_not_found(info, id);
    }
    call_method(session, TS_NAME(merge), table_name, data);
    tessaly::update(row, data);
    drop_hidden(self, model, info, row);
    return reply(row, 200);
}

py::object update_many(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle model = a[2];
    py::handle keys = a[4];
    PermCheck check = check_operation(self, user, model, TS_STR("updateEnabled"), TS_STR("更新"));
    if (check.refusal) return check.refusal;
    py::object info = check.info();
    py::object data = as_rows(a[3]);
    py::object table = main_table_of(info);
    if (!table) return no_main_table(info);

    call_method(self, TS_NAME(normalize_update_entity_list), user, data, info);
    Completion completion(self, user, info);
    for (py::handle record : data) completion.drop_create_audit(record);
    complete_hidden(self, user, model, info, data, false);
    auto [key_conds, key_params, key_error] =
        unpack<3>(call_method(self, TS_NAME(primary_key_cond_list), data, table));
    if (truthy(key_error)) return reply(key_error, 400);
    // One guarded read takes every id of the batch.
    query::check_bind_count(key_params);

    py::object table_name = attr(table, TS_NAME(name));
    Guard guard(self, info, table_name, user);
    py::object db = attr(self, TS_NAME(db));
    KeyTest by_ids = guard.id_in(key_conds, key_params);
    py::str key_cond = guard.all_of(by_ids.conds);
    if (guard.row_level()) {
        // Records checked by id must be written by id.
        if (!by_id_alone(keys)) return refused_by_row_level(info, key_params);
        py::object rows = call_with_params(attr(db, TS_NAME(query)),
                                           guard.select_ids(guard.keys_and_row_level(key_cond)),
                                           guard.params({by_ids.params}));
        if (first_missing(data, id_texts(rows)) || !guard.every_row_by_id_passes(db, by_ids)) {
            return refused_by_row_level(info, key_params);
        }
    } else {
        py::object rows = call_with_params(attr(db, TS_NAME(query)), guard.select_ids(key_cond),
                                           guard.params({by_ids.params}));
        py::object missing = first_missing(data, id_texts(rows));
        if (missing) return record_not_found(info, missing);
    }
    attr(db, TS_NAME(update_many))(table_name, data, py::arg("keys") = keys);
    return message_reply(TS_STR("批量更新成功！"), 200);
}

}  // namespace tessaly::write
