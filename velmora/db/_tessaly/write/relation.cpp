// Relations: the link rows of a many-to-many link model, read through search
// and maintained in the link table directly.
//
// A link row names columns of the link table; each column is compared with
// "=" to its bound value, or with "is null" when the value is None. The
// operations refuse what they cannot do as a whole, before anything is read
// or written: key names that are not columns of the link table (400; for
// `relation`, also columns that no property the user sees maps to), link
// rows to delete that the user's row-level conditions on the link table do
// not let the user see (403); link rows to add that those conditions would
// not let the user see once stored refuse the call too (403), and nothing of
// it is written. Permission refusals come before the key tests,
// so that a user without the right learns nothing of the link table.
#include <exception>

#include "../access/text.h"
#include "../query/readers.h"
#include "guard.h"
#include "support.h"
#include "write.h"

namespace tessaly::write {
namespace {

// Rows read per search page; the same size search_all uses.
constexpr long kPageSize = 1000;

constexpr const char* kBadLinkRow =
    "each link row must be a mapping of at least one column of the link table";

// The keys of a link row as the caller gave them, or a null object when the
// row is not a mapping or has a key that is not a column of the link table,
// or no key at all.
py::object own_keys(py::handle row, py::handle columns) {
    if (!PyDict_Check(row.ptr())) return py::object();
    py::object keys = steal(PySequence_List(row.ptr()));
    if (length(keys) == 0) return py::object();
    for (py::handle key : keys) {
        if (!is_column(columns, key)) return py::object();
    }
    return keys;
}

// The link rows of `rows` all pass own_keys; otherwise the 400 reply naming
// the list (`field`) that holds a failing row.
py::object bad_link_rows(py::handle rows, py::handle columns, py::handle field) {
    if (!truthy(rows)) return py::object();
    for (py::handle row : rows) {
        if (!own_keys(row, columns)) return reply(single_entry(field, TS_STR(kBadLinkRow)), 400);
    }
    return py::object();
}

// `relation` matches only columns of the link table that a property the user
// sees maps to, since the rows it finds tell what the column holds, and the
// user may not learn that of a hidden property's column or of one no
// property shows.
py::object relation_key_errors(py::handle info, py::handle from_key, py::handle to_key) {
    py::object errors = new_dict();
    py::object table = main_table_of(info);
    py::object columns = table ? attr(table, TS_NAME(c)) : py::object();
    py::object visible = main_table_columns(info);
    for (auto [field, key] : {std::pair<py::handle, py::handle>{TS_STR("from_key"), from_key},
                              {TS_STR("to_key"), to_key}}) {
        if (!columns || !is_column(columns, key) || !contains(visible, key)) {
            set_item(errors, field,
                     access::join_text({key, TS_STR(" is not a column of the link table")}));
        }
    }
    return errors;
}

[[noreturn]] void rows_changed_size() {
    PyErr_SetString(PyExc_RuntimeError, "the link rows changed size during iteration");
    throw py::error_already_set();
}

// The first of the link `rows` that matches a row of the link table which
// the user's row-level conditions hide, or a null object. `keys` holds the
// caller's own keys of each row, in the same order, listed from an earlier
// pass over `rows`: rows that list otherwise now are refused. The rows of the
// link table are told apart by their stored values (see
// Guard::every_row_passes), so a link table needs no `id` column.
py::object hidden_link(py::handle self, py::handle s, py::handle user, py::handle info,
                       py::handle t, py::handle rows, py::handle keys) {
    Guard guard(self, info, attr(t, TS_NAME(name)), user);
    if (!guard.row_level()) return py::object();
    KeyTests tests = guard.keys();
    py::object row_keys = steal(PyObject_GetIter(keys.ptr()));
    auto next_keys = [&row_keys]() {
        PyObject* next = PyIter_Next(row_keys.ptr());
        if (next == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(next);
    };
    for (py::handle row : rows) {
        py::object own = next_keys();
        if (!own) rows_changed_size();
        if (!guard.every_row_passes(s, tests.equal(row, own, true))) return borrow(row);
    }
    if (next_keys()) rows_changed_size();
    return py::object();
}

// The caller's own keys of each link row, before completion adds its own.
py::object own_keys_of(py::handle rows) {
    py::object keys = new_list();
    for (py::handle row : rows) append(keys, steal(PySequence_List(row.ptr())));
    return keys;
}

// Leaves the session of relation_update with an error, so that what the
// session wrote is rolled back.
struct Refused : std::exception {
    const char* what() const noexcept override { return "link rows refused"; }
};

}  // namespace

py::object relation(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle link_model = a[2];
    py::handle from_key = a[3];
    py::handle from_data = a[4];
    py::handle to_key = a[5];
    py::handle to_data = a[6];
    py::handle session = a[7];
    PermCheck check =
        check_operation(self, user, link_model, TS_STR("queryEnabled"), TS_STR("查询"));
    if (check.refusal) return check.refusal;
    py::object errors = relation_key_errors(check.info(), from_key, to_key);
    if (truthy(errors)) return reply(errors, 400);

    auto [from_list, from_params] =
        unpack<2>(call_method(self, TS_NAME(in_clause), TS_STR("from_keys"), from_data));
    auto [to_list, to_params] =
        unpack<2>(call_method(self, TS_NAME(in_clause), TS_STR("to_keys"), to_data));
    py::object conds = new_list();
    append(conds, concat({text_of(call_method(self, TS_NAME(escape), from_key)), TS_STR(" in "),
                          from_list}));
    append(conds,
           concat({text_of(call_method(self, TS_NAME(escape), to_key)), TS_STR(" in "), to_list}));
    py::object params = new_dict();
    tessaly::update(params, from_params);
    tessaly::update(params, to_params);

    // Every matching link row, page by page.
    py::object rows = new_list();
    py::object search = attr(self, TS_NAME(search));
    for (long page = 1;; ++page) {
        py::object args = new_dict();
        set_item(args, TS_NAME(page), py::int_(page));
        set_item(args, TS_NAME(limit), py::int_(kPageSize));
        set_item(args, TS_NAME(doCount), py::int_(0));
        py::object answer = search(user, link_model, args, py::arg("extra_conds") = conds,
                                   py::arg("extra_params") = params, py::arg("session") = session);
        auto [body, status] = unpack<2>(answer);
        if (!succeeded(status)) return answer;
        py::object data = attr(body, TS_NAME(data));
        extend(rows, data);
        if (length(data) < kPageSize) break;
    }
    return reply(rows, 200);
}

py::object relation_update(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle relation_model = a[2];
    py::handle add_data = a[3];
    py::handle del_data = a[4];
    py::object info = call_method(self, TS_NAME(model_info), relation_model, user);
    if (info.is_none()) {
        return message_reply(
            access::join_text({TS_STR("业务模型（"), relation_model, TS_STR("）不存在")}), 404);
    }
    py::object t = main_table_of(info);
    if (!t) {
        return message_reply(
            access::join_text({TS_STR("关联表"), relation_model, TS_STR("不存在")}), 404);
    }
    py::object model_name = display_name(info);
    py::object acl = call_method(self, TS_NAME(acl_model), attr(user, TS_NAME(id)), relation_model);
    auto granted = [&](py::handle key) { return truthy(acl) && truthy(get(acl, key)); };
    const bool adding = truthy(add_data);
    const bool deleting = truthy(del_data);
    if (adding && !granted(TS_STR("createEnabled"))) {
        return message_reply(access::join_text({TS_STR("无权限增加: "), model_name}), 403);
    }
    if (deleting && !granted(TS_STR("deleteEnabled"))) {
        return message_reply(access::join_text({TS_STR("无权限删除: "), model_name}), 403);
    }
    py::object columns = attr(t, TS_NAME(c));
    for (auto [rows, field] : {std::pair<py::handle, py::handle>{add_data, TS_STR("add_data")},
                               {del_data, TS_STR("del_data")}}) {
        py::object refused = bad_link_rows(rows, columns, field);
        if (refused) return refused;
    }

    // Rows added are checked once they are in the session, so that the link
    // table's row-level conditions judge them as they will be stored; a row
    // the user could not see refuses the whole call, and leaving the session
    // with that refusal rolls back what it wrote.
    py::object add_keys = adding ? own_keys_of(add_data) : py::object();
    py::object del_keys = deleting ? own_keys_of(del_data) : py::object();
    auto refused = [&](py::handle text, py::handle row) {
        return message_reply(access::join_text({text, model_name, TS_STR(", "), row}), 403);
    };
    py::object refusal;
    py::object answer;
    try {
        answer = in_own_session(self, [&](py::handle s) {
            if (deleting) {
                py::object hidden = hidden_link(self, s, user, info, t, del_data, del_keys);
                if (hidden) return refused(TS_STR("无数据权限删除: "), hidden);
            }
            if (adding) {
                call_method(self, TS_NAME(_update_rel), s, user, add_data, t, info);
                py::object hidden = hidden_link(self, s, user, info, t, add_data, add_keys);
                if (hidden) {
                    refusal = refused(TS_STR("无数据权限增加: "), hidden);
                    throw Refused();
                }
            }
            if (deleting) call_method(self, TS_NAME(_del_rel), s, del_data, t);
            return message_reply(TS_STR("success"), 200);
        });
    } catch (const Refused&) {
    }
    return refusal ? refusal : answer;
}

py::object update_rel(Args a) {
    py::handle self = a[0];
    py::handle sess = a[1];
    py::handle user = a[2];
    py::handle add_data = a[3];
    py::handle t = a[4];
    py::handle info = a[5];
    KeyTests tests(self, t);
    py::object columns = attr(t, TS_NAME(c));
    py::object table_name = attr(t, TS_NAME(name));
    py::object head = concat({TS_STR("select * from "),
                              call_method(self, TS_NAME(escape), table_name), TS_STR(" where ")});
    py::object query_one = attr(sess, TS_NAME(query_one));
    for (py::handle row : add_data) {
        // The link is identified by the caller's own keys: those that
        // completion adds (updater, update time) are written, not compared.
        py::object keys = own_keys(row, columns);
        call_method(self, TS_NAME(normalize_update_entity), user, row, info);
        if (!keys) continue;
        KeyTest test = tests.equal(row, keys, true);
        if (truthy(call_with_params(query_one, concat({head, test.all()}), test.params))) continue;
        call_method(sess, TS_NAME(add), table_name, row);
    }
    return py::none();
}

py::object del_rel(Args a) {
    py::handle self = a[0];
    py::handle sess = a[1];
    py::handle del_data = a[2];
    py::handle t = a[3];
    KeyTests tests(self, t);
    py::object columns = attr(t, TS_NAME(c));
    py::object head =
        concat({TS_STR("delete from "), call_method(self, TS_NAME(escape), attr(t, TS_NAME(name))),
                TS_STR(" where ")});
    py::object execute = attr(sess, TS_NAME(execute));
    for (py::handle row : del_data) {
        py::object keys = own_keys(row, columns);
        if (!keys) continue;
        KeyTest test = tests.equal(row, keys, true);
        call_with_params(execute, concat({head, test.all()}), test.params);
    }
    return py::none();
}

}  // namespace tessaly::write
