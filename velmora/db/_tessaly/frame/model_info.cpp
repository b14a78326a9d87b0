/*
 * Builds and caches the description of one model as one user sees it. describe_model reads the
 * model's _model row joined to its _model_table rows and resolves each named table against the
 * handle's reflected tables. It then reads the model's _prop rows, drops the ones the user's
 * property ACL hides, and fills in lookup tables and missing data types. model_info puts that
 * behind a cache keyed by entity and user id. The ModelInfo methods read the model mapping, tables
 * dict and join_tables list that describe_model leaves on the info object.
 */
#include "model_info.h"

#include "../python/names.h"
#include "../python/objects.h"
#include "../python/values.h"
#include "cache_key.h"
#include "namespace.h"
#include "read_through.h"

namespace tessaly::frame {
namespace {

// One row per _model_table row of the model (or one row with null "mt." labels).
const char* const kModelQuery =
    "select _model.*, mt.table as \"mt.table\", mt.columns as \"mt.columns\", "
    "mt.join as \"mt.join\", mt.alias as \"mt.alias\", mt.order as \"mt.order\" "
    "from _model left join _model_table mt on _model.model = mt.model "
    "where _model.model=:model order by mt.order asc";

// Every _prop row of the model is read, hidden or not; describe_model drops the user's hidden
// properties after the read.
const char* const kPropQuery = "select * from _prop where model=:model";

// Called once per joined row. The _model columns repeat on every row, so each call writes the same
// values again and the mapping ends as the last row leaves it.
void fill_model_mapping(py::handle model, py::handle row) {
    model[TS_NAME(id)] = item(row, TS_NAME(id));
    for (py::handle key : {TS_NAME(model), TS_NAME(table), TS_NAME(alias), TS_NAME(where),
                           TS_NAME(groupBy), TS_NAME(orderBy), TS_NAME(sql), TS_NAME(spName),
                           TS_NAME(spParams), TS_NAME(distinctEnabled), TS_NAME(uiData)}) {
        model[key] = get(row, key);
    }
    py::object columns = get(row, TS_NAME(columns));
    // A non-empty column list such as "id,name" becomes its comma-separated pieces; an empty or
    // null value is stored as read.
    model[TS_NAME(columns)] = truthy(columns) ? split(columns, TS_STR(",")) : columns;
    model[TS_NAME(displayName)] = item(row, TS_NAME(displayName));
}

// When the left join finds no _model_table row, every mt. value is null, so the entry's table is
// null and describe_model skips it.
py::dict join_table_entry(py::handle row) {
    py::dict entry;
    entry[TS_NAME(table)] = item(row, TS_STR("mt.table"));
    py::object columns = item(row, TS_STR("mt.columns"));
    entry[TS_NAME(columns)] = columns.is_none() ? columns : split(columns, TS_STR(","));
    entry[TS_NAME(alias)] = item(row, TS_STR("mt.alias"));
    entry[TS_NAME(join)] = item(row, TS_STR("mt.join"));
    entry[TS_NAME(order)] = item(row, TS_STR("mt.order"));
    return entry;
}

// Registers a reflected table under its own name and, when given, an alias.
void register_table(py::dict tables, py::handle table, py::handle alias) {
    // A later registration under the same key replaces an earlier one. The main table is
    // registered after the join tables, so it wins over a join table with the same name or alias.
    tables[table.attr(TS_NAME(name))] = table;
    if (truthy(alias)) tables[alias] = table;
}

// The property steps: registers the lookup table of a taken property and
// fills an empty dataType from its reflected column.
void describe_property(py::handle self, py::handle reflected, py::dict tables, py::handle prop) {
    py::object table_name = prop.attr(TS_NAME(table));
    // A property with no table, or whose table the handle has not reflected, gets neither a lookup
    // table nor a dataType.
    if (!truthy(table_name)) return;
    py::object table = get(reflected, table_name);
    if (table.is_none()) return;
    py::object object_name = prop.attr(TS_NAME(transObjectName));
    py::object trans_table = prop.attr(TS_NAME(transTable));
    if (truthy(object_name) && truthy(trans_table)) {
        // The first item of table_column's result is the lookup table. When it is None the step
        // returns before dataType is looked at, so such a property keeps its dataType as read.
        py::object lookup = self.attr(TS_NAME(table_column))(trans_table)[py::int_(0)];
        if (lookup.is_none()) return;
        tables[object_name] = lookup;
    }
    // A dataType given in the _prop row is kept; only an empty one is guessed from the reflected
    // column that `column` names.
    if (truthy(prop.attr(TS_NAME(dataType)))) return;
    py::object column = get(table.attr(TS_NAME(c)), prop.attr(TS_NAME(column)));
    if (column.is_none()) return;
    prop.attr(TS_NAME(dataType)) = self.attr(TS_NAME(guess_column_type))(column);
}

// A description that lacks the main table it names, for a model that reads
// no SQL text instead. Such a table may be missing from the handle's tables
// for a moment only (it is being created, or a handle's tables are being
// re-read), so the description serves this call and is not kept.
bool lacks_named_main_table(py::handle info) {
    // A model whose main table was found does not count, nor one that names no table or reads SQL
    // text. Table "orders" with no reflected "orders" and no sql counts; the same model with sql
    // set does not.
    if (!info.attr(TS_NAME(main_table)).is_none()) return false;
    py::object model = info.attr(TS_NAME(model));
    return truthy(item(model, TS_NAME(table))) && !truthy(item(model, TS_NAME(sql)));
}

}  // namespace

// Every field starts empty, so a ModelInfo that no model row filled has model None, main_table
// None and empty tables, props and join_tables.
py::object model_info_init(Args a) {
    py::handle self = a[0];
    self.attr(TS_NAME(model)) = py::none();
    self.attr(TS_NAME(main_table)) = py::none();
    self.attr(TS_NAME(tables)) = py::dict();
    self.attr(TS_NAME(props)) = py::dict();
    self.attr(TS_NAME(join_tables)) = py::list();
    return py::none();
}

py::object model_info_main_table_name(Args a) {
    py::object model = a[0].attr(TS_NAME(model));
    if (!truthy(model)) return py::none();
    return item(model, TS_NAME(table));
}

py::object model_info_table_name(Args a) {
    py::object model = a[0].attr(TS_NAME(model));
    py::handle table = a[1];
    // Only the model's main table is renamed to its alias. With table "orders" and alias "o",
    // "orders" gives "o" and "items" gives "items"; an empty alias leaves the main table's own
    // name.
    if (equal(table, item(model, TS_NAME(table)))) {
        py::object alias = item(model, TS_NAME(alias));
        if (truthy(alias)) return alias;
    }
    return py::reinterpret_borrow<py::object>(table);
}

py::object model_info_db_table(Args a) {
    py::handle self = a[0];
    py::handle alias = a[1];
    py::object model = self.attr(TS_NAME(model));
    py::object tables = self.attr(TS_NAME(tables));
    py::object main_name = item(model, TS_NAME(table));
    if (equal(alias, main_name) || equal(alias, item(model, TS_NAME(alias)))) {
        return get(tables, main_name);
    }
    // Join tables are tried in mt.order, and the first whose name or alias matches wins; the
    // result is None when none matches.
    for (py::handle entry : self.attr(TS_NAME(join_tables))) {
        py::object name = item(entry, TS_NAME(table));
        if (equal(name, alias) || equal(item(entry, TS_NAME(alias)), alias)) {
            return get(tables, name);
        }
    }
    return py::none();
}

py::object describe_model(py::handle self, py::handle entity, py::handle user, py::handle session) {
    // ModelInfo and Dict are looked up in the module namespace on each call, so rebinding either
    // takes effect on the next description.
    py::object info = module_global(TS_NAME(ModelInfo))();
    py::object db = self.attr(TS_NAME(db));
    py::object rows = db.attr(TS_NAME(query))(kModelQuery, py::arg("model") = entity,
                                              py::arg("session") = session);
    // When the entity has no _model row, the result is None rather than an empty description.
    if (!truthy(rows)) return py::none();

    py::object model = module_global(TS_NAME(Dict))();
    info.attr(TS_NAME(model)) = model;
    py::dict tables;
    py::object reflected = db.attr(TS_NAME(tables));
    py::object join_tables = info.attr(TS_NAME(join_tables));
    for (py::handle row : rows) {
        fill_model_mapping(model, row);
        py::dict entry = join_table_entry(row);
        py::object table_name = entry[TS_NAME(table)];
        // A row with no _model_table match, or one naming a table the handle has not reflected,
        // leaves no join entry and no registered table.
        if (!truthy(table_name)) continue;
        py::object table = get(reflected, table_name);
        if (table.is_none()) continue;
        register_table(tables, table, entry[TS_NAME(alias)]);
        join_tables.attr(TS_NAME(append))(entry);
    }

    // main_table is set even when it is None, which is what lacks_named_main_table checks later.
    py::object main_table = get(reflected, item(model, TS_NAME(table)));
    info.attr(TS_NAME(main_table)) = main_table;
    if (!main_table.is_none()) register_table(tables, main_table, item(model, TS_NAME(alias)));

    py::object prop_rows = db.attr(TS_NAME(query))(kPropQuery, py::arg("model") = entity,
                                                   py::arg("session") = session);
    // Without a user no property is hidden; with one, acl_prop gives the names hidden from that
    // user id.
    py::object hidden = truthy(user) ? self.attr(TS_NAME(acl_prop))(user.attr(TS_NAME(id)), entity)
                                     : py::object(py::set());
    py::dict props;
    for (py::handle prop : prop_rows) {
        py::object name = prop.attr(TS_NAME(name));
        if (contains(hidden, name)) continue;
        props[name] = prop;
        // Hidden properties are neither kept nor described, so their lookup tables are never
        // registered.
        describe_property(self, reflected, tables, prop);
    }
    // tables and props replace the object's empty defaults only here, after every property is
    // described.
    info.attr(TS_NAME(props)) = props;
    info.attr(TS_NAME(tables)) = tables;
    return info;
}

py::object model_info(Args a) {
    py::handle self = a[0];
    py::handle entity = a[1];
    py::handle user = a[2];
    py::handle session = a[3];

    // The user id is part of the key because hidden properties differ per user; a call with no
    // user uses the empty text as its id.
    py::object uid = truthy(user) ? user.attr(TS_NAME(id)) : py::str("");
    py::str key = cache_key("/model/", {entity, uid});
    py::object cached = self.attr(TS_NAME(_read_cache))(key);
    if (!cached.is_none()) return cached;
    const CacheWriteBack write_back(self, session);
    py::object info = describe_model(self, entity, user, session);
    // A missing model is not stored, so a model added later is found on the next call. A
    // description that lacks its named main table serves only this call.
    if (!info.is_none() && !lacks_named_main_table(info)) write_back.store(key, info);
    return info;
}

}  // namespace tessaly::frame
