// Declarations of every class and operation the module defines for the host.
//
// One table (operations.cpp) declares the operations in class order with
// their parameters, defaults and docstrings; the subsystem folders hold the
// bodies and list them (bodies.h). An operation whose body is not built yet
// is left out of its class.
#pragma once

#include <vector>

#include "../python/function.h"

namespace tessaly {

enum class DefaultKind {
    Required,
    None,
    True,
    False,
    Text,
    SharedMapping,  // one empty dict made at start-up, shared by every call
    SharedList,     // one empty list made at start-up, shared by every call
};

struct ParamDecl {
    const char* name;
    DefaultKind kind = DefaultKind::Required;
    const char* text = nullptr;  // the default of a DefaultKind::Text parameter
};

// Method: takes the instance first. Static: a staticmethod of its class.
// Function: a module-level function.
enum class Binding { Method, Static, Function };

struct OperationDecl {
    const char* name;
    std::vector<ParamDecl> params;  // without the instance
    Binding binding;
    const char* doc;
};

struct ClassDecl {
    const char* name;
    std::vector<OperationDecl> operations;
};

// SqlBlock, SqlResult, PermCheckResult and ModelInfo, in definition order.
const std::vector<ClassDecl>& record_class_declarations();

// The module function trim_get.
const OperationDecl& trim_get_declaration();

// The service class Tessaly.
const ClassDecl& tessaly_declaration();

}  // namespace tessaly
