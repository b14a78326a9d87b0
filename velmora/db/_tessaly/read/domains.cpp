// Value dictionary maps: domain name -> {coded value: {"label", "order"}},
// from _dict and from the records of linked models.
#include "../python/names.h"
#include "calls.h"
#include "read.h"

namespace tessaly::read {
namespace {

py::object new_item(py::handle label, py::handle order) {
    py::object entry = new_dict();
    set_item(entry, TS_NAME(label), label);
    set_item(entry, TS_NAME(order), order);
    return entry;
}

// The domain mapping stored under `name`, made empty when there is none yet.
py::object domain_of(py::handle result, py::handle name) {
    PyObject* found = PyDict_GetItemWithError(result.ptr(), name.ptr());
    if (found != nullptr) return borrow(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object domain = new_dict();
    set_item(result, name, domain);
    return domain;
}

// The model searched and the labels read for one header-filter property:
// false when the property has nothing to look up.
struct LinkTarget {
    py::object model;
    py::object domain;
    py::object key_label;   // the label of the coded value
    py::object text_label;  // the label of the display text
};

bool link_target(py::handle self, py::handle info, py::handle name, py::handle prop,
                 LinkTarget& target) {
    py::object trans_table = get(prop, TS_NAME(transTable));
    if (!truthy(trans_table)) {
        // The property's own values, from the model itself.
        target.model = get(attr(info, TS_NAME(model)), TS_NAME(model));
        target.domain = target.key_label = target.text_label = borrow(name);
        return true;
    }
    py::object columns = get(prop, TS_NAME(transColumns));
    if (!truthy(columns)) return false;
    target.text_label = item(split(columns, TS_STR(",")), py::int_(0));
    auto [table, column] = unpack<2>(call_method(self, TS_NAME(table_column), trans_table));
    if (table.is_none()) return false;
    target.key_label = column;
    py::object linked = get(prop, TS_NAME(transModel));
    target.model = truthy(linked) ? linked : py::object(text_of(attr(table, TS_NAME(name))));
    py::object object_name = get(prop, TS_NAME(transObjectName));
    target.domain = truthy(object_name) ? object_name : target.model;
    return true;
}

}  // namespace

py::object find_dict_domains(Args a) {
    py::handle self = a[0];
    py::handle domains = a[1];
    py::object sql = borrow(TS_STR("select * from _dict"));
    py::object params = new_dict();
    if (length(domains) > 0) {
        auto [list, values] =
            unpack<2>(call_method(self, TS_NAME(in_clause), TS_STR("domains"), domains));
        py::object order = call_method(self, TS_NAME(escape), TS_STR("order"));
        sql = concat({sql, TS_STR(" where domain in "), list, TS_STR(" order by "), order});
        if (PyDict_Merge(params.ptr(), values.ptr(), 1) < 0) throw py::error_already_set();
    }
    py::object rows = call_with_keywords(attr(attr(self, TS_NAME(db)), TS_NAME(query)),
                                         py::make_tuple(sql), params);

    py::object result = new_dict();
    for (py::handle row : rows) {
        py::object domain = domain_of(result, item(row, TS_NAME(domain)));
        set_item(domain, item(row, TS_NAME(key)),
                 new_item(item(row, TS_NAME(value)), item(row, TS_NAME(order))));
    }
    return result;
}

// Per header-filter property, the values of the first 50 records of the
// model it looks up (or of the model itself), read through search so that
// the user's query permission and row-level conditions apply. A property
// whose search is refused, or that is not configured to look anything up,
// gets no domain.
py::object find_link_domains(Args a) {
    py::handle self = a[0];
    py::handle user = a[1];
    py::handle info = a[2];
    py::object result = new_dict();
    py::object search = attr(self, TS_NAME(search));
    py::object props = attr(info, TS_NAME(props));
    py::object names = steal(PyObject_GetIter(props.ptr()));
    while (PyObject* next = PyIter_Next(names.ptr())) {
        py::object name = py::reinterpret_steal<py::object>(next);
        py::object prop = item(props, name);
        if (!truthy(get(prop, TS_NAME(filterEnabled)))) continue;
        LinkTarget target;
        if (!link_target(self, info, name, prop, target)) continue;

        py::object keywords = new_dict();
        py::object args = new_dict();
        set_item(args, TS_NAME(limit), py::int_(50));
        set_item(keywords, TS_NAME(args), args);
        auto [page, status] =
            unpack<2>(call_with_keywords(search, py::make_tuple(user, target.model), keywords));
        if (!succeeded(status)) continue;

        // A page whose rows lack the coded value's label gives no domain.
        py::object domain = new_dict();
        bool complete = true;
        Py_ssize_t position = 0;
        for (py::handle row : attr(page, TS_NAME(data))) {
            if (!contains(row, target.key_label)) {
                complete = false;
                break;
            }
            set_item(domain, item(row, target.key_label),
                     new_item(get(row, target.text_label), py::int_(position)));
            ++position;
        }
        if (complete) set_item(result, target.domain, domain);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return result;
}

}  // namespace tessaly::read
