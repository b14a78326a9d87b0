// Readers that query compilation keeps for the length of one call.
#pragma once

#include "../python/objects.h"

namespace tessaly::query {

// Reads attributes of records. For the host's attribute dictionaries (its
// `Dict` and subclasses such as its rows) that add nothing of their own to
// attribute access, `record.name` is `record["name"]` whenever the key is
// present; those are read from the mapping directly, which spares the
// Python-level `__getattr__` fallback. Everything else is a plain getattr.
class RecordReader {
  public:
    RecordReader();
    py::object operator()(py::handle record, py::handle name);

  private:
    bool plain_record(PyTypeObject* type);

    // Both are held, not borrowed: a freed type's address may be reused by a
    // new type that is no mapping at all, and must not be taken for the old.
    py::object dict_getattr_;  // Dict.__getattr__
    py::object last_type_;     // the type judged last
    bool last_plain_ = false;
};

// The object's `escape`, taken once, with the texts it gave kept for the
// rest of the call: quoting is a pure function of the name, and the same
// qualifier is escaped for many columns.
//
// When that `escape` is the module's own pass-through bound to the object,
// names are quoted by what the pass-through calls, the handle's `escape`
// (`self.db.escape`, taken at the start of the call), without the detour
// through the function machinery of the pass-through itself.
class Escape {
  public:
    explicit Escape(py::handle self);
    py::object operator()(py::handle name);

    // What quotes the names: the function and the object it is bound to
    // (None for the Tessaly object itself, or for a plain function). Two
    // calls with equal identities quote every name alike.
    py::object identity() const;

  private:
    py::handle self_;
    py::object quote_;
    py::dict known_;
};

}  // namespace tessaly::query
