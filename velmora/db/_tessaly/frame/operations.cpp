// The declaration table: every class and operation, in class order.
#include "operations.h"

namespace tessaly {
namespace {

// required gives a parameter with no default, which every caller must pass.
ParamDecl required(const char* name) {
    return {name};
}
// A parameter whose default is None.
ParamDecl none(const char* name) {
    return {name, DefaultKind::None};
}
// yes and no give parameters defaulting to True and to False.
ParamDecl yes(const char* name) {
    return {name, DefaultKind::True};
}
ParamDecl no(const char* name) {
    return {name, DefaultKind::False};
}
// A parameter defaulting to the text `value`, as add_cond's rel defaults to "and".
ParamDecl text(const char* name, const char* value) {
    return {name, DefaultKind::Text, value};
}
// Used for args, join_cond and extra_params; shared_list serves extra_conds and domains.
ParamDecl shared_mapping(const char* name) {
    return {name, DefaultKind::SharedMapping};
}
ParamDecl shared_list(const char* name) {
    return {name, DefaultKind::SharedList};
}

// Short names for the three ways an operation is bound: as a method, as a static method, or as a
// module function.
constexpr Binding kMethod = Binding::Method;
constexpr Binding kStatic = Binding::Static;
constexpr Binding kFunction = Binding::Function;

// The parameters of the search family: each operation gets default objects of its own.
std::vector<ParamDecl> search_params() {
    // Builds a new vector on each call, so search_one, search_all, search and export each hold
    // their own copy of these six parameters in this order. build_sql lists similar defaults by
    // hand because its second parameter is model and it takes no session.
    return {required("user"),
            required("entity"),
            shared_mapping("args"),
            shared_list("extra_conds"),
            shared_mapping("extra_params"),
            none("session")};
}

// Docstrings passed as the last field of their operations; operations without one pass nullptr.
// They are kept in the language they are written in, with one :param line per parameter.
const char* const kCreateManyDoc =
    "批量增加，验证创建功能权限\n"
    ":param user: 登录用户\n"
    ":param model: 业务模型\n"
    ":param data: 数据列表\n"
    ":return:";
const char* const kUpdateManyDoc =
    "批量更新，验证更新功能权限，批量数据各个对应的数据权限\n"
    ":param user: 登录用户\n"
    ":param model: 业务模型\n"
    ":param data: 数据列表\n"
    ":return:";
const char* const kFindLinkDomainsDoc =
    "处理关联表支持表头字典过滤\n"
    ":param user:\n"
    ":param info:\n"
    ":return:";
// A one-line docstring for primary_key_cond_list.
const char* const kPrimaryKeyCondListDoc = "批量更新仅支持默认id为主键";

}  // namespace

// Built once on first call as a function-local static and returned by reference, so the reference
// stays valid for the rest of the process. Methods list their parameters without self, so each
// __init__ here has an empty list. ModelInfo's table_name and db_table each take one required
// argument: the table or the alias to resolve.
const std::vector<ClassDecl>& record_class_declarations() {
    static const std::vector<ClassDecl> classes{
        {"SqlBlock",
         {
             {"__init__", {}, kMethod, nullptr},
             {"sorted_join_tables", {}, kMethod, nullptr},
         }},
        {"SqlResult",
         {
             {"__init__", {}, kMethod, nullptr},
             {"to_sql", {no("export")}, kMethod, nullptr},
         }},
        {"PermCheckResult",
         {
             {"__init__", {}, kMethod, nullptr},
         }},
        {"ModelInfo",
         {
             {"__init__", {}, kMethod, nullptr},
             {"main_table_name", {}, kMethod, nullptr},
             {"table_name", {required("table")}, kMethod, nullptr},
             {"db_table", {required("alias")}, kMethod, nullptr},
         }},
    };
    // The vector keeps the four classes in the order they are declared.
    return classes;
}

const OperationDecl& trim_get_declaration() {
    // trim_get is bound as a module function, not a method of any class, and both of its
    // parameters are required.
    static const OperationDecl trim_get{
        "trim_get", {required("d"), required("key")}, kFunction, nullptr};
    return trim_get;
}

const ClassDecl& tessaly_declaration() {
    // Entries follow Tessaly's class order. Four are static and take no self: guess_column_type,
    // _acl_func_cond, _acl_func_result and beautify_display_name. _update and _delete require
    // session, where update and delete default it to None, and generate_table_columns defaults
    // is_main to True.
    static const ClassDecl tessaly{
        "Tessaly",
        {
            {"__init__", {required("db")}, kMethod, nullptr},
            {"escape", {required("key")}, kMethod, nullptr},
            {"sql_page", {required("sql"), required("page"), required("limit")}, kMethod, nullptr},
            {"sql_count", {required("sql")}, kMethod, nullptr},
            {"is_mssql", {}, kMethod, nullptr},
            {"in_clause", {required("key"), required("param_array")}, kMethod, nullptr},
            {"session", {}, kMethod, nullptr},
            {"clear_cache", {}, kMethod, nullptr},
            {"evict_cache", {required("model")}, kMethod, nullptr},
            {"_read_cache", {required("cache_key")}, kMethod, nullptr},
            {"_write_cache", {required("cache_key"), required("val")}, kMethod, nullptr},
            {"model_info", {required("entity"), none("user"), none("session")}, kMethod, nullptr},
            {"table_column", {required("table_column")}, kMethod, nullptr},
            {"guess_column_type", {required("c")}, kStatic, nullptr},
            {"acl_data", {required("uid"), required("model"), none("session")}, kMethod, nullptr},
            {"acl_model", {required("uid"), required("model"), none("session")}, kMethod, nullptr},
            {"_acl_func_cond", {none("resource_type"), none("resource")}, kStatic, nullptr},
            {"_acl_func_result", {required("acl")}, kStatic, nullptr},
            {"acl_func",
             {required("uid"), none("resource_type"), none("resource"), none("session")},
             kMethod,
             nullptr},
            {"acl_prop", {required("uid"), required("model"), none("session")}, kMethod, nullptr},
            {"normalize_sql", {required("sql"), required("ctx")}, kMethod, nullptr},
            {"build_acl_cond_sql", {required("ctx"), required("model")}, kMethod, nullptr},
            {"add_cond",
             {required("conds"), required("new_conds"), text("rel", "and")},
             kMethod,
             nullptr},
            {"parse_where_cond", {required("args"), required("info")}, kMethod, nullptr},
            {"parse_join_cond", {required("args"), required("info")}, kMethod, nullptr},
            {"parse_orderby", {required("args"), required("info")}, kMethod, nullptr},
            {"build_sql_blocks",
             {required("info"), none("filter_props"), shared_mapping("join_cond"), none("ctx")},
             kMethod,
             nullptr},
            {"build_sql",
             {required("user"), required("model"), shared_mapping("args"),
              shared_list("extra_conds"), shared_mapping("extra_params")},
             kMethod,
             nullptr},
            {"search_one", search_params(), kMethod, nullptr},
            {"search_all", search_params(), kMethod, nullptr},
            {"_limit", {required("args")}, kMethod, nullptr},
            {"search", search_params(), kMethod, nullptr},
            {"export", search_params(), kMethod, nullptr},
            {"query_one",
             {required("user"), required("entity"), required("id"), none("session")},
             kMethod,
             nullptr},
            {"check_perm",
             {required("user"), required("model"), required("op_key"), required("op_name"),
              none("session")},
             kMethod,
             nullptr},
            {"check_perm_ext",
             {required("user"), required("func"), required("func_name"), none("session")},
             kMethod,
             nullptr},
            {"create",
             {required("user"), required("model"), required("data"), none("session")},
             kMethod,
             nullptr},
            {"create_many",
             {required("user"), required("model"), required("data"), none("session")},
             kMethod,
             kCreateManyDoc},
            {"update",
             {required("user"), required("model"), required("data"), none("session")},
             kMethod,
             nullptr},
            {"_update",
             {required("user"), required("model"), required("data"), required("session")},
             kMethod,
             nullptr},
            {"update_many",
             {required("user"), required("model"), required("data"), none("keys"), none("session")},
             kMethod,
             kUpdateManyDoc},
            {"delete",
             {required("user"), required("model"), required("id"), none("session")},
             kMethod,
             nullptr},
            {"_delete",
             {required("user"), required("model"), required("id"), required("session")},
             kMethod,
             nullptr},
            {"relation",
             {required("user"), required("link_model"), none("from_key"), none("from_data"),
              none("to_key"), none("to_data"), none("session")},
             kMethod,
             nullptr},
            {"relation_update",
             {required("user"), required("relation_model"), none("add_data"), none("del_data"),
              none("session")},
             kMethod,
             nullptr},
            {"_update_rel",
             {required("sess"), required("user"), required("add_data"), required("t"),
              required("info")},
             kMethod,
             nullptr},
            {"_del_rel", {required("sess"), required("del_data"), required("t")}, kMethod, nullptr},
            {"beautify_display_name", {required("name")}, kStatic, nullptr},
            {"generate_table_columns",
             {required("s"), required("model"), required("t"), none("columns"), none("alias"),
              yes("is_main"), none("info")},
             kMethod,
             nullptr},
            {"generate_columns",
             {required("model"), required("info"), none("session")},
             kMethod,
             nullptr},
            {"_generate_columns",
             {required("model"), required("info"), required("s")},
             kMethod,
             nullptr},
            {"sync_model", {required("model"), none("session")}, kMethod, nullptr},
            {"find_dict_domains", {shared_list("domains")}, kMethod, nullptr},
            {"find_link_domains",
             {required("user"), required("info")},
             kMethod,
             kFindLinkDomainsDoc},
            {"primary_key_cond", {required("data"), required("t")}, kMethod, nullptr},
            {"primary_key_cond_list",
             {required("data"), required("t")},
             kMethod,
             kPrimaryKeyCondListDoc},
            {"normalize_create_entity",
             {required("user"), required("data"), required("info")},
             kMethod,
             nullptr},
            {"generate_seq", {required("name"), required("user")}, kMethod, nullptr},
            {"normalize_create_entity_list",
             {required("user"), required("data"), required("info")},
             kMethod,
             nullptr},
            {"normalize_update_entity",
             {required("user"), required("data"), required("info")},
             kMethod,
             nullptr},
            {"normalize_update_entity_list",
             {required("user"), required("data"), required("info")},
             kMethod,
             nullptr},
        }};
    // Like the record classes, the declaration is a static built on first call and returned by
    // reference.
    return tessaly;
}

}  // namespace tessaly
