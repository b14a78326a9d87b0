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

    // Only the audit and generated properties of `info` (the model's whole
    // description) that `visible` (the user's description) leaves out: the
    // properties hidden from the user.
    Completion(py::handle self, py::handle user, py::handle info, py::handle visible);

    bool empty() const { return props_.empty(); }

    // Create completion of one row; gives the mapping of missing required values.
    py::object create(py::handle data) const;

    // Update completion of one row.
    void update(py::handle data) const;

    // What the system fills in a new row: the creator, organisation and
    // creation time, from the user and the clock, whatever the row holds;
    // the sequence numbers, which replace a number the row brings; and the
    // uuids and timestamps, where the row holds none.
    void create_owned(py::handle data) const;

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
        bool sequence = false;     // auto_gen names a sequence
        bool required = false;
        py::object failure_msg;  // null when not set
        bool update_user = false;
        bool update_time = false;
    };

    void read(py::handle info, py::handle visible);
    py::object audit_value(const Property& p) const;
    py::object generated(const Property& p) const;
    void generate(py::handle data, const Property& p) const;
    py::object new_uuid() const;
    static void copy_to_column(py::handle data, const Property& p);

    py::handle self_;
    py::handle user_;
    bool hidden_ = false;  // only the properties hidden from the user
    std::vector<Property> props_;
    // Random bytes for uuids, drawn from os.urandom a block at a time.
    mutable py::object random_;
    mutable Py_ssize_t random_at_ = 0;
};

// The audit values and generated values of the properties hidden from the
// user, in `rows` (a list or tuple): completion works on the user's
// description, which leaves them out, yet the handle writes their columns
// from the data. On create they take the user's and the clock's values and
// their generated values as a visible property does (a number drawn from the
// sequence, a uuid, a timestamp), on update the updater and update time are
// set and the creation values removed. The model's whole description is read
// through the object (model_info without a user).
void complete_hidden(py::handle self, py::handle user, py::handle model, py::handle info,
                     py::handle rows, bool creating);

}  // namespace tessaly::write
