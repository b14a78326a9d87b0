#include "service.h"

#include "../python/names.h"
#include "../python/objects.h"
#include "../python/values.h"
#include "namespace.h"

namespace tessaly::frame {
namespace {

// Calls the handle's operation of the same name with the arguments as given.
template <typename... Rest>
py::object forward(Args a, py::handle operation, Rest... rest) {
    return a[0].attr(TS_NAME(db)).attr(operation)(rest...);
}

void reset_cache(py::handle self) {
    self.attr(TS_NAME(cache)) = py::dict();
}

}  // namespace

py::object init(Args a) {
    py::handle self = a[0];
    self.attr(TS_NAME(db)) = a[1];
    reset_cache(self);
    self.attr(TS_NAME(cache_enabled)) = py::bool_(true);
    return py::none();
}

py::object escape(Args a) {
    return forward(a, TS_NAME(escape), a[1]);
}
py::object sql_page(Args a) {
    return forward(a, TS_NAME(sql_page), a[1], a[2], a[3]);
}
py::object sql_count(Args a) {
    return forward(a, TS_NAME(sql_count), a[1]);
}
py::object is_mssql(Args a) {
    return forward(a, TS_NAME(is_mssql));
}
py::object in_clause(Args a) {
    return forward(a, TS_NAME(in_clause), a[1], a[2]);
}
py::object session(Args a) {
    return forward(a, TS_NAME(session));
}

py::object clear_cache(Args a) {
    reset_cache(a[0]);
    return py::none();
}

// Empties the whole cache when a system table that feeds it has changed. This
// holds whether the cache is on or off: an eviction dropped while the cache is
// off would let a revoked right come back once the cache is switched on again.
py::object evict_cache(Args a) {
    if (contains(module_global(TS_NAME(cached_models)), a[1])) reset_cache(a[0]);
    return py::none();
}

py::object read_cache(Args a) {
    py::handle self = a[0];
    if (!truthy(self.attr(TS_NAME(cache_enabled)))) return py::none();
    return get(self.attr(TS_NAME(cache)), a[1]);
}

py::object write_cache(Args a) {
    py::handle self = a[0];
    if (truthy(self.attr(TS_NAME(cache_enabled)))) {
        self.attr(TS_NAME(cache))[a[1]] = a[2];
    }
    return py::none();
}

}  // namespace tessaly::frame
