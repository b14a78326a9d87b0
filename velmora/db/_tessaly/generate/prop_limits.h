// The lengths that the database enforces on the text columns of `_prop`, and
// a generated row fitted to them.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace tessaly::generate {

namespace py = pybind11;

class PropLimits {
  public:
    // The limits that the handle of `self` gives for the `_prop` columns
    // through its `text_length_limit`; none for a handle without one.
    explicit PropLimits(py::handle self);

    // Fits the new `_prop` row `row` (a dict) to the limits: a display name
    // is cut to its column's length; any other text that is longer than its
    // column holds makes the row unfit, with a warning logged, so that the
    // property is passed over instead of failing the whole generation.
    bool fit(py::handle row) const;

  private:
    std::vector<std::pair<py::object, Py_ssize_t>> limits_;  // column, most characters
};

}  // namespace tessaly::generate
