/*
 * Fills the namespace of the module being imported in a fixed order: standard, SQLAlchemy and
 * sibling imports, then the logger and the cached_models set, then the record classes, trim_get
 * and Tessaly built from operations.h. Each declared operation is paired with the body its folder
 * registered under "<class>.<operation>". One BodyIndex serves every class and drops each body it
 * hands out, so a body still left at the end names no declaration and stops the import.
 */
#include "startup.h"

#include <map>
#include <stdexcept>
#include <string>

#include "../access/access.h"
#include "../generate/generate.h"
#include "../python/classes.h"
#include "../python/function.h"
#include "../query/query.h"
#include "../read/read.h"
#include "../write/write.h"
#include "namespace.h"
#include "operations.h"
#include "registry.h"

namespace tessaly {
namespace {

// `from <module> import <names...>` at the given level, binding each name in
// `globals` in order. A missing name raises the ImportError the statement would.
void import_from(py::dict globals, const char* module, std::initializer_list<const char*> names,
                 int level) {
    // A non-empty fromlist makes the import return the named module itself, for example
    // sqlalchemy.types rather than sqlalchemy, so the names are read from it.
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char* name : names) fromlist[i++] = py::str(name);
    // Level 1 resolves the module against the package found in globals, as a relative import
    // written in this module would.
    PyObject* imported =
        PyImport_ImportModuleLevel(module, globals.ptr(), nullptr, fromlist.ptr(), level);
    if (imported == nullptr) throw py::error_already_set();
    py::object source = py::reinterpret_steal<py::object>(imported);
    for (const char* name : names) {
        PyObject* value = PyObject_GetAttrString(source.ptr(), name);
        if (value == nullptr) {
            // Only a missing attribute becomes ImportError; any other error from the lookup
            // propagates as raised.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object module_name = py::getattr(source, "__name__", py::str(module));
            py::object file = py::getattr(source, "__file__", py::none());
            py::object location = file.is_none() ? py::str("unknown location") : file;
            // The error carries name and path, as the statement's own ImportError does; path is
            // None when the module has no __file__.
            py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
                py::str("cannot import name '{}' from '{}' ({})")
                    .format(name, module_name, location),
                py::arg("name") = module_name, py::arg("path") = file);
            PyErr_SetObject(PyExc_ImportError, error.ptr());
            throw py::error_already_set();
        }
        // Names are bound one at a time, so a failure leaves the earlier names of the list already
        // in globals.
        globals[name] = py::reinterpret_steal<py::object>(value);
    }
}

// `import <name>`.
void import_module(py::dict globals, const char* name) {
    // Without a fromlist the top-level package is returned; the names imported here have no dots,
    // so that is the module asked for.
    PyObject* imported = PyImport_ImportModuleLevel(name, globals.ptr(), nullptr, nullptr, 0);
    if (imported == nullptr) throw py::error_already_set();
    globals[name] = py::reinterpret_steal<py::object>(imported);
}

void import_dependencies(py::dict globals) {
    import_module(globals, "logging");
    import_module(globals, "re");
    import_module(globals, "uuid");
    import_from(globals, "datetime", {"datetime"}, 0);
    import_from(globals, "sqlalchemy.types", {"Integer", "DateTime", "Time", "String", "Boolean"},
                0);
    // The host package's sibling modules, relative to this module's package.
    import_from(globals, "db", {"Dict"}, 1);
    import_from(globals, "xlsx", {"create_sheet"}, 1);
    import_from(globals, "qforma", {"JsonSqlParser"}, 1);
}

void bind_constants(py::dict globals, const std::string& module_name) {
    globals["log"] = globals["logging"].attr("getLogger")(module_name);
    // The system tables whose change invalidates cached descriptions and rights.
    py::set cached_models;
    for (const char* table :
         {"_role", "_user_role", "_acl_func", "_acl_data", "_prop", "_model", "_role_acl_func",
          "_resource", "_role_acl_data", "_model_table", "_role_prop"}) {
        cached_models.add(py::str(table));
    }
    // evict_cache empties a Tessaly cache only when the changed table is in this set.
    globals["cached_models"] = cached_models;
}

// Called once per parameter while the class is built, so each dict or list default is a single
// object reused by every call that omits the argument.
py::object default_value(const ParamDecl& param) {
    switch (param.kind) {
        case DefaultKind::None:
            return py::none();
        case DefaultKind::True:
            return py::bool_(true);
        case DefaultKind::False:
            return py::bool_(false);
        case DefaultKind::Text:
            return py::str(param.text);
        case DefaultKind::SharedMapping:
            return py::dict();
        case DefaultKind::SharedList:
            return py::list();
        // make_operation asks only about parameters that have a default, so it never reaches this
        // empty object.
        case DefaultKind::Required:
            break;
    }
    return py::object();
}

// The bodies of every subsystem by "<class>.<operation>" (".<function>" for
// a module function). A name registered twice, or never declared, is a
// fault of the build, reported when the module loads.
class BodyIndex {
  public:
    BodyIndex() {
        for (const BodyTable* table : {&frame::bodies(), &access::bodies(), &query::bodies(),
                                       &read::bodies(), &write::bodies(), &generate::bodies()}) {
            for (const BodyEntry& entry : *table) {
                // emplace keeps the first entry on a clash; the throw makes any clash, including
                // one across folders, end the load.
                if (!bodies_.emplace(key(entry.owner, entry.name), entry.body).second) {
                    throw std::logic_error("two bodies registered for " +
                                           key(entry.owner, entry.name));
                }
            }
        }
    }

    // The body of the declared operation, or nullptr when none is built.
    Body take(const std::string& owner, const char* name) {
        // Erasing what is taken lets check_all_declared find the leftovers; an operation declared
        // twice in one class gets its body the first time and is left out the second.
        auto found = bodies_.find(key(owner, name));
        if (found == bodies_.end()) return nullptr;
        Body body = found->second;
        bodies_.erase(found);
        return body;
    }

    void check_all_declared() const {
        if (!bodies_.empty()) {
            throw std::logic_error("body registered for an undeclared operation: " +
                                   bodies_.begin()->first);
        }
    }

  private:
    static std::string key(const std::string& owner, const char* name) {
        // ("Tessaly", "escape") gives "Tessaly.escape"; a module function has the owner "", so
        // trim_get is ".trim_get".
        return owner + "." + name;
    }

    std::map<std::string, Body> bodies_;
};

py::object make_operation(const std::string& module_name, const std::string& owner,
                          const OperationDecl& decl, Body body) {
    FunctionSpec spec;
    spec.name = decl.name;
    spec.qualname = owner.empty() ? decl.name : owner + "." + decl.name;
    spec.module = module_name;
    // The instance comes first and has no default; the Static and Function bindings take only the
    // declared parameters.
    if (decl.binding == Binding::Method) spec.params.emplace_back("self");
    for (const ParamDecl& param : decl.params) {
        spec.params.emplace_back(param.name);
        if (param.kind != DefaultKind::Required) spec.defaults.push_back(default_value(param));
    }
    spec.doc = decl.doc;
    spec.body = body;
    py::object function = make_function(std::move(spec));
    if (decl.binding == Binding::Static) {
        // A Static operation is wrapped in staticmethod so that the class passes no instance to
        // it.
        return py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(function);
    }
    return function;
}

py::object make_declared_class(const std::string& module_name, const ClassDecl& decl,
                               BodyIndex& bodies) {
    Members members;
    for (const OperationDecl& operation : decl.operations) {
        Body body = bodies.take(decl.name, operation.name);
        if (body == nullptr) continue;
        members.emplace_back(operation.name,
                             make_operation(module_name, decl.name, operation, body));
    }
    return make_class(module_name, decl.name, members);
}

// The records come first, then trim_get, then Tessaly, all taking from one index;
// check_all_declared must run last, after every declaration has taken its body.
void define_classes(py::dict globals, const std::string& module_name) {
    BodyIndex bodies;
    for (const ClassDecl& decl : record_class_declarations()) {
        globals[decl.name] = make_declared_class(module_name, decl, bodies);
    }
    const OperationDecl& trim_get = trim_get_declaration();
    if (Body body = bodies.take("", trim_get.name)) {
        globals[trim_get.name] = make_operation(module_name, "", trim_get, body);
    }
    globals["Tessaly"] = make_declared_class(module_name, tessaly_declaration(), bodies);
    bodies.check_all_declared();
}

}  // namespace

void start_module(py::handle module) {
    py::dict globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    const std::string module_name = py::str(globals["__name__"]);
    set_module_namespace(globals);
    // 1. Standard modules, SQLAlchemy's column types and the host's siblings.
    import_dependencies(globals);
    // 2. The logger and the set of system tables that feed the cache.
    bind_constants(globals, module_name);
    // 3. Record classes, trim_get and the service class, in that order.
    define_classes(globals, module_name);
}

}  // namespace tessaly
