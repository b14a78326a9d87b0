// The bodies of the declared operations, listed per subsystem.
//
// The declaration table (operations.cpp) says how each operation looks to
// Python; each subsystem lists the bodies it builds in a table of its own,
// and start-up joins the two by name. The declarations so depend on no
// subsystem, and no subsystem on anything above it.
#pragma once

#include <vector>

#include "../python/function.h"

namespace tessaly {

struct BodyEntry {
    const char* owner;  // the class ("Tessaly", "SqlBlock", ...), "" for a module function
    const char* name;
    Body body;
};

using BodyTable = std::vector<BodyEntry>;

}  // namespace tessaly
