// search_one, search, search_all and _limit: the query permission, the
// compiled statement and one read of the handle.
#include "../python/names.h"
#include "../query/query.h"
#include "calls.h"
#include "read.h"

namespace tessaly::read {
namespace {

// The largest page a search reads: the page size of search_all. A larger
// limit would read a whole table in one page.
constexpr long kMaxPageSize = 1000;

Request request_of(Args a) {
    return {a[0], a[1], a[2], a[3], a[4], a[5]};
}

py::handle query_key() {
    return TS_STR("queryEnabled");
}
py::handle query_name() {
    return TS_STR("查询");
}

// The query check and the compilation that open search_one and search (and
// through search, search_all); a statement that would select nothing, every
// property being hidden from the user, is refused before it reaches the handle.
py::object compile_search(Args a, py::object& result) {
    py::object refused = check_and_compile(request_of(a), query_key(), query_name(), result);
    if (refused) return refused;
    return query::nothing_to_select(a[2], attr(result, TS_NAME(columns)));
}

}  // namespace

py::object search_one(Args a) {
    py::object result;
    py::object refused = compile_search(a, result);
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
    py::object refused = compile_search(a, result);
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

// The rows of one page of the largest size without a count; the page size
// and the count flag are written into the caller's query description.
py::object search_all(Args a) {
    py::handle self = a[0];
    py::handle args = a[3];
    set_item(args, TS_NAME(limit), py::int_(kMaxPageSize));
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

// The page size: 10 without a limit, otherwise int(limit), reduced to the
// largest page size when above it.
py::object limit(Args a) {
    py::object value = get(a[1], TS_NAME(limit));
    if (value.is_none()) return py::int_(10);
    py::object size = steal(PyNumber_Long(value.ptr()));
    py::object largest = py::int_(kMaxPageSize);
    const int above = PyObject_RichCompareBool(size.ptr(), largest.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    return above == 1 ? largest : size;
}

}  // namespace tessaly::read
