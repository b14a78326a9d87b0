#include "read_through.h"

#include "../python/objects.h"

namespace tessaly {
namespace {

// getattr(self, "cache", None): a subclass that keeps its entries elsewhere
// (its own _read_cache and _write_cache) may have no such field.
py::object cache_of(py::handle self) {
    PyObject* cache = PyObject_GetAttr(self.ptr(), TS_NAME(cache).ptr());
    if (cache != nullptr) return steal(cache);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

}  // namespace

// The handle takes a falsy session for none: such reads are everyone's.
CacheWriteBack::CacheWriteBack(py::handle self, py::handle session)
    : self_(self), shared_(!truthy(session)) {
    if (shared_) generation_ = cache_of(self);
}

void CacheWriteBack::store(py::handle key, py::handle value) const {
    if (!shared_ || cache_of(self_).ptr() != generation_.ptr()) return;
    call_method(self_, TS_NAME(_write_cache), key, value);
}

}  // namespace tessaly
