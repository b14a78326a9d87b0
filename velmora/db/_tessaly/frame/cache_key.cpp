/*
 * Builds the key in a std::string: the family, then each part's UTF-8 text, with "/" before every
 * part but the first. For example, "/acl_prop/" with 7 and "order" gives "/acl_prop/7/order".
 */
#include "cache_key.h"

#include <string>

namespace tessaly {

py::str cache_key(const char* family, std::initializer_list<py::handle> parts) {
    std::string key = family;
    bool first = true;
    for (py::handle part : parts) {
        if (!first) key += '/';
        first = false;
        // A str or str subclass is read as its stored UTF-8 text, without calling __str__.
        if (PyUnicode_Check(part.ptr())) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(part.ptr(), &size);
            if (utf8 == nullptr) throw py::error_already_set();
            key.append(utf8, static_cast<size_t>(size));
        } else {
            key += py::str(part).cast<std::string>();
        }
    }
    return py::str(key);
}

}  // namespace tessaly
