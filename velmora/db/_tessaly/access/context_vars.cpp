// Context variables in stored SQL fragments.
//
// A variable is "$" + key, optionally followed by "." + property: exactly
// what re.findall(r"\$\w+\.{0,1}\w+", text) finds, with \w the word
// characters of a str pattern (alphanumeric in any script, or "_"). The scan
// runs here instead of through `re`, since every statement over a model with
// stored fragments passes through it.
//
// Each variable becomes the placeholder ":key" (or ":key_property") where it
// stands, with its value bound under that name; a variable without a value in
// the context stays as written. The values are bound in the form the handle's
// database compares them in (see ContextBinding), once every variable is
// resolved, so that two variables conflict over their values as given.
#include <string_view>
#include <unordered_map>

#include "../frame/context_binding.h"
#include "../python/names.h"
#include "../python/objects.h"
#include "../python/values.h"
#include "access.h"
#include "params.h"

namespace tessaly::access {
namespace {

class Text {
  public:
    explicit Text(py::handle text)
        : kind_(PyUnicode_KIND(text.ptr())),
          data_(PyUnicode_DATA(text.ptr())),
          length_(PyUnicode_GET_LENGTH(text.ptr())) {}

    Py_ssize_t length() const { return length_; }
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    bool is_word(Py_ssize_t i) const {
        const Py_UCS4 ch = at(i);
        return Py_UNICODE_ISALNUM(ch) || ch == '_';
    }
    // The end of the run of word characters that starts at `i`.
    Py_ssize_t word_end(Py_ssize_t i) const {
        while (i < length_ && is_word(i)) ++i;
        return i;
    }
    // The stored form of `count` characters from `start`. Every character of a
    // text is stored in the same width, so equal views are equal texts.
    std::string_view stored(Py_ssize_t start, Py_ssize_t count) const {
        return {static_cast<const char*>(data_) + start * kind_,
                static_cast<size_t>(count * kind_)};
    }

  private:
    int kind_;
    const void* data_;
    Py_ssize_t length_;
};

struct Variable {
    Py_ssize_t start = 0;  // the "$"
    Py_ssize_t dot = -1;   // the ".", or -1 without a property
    Py_ssize_t end = 0;    // one past the last character
    Py_ssize_t size() const { return end - start; }
};

// The variable that starts at `start` (a "$"), if any. \w+ takes the longest
// run of word characters; an optional "." must then be followed by at least
// one word character. Without that, the pattern backtracks so that the last
// character of the run serves as the second \w+, which needs a run of two.
bool variable_at(const Text& text, Py_ssize_t start, Variable& found) {
    const Py_ssize_t key_end = text.word_end(start + 1);
    const Py_ssize_t key_size = key_end - start - 1;
    if (key_size == 0) return false;
    if (key_end < text.length() && text.at(key_end) == '.') {
        const Py_ssize_t prop_end = text.word_end(key_end + 1);
        if (prop_end > key_end + 1) {
            found = {start, key_end, prop_end};
            return true;
        }
    }
    if (key_size < 2) return false;
    found = {start, -1, key_end};
    return true;
}

py::str substring(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* part = PyUnicode_Substring(text.ptr(), start, end);
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

// value.get(prop). Ordinary errors (a value without `get`, a failing lookup)
// leave the variable as written; anything else, such as KeyboardInterrupt,
// passes through.
bool read_property(py::handle value, py::handle prop, py::object& result) {
    try {
        result = get(value, prop);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) return false;
        throw;
    }
}

// Resolves one variable against `ctx`: binds its value in `params` and gives
// its placeholder, or none when the variable stays as written.
py::object resolve(py::handle sql, const Variable& v, py::handle ctx, py::dict params) {
    const Py_ssize_t key_end = v.dot >= 0 ? v.dot : v.end;
    py::str key = substring(sql, v.start + 1, key_end);
    py::object value = get(ctx, key);
    if (!truthy(value)) return py::none();
    py::object name = key;
    if (v.dot >= 0) {
        py::str prop = substring(sql, v.dot + 1, v.end);
        py::object prop_value;
        if (!read_property(value, prop, prop_value)) return py::none();
        name = key + TS_STR("_") + prop;
        value = prop_value;
    }
    bind_param(params, name, value);
    return TS_STR(":") + name;
}

void check_text(py::handle sql) {
    if (PyUnicode_Check(sql.ptr())) return;
    PyErr_Format(PyExc_TypeError, "normalize_sql() expects the SQL as a str, not %s",
                 Py_TYPE(sql.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace

py::object normalize_sql(Args a) {
    py::handle self = a[0];
    py::handle sql = a[1];
    py::handle ctx = a[2];
    check_text(sql);
    if (PyUnicode_READY(sql.ptr()) < 0) throw py::error_already_set();

    const Text text(sql);
    py::dict params;
    py::list pieces;
    // What each variable met so far came to, by its text: the placeholder it
    // became, or none when it stays as written.
    std::unordered_map<std::string_view, py::object> seen;
    Py_ssize_t copied = 0;  // the text before this position is in `pieces`
    Py_ssize_t i = 0;
    while (i < text.length()) {
        Variable v;
        if (text.at(i) != '$' || !variable_at(text, i, v)) {
            ++i;
            continue;
        }
        // A variable met again comes to what it came to the first time.
        const std::string_view name = text.stored(v.start, v.size());
        auto earlier = seen.find(name);
        if (earlier == seen.end()) {
            earlier = seen.emplace(name, resolve(sql, v, ctx, params)).first;
        }
        const py::object& placeholder = earlier->second;
        if (!placeholder.is_none()) {
            pieces.append(substring(sql, copied, v.start));
            pieces.append(placeholder);
            copied = v.end;
        }
        i = v.end;
    }

    py::object db = self.attr(TS_NAME(db));
    ContextBinding(db).apply(params);

    py::object result = py::reinterpret_borrow<py::object>(sql);
    if (copied > 0) {
        pieces.append(substring(sql, copied, text.length()));
        PyObject* joined = PyUnicode_Join(py::str().ptr(), pieces.ptr());
        if (joined == nullptr) throw py::error_already_set();
        result = py::reinterpret_steal<py::object>(joined);
    }
    if (truthy(db.attr(TS_NAME(force_escape_sql)))) {
        result = db.attr(TS_NAME(escape_sql))(result);
    }
    return py::make_tuple(result, params);
}

}  // namespace tessaly::access
