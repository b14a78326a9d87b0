// The declaration table: every class and operation, in class order.
#include "operations.h"

#include "../access/access.h"
#include "../query/query.h"
#include "columns.h"
#include "model_info.h"
#include "service.h"

namespace tessaly {
namespace {

ParamDecl required(const char* name) {
    return {name};
}
ParamDecl none(const char* name) {
    return {name, DefaultKind::None};
}
ParamDecl yes(const char* name) {
    return {name, DefaultKind::True};
}
ParamDecl no(const char* name) {
    return {name, DefaultKind::False};
}
ParamDecl text(const char* name, const char* value) {
    return {name, DefaultKind::Text, value};
}
ParamDecl shared_mapping(const char* name) {
    return {name, DefaultKind::SharedMapping};
}
ParamDecl shared_list(const char* name) {
    return {name, DefaultKind::SharedList};
}

constexpr Binding kMethod = Binding::Method;
constexpr Binding kStatic = Binding::Static;
constexpr Binding kFunction = Binding::Function;

// The parameters of the search family: each operation gets default objects of its own.
std::vector<ParamDecl> search_params() {
    return {required("user"),
            required("entity"),
            shared_mapping("args"),
            shared_list("extra_conds"),
            shared_mapping("extra_params"),
            none("session")};
}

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
const char* const kPrimaryKeyCondListDoc = "批量更新仅支持默认id为主键";

}  // namespace

const std::vector<ClassDecl>& record_class_declarations() {
    static const std::vector<ClassDecl> classes{
        {"SqlBlock",
         {
             {"__init__", {}, kMethod, nullptr, query::sql_block_init},
             {"sorted_join_tables", {}, kMethod, nullptr, query::sorted_join_tables},
         }},
        {"SqlResult",
         {
             {"__init__", {}, kMethod, nullptr, query::sql_result_init},
             {"to_sql", {no("export")}, kMethod, nullptr, query::to_sql},
         }},
        {"PermCheckResult",
         {
             {"__init__", {}, kMethod, nullptr, access::perm_check_result_init},
         }},
        {"ModelInfo",
         {
             {"__init__", {}, kMethod, nullptr, frame::model_info_init},
             {"main_table_name", {}, kMethod, nullptr, frame::model_info_main_table_name},
             {"table_name", {required("table")}, kMethod, nullptr, frame::model_info_table_name},
             {"db_table", {required("alias")}, kMethod, nullptr, frame::model_info_db_table},
         }},
    };
    return classes;
}

const OperationDecl& trim_get_declaration() {
    static const OperationDecl trim_get{
        "trim_get", {required("d"), required("key")}, kFunction, nullptr, query::trim_get};
    return trim_get;
}

const ClassDecl& tessaly_declaration() {
    static const ClassDecl tessaly{
        "Tessaly",
        {
            {"__init__", {required("db")}, kMethod, nullptr, frame::init},
            {"escape", {required("key")}, kMethod, nullptr, frame::escape},
            {"sql_page",
             {required("sql"), required("page"), required("limit")},
             kMethod,
             nullptr,
             frame::sql_page},
            {"sql_count", {required("sql")}, kMethod, nullptr, frame::sql_count},
            {"is_mssql", {}, kMethod, nullptr, frame::is_mssql},
            {"in_clause",
             {required("key"), required("param_array")},
             kMethod,
             nullptr,
             frame::in_clause},
            {"session", {}, kMethod, nullptr, frame::session},
            {"clear_cache", {}, kMethod, nullptr, frame::clear_cache},
            {"evict_cache", {required("model")}, kMethod, nullptr, frame::evict_cache},
            {"_read_cache", {required("cache_key")}, kMethod, nullptr, frame::read_cache},
            {"_write_cache",
             {required("cache_key"), required("val")},
             kMethod,
             nullptr,
             frame::write_cache},
            {"model_info",
             {required("entity"), none("user"), none("session")},
             kMethod,
             nullptr,
             frame::model_info},
            {"table_column", {required("table_column")}, kMethod, nullptr, frame::table_column},
            {"guess_column_type", {required("c")}, kStatic, nullptr, frame::guess_column_type},
            {"acl_data",
             {required("uid"), required("model"), none("session")},
             kMethod,
             nullptr,
             access::acl_data},
            {"acl_model",
             {required("uid"), required("model"), none("session")},
             kMethod,
             nullptr,
             access::acl_model},
            {"_acl_func_cond",
             {none("resource_type"), none("resource")},
             kStatic,
             nullptr,
             access::acl_func_cond},
            {"_acl_func_result", {required("acl")}, kStatic, nullptr, access::acl_func_result},
            {"acl_func",
             {required("uid"), none("resource_type"), none("resource"), none("session")},
             kMethod,
             nullptr,
             access::acl_func},
            {"acl_prop",
             {required("uid"), required("model"), none("session")},
             kMethod,
             nullptr,
             frame::acl_prop},
            {"normalize_sql",
             {required("sql"), required("ctx")},
             kMethod,
             nullptr,
             access::normalize_sql},
            {"build_acl_cond_sql",
             {required("ctx"), required("model")},
             kMethod,
             nullptr,
             access::build_acl_cond_sql},
            {"add_cond",
             {required("conds"), required("new_conds"), text("rel", "and")},
             kMethod,
             nullptr,
             query::add_cond},
            {"parse_where_cond",
             {required("args"), required("info")},
             kMethod,
             nullptr,
             query::parse_where_cond},
            {"parse_join_cond",
             {required("args"), required("info")},
             kMethod,
             nullptr,
             query::parse_join_cond},
            {"parse_orderby",
             {required("args"), required("info")},
             kMethod,
             nullptr,
             query::parse_orderby},
            {"build_sql_blocks",
             {required("info"), none("filter_props"), shared_mapping("join_cond"), none("ctx")},
             kMethod,
             nullptr,
             query::build_sql_blocks},
            {"build_sql",
             {required("user"), required("model"), shared_mapping("args"),
              shared_list("extra_conds"), shared_mapping("extra_params")},
             kMethod,
             nullptr,
             query::build_sql},
            {"search_one", search_params(), kMethod, nullptr, nullptr},
            {"search_all", search_params(), kMethod, nullptr, nullptr},
            {"_limit", {required("args")}, kMethod, nullptr, nullptr},
            {"search", search_params(), kMethod, nullptr, nullptr},
            {"export", search_params(), kMethod, nullptr, nullptr},
            {"query_one",
             {required("user"), required("entity"), required("id"), none("session")},
             kMethod,
             nullptr,
             nullptr},
            {"check_perm",
             {required("user"), required("model"), required("op_key"), required("op_name"),
              none("session")},
             kMethod,
             nullptr,
             access::check_perm},
            {"check_perm_ext",
             {required("user"), required("func"), required("func_name"), none("session")},
             kMethod,
             nullptr,
             access::check_perm_ext},
            {"create",
             {required("user"), required("model"), required("data"), none("session")},
             kMethod,
             nullptr,
             nullptr},
            {"create_many",
             {required("user"), required("model"), required("data"), none("session")},
             kMethod,
             kCreateManyDoc,
             nullptr},
            {"update",
             {required("user"), required("model"), required("data"), none("session")},
             kMethod,
             nullptr,
             nullptr},
            {"_update",
             {required("user"), required("model"), required("data"), required("session")},
             kMethod,
             nullptr,
             nullptr},
            {"update_many",
             {required("user"), required("model"), required("data"), none("keys"), none("session")},
             kMethod,
             kUpdateManyDoc,
             nullptr},
            {"delete",
             {required("user"), required("model"), required("id"), none("session")},
             kMethod,
             nullptr,
             nullptr},
            {"_delete",
             {required("user"), required("model"), required("id"), required("session")},
             kMethod,
             nullptr,
             nullptr},
            {"relation",
             {required("user"), required("link_model"), none("from_key"), none("from_data"),
              none("to_key"), none("to_data"), none("session")},
             kMethod,
             nullptr,
             nullptr},
            {"relation_update",
             {required("user"), required("relation_model"), none("add_data"), none("del_data"),
              none("session")},
             kMethod,
             nullptr,
             nullptr},
            {"_update_rel",
             {required("sess"), required("user"), required("add_data"), required("t"),
              required("info")},
             kMethod,
             nullptr,
             nullptr},
            {"_del_rel",
             {required("sess"), required("del_data"), required("t")},
             kMethod,
             nullptr,
             nullptr},
            {"beautify_display_name", {required("name")}, kStatic, nullptr, nullptr},
            {"generate_table_columns",
             {required("s"), required("model"), required("t"), none("columns"), none("alias"),
              yes("is_main"), none("info")},
             kMethod,
             nullptr,
             nullptr},
            {"generate_columns",
             {required("model"), required("info"), none("session")},
             kMethod,
             nullptr,
             nullptr},
            {"_generate_columns",
             {required("model"), required("info"), required("s")},
             kMethod,
             nullptr,
             nullptr},
            {"sync_model", {required("model"), none("session")}, kMethod, nullptr, nullptr},
            {"find_dict_domains", {shared_list("domains")}, kMethod, nullptr, nullptr},
            {"find_link_domains",
             {required("user"), required("info")},
             kMethod,
             kFindLinkDomainsDoc,
             nullptr},
            {"primary_key_cond", {required("data"), required("t")}, kMethod, nullptr, nullptr},
            {"primary_key_cond_list",
             {required("data"), required("t")},
             kMethod,
             kPrimaryKeyCondListDoc,
             nullptr},
            {"normalize_create_entity",
             {required("user"), required("data"), required("info")},
             kMethod,
             nullptr,
             nullptr},
            {"generate_seq", {required("name"), required("user")}, kMethod, nullptr, nullptr},
            {"normalize_create_entity_list",
             {required("user"), required("data"), required("info")},
             kMethod,
             nullptr,
             nullptr},
            {"normalize_update_entity",
             {required("user"), required("data"), required("info")},
             kMethod,
             nullptr,
             nullptr},
            {"normalize_update_entity_list",
             {required("user"), required("data"), required("info")},
             kMethod,
             nullptr,
             nullptr},
        }};
    return tessaly;
}

}  // namespace tessaly
