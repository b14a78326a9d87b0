// What the write operations share: the main table of a model, its messages,
// and small tests on rows and tables.
#pragma once

#include <utility>

#include "../access/operation_check.h"
#include "../frame/replies.h"
#include "../python/context.h"
#include "../python/objects.h"

namespace tessaly::write {

using access::check_operation;
using access::PermCheck;

// The reflected main table of `info`, or a null object when the handle holds none.
py::object main_table_of(py::handle info);

// The 404 reply of a write on a model whose main table is not reflected.
py::object no_main_table(py::handle info);

// The whole description of `model` (model_info without a user), of which
// `info`, the user's, may leave out the properties hidden from the user; a
// null object when there is none or it is `info` itself.
py::object whole_description(py::handle self, py::handle model, py::handle info);

// The model's display name, read by key from its model mapping.
py::object display_name(py::handle info);

// ({"message": display name + "(id=" + id + ")不存在"}, 404)
py::object record_not_found(py::handle info, py::handle id);

// True when a property's `table` names the main table of `model` (a model
// mapping): by the table's name or by the model's alias.
bool names_main_table(py::handle model, py::handle table);

// The set of columns that the properties of `info` which belong to the main
// table map to.
py::object main_table_columns(py::handle info);

// `del mapping[key]` when the mapping holds the key.
void remove_key(py::handle mapping, py::handle key);

// `key in columns` for the column collection of a reflected table; a key that
// is not text names no column (the collection refuses to be asked).
bool is_column(py::handle columns, py::handle key);

// The text by which a batch tells the ids it found: a byte string (a binary
// key column gives ids as bytes) as the text its bytes spell in UTF-8, so
// that the id "c0ffee" of a record names the stored b"c0ffee"; any other
// value as its str().
py::object id_text(py::handle id);

// The id_text of the `id` value of each of `rows`, as a set.
py::object id_texts(py::handle rows);

// A list or tuple, or an object of a type derived from one.
bool is_list_or_tuple(py::handle value);

// `value if isinstance(value, (list, tuple)) else [value]`.
py::object as_rows(py::handle value);

// callable(sql, **params)
py::object call_with_params(py::handle callable, py::handle sql, py::handle params);

// {key: value}
py::object single_entry(py::handle key, py::handle value);

// datetime.now(): the host's local date and time, without a time zone.
py::object now();

// True when `self.<name>` is the module's own operation bound to `self`, so
// that a caller may do its work directly instead of calling it per item; an
// override on a subclass or on the instance makes it false.
bool own_operation(py::handle self, py::handle name);

// `with self.db.session() as s: return block(s)`, with the statement's rules
// (None when the session's exit swallows the block's error).
template <typename Block>
py::object in_own_session(py::handle self, Block&& block) {
    py::object manager = call_method(attr(self, TS_NAME(db)), TS_NAME(session));
    return with_context(manager, std::forward<Block>(block));
}

}  // namespace tessaly::write
