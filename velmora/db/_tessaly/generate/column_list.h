// The explicit column list of a model or of a join table, as property
// generation reads it.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly::generate {

namespace py = pybind11;

// The entries of `columns` with surrounding blanks removed and the empty
// ones dropped, as a new list; None when `columns` is falsy or no entry is
// left. A text is split at "," as the model description splits it. Any other
// value that is not a list, and an entry that is not text, raise TypeError.
py::object column_list(py::handle columns);

// An entry "expression as name": white space, the word "as" in any letter
// case and white space again, matched with the module's `re`.
struct AliasEntry {
    py::object expression;
    py::object name;
};

// Splits a trimmed entry at its first "as" between blanks; false when it has
// none. Both sides of a trimmed entry's match are non-empty texts without
// surrounding blanks: the match needs a blank on either side, and the
// leftmost match starts at the first blank of its run.
bool split_alias_entry(py::handle entry, AliasEntry& alias_entry);

}  // namespace tessaly::generate
