// Entity completion: values given under a property's name copied to its
// column, audit values, defaults and generated values filled in, required
// properties tested.
//
// Audit values come from the acting user and the clock only: on create they
// replace whatever the row holds, and an update never writes them (see
// drop_create_audit). A value that completion fills or generates for a
// property of the main table whose column differs from its name is stored
// under the column as well, since the handle writes columns only.
#include "completion.h"

#include <cstring>
#include <optional>

#include "../access/text.h"
#include "../frame/namespace.h"
#include "support.h"
#include "write.h"

namespace tessaly::write {
namespace {

bool flag(py::handle prop, py::handle name) {
    return truthy(get(prop, name));
}

// The value of `name` when it is set, else a null object.
py::object setting(py::handle prop, py::handle name) {
    py::object value = get(prop, name);
    return truthy(value) ? value : py::object();
}

}  // namespace

Completion::Completion(py::handle self, py::handle user, py::handle info)
    : self_(self), user_(user) {
    read(info, py::handle());
}

Completion::Completion(py::handle self, py::handle user, py::handle info, py::handle visible)
    : self_(self), user_(user), hidden_(true) {
    read(info, visible);
}

// The properties of `info`; with `visible`, only the audit and generated
// properties that it does not hold.
void Completion::read(py::handle info, py::handle visible) {
    py::object model = attr(info, TS_NAME(model));
    py::object props = attr(info, TS_NAME(props));
    py::object shown = visible ? attr(visible, TS_NAME(props)) : py::object();
    py::object keys = steal(PyObject_GetIter(props.ptr()));
    while (PyObject* next = PyIter_Next(keys.ptr())) {
        Property p;
        p.key = py::reinterpret_steal<py::object>(next);
        if (shown && contains(shown, p.key)) continue;
        py::object prop = item(props, p.key);
        p.name = attr(prop, TS_NAME(name));
        p.column = attr(prop, TS_NAME(column));
        p.copies = !equal(p.name, p.column);
        p.to_column = p.copies && names_main_table(model, get(prop, TS_NAME(table)));
        if (flag(prop, TS_NAME(createUserEnabled))) {
            p.audit = CreateAudit::User;
        } else if (flag(prop, TS_NAME(createOrgEnabled))) {
            p.audit = CreateAudit::Org;
        } else if (flag(prop, TS_NAME(createTimeEnabled))) {
            p.audit = CreateAudit::Time;
        }
        p.update_user = flag(prop, TS_NAME(updateUserEnabled));
        p.update_time = flag(prop, TS_NAME(updateTimeEnabled));
        p.auto_gen = setting(prop, TS_NAME(autoGen));
        p.sequence = p.auto_gen && !equal(p.auto_gen, TS_STR("uuid")) &&
                     !equal(p.auto_gen, TS_STR("timestamp"));
        if (shown) {
            // Of a hidden property only what the system fills: its audit
            // values and its generated value (a uuid key among them).
            if (p.audit == CreateAudit::None && !p.update_user && !p.update_time && !p.auto_gen) {
                continue;
            }
        } else {
            p.default_value = setting(prop, TS_NAME(defaultValue));
            p.required = flag(prop, TS_NAME(validateEnabled));
            p.failure_msg = setting(prop, TS_NAME(validateFailureMsg));
        }
        props_.push_back(std::move(p));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// A value under the name goes to an empty column; the name keeps it.
void Completion::copy_to_column(py::handle data, const Property& p) {
    if (!p.copies || truthy(get(data, p.column))) return;
    py::object value = get(data, p.name);
    if (!value.is_none()) set_item(data, p.column, value);
}

// The text form of a random UUID of version 4 (RFC 4122), as str(uuid.uuid4())
// gives it, from the same source of randomness: os.urandom, read a block at a
// time instead of once per UUID (a batch of a thousand rows spends most of its
// completion in uuid4 otherwise).
py::object Completion::new_uuid() const {
    constexpr Py_ssize_t kSize = 16;
    constexpr Py_ssize_t kBlock = 64 * kSize;
    if (!random_ || random_at_ + kSize > kBlock) {
        py::object os = steal(PyImport_ImportModule("os"));
        random_ = call_method(os, TS_NAME(urandom), py::int_(kBlock));
        if (!PyBytes_Check(random_.ptr()) || PyBytes_GET_SIZE(random_.ptr()) != kBlock) {
            PyErr_SetString(PyExc_RuntimeError, "os.urandom gave no block of random bytes");
            throw py::error_already_set();
        }
        random_at_ = 0;
    }
    unsigned char bytes[kSize];
    std::memcpy(bytes, PyBytes_AS_STRING(random_.ptr()) + random_at_, kSize);
    random_at_ += kSize;
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char kHex[] = "0123456789abcdef";
    char text[36];
    int at = 0;
    for (int i = 0; i < kSize; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = kHex[bytes[i] >> 4];
        text[at++] = kHex[bytes[i] & 0x0f];
    }
    return steal(PyUnicode_FromStringAndSize(text, sizeof text));
}

py::object Completion::generated(const Property& p) const {
    if (equal(p.auto_gen, TS_STR("uuid"))) return new_uuid();
    if (equal(p.auto_gen, TS_STR("timestamp"))) {
        return call_method(now(), TS_NAME(strftime), TS_STR("%Y%m%d%H%M%S"));
    }
    return call_method(self_, TS_NAME(generate_seq), p.auto_gen, user_);
}

py::object Completion::audit_value(const Property& p) const {
    switch (p.audit) {
        case CreateAudit::User:
            return item(user_, TS_NAME(id));
        case CreateAudit::Org:
            return item(user_, TS_NAME(orgId));
        case CreateAudit::Time:
            return now();
        case CreateAudit::None:
            break;
    }
    return py::object();
}

py::object Completion::create(py::handle data) const {
    py::object errors = new_dict();
    for (const Property& p : props_) {
        copy_to_column(data, p);

        py::object audit = audit_value(p);
        if (audit) {
            set_item(data, p.key, audit);
            if (p.to_column) set_item(data, p.column, audit);
        } else if (p.default_value && !contains(data, p.key)) {
            set_item(data, p.key, p.default_value);
            if (p.to_column && !truthy(get(data, p.column))) {
                set_item(data, p.column, p.default_value);
            }
        }

        if (p.auto_gen) generate(data, p);

        if (p.required && !contains(data, p.key)) {
            py::object message =
                p.failure_msg ? p.failure_msg : access::join_text({p.key, TS_STR(" is required")});
            set_item(errors, p.key, message);
        }
    }
    return errors;
}

// A sequence number is the system's: it replaces a number the data brings,
// under the property and under its column. Other generated values fill what
// is empty.
void Completion::generate(py::handle data, const Property& p) const {
    const bool empty = !truthy(get(data, p.key));
    if (!empty && !p.sequence) return;
    py::object value = generated(p);
    // A sequence that does not exist draws nothing and takes nothing away.
    if (!empty && value.is_none()) return;
    set_item(data, p.key, value);
    if (p.to_column && (p.sequence || !truthy(get(data, p.column)))) {
        set_item(data, p.column, value);
    }
}

void Completion::create_owned(py::handle data) const {
    for (const Property& p : props_) {
        py::object audit = audit_value(p);
        if (audit) {
            set_item(data, p.key, audit);
            if (p.to_column) set_item(data, p.column, audit);
        }
        if (p.auto_gen) generate(data, p);
    }
}

void Completion::update(py::handle data) const {
    for (const Property& p : props_) {
        // A value the data brings for a hidden property is written as given
        // (hidden from reading, it may still be written), not copied.
        if (!hidden_) copy_to_column(data, p);
        if (p.update_user) {
            py::object uid = attr(user_, TS_NAME(id));
            set_item(data, p.key, uid);
            if (p.to_column) set_item(data, p.column, uid);
        }
        if (p.update_time) {
            py::object time = now();
            set_item(data, p.key, time);
            if (p.to_column) set_item(data, p.column, time);
        }
    }
}

void complete_hidden(py::handle self, py::handle user, py::handle model, py::handle info,
                     py::handle rows, bool creating) {
    py::object whole = whole_description(self, model, info);
    if (!whole) return;
    const Completion hidden(self, user, whole, info);
    if (hidden.empty()) return;
    for (py::handle row : rows) {
        if (creating) {
            hidden.create_owned(row);
        } else {
            hidden.update(row);
            hidden.drop_create_audit(row);
        }
    }
}

void Completion::drop_create_audit(py::handle data) const {
    for (const Property& p : props_) {
        if (p.audit == CreateAudit::None || p.update_user || p.update_time) continue;
        remove_key(data, p.key);
        if (p.to_column) remove_key(data, p.column);
    }
}

py::object normalize_create_entity(Args a) {
    return Completion(a[0], a[1], a[3]).create(a[2]);
}

py::object normalize_update_entity(Args a) {
    Completion(a[0], a[1], a[3]).update(a[2]);
    return py::none();
}

// Each row is completed as normalize_create_entity completes it: by one
// reading of the properties for the whole list unless that operation is
// overridden, in which case the override is called for every row.
py::object normalize_create_entity_list(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle info = a[3];
    py::object rows = as_rows(a[2]);
    py::object result = new_list();
    const bool own = own_operation(self, TS_NAME(normalize_create_entity));
    std::optional<Completion> completion;
    if (own) completion.emplace(self, user, info);
    for (py::handle row : rows) {
        py::object errors =
            own ? completion->create(row)
                : call_method(self, TS_NAME(normalize_create_entity), user, row, info);
        if (truthy(errors)) append(result, errors);
    }
    return result;
}

py::object normalize_update_entity_list(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle info = a[3];
    py::object rows = as_rows(a[2]);
    const bool own = own_operation(self, TS_NAME(normalize_update_entity));
    std::optional<Completion> completion;
    if (own) completion.emplace(self, user, info);
    for (py::handle row : rows) {
        if (own) {
            completion->update(row);
        } else {
            call_method(self, TS_NAME(normalize_update_entity), user, row, info);
        }
    }
    return py::none();
}

}  // namespace tessaly::write
