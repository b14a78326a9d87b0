// search_one, search, search_all and _limit: the query permission, the
// compiled statement and one read of the handle.
#include "../python/names.h"
#include "calls.h"
#include "read.h"

namespace tessaly::read {
namespace {

Request request_of(Args a) {
    return {a[0], a[1], a[2], a[3], a[4], a[5]};
}

py::handle query_key() {
    return TS_STR("queryEnabled");
}
py::handle query_name() {
    return TS_STR("查询");
}

}  // namespace

py::object search_one(Args a) {
    py::object result;
    py::object refused = check_and_compile(request_of(a), query_key(), query_name(), result);
    if (refused) return refused;
    py::object sql = call_method(result, TS_NAME(to_sql));
    py::dict keywords = read_keywords("query_one", {}, attr(result, TS_NAME(params)), a[6]);
    py::object row = read(a[0], TS_NAME(query_one), sql, keywords);
    return reply(row, 200);
}

py::object search(Args a) {
    py::handle self = a[0];
    py::handle args = a[3];
    py::object result;
    py::object refused = check_and_compile(request_of(a), query_key(), query_name(), result);
    if (refused) return refused;
    py::object sql = call_method(result, TS_NAME(to_sql));

    // The page as given (a text stays a text); 1 when it is not set.
    py::object page = get(args, TS_NAME(page));
    if (!truthy(page)) page = py::int_(1);
    py::object limit = call_method(self, TS_NAME(_limit), args);
    py::object do_count = get(args, TS_NAME(doCount));
    py::dict keywords = read_keywords(
        "query_page",
        {{TS_NAME(page), page}, {TS_NAME(limit), limit}, {TS_NAME(do_count), do_count}},
        attr(result, TS_NAME(params)), a[6]);
    py::object found = read(self, TS_NAME(query_page), sql, keywords);
    return reply(found, 200);
}

// The rows of one page of 1000 without a count; the page size and the count
// flag are written into the caller's query description.
py::object search_all(Args a) {
    py::handle self = a[0];
    py::handle args = a[3];
    set_item(args, TS_NAME(limit), py::int_(1000));
    set_item(args, TS_NAME(doCount), py::int_(0));

    py::dict keywords;
    set_item(keywords, TS_NAME(args), args);
    set_item(keywords, TS_NAME(extra_conds), a[4]);
    set_item(keywords, TS_NAME(extra_params), a[5]);
    set_item(keywords, TS_NAME(session), a[6]);
    auto [found, status] = unpack<2>(
        call_with_keywords(attr(self, TS_NAME(search)), py::make_tuple(a[1], a[2]), keywords));
    if (!succeeded(status)) return reply(found, status);
    return reply(attr(found, TS_NAME(data)), status);
}

// The page size: 10 without a limit, otherwise int(limit), whatever its size.
py::object limit(Args a) {
    py::object value = get(a[1], TS_NAME(limit));
    if (value.is_none()) return py::int_(10);
    return steal(PyNumber_Long(value.ptr()));
}

}  // namespace tessaly::read
