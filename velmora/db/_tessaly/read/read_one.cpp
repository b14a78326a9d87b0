// query_one: one record by id, under the query permission and the row-level
// conditions recorded for the model's main table.
#include "../access/operation_check.h"
#include "../access/params.h"
#include "../access/text.h"
#include "../frame/key_binding.h"
#include "../python/names.h"
#include "../query/query.h"
#include "calls.h"
#include "read.h"

namespace tessaly::read {

py::object query_one(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle entity = a[2];
    py::handle id = a[3];
    py::handle session = a[4];

    access::PermCheck check =
        access::check_operation(self, user, entity, TS_STR("queryEnabled"), TS_STR("查询"));
    if (check.refusal) return check.refusal;

    // The main table names the row-level conditions and the record's id; a
    // model without a reflected one (a model over SQL text among them) has
    // no record to read by id.
    py::object info = check.info();
    py::object main_table = attr(info, TS_NAME(main_table));
    if (main_table.is_none()) {
        return message_reply(access::join_text({entity, TS_STR("不存在")}), 404);
    }
    py::object table_name = attr(main_table, TS_NAME(name));

    py::object ctx = new_dict();
    set_item(ctx, TS_NAME(user), user);
    py::object ctx_keyword = new_dict();
    set_item(ctx_keyword, TS_NAME(ctx), ctx);
    py::object block = call_with_keywords(attr(self, TS_NAME(build_sql_blocks)),
                                          py::make_tuple(info), ctx_keyword);
    auto [conds, acl_params, joins] =
        unpack<3>(call_method(self, TS_NAME(build_acl_cond_sql), ctx, table_name));
    extend(attr(block, TS_NAME(join_tables)), joins);

    py::object select_columns = attr(block, TS_NAME(select_columns));
    py::object refused = query::nothing_to_select(entity, select_columns);
    if (refused) return refused;

    // The id condition names the main table as the FROM clause does: by the
    // model's alias when it has one.
    py::object alias = item(attr(info, TS_NAME(model)), TS_NAME(alias));
    py::object qualifier = call_method(self, TS_NAME(escape), truthy(alias) ? alias : table_name);
    py::object tables = call_method(block, TS_NAME(sorted_join_tables));
    py::str select =
        concat({TS_STR("select "), join(TS_STR(","), select_columns), TS_STR(" from "),
                join(TS_STR(" "), tables), TS_STR(" where "), qualifier, TS_STR(".id=:id")});
    py::str sql =
        length(conds) == 0
            ? select
            : concat({select, TS_STR(" and ("), join(TS_STR(" or "), conds), TS_STR(")")});

    // The block's own bind values (its SQL source and join texts) and the
    // row-level ones; a name bound to two different values is an error.
    py::dict params;
    access::merge_params(params, attr(block, TS_NAME(params)));
    access::merge_params(params, acl_params);
    // The id in the form the id column compares it in: a number on a text
    // column as its text where the database would compare them as numbers.
    py::object bound_id = KeyBinding(attr(self, TS_NAME(db)))(main_table, TS_NAME(id), id);
    py::dict keywords = read_keywords("query_one", {{TS_NAME(id), bound_id}}, params, session);
    py::object row = read(self, TS_NAME(query_one), sql, keywords);
    return reply(row, 200);
}

}  // namespace tessaly::read
