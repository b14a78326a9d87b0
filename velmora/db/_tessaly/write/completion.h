// Completion of rows against a model's properties, read once per call and
// applied to every row of it.
#pragma once

#include <vector>

#include "../python/objects.h"

namespace tessaly::write {

class Completion {
  public:
    // The properties of `info` as `user` completes them through `self`
    // (sequence numbers are drawn through the object).
    Completion(py::handle self, py::handle user, py::handle info);

    // Create completion of one row; gives the mapping of missing required values.
    py::object create(py::handle data) const;

    // Update completion of one row.
    void update(py::handle data) const;

    // Removes from `data` what create completion would set as the creator,
    // organisation or creation time, so that an update never writes them;
    // a property that update completion also fills keeps its value.
    void drop_create_audit(py::handle data) const;

  private:
    enum class CreateAudit { None, User, Org, Time };

    struct Property {
        py::object key;
        py::object name;
        py::object column;
        bool copies = false;     // the name differs from the column
        bool to_column = false;  // ... and the property is one of the main table
        CreateAudit audit = CreateAudit::None;
        py::object default_value;  // null when not set
        py::object auto_gen;       // null when not set
        bool required = false;
        py::object failure_msg;  // null when not set
        bool update_user = false;
        bool update_time = false;
    };

    py::object generated(const Property& p) const;
    py::object new_uuid() const;
    static void copy_to_column(py::handle data, const Property& p);

    py::handle self_;
    py::handle user_;
    std::vector<Property> props_;
    // Random bytes for uuids, drawn from os.urandom a block at a time.
    mutable py::object random_;
    mutable Py_ssize_t random_at_ = 0;
};

}  // namespace tessaly::write
