// `with manager as value: ...` for C++ bodies, with the statement's rules:
// __enter__ first; when the block raises, __exit__ gets the error and a true
// answer swallows it; otherwise __exit__ gets three Nones.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaly {

namespace py = pybind11;

class ContextGuard {
  public:
    // Looks up __enter__ and __exit__ on the manager's type and enters it.
    explicit ContextGuard(py::handle manager);

    // What __enter__ gave.
    py::handle value() const { return value_; }

    // Leaves the context with the exception being handled; true when
    // __exit__ swallowed it. Call only inside a catch block.
    bool exit_with_current_error();

    // Leaves the context after the block ended normally.
    void exit_cleanly();

  private:
    py::object manager_;
    py::object exit_;
    py::object value_;
};

// Runs `block(value)` inside the context `manager`. Gives the block's result,
// or None when the manager swallowed the block's error.
template <typename Block>
py::object with_context(py::handle manager, Block&& block) {
    ContextGuard guard(manager);
    py::object result;
    try {
        result = block(guard.value());
    } catch (...) {
        if (guard.exit_with_current_error()) return py::none();
        throw;
    }
    guard.exit_cleanly();
    return result;
}

}  // namespace tessaly
