// catalogue_dependencies.h: the RDB$DEPENDENCIES rows of objects defined
// by BLR (views, triggers, computed fields, procedures): collected from a
// parse, stored once each, erased, listed, and the refusal of a drop while
// something still depends on the object.
#pragma once

// A row {RDB$DEPENDENT_NAME, RDB$DEPENDED_ON_NAME, RDB$FIELD_NAME (null
// without a field), RDB$DEPENDENT_TYPE, RDB$DEPENDED_ON_TYPE} says that the
// dependent object uses the other one (or that field of it).  The object
// types are the catalogue's: 0 relation, 1 view, 2 trigger, 3 computed
// field, 4 validation, 5 procedure, 6 expression index, 7 exception, 8 user,
// 9 field, 10 index, 14 generator, 15 external function, 16 blob filter.
// Storing never makes a second equal row.  The rows are written and erased
// in the database's system transaction.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/requests/blr/blr_parser.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/storage/blobs/blob.h"

namespace Kolvane {

enum class DependencyType : int16_t {
    relation = 0,
    view = 1,
    trigger = 2,
    computed_field = 3,
    validation = 4,
    procedure = 5,
    expression_index = 6,
    exception = 7,
    user = 8,
    field = 9,
    index = 10,
    generator = 14,
    function = 15,
    blob_filter = 16,
};

// Parses the object's BLR (blr when given, else the blob) bound to
// relation (may be null) with dependency collection, trigger contexts for
// a trigger, then stores what the parse collected under the object's name.
// A computed field is recorded under the name of its domain: the
// RDB$FIELD_SOURCE of that field (object_name) of the relation.  With
// request, the parse is also built into a compiled request given back
// there; with scratch the parse record is given back (the caller releases
// it), else it is released here.  -> the parse tree.
TreeNode* META_collect_dependencies(EngineContext* context, RelationBlock* relation, const uint8_t* blr,
                                    size_t length, const ParseScratch* outer, const BlobId& blob,
                                    KEX_REQ** request, ParseScratch** scratch, std::string_view object_name,
                                    DependencyType object_type);

// Stores a row for every dependency the parse collected (popping them):
// on relations (with the field when one is named), procedures, exceptions,
// generators and external functions.
void META_store_dependencies(EngineContext* context, ParseScratch* scratch, std::string_view dependent_name,
                             DependencyType dependent_type);

// Erases the object's rows.
void META_erase_dependencies(EngineContext* context, std::string_view dependent_name, DependencyType dependent_type);

// The distinct objects that depend on the object (or, with a field, on
// that field of it), in order of type and name.
struct DependentObject {
    std::string name;
    DependencyType type = DependencyType::relation;
};
std::vector<DependentObject> META_dependents(EngineContext* context, std::string_view object,
                                             DependencyType object_type, std::string_view field = {});

// Refuses the drop of an object (or of a column of it) while objects
// depend on it, but for the dependents that being_dropped says go with it
// (for example in the same transaction): "unsuccessful metadata update",
// "cannot delete", the object ("COLUMN %s" for a column, else "TABLE %s",
// "PROCEDURE %s", "EXCEPTION %s", "GENERATOR %s" or "UDF %s"), then
// "there are %ld dependencies" with the count of the first dependent type
// (0 to 10) that has any.
using DependentDropped = std::function<bool(const DependentObject&)>;
void META_refuse_if_depended_on(EngineContext* context, std::string_view object, std::string_view column,
                                DependencyType object_type, const DependentDropped& being_dropped = {});

}  // namespace Kolvane
