// Sequence numbers: the next number of a `_seq` sequence for the user's
// organisation, made of the prefix, an optional time text and the zero-padded
// counter of the organisation's `_seq_value` row.
//
// The counter is advanced in a short transaction of its own, so that two
// concurrent callers never get the same number:
// - its first statement writes, so SQLite takes its write lock at once and
//   never has to upgrade a read lock (which it may refuse without waiting);
// - the counter is advanced by the database itself and read back inside the
//   transaction, which on MariaDB locks the counter row alone;
// - a first use locks the sequence row before it looks for the counter row
//   and adds it, so that two first uses add one counter row between them.
// A user without an organisation has one counter keyed by a null organisation.
// The organisation is looked up and stored in the form the database compares
// it in (see ContextBinding), so that an organisation 0 never finds the
// counter of "org1" on a database that reads "org1" as the number 0.
#include "../frame/context_binding.h"
#include "../python/names.h"
#include "support.h"
#include "write.h"

namespace tessaly::write {
namespace {

constexpr const char* kReadSequence =
    "\n"
    "        SELECT s.*, v.id as \"valueId\", v.value\n"
    "        FROM _seq s LEFT JOIN _seq_value v ON s.id = v.seqId and orgId=:orgId\n"
    "        WHERE s.name=:name\n"
    "        ";
constexpr const char* kReadSequenceWithoutOrg =
    "\n"
    "        SELECT s.*, v.id as \"valueId\", v.value\n"
    "        FROM _seq s LEFT JOIN _seq_value v ON s.id = v.seqId and v.orgId is null\n"
    "        WHERE s.name=:name\n"
    "        ";
constexpr const char* kAdvance =
    "update _seq_value set value = (value + 1) % :modulus where id = :id";
// With more than 18 digits the modulus lies beyond the 64-bit counter.
constexpr const char* kAdvanceWithoutWrap =
    "update _seq_value set value = value + 1 where id = :id";
constexpr const char* kLockSequence = "update _seq set digits = digits where id = :id";
constexpr const char* kFindCounter =
    "select id from _seq_value where seqId = :seqId and orgId = :orgId";
constexpr const char* kFindCounterWithoutOrg =
    "select id from _seq_value where seqId = :seqId and orgId is null";
constexpr const char* kCounterValue = "select value from _seq_value where id = :id";

constexpr long kMaxWrappedDigits = 18;

[[noreturn]] void bad_digits(py::handle name, py::handle digits) {
    PyErr_Format(PyExc_ValueError,
                 "digits of sequence '%S' must be a whole number of 0 or more, not %R", name.ptr(),
                 digits.ptr());
    throw py::error_already_set();
}

// 10 ** digits, or None when the counter can never reach it.
py::object modulus_of(py::handle name, py::handle digits) {
    if (!PyLong_Check(digits.ptr())) bad_digits(name, digits);
    int overflow = 0;
    const long count = PyLong_AsLongAndOverflow(digits.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || count < 0) bad_digits(name, digits);
    if (overflow > 0 || count > kMaxWrappedDigits) return py::none();
    long long modulus = 1;
    for (long i = 0; i < count; ++i) modulus *= 10;
    return py::int_(modulus);
}

// The counter row of the sequence for the organisation, added with value 0
// when there is none; called with the sequence row locked.
py::object counter_row(py::handle s, py::handle seq, py::handle org) {
    py::object seq_id = attr(seq, TS_NAME(id));
    attr(s, TS_NAME(execute))(TS_STR(kLockSequence), py::arg("id") = seq_id);
    py::object found = attr(s, TS_NAME(query_one))(
        org.is_none() ? TS_STR(kFindCounterWithoutOrg) : TS_STR(kFindCounter),
        py::arg("seqId") = seq_id, py::arg("orgId") = org);
    if (truthy(found)) return attr(found, TS_NAME(id));
    py::object row = new_dict();
    set_item(row, TS_NAME(value), py::int_(0));
    set_item(row, TS_NAME(seqId), seq_id);
    set_item(row, TS_NAME(orgId), org);
    return attr(call_method(s, TS_NAME(add), TS_STR("_seq_value"), row), TS_NAME(id));
}

}  // namespace

py::object generate_seq(Args a) {
    py::handle self = a[0];
    py::handle name = a[1];
    py::handle user = a[2];
    if (!truthy(name)) return py::none();
    py::object db = attr(self, TS_NAME(db));
    py::object org = ContextBinding(db)(attr(user, TS_NAME(orgId)));
    py::object seq = attr(db, TS_NAME(query_one))(
        org.is_none() ? TS_STR(kReadSequenceWithoutOrg) : TS_STR(kReadSequence),
        py::arg("name") = name, py::arg("orgId") = org);
    if (!truthy(seq)) return py::none();
    py::object digits = attr(seq, TS_NAME(digits));
    py::object modulus = modulus_of(name, digits);
    py::handle advance = modulus.is_none() ? TS_STR(kAdvanceWithoutWrap) : TS_STR(kAdvance);

    py::object value = in_own_session(self, [&](py::handle s) {
        py::object execute = attr(s, TS_NAME(execute));
        py::object counter = attr(seq, TS_NAME(valueId));
        const bool advanced = truthy(counter) && truthy(execute(advance, py::arg("id") = counter,
                                                                py::arg("modulus") = modulus));
        if (!advanced) {
            counter = counter_row(s, seq, org);
            execute(advance, py::arg("id") = counter, py::arg("modulus") = modulus);
        }
        py::object row =
            attr(s, TS_NAME(query_one))(TS_STR(kCounterValue), py::arg("id") = counter);
        py::object stored = truthy(row) ? attr(row, TS_NAME(value)) : py::none();
        if (stored.is_none()) {
            PyErr_Format(PyExc_ValueError, "the counter of sequence '%S' holds no number",
                         name.ptr());
            throw py::error_already_set();
        }
        return stored;
    });
    if (value.is_none()) return value;  // the session swallowed an error

    py::object number = new_list();
    py::object prefix = attr(seq, TS_NAME(prefix));
    if (truthy(prefix)) append(number, text_of(prefix));
    py::object time_format = attr(seq, TS_NAME(timeFormat));
    if (truthy(time_format)) append(number, call_method(now(), TS_NAME(strftime), time_format));
    append(number, call_method(text_of(value), TS_NAME(zfill), digits));
    return join(TS_STR(""), number);
}

}  // namespace tessaly::write
