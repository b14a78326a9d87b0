// What the reading operations share: the operation check and compilation that
// open every search and export, and the keyword arguments of the handle's reads.
#pragma once

#include <initializer_list>
#include <utility>

#include "../frame/replies.h"
#include "../python/objects.h"

namespace tessaly::read {

// The operation check and then the compilation of a query description, as
// search and export begin: check_perm(user, entity, op_key, op_name), then
// build_sql(user, entity, args=, extra_conds=, extra_params=), both through
// the object. Gives the refusal pair of either, or a null object with
// `result` set to the SqlResult.
struct Request {
    py::handle self;
    py::handle user;
    py::handle entity;
    py::handle args;
    py::handle extra_conds;
    py::handle extra_params;
};
py::object check_and_compile(const Request& request, py::handle op_key, py::handle op_name,
                             py::object& result);

using Keyword = std::pair<py::handle, py::handle>;

// The keyword arguments of a read of the handle's `operation`, in the order
// the handle receives them: `leading` first, then every bind value of
// `params`, then `session`. A bind value named like one of those keywords
// raises the TypeError that the call itself would raise, before any call.
py::dict read_keywords(const char* operation, std::initializer_list<Keyword> leading,
                       py::handle params, py::handle session);

// self.db.<operation>(sql, **keywords)
py::object read(py::handle self, py::handle operation, py::handle sql, py::handle keywords);

}  // namespace tessaly::read
