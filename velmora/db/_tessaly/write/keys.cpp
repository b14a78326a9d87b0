// Primary-key conditions: the key values of the caller's rows as SQL
// conditions with bind values, and the key values that are missing.
//
// The conditions qualify the key column by the table's own name; a statement
// that names the table by an alias requalifies them (see guard.h).
#include "../access/text.h"
#include "support.h"
#include "write.h"

namespace tessaly::write {

py::object primary_key_cond(Args a) {
    py::handle self = a[0];
    py::handle data = a[1];
    py::handle t = a[2];
    py::object conds = new_list();
    py::object params = new_dict();
    py::object error = new_dict();
    py::object table = call_method(self, TS_NAME(escape), attr(t, TS_NAME(name)));
    for (py::handle column : attr(t, TS_NAME(primary_key))) {
        py::object key = attr(column, TS_NAME(name));
        if (!contains(data, key)) {
            set_item(error, key, access::join_text({key, TS_STR(" is required")}));
            continue;
        }
        py::object quoted = call_method(self, TS_NAME(escape), key);
        append(conds, concat({table, TS_STR("."), quoted, TS_STR("=:"), key}));
        set_item(params, key, item(data, key));
    }
    return py::make_tuple(conds, params, error);
}

py::object primary_key_cond_list(Args a) {
    py::handle self = a[0];
    py::handle data = a[1];
    py::handle t = a[2];
    py::object error = new_dict();
    py::object name = attr(t, TS_NAME(name));
    py::object param_name = access::join_text({name, TS_STR("_ids")});
    py::object ids = new_list();
    for (py::handle row : data) {
        if (!contains(row, TS_NAME(id))) {
            set_item(error, TS_NAME(id), TS_STR("id is required"));
            break;
        }
        append(ids, item(row, TS_NAME(id)));
    }
    auto [placeholders, params] = unpack<2>(call_method(self, TS_NAME(in_clause), param_name, ids));
    py::object conds = new_list();
    append(conds,
           concat({call_method(self, TS_NAME(escape), name), TS_STR(".id in "), placeholders}));
    return py::make_tuple(conds, params, error);
}

}  // namespace tessaly::write
