// Writing a read-through's answer into the object's shared cache.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly {

namespace py = pybind11;

// Made once the cache has missed, before the first read of the answer. The
// cache serves every caller of the object, so `store` keeps an answer only
// when it holds for all of them:
// - not when it was read inside a caller's session, which sees the rows that
//   session has written and may yet roll back: that answer is the caller's;
// - not when the cache was emptied (evict_cache, clear_cache) while the
//   answer was read, since the reads may predate the change that the emptying
//   announced. Both put a new mapping in `cache`, so the mapping found here
//   marks the generation the reads began in; it is held, so no later mapping
//   can take its identity.
class CacheWriteBack {
  public:
    CacheWriteBack(py::handle self, py::handle session);

    // self._write_cache(key, value), when the answer may be kept.
    void store(py::handle key, py::handle value) const;

  private:
    py::handle self_;
    bool shared_;            // read without a caller's session
    py::object generation_;  // the cache mapping the reads began with
};

}  // namespace tessaly
