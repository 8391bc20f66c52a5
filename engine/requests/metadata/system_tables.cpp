// system_tables.cpp: the compiled-in tables of the system catalogue.
#include "engine/requests/metadata/system_tables.h"

#include <iterator>

#include "engine/data/values/data_types.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/requests/metadata/system_trigger_blr.h"

namespace Kolvane {

namespace {

// Defaults of domains: version 5 BLR of an ASCII text literal.
constexpr uint8_t kDeferrableDefault[] = {5, blr_literal, blr_text2, 2, 0, 2, 0, 'N', 'O', blr_eoc};
// 7 bytes lead the text, FULL takes 4 and blr_eoc 1, which gives the 12 written in the
// RDB$MATCH_OPTION row of kDomains. The word 4, 0 holds the text length low byte first, so a
// changed text needs this word and the row's 12 changed with it.
constexpr uint8_t kMatchOptionDefault[] = {5, blr_literal, blr_text2, 2, 0, 4, 0, 'F', 'U', 'L', 'L', blr_eoc};
// RESTRICT has 8 letters, so the array is 7 + 8 + 1 = 16 bytes, the length that the RDB$RULE row
// gives; the closing blr_eoc is part of that length.
constexpr uint8_t kRuleDefault[] = {5, blr_literal, blr_text2, 2, 0, 8, 0, 'R', 'E', 'S', 'T', 'R', 'I', 'C', 'T', blr_eoc};

// Each row's id must equal its position: build_one takes a domain by position, while
// SYSMETA_field_domain searches for the id. A new domain therefore goes at the end, since a row
// put in between would shift every later one and give the field tables below wrong types. The
// values are id, name, type, length, character set or blob subtype, and the default's BLR with its
// byte length. A VARCHAR length counts text only; descriptor_of adds the 2-byte count. Character
// set 3 is UNICODE_FSS in kCharsets.
constexpr SystemDomain kDomains[] = {
    {0, "RDB$VIEW_CONTEXT", DT_SMALLINT, 2, 0, nullptr, 0},
    {1, "RDB$CONTEXT_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {2, "RDB$DESCRIPTION", DT_BLOB, 8, 1, nullptr, 0},
    {3, "RDB$EDIT_STRING", DT_VARCHAR, 125, 0, nullptr, 0},
    {4, "RDB$FIELD_ID", DT_SMALLINT, 2, 0, nullptr, 0},
    {5, "RDB$FIELD_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {6, "RDB$SYSTEM_FLAG", DT_SMALLINT, 2, 0, nullptr, 0},
    {7, "RDB$INDEX_ID", DT_SMALLINT, 2, 0, nullptr, 0},
    {8, "RDB$INDEX_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {9, "RDB$FIELD_LENGTH", DT_SMALLINT, 2, 0, nullptr, 0},
    {10, "RDB$FIELD_POSITION", DT_SMALLINT, 2, 0, nullptr, 0},
    {11, "RDB$FIELD_SCALE", DT_SMALLINT, 2, 0, nullptr, 0},
    {12, "RDB$FIELD_TYPE", DT_SMALLINT, 2, 0, nullptr, 0},
    {13, "RDB$FORMAT", DT_SMALLINT, 2, 0, nullptr, 0},
    {14, "RDB$DBKEY_LENGTH", DT_SMALLINT, 2, 0, nullptr, 0},
    {15, "RDB$PAGE_NUMBER", DT_INTEGER, 4, 0, nullptr, 0},
    {16, "RDB$PAGE_SEQUENCE", DT_INTEGER, 4, 0, nullptr, 0},
    {17, "RDB$PAGE_TYPE", DT_SMALLINT, 2, 0, nullptr, 0},
    {18, "RDB$QUERY_HEADER", DT_BLOB, 8, 1, nullptr, 0},
    {19, "RDB$RELATION_ID", DT_SMALLINT, 2, 0, nullptr, 0},
    {20, "RDB$RELATION_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {21, "RDB$SEGMENT_COUNT", DT_SMALLINT, 2, 0, nullptr, 0},
    {22, "RDB$SEGMENT_LENGTH", DT_SMALLINT, 2, 0, nullptr, 0},
    {23, "RDB$SOURCE", DT_BLOB, 8, 1, nullptr, 0},
    {24, "RDB$FIELD_SUB_TYPE", DT_SMALLINT, 2, 0, nullptr, 0},
    {25, "RDB$VIEW_BLR", DT_BLOB, 8, 2, nullptr, 0},
    {26, "RDB$VALIDATION_BLR", DT_BLOB, 8, 2, nullptr, 0},
    {27, "RDB$VALUE", DT_BLOB, 8, 2, nullptr, 0},
    {28, "RDB$SECURITY_CLASS", DT_CHAR, 31, 3, nullptr, 0},
    {29, "RDB$ACL", DT_BLOB, 8, 3, nullptr, 0},
    {30, "RDB$FILE_NAME", DT_VARCHAR, 253, 0, nullptr, 0},
    {31, "RDB$FILE_SEQUENCE", DT_SMALLINT, 2, 0, nullptr, 0},
    {32, "RDB$FILE_START", DT_INTEGER, 4, 0, nullptr, 0},
    {33, "RDB$FILE_LENGTH", DT_INTEGER, 4, 0, nullptr, 0},
    {34, "RDB$FILE_FLAGS", DT_SMALLINT, 2, 0, nullptr, 0},
    {35, "RDB$TRIGGER_BLR", DT_BLOB, 8, 2, nullptr, 0},
    {36, "RDB$TRIGGER_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {37, "RDB$GENERIC_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {38, "RDB$FUNCTION_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {39, "RDB$EXTERNAL_NAME", DT_CHAR, 31, 0, nullptr, 0},
    {40, "RDB$TYPE_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {41, "RDB$DIMENSIONS", DT_SMALLINT, 2, 0, nullptr, 0},
    {42, "RDB$RUNTIME", DT_BLOB, 8, 5, nullptr, 0},
    {43, "RDB$TRIGGER_SEQUENCE", DT_SMALLINT, 2, 0, nullptr, 0},
    {44, "RDB$GENERIC_TYPE", DT_SMALLINT, 2, 0, nullptr, 0},
    {45, "RDB$TRIGGER_TYPE", DT_SMALLINT, 2, 0, nullptr, 0},
    {46, "RDB$OBJECT_TYPE", DT_SMALLINT, 2, 0, nullptr, 0},
    {47, "RDB$MECHANISM", DT_SMALLINT, 2, 0, nullptr, 0},
    {48, "RDB$DESCRIPTOR", DT_BLOB, 8, 6, nullptr, 0},
    {49, "RDB$FUNCTION_TYPE", DT_SMALLINT, 2, 0, nullptr, 0},
    {50, "RDB$TRANSACTION_ID", DT_INTEGER, 4, 0, nullptr, 0},
    {51, "RDB$TRANSACTION_STATE", DT_SMALLINT, 2, 0, nullptr, 0},
    {52, "RDB$TIMESTAMP", DT_TIMESTAMP, 8, 0, nullptr, 0},
    {53, "RDB$TRANSACTION_DESCRIPTION", DT_BLOB, 8, 7, nullptr, 0},
    {54, "RDB$MESSAGE", DT_VARCHAR, 78, 0, nullptr, 0},
    {55, "RDB$MESSAGE_NUMBER", DT_SMALLINT, 2, 0, nullptr, 0},
    {56, "RDB$USER", DT_CHAR, 31, 3, nullptr, 0},
    {57, "RDB$PRIVILEGE", DT_CHAR, 6, 0, nullptr, 0},
    {58, "RDB$EXTERNAL_DESCRIPTION", DT_BLOB, 8, 8, nullptr, 0},
    {59, "RDB$SHADOW_NUMBER", DT_SMALLINT, 2, 0, nullptr, 0},
    {60, "RDB$GENERATOR_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {61, "RDB$GENERATOR_ID", DT_SMALLINT, 2, 0, nullptr, 0},
    {62, "RDB$BOUND", DT_INTEGER, 4, 0, nullptr, 0},
    {63, "RDB$DIMENSION", DT_SMALLINT, 2, 0, nullptr, 0},
    {64, "RDB$STATISTICS", DT_DOUBLE, 8, 0, nullptr, 0},
    {65, "RDB$NULL_FLAG", DT_SMALLINT, 2, 0, nullptr, 0},
    {66, "RDB$CONSTRAINT_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {67, "RDB$CONSTRAINT_TYPE", DT_CHAR, 11, 0, nullptr, 0},
    {68, "RDB$DEFERRABLE", DT_CHAR, 3, 0, kDeferrableDefault, 10},
    {69, "RDB$MATCH_OPTION", DT_CHAR, 7, 0, kMatchOptionDefault, 12},
    {70, "RDB$RULE", DT_CHAR, 11, 0, kRuleDefault, 16},
    {71, "RDB$FILE_PARTITIONS", DT_SMALLINT, 2, 0, nullptr, 0},
    {72, "RDB$PROCEDURE_BLR", DT_BLOB, 8, 2, nullptr, 0},
    {73, "RDB$PROCEDURE_ID", DT_SMALLINT, 2, 0, nullptr, 0},
    {74, "RDB$PROCEDURE_PARAMETERS", DT_SMALLINT, 2, 0, nullptr, 0},
    {75, "RDB$PROCEDURE_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {76, "RDB$PARAMETER_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {77, "RDB$PARAMETER_NUMBER", DT_SMALLINT, 2, 0, nullptr, 0},
    {78, "RDB$PARAMETER_TYPE", DT_SMALLINT, 2, 0, nullptr, 0},
    {79, "RDB$CHARACTER_SET_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {80, "RDB$CHARACTER_SET_ID", DT_SMALLINT, 2, 0, nullptr, 0},
    {81, "RDB$COLLATION_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {82, "RDB$COLLATION_ID", DT_SMALLINT, 2, 0, nullptr, 0},
    {83, "RDB$NUMBER_OF_CHARACTERS", DT_INTEGER, 4, 0, nullptr, 0},
    {84, "RDB$EXCEPTION_NAME", DT_CHAR, 31, 3, nullptr, 0},
    {85, "RDB$EXCEPTION_NUMBER", DT_INTEGER, 4, 0, nullptr, 0},
    {86, "RDB$FILE_P_OFFSET", DT_INTEGER, 4, 0, nullptr, 0},
    {87, "RDB$FIELD_PRECISION", DT_SMALLINT, 2, 0, nullptr, 0},
};
// Compares the number of rows with the declared constant and so stops a row added or lost on one
// side only. It does not see a wrong order or an id that differs from its position.
static_assert(std::size(kDomains) == kSystemDomainCount);

// Fields in field-id order: name, domain, update flag, lowest structure
// version (0: every version).
constexpr SystemField kPagesFields[] = {
    {"RDB$PAGE_NUMBER", 15, 0, 0},
    {"RDB$RELATION_ID", 19, 0, 0},
    {"RDB$PAGE_SEQUENCE", 16, 0, 0},
    {"RDB$PAGE_TYPE", 17, 0, 0},
};
// lay_out puts 4 bytes of null flags first, the blob id at 4, the relation id at 12, then the two
// 31-byte names at 14 and 45, which CHAR alignment leaves unpadded, so the record ends at 76.
constexpr SystemField kDatabaseFields[] = {
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$RELATION_ID", 19, 0, 0},
    {"RDB$SECURITY_CLASS", 28, 1, 0},
    {"RDB$CHARACTER_SET_NAME", 79, 1, 0},
};
// The 0xA0 of RDB$FIELD_PRECISION is the only minimum here that is not 0. For a 9.x database
// SYSMETA_fit_to_ods cuts that field and keeps 27, ids 0 to 26, with a record of 306 bytes in
// place of 308. A field added later has to follow it with a minimum no lower than its own, because
// the cut starts at the first field that is too new.
constexpr SystemField kFieldsFields[] = {
    {"RDB$FIELD_NAME", 5, 1, 0},
    {"RDB$QUERY_NAME", 5, 1, 0},
    {"RDB$VALIDATION_BLR", 26, 1, 0},
    {"RDB$VALIDATION_SOURCE", 23, 1, 0},
    {"RDB$COMPUTED_BLR", 27, 1, 0},
    {"RDB$COMPUTED_SOURCE", 23, 1, 0},
    {"RDB$DEFAULT_VALUE", 27, 1, 0},
    {"RDB$DEFAULT_SOURCE", 23, 1, 0},
    {"RDB$FIELD_LENGTH", 9, 1, 0},
    {"RDB$FIELD_SCALE", 11, 1, 0},
    {"RDB$FIELD_TYPE", 12, 1, 0},
    {"RDB$FIELD_SUB_TYPE", 24, 1, 0},
    {"RDB$MISSING_VALUE", 27, 1, 0},
    {"RDB$MISSING_SOURCE", 23, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 0, 0},
    {"RDB$QUERY_HEADER", 18, 1, 0},
    {"RDB$SEGMENT_LENGTH", 22, 1, 0},
    {"RDB$EDIT_STRING", 3, 1, 0},
    {"RDB$EXTERNAL_LENGTH", 9, 1, 0},
    {"RDB$EXTERNAL_SCALE", 11, 1, 0},
    {"RDB$EXTERNAL_TYPE", 12, 1, 0},
    {"RDB$DIMENSIONS", 41, 1, 0},
    {"RDB$NULL_FLAG", 65, 1, 0},
    {"RDB$CHARACTER_LENGTH", 9, 1, 0},
    {"RDB$COLLATION_ID", 82, 1, 0},
    {"RDB$CHARACTER_SET_ID", 80, 1, 0},
    {"RDB$FIELD_PRECISION", 87, 1, 0xA0},
};
constexpr SystemField kIndexSegmentsFields[] = {
    {"RDB$INDEX_NAME", 8, 1, 0},
    {"RDB$FIELD_NAME", 5, 1, 0},
    {"RDB$FIELD_POSITION", 10, 1, 0},
};
// RDB$INDEX_ID holds the engine's index id plus 1, so the engine's index 0 is stored as 1. The
// flag-like fields borrow domain 6, RDB$SYSTEM_FLAG, for its SMALLINT type. RDB$STATISTICS is a
// DOUBLE of 8 bytes but is aligned to 4 only: it starts at 136 and the record ends at 144.
constexpr SystemField kIndicesFields[] = {
    {"RDB$INDEX_NAME", 8, 1, 0},
    {"RDB$RELATION_NAME", 20, 1, 0},
    {"RDB$INDEX_ID", 7, 0, 0},
    {"RDB$UNIQUE_FLAG", 6, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$SEGMENT_COUNT", 21, 1, 0},
    {"RDB$INDEX_INACTIVE", 6, 1, 0},
    {"RDB$INDEX_TYPE", 6, 1, 0},
    {"RDB$FOREIGN_KEY", 20, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 0, 0},
    {"RDB$EXPRESSION_BLR", 27, 1, 0},
    {"RDB$EXPRESSION_SOURCE", 23, 1, 0},
    {"RDB$STATISTICS", 64, 1, 0},
};
// The five names in front take bytes 4 to 159; RDB$EDIT_STRING, a VARCHAR, is then rounded up to
// 160 and takes 127 bytes, so RDB$FIELD_POSITION starts at 288. Moving a field changes its id and
// the offsets of those behind it, and records already stored for this relation depend on both.
constexpr SystemField kRelationFieldsFields[] = {
    {"RDB$FIELD_NAME", 5, 1, 0},
    {"RDB$RELATION_NAME", 20, 1, 0},
    {"RDB$FIELD_SOURCE", 5, 1, 0},
    {"RDB$QUERY_NAME", 5, 1, 0},
    {"RDB$BASE_FIELD", 5, 1, 0},
    {"RDB$EDIT_STRING", 3, 1, 0},
    {"RDB$FIELD_POSITION", 10, 1, 0},
    {"RDB$QUERY_HEADER", 18, 1, 0},
    {"RDB$UPDATE_FLAG", 6, 1, 0},
    {"RDB$FIELD_ID", 4, 0, 0},
    {"RDB$VIEW_CONTEXT", 0, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$DEFAULT_VALUE", 27, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 0, 0},
    {"RDB$SECURITY_CLASS", 28, 1, 0},
    {"RDB$COMPLEX_NAME", 5, 1, 0},
    {"RDB$NULL_FLAG", 65, 1, 0},
    {"RDB$DEFAULT_SOURCE", 23, 1, 0},
    {"RDB$COLLATION_ID", 82, 1, 0},
};
// RDB$RELATION_NAME is field 8 and RDB$RELATION_ID field 3, the two that the catalogue lookups by
// name and by id search for. RDB$EXTERNAL_FILE takes 253 + 2 = 255 bytes from 100 to 355, so the
// blob id after it starts at 356.
constexpr SystemField kRelationsFields[] = {
    {"RDB$VIEW_BLR", 25, 1, 0},
    {"RDB$VIEW_SOURCE", 23, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$RELATION_ID", 19, 0, 0},
    {"RDB$SYSTEM_FLAG", 6, 0, 0},
    {"RDB$DBKEY_LENGTH", 14, 0, 0},
    {"RDB$FORMAT", 13, 0, 0},
    {"RDB$FIELD_ID", 4, 0, 0},
    {"RDB$RELATION_NAME", 20, 1, 0},
    {"RDB$SECURITY_CLASS", 28, 1, 0},
    {"RDB$EXTERNAL_FILE", 30, 1, 0},
    {"RDB$RUNTIME", 42, 1, 0},
    {"RDB$EXTERNAL_DESCRIPTION", 58, 1, 0},
    {"RDB$OWNER_NAME", 56, 1, 0},
    {"RDB$DEFAULT_CLASS", 28, 1, 0},
    {"RDB$FLAGS", 6, 0, 0},
};
// A view has a row here for each relation it draws on. View and relation name share domain 20, as
// a view is itself a relation.
constexpr SystemField kViewRelationsFields[] = {
    {"RDB$VIEW_NAME", 20, 1, 0},
    {"RDB$RELATION_NAME", 20, 1, 0},
    {"RDB$VIEW_CONTEXT", 0, 1, 0},
    {"RDB$CONTEXT_NAME", 1, 1, 0},
};
// The key is relation id and format number, the pair that CatalogueReader::format_descriptor asks
// by. The record is 16 bytes: flags at 0, the two SMALLINTs at 4 and 6 and the blob id at 8, with
// no padding.
constexpr SystemField kFormatsFields[] = {
    {"RDB$RELATION_ID", 19, 0, 0},
    {"RDB$FORMAT", 13, 0, 0},
    {"RDB$DESCRIPTOR", 48, 0, 0},
};
// RDB$ACL starts at 36, not at 35 where the name ends, since a blob id is aligned to 4. Relations
// such as RDB$RELATIONS and RDB$PROCEDURES hold the name of a class in a field of the same domain
// 28.
constexpr SystemField kSecurityClassesFields[] = {
    {"RDB$SECURITY_CLASS", 28, 1, 0},
    {"RDB$ACL", 29, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
};
constexpr SystemField kFilesFields[] = {
    {"RDB$FILE_NAME", 30, 1, 0},
    {"RDB$FILE_SEQUENCE", 31, 1, 0},
    {"RDB$FILE_START", 32, 1, 0},
    {"RDB$FILE_LENGTH", 33, 1, 0},
    {"RDB$FILE_FLAGS", 34, 1, 0},
    {"RDB$SHADOW_NUMBER", 59, 1, 0},
};
// The first three fields match the values of a kTypes row in order: field name, number and type
// name. RDB$TYPE uses the generic domain 44, since what the number means depends on the field
// named beside it.
constexpr SystemField kTypesFields[] = {
    {"RDB$FIELD_NAME", 5, 1, 0},
    {"RDB$TYPE", 44, 1, 0},
    {"RDB$TYPE_NAME", 40, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 1, 0},
};
// RDB$TRIGGER_TYPE takes the numbers listed under that name in kTypes, for example 1 for
// PRE_STORE. Source and BLR are separate blob ids with a null flag each, so a row can hold one
// without the other.
constexpr SystemField kTriggersFields[] = {
    {"RDB$TRIGGER_NAME", 36, 1, 0},
    {"RDB$RELATION_NAME", 20, 1, 0},
    {"RDB$TRIGGER_SEQUENCE", 43, 1, 0},
    {"RDB$TRIGGER_TYPE", 45, 1, 0},
    {"RDB$TRIGGER_SOURCE", 23, 1, 0},
    {"RDB$TRIGGER_BLR", 35, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$TRIGGER_INACTIVE", 6, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 1, 0},
    {"RDB$FLAGS", 6, 1, 0},
};
// Both names use the generic domain 37 because either end can be one of several kinds of object;
// the two type fields tell which, with the RDB$OBJECT_TYPE numbers of kTypes, such as 0 for
// RELATION and 5 for PROCEDURE.
constexpr SystemField kDependenciesFields[] = {
    {"RDB$DEPENDENT_NAME", 37, 1, 0},
    {"RDB$DEPENDED_ON_NAME", 37, 1, 0},
    {"RDB$FIELD_NAME", 5, 1, 0},
    {"RDB$DEPENDENT_TYPE", 46, 1, 0},
    {"RDB$DEPENDED_ON_TYPE", 46, 1, 0},
};
constexpr SystemField kFunctionsFields[] = {
    {"RDB$FUNCTION_NAME", 38, 1, 0},
    {"RDB$FUNCTION_TYPE", 49, 1, 0},
    {"RDB$QUERY_NAME", 5, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$MODULE_NAME", 30, 1, 0},
    {"RDB$ENTRYPOINT", 39, 1, 0},
    {"RDB$RETURN_ARGUMENT", 10, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 0, 0},
};
// The two fields with minimum 0xA0 stand together at the end, so an older database gets the first
// 8 and a record of 50 bytes instead of 54. A field with minimum 0 put behind them would still be
// cut there, since counting stops at the first field that is too new.
constexpr SystemField kFunctionArgumentsFields[] = {
    {"RDB$FUNCTION_NAME", 38, 1, 0},
    {"RDB$ARGUMENT_POSITION", 10, 1, 0},
    {"RDB$MECHANISM", 47, 1, 0},
    {"RDB$FIELD_TYPE", 12, 0, 0},
    {"RDB$FIELD_SCALE", 11, 0, 0},
    {"RDB$FIELD_LENGTH", 9, 0, 0},
    {"RDB$FIELD_SUB_TYPE", 24, 0, 0},
    {"RDB$CHARACTER_SET_ID", 80, 1, 0},
    {"RDB$FIELD_PRECISION", 87, 1, 0xA0},
    {"RDB$CHARACTER_LENGTH", 9, 1, 0xA0},
};
constexpr SystemField kFiltersFields[] = {
    {"RDB$FUNCTION_NAME", 38, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$MODULE_NAME", 30, 1, 0},
    {"RDB$ENTRYPOINT", 39, 1, 0},
    {"RDB$INPUT_SUB_TYPE", 24, 1, 0},
    {"RDB$OUTPUT_SUB_TYPE", 24, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 0, 0},
};
constexpr SystemField kTriggerMessagesFields[] = {
    {"RDB$TRIGGER_NAME", 36, 1, 0},
    {"RDB$MESSAGE_NUMBER", 55, 1, 0},
    {"RDB$MESSAGE", 54, 1, 0},
};
// RDB$RELATION_NAME has the generic domain 37 here, not 20: a privilege can be on an object other
// than a relation, and RDB$OBJECT_TYPE tells the kind. The domain of a field must therefore be
// taken from its own relation, not from a field of the same name elsewhere.
constexpr SystemField kUserPrivilegesFields[] = {
    {"RDB$USER", 56, 1, 0},
    {"RDB$GRANTOR", 56, 1, 0},
    {"RDB$PRIVILEGE", 57, 1, 0},
    {"RDB$GRANT_OPTION", 6, 1, 0},
    {"RDB$RELATION_NAME", 37, 1, 0},
    {"RDB$FIELD_NAME", 5, 1, 0},
    {"RDB$USER_TYPE", 46, 1, 0},
    {"RDB$OBJECT_TYPE", 46, 1, 0},
};
// RDB$TIMESTAMP has 8 bytes but is aligned to 4: the state ends at 10, so it starts at 12, and the
// blob id follows at 20. SystemBlrWriter::type_of declares it as a 32-bit integer unless exact is
// set.
constexpr SystemField kTransactionsFields[] = {
    {"RDB$TRANSACTION_ID", 50, 1, 0},
    {"RDB$TRANSACTION_STATE", 51, 1, 0},
    {"RDB$TIMESTAMP", 52, 1, 0},
    {"RDB$TRANSACTION_DESCRIPTION", 53, 1, 0},
};
// The id is a SMALLINT, which limits generator ids to 32767.
constexpr SystemField kGeneratorsFields[] = {
    {"RDB$GENERATOR_NAME", 60, 1, 0},
    {"RDB$GENERATOR_ID", 61, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 1, 0},
};
// An array field has one row per dimension. RDB$DIMENSION ends at 38 and the INTEGER bounds start
// at 40 and 44; both are signed, so a range such as -5 to 5 can be stored.
constexpr SystemField kFieldDimensionsFields[] = {
    {"RDB$FIELD_NAME", 5, 1, 0},
    {"RDB$DIMENSION", 63, 1, 0},
    {"RDB$LOWER_BOUND", 62, 1, 0},
    {"RDB$UPPER_BOUND", 62, 1, 0},
};
// RDB$DEFERRABLE and RDB$INITIALLY_DEFERRED share domain 68 and with it the default NO. Every
// field is CHAR, so nothing is padded: the type at 35 has 11 bytes, the relation name starts at
// 46, and the record ends at 114.
constexpr SystemField kRelationConstraintsFields[] = {
    {"RDB$CONSTRAINT_NAME", 66, 1, 0},
    {"RDB$CONSTRAINT_TYPE", 67, 1, 0},
    {"RDB$RELATION_NAME", 20, 1, 0},
    {"RDB$DEFERRABLE", 68, 1, 0},
    {"RDB$INITIALLY_DEFERRED", 68, 1, 0},
    {"RDB$INDEX_NAME", 8, 1, 0},
};
// Domain 70 gives both rules the default RESTRICT, and domain 69 gives the match option FULL.
// RDB$CONST_NAME_UQ holds another constraint's name and so uses domain 66 like the first field.
constexpr SystemField kRefConstraintsFields[] = {
    {"RDB$CONSTRAINT_NAME", 66, 1, 0},
    {"RDB$CONST_NAME_UQ", 66, 1, 0},
    {"RDB$MATCH_OPTION", 69, 1, 0},
    {"RDB$UPDATE_RULE", 70, 1, 0},
    {"RDB$DELETE_RULE", 70, 1, 0},
};
// Ties constraints to triggers by their names alone; either side can be searched, through indexes
// 14 and 40.
constexpr SystemField kCheckConstraintsFields[] = {
    {"RDB$CONSTRAINT_NAME", 66, 1, 0},
    {"RDB$TRIGGER_NAME", 36, 1, 0},
};
constexpr SystemField kLogFilesFields[] = {
    {"RDB$FILE_NAME", 30, 1, 0},
    {"RDB$FILE_SEQUENCE", 31, 1, 0},
    {"RDB$FILE_LENGTH", 33, 1, 0},
    {"RDB$FILE_PARTITIONS", 71, 1, 0},
    {"RDB$FILE_P_OFFSET", 86, 1, 0},
    {"RDB$FILE_FLAGS", 34, 1, 0},
};
// The id, the two parameter counts and the system flag have update flag 0, the other fields 1.
// Both counts share domain 74.
constexpr SystemField kProceduresFields[] = {
    {"RDB$PROCEDURE_NAME", 75, 1, 0},
    {"RDB$PROCEDURE_ID", 73, 0, 0},
    {"RDB$PROCEDURE_INPUTS", 74, 0, 0},
    {"RDB$PROCEDURE_OUTPUTS", 74, 0, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$PROCEDURE_SOURCE", 23, 1, 0},
    {"RDB$PROCEDURE_BLR", 72, 1, 0},
    {"RDB$SECURITY_CLASS", 28, 1, 0},
    {"RDB$OWNER_NAME", 56, 1, 0},
    {"RDB$RUNTIME", 42, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 0, 0},
};
// The parameter name is field 0 and the procedure name field 1, while index 18 orders by procedure
// first. RDB$FIELD_SOURCE has domain 5 like RDB$FIELD_NAME in RDB$FIELDS, whose row describes the
// parameter's type.
constexpr SystemField kProcedureParametersFields[] = {
    {"RDB$PARAMETER_NAME", 76, 1, 0},
    {"RDB$PROCEDURE_NAME", 75, 1, 0},
    {"RDB$PARAMETER_NUMBER", 77, 1, 0},
    {"RDB$PARAMETER_TYPE", 78, 1, 0},
    {"RDB$FIELD_SOURCE", 5, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 0, 0},
};
constexpr SystemField kCharacterSetsFields[] = {
    {"RDB$CHARACTER_SET_NAME", 79, 1, 0},
    {"RDB$FORM_OF_USE", 37, 1, 0},
    {"RDB$NUMBER_OF_CHARACTERS", 83, 1, 0},
    {"RDB$DEFAULT_COLLATE_NAME", 81, 1, 0},
    {"RDB$CHARACTER_SET_ID", 80, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 0, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$FUNCTION_NAME", 38, 1, 0},
    {"RDB$BYTES_PER_CHARACTER", 9, 1, 0},
};
// A collation id counts only within its character set, so both ids are needed to pick a row: id 1
// is DA_DA in set 21 and CS_CZ in set 22.
constexpr SystemField kCollationsFields[] = {
    {"RDB$COLLATION_NAME", 81, 1, 0},
    {"RDB$COLLATION_ID", 82, 1, 0},
    {"RDB$CHARACTER_SET_ID", 80, 1, 0},
    {"RDB$COLLATION_ATTRIBUTES", 44, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 0, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$FUNCTION_NAME", 38, 1, 0},
};
constexpr SystemField kExceptionsFields[] = {
    {"RDB$EXCEPTION_NAME", 84, 1, 0},
    {"RDB$EXCEPTION_NUMBER", 85, 1, 0},
    {"RDB$MESSAGE", 54, 1, 0},
    {"RDB$DESCRIPTION", 2, 1, 0},
    {"RDB$SYSTEM_FLAG", 6, 1, 0},
};
// Role names use domain 56, the same one as RDB$USER in RDB$USER_PRIVILEGES, so a role name fits
// where a user name is stored.
constexpr SystemField kRolesFields[] = {
    {"RDB$ROLE_NAME", 56, 1, 0},
    {"RDB$OWNER_NAME", 56, 1, 0},
};

constexpr SystemRelation kRelations[] = {
    {"RDB$PAGES", 0, 0x80, kPagesFields, std::size(kPagesFields)},
    {"RDB$DATABASE", 1, 0x80, kDatabaseFields, std::size(kDatabaseFields)},
    {"RDB$FIELDS", 2, 0x80, kFieldsFields, std::size(kFieldsFields)},
    {"RDB$INDEX_SEGMENTS", 3, 0x80, kIndexSegmentsFields, std::size(kIndexSegmentsFields)},
    {"RDB$INDICES", 4, 0x80, kIndicesFields, std::size(kIndicesFields)},
    {"RDB$RELATION_FIELDS", 5, 0x80, kRelationFieldsFields, std::size(kRelationFieldsFields)},
    {"RDB$RELATIONS", 6, 0x80, kRelationsFields, std::size(kRelationsFields)},
    {"RDB$VIEW_RELATIONS", 7, 0x80, kViewRelationsFields, std::size(kViewRelationsFields)},
    {"RDB$FORMATS", 8, 0x80, kFormatsFields, std::size(kFormatsFields)},
    {"RDB$SECURITY_CLASSES", 9, 0x80, kSecurityClassesFields, std::size(kSecurityClassesFields)},
    {"RDB$FILES", 10, 0x80, kFilesFields, std::size(kFilesFields)},
    {"RDB$TYPES", 11, 0x80, kTypesFields, std::size(kTypesFields)},
    {"RDB$TRIGGERS", 12, 0x80, kTriggersFields, std::size(kTriggersFields)},
    {"RDB$DEPENDENCIES", 13, 0x80, kDependenciesFields, std::size(kDependenciesFields)},
    {"RDB$FUNCTIONS", 14, 0x80, kFunctionsFields, std::size(kFunctionsFields)},
    {"RDB$FUNCTION_ARGUMENTS", 15, 0x80, kFunctionArgumentsFields, std::size(kFunctionArgumentsFields)},
    {"RDB$FILTERS", 16, 0x80, kFiltersFields, std::size(kFiltersFields)},
    {"RDB$TRIGGER_MESSAGES", 17, 0x80, kTriggerMessagesFields, std::size(kTriggerMessagesFields)},
    {"RDB$USER_PRIVILEGES", 18, 0x80, kUserPrivilegesFields, std::size(kUserPrivilegesFields)},
    {"RDB$TRANSACTIONS", 19, 0x80, kTransactionsFields, std::size(kTransactionsFields)},
    {"RDB$GENERATORS", 20, 0x80, kGeneratorsFields, std::size(kGeneratorsFields)},
    {"RDB$FIELD_DIMENSIONS", 21, 0x80, kFieldDimensionsFields, std::size(kFieldDimensionsFields)},
    {"RDB$RELATION_CONSTRAINTS", 22, 0x80, kRelationConstraintsFields, std::size(kRelationConstraintsFields)},
    {"RDB$REF_CONSTRAINTS", 23, 0x80, kRefConstraintsFields, std::size(kRefConstraintsFields)},
    {"RDB$CHECK_CONSTRAINTS", 24, 0x80, kCheckConstraintsFields, std::size(kCheckConstraintsFields)},
    {"RDB$LOG_FILES", 25, 0x80, kLogFilesFields, std::size(kLogFilesFields)},
    {"RDB$PROCEDURES", 26, 0x80, kProceduresFields, std::size(kProceduresFields)},
    {"RDB$PROCEDURE_PARAMETERS", 27, 0x80, kProcedureParametersFields, std::size(kProcedureParametersFields)},
    {"RDB$CHARACTER_SETS", 28, 0x80, kCharacterSetsFields, std::size(kCharacterSetsFields)},
    {"RDB$COLLATIONS", 29, 0x80, kCollationsFields, std::size(kCollationsFields)},
    {"RDB$EXCEPTIONS", 30, 0x80, kExceptionsFields, std::size(kExceptionsFields)},
    {"RDB$ROLES", 31, 0x90, kRolesFields, std::size(kRolesFields)},
};
// A new relation needs the constant raised too. Its id must also stay below 32, the range the
// cache takes as system relations, which is not checked here.
static_assert(std::size(kRelations) == kSystemRelationCount);

// Segments name the field instead of giving its id, as the same name can have different ids:
// RDB$RELATION_NAME is field 8 in RDB$RELATIONS but 1 in RDB$RELATION_FIELDS. SYSMETA_field_id
// turns a name into the id for a given relation. The number beside the name is 4 for each text
// field and 0 for each numeric field in these arrays.
constexpr SystemIndexSegment kIndex0Segments[] = {{"RDB$RELATION_NAME", 4}};
// Fits the search by relation id, as index 0 fits the one by name.
constexpr SystemIndexSegment kIndex1Segments[] = {{"RDB$RELATION_ID", 0}};
constexpr SystemIndexSegment kIndex2Segments[] = {{"RDB$FIELD_NAME", 4}};
// Finds the relation fields built on one RDB$FIELDS row, which is the reference followed
// backwards.
constexpr SystemIndexSegment kIndex3Segments[] = {{"RDB$FIELD_SOURCE", 4}};
constexpr SystemIndexSegment kIndex4Segments[] = {{"RDB$RELATION_NAME", 4}};
constexpr SystemIndexSegment kIndex5Segments[] = {{"RDB$INDEX_NAME", 4}};
constexpr SystemIndexSegment kIndex6Segments[] = {{"RDB$INDEX_NAME", 4}};
constexpr SystemIndexSegment kIndex7Segments[] = {{"RDB$SECURITY_CLASS", 4}};
constexpr SystemIndexSegment kIndex8Segments[] = {{"RDB$TRIGGER_NAME", 4}};
constexpr SystemIndexSegment kIndex9Segments[] = {{"RDB$FUNCTION_NAME", 4}};
constexpr SystemIndexSegment kIndex10Segments[] = {{"RDB$FUNCTION_NAME", 4}};
constexpr SystemIndexSegment kIndex11Segments[] = {{"RDB$GENERATOR_NAME", 4}};
constexpr SystemIndexSegment kIndex12Segments[] = {{"RDB$CONSTRAINT_NAME", 4}};
constexpr SystemIndexSegment kIndex13Segments[] = {{"RDB$CONSTRAINT_NAME", 4}};
constexpr SystemIndexSegment kIndex14Segments[] = {{"RDB$CONSTRAINT_NAME", 4}};
// The field name leads, so this index helps a search by field name with or without a relation
// name; a search by relation name alone has index 4.
constexpr SystemIndexSegment kIndex15Segments[] = {{"RDB$FIELD_NAME", 4}, {"RDB$RELATION_NAME", 4}};
// The relation id leads and the format number follows, so the formats of one relation lie together
// in number order.
constexpr SystemIndexSegment kIndex16Segments[] = {{"RDB$RELATION_ID", 0}, {"RDB$FORMAT", 0}};
// Both subtypes together find a filter directly; the input subtype alone still narrows the search,
// the output subtype alone does not.
constexpr SystemIndexSegment kIndex17Segments[] = {{"RDB$INPUT_SUB_TYPE", 0}, {"RDB$OUTPUT_SUB_TYPE", 0}};
// The procedure name leads although it is field 1 and the parameter name field 0, so the
// parameters of one procedure lie together.
constexpr SystemIndexSegment kIndex18Segments[] = {{"RDB$PROCEDURE_NAME", 4}, {"RDB$PARAMETER_NAME", 4}};
constexpr SystemIndexSegment kIndex19Segments[] = {{"RDB$CHARACTER_SET_NAME", 4}};
constexpr SystemIndexSegment kIndex20Segments[] = {{"RDB$COLLATION_NAME", 4}};
constexpr SystemIndexSegment kIndex21Segments[] = {{"RDB$PROCEDURE_NAME", 4}};
constexpr SystemIndexSegment kIndex22Segments[] = {{"RDB$PROCEDURE_ID", 0}};
// Lets a procedure be found by id, where index 21 finds it by name.
constexpr SystemIndexSegment kIndex23Segments[] = {{"RDB$EXCEPTION_NAME", 4}};
constexpr SystemIndexSegment kIndex24Segments[] = {{"RDB$EXCEPTION_NUMBER", 0}};
constexpr SystemIndexSegment kIndex25Segments[] = {{"RDB$CHARACTER_SET_ID", 0}};
// Two segments are needed because collation ids start again in each set: id 0 appears in every
// character set.
constexpr SystemIndexSegment kIndex26Segments[] = {{"RDB$COLLATION_ID", 0}, {"RDB$CHARACTER_SET_ID", 0}};
constexpr SystemIndexSegment kIndex27Segments[] = {{"RDB$DEPENDENT_NAME", 4}};
constexpr SystemIndexSegment kIndex28Segments[] = {{"RDB$DEPENDED_ON_NAME", 4}};
// With index 27 on the other end, dependencies can be followed both ways: what an object uses, and
// what uses it.
constexpr SystemIndexSegment kIndex29Segments[] = {{"RDB$RELATION_NAME", 4}};
constexpr SystemIndexSegment kIndex30Segments[] = {{"RDB$USER", 4}};
constexpr SystemIndexSegment kIndex31Segments[] = {{"RDB$RELATION_NAME", 4}};
constexpr SystemIndexSegment kIndex32Segments[] = {{"RDB$TRANSACTION_ID", 0}};
constexpr SystemIndexSegment kIndex33Segments[] = {{"RDB$VIEW_NAME", 4}};
constexpr SystemIndexSegment kIndex34Segments[] = {{"RDB$RELATION_NAME", 4}};
constexpr SystemIndexSegment kIndex35Segments[] = {{"RDB$TRIGGER_NAME", 4}};
constexpr SystemIndexSegment kIndex36Segments[] = {{"RDB$FIELD_NAME", 4}};
constexpr SystemIndexSegment kIndex37Segments[] = {{"RDB$TYPE_NAME", 4}};
constexpr SystemIndexSegment kIndex38Segments[] = {{"RDB$RELATION_NAME", 4}};
// RDB$ROLES is present only from version 9.0, and the index row carries no version of its own, so
// this index can exist only where the relation does.
constexpr SystemIndexSegment kIndex39Segments[] = {{"RDB$ROLE_NAME", 4}};
// Leads from a trigger to its constraint; index 14 leads from the constraint to its triggers.
constexpr SystemIndexSegment kIndex40Segments[] = {{"RDB$TRIGGER_NAME", 4}};
constexpr SystemIndexSegment kIndex41Segments[] = {{"RDB$FOREIGN_KEY", 4}};
// The relation name leads, so the constraints of a relation lie together, and those of one type
// among them are found directly.
constexpr SystemIndexSegment kIndex42Segments[] = {{"RDB$RELATION_NAME", 4}, {"RDB$CONSTRAINT_TYPE", 4}};
constexpr SystemIndexSegment kIndex43Segments[] = {{"RDB$INDEX_NAME", 4}};

// The row with id n uses the segment array of the same number, and the last value repeats by hand
// how many segments that array has. A segment added above needs this number changed as well: index
// 15 has 2, index 0 has 1, and a number too high would lead a reader past the array. The
// relation's name must be spelled as in kRelations, since SYSMETA_relation compares exactly.
constexpr SystemIndex kIndices[] = {
    {0, "RDB$RELATIONS", true, kIndex0Segments, 1},
    {1, "RDB$RELATIONS", false, kIndex1Segments, 1},
    {2, "RDB$FIELDS", true, kIndex2Segments, 1},
    {3, "RDB$RELATION_FIELDS", false, kIndex3Segments, 1},
    {4, "RDB$RELATION_FIELDS", false, kIndex4Segments, 1},
    {5, "RDB$INDICES", true, kIndex5Segments, 1},
    {6, "RDB$INDEX_SEGMENTS", false, kIndex6Segments, 1},
    {7, "RDB$SECURITY_CLASSES", true, kIndex7Segments, 1},
    {8, "RDB$TRIGGERS", true, kIndex8Segments, 1},
    {9, "RDB$FUNCTIONS", true, kIndex9Segments, 1},
    {10, "RDB$FUNCTION_ARGUMENTS", false, kIndex10Segments, 1},
    {11, "RDB$GENERATORS", true, kIndex11Segments, 1},
    {12, "RDB$RELATION_CONSTRAINTS", true, kIndex12Segments, 1},
    {13, "RDB$REF_CONSTRAINTS", true, kIndex13Segments, 1},
    {14, "RDB$CHECK_CONSTRAINTS", false, kIndex14Segments, 1},
    {15, "RDB$RELATION_FIELDS", true, kIndex15Segments, 2},
    {16, "RDB$FORMATS", false, kIndex16Segments, 2},
    {17, "RDB$FILTERS", false, kIndex17Segments, 2},
    {18, "RDB$PROCEDURE_PARAMETERS", true, kIndex18Segments, 2},
    {19, "RDB$CHARACTER_SETS", true, kIndex19Segments, 1},
    {20, "RDB$COLLATIONS", true, kIndex20Segments, 1},
    {21, "RDB$PROCEDURES", true, kIndex21Segments, 1},
    {22, "RDB$PROCEDURES", false, kIndex22Segments, 1},
    {23, "RDB$EXCEPTIONS", true, kIndex23Segments, 1},
    {24, "RDB$EXCEPTIONS", false, kIndex24Segments, 1},
    {25, "RDB$CHARACTER_SETS", true, kIndex25Segments, 1},
    {26, "RDB$COLLATIONS", true, kIndex26Segments, 2},
    {27, "RDB$DEPENDENCIES", false, kIndex27Segments, 1},
    {28, "RDB$DEPENDENCIES", false, kIndex28Segments, 1},
    {29, "RDB$USER_PRIVILEGES", false, kIndex29Segments, 1},
    {30, "RDB$USER_PRIVILEGES", false, kIndex30Segments, 1},
    {31, "RDB$INDICES", false, kIndex31Segments, 1},
    {32, "RDB$TRANSACTIONS", true, kIndex32Segments, 1},
    {33, "RDB$VIEW_RELATIONS", false, kIndex33Segments, 1},
    {34, "RDB$VIEW_RELATIONS", false, kIndex34Segments, 1},
    {35, "RDB$TRIGGER_MESSAGES", false, kIndex35Segments, 1},
    {36, "RDB$FIELD_DIMENSIONS", false, kIndex36Segments, 1},
    {37, "RDB$TYPES", false, kIndex37Segments, 1},
    {38, "RDB$TRIGGERS", false, kIndex38Segments, 1},
    {39, "RDB$ROLES", true, kIndex39Segments, 1},
    {40, "RDB$CHECK_CONSTRAINTS", false, kIndex40Segments, 1},
    {41, "RDB$INDICES", false, kIndex41Segments, 1},
    {42, "RDB$RELATION_CONSTRAINTS", false, kIndex42Segments, 2},
    {43, "RDB$RELATION_CONSTRAINTS", false, kIndex43Segments, 1},
};
// Guards the number of rows only; neither the segment counts nor the relation names above are
// checked at compile time.
static_assert(std::size(kIndices) == kSystemIndexCount);

// Not constexpr: the BLR lies in its own file (constant-initialised there,
// so this table's dynamic initialisation reads it complete).
const SystemTrigger kTriggers[] = {
    {"RDB$TRIGGER_1", "RDB$USER_PRIVILEGES", 3, kSystemTriggerBlr[1].bytes, kSystemTriggerBlr[1].length, 0},
    {"RDB$TRIGGER_2", "RDB$TRIGGERS", 3, kSystemTriggerBlr[2].bytes, kSystemTriggerBlr[2].length, 0},
    {"RDB$TRIGGER_3", "RDB$TRIGGERS", 5, kSystemTriggerBlr[3].bytes, kSystemTriggerBlr[3].length, 0},
    {"RDB$TRIGGER_4", "RDB$RELATIONS", 1, kSystemTriggerBlr[4].bytes, kSystemTriggerBlr[4].length, 0},
    {"RDB$TRIGGER_5", "RDB$RELATIONS", 3, kSystemTriggerBlr[5].bytes, kSystemTriggerBlr[5].length, 0},
    {"RDB$TRIGGER_6", "RDB$GENERATORS", 1, kSystemTriggerBlr[6].bytes, kSystemTriggerBlr[6].length, 0},
    {"RDB$TRIGGER_8", "RDB$USER_PRIVILEGES", 5, kSystemTriggerBlr[8].bytes, kSystemTriggerBlr[8].length, 0},
    {"RDB$TRIGGER_9", "RDB$USER_PRIVILEGES", 1, kSystemTriggerBlr[9].bytes, kSystemTriggerBlr[9].length, 0},
    {"RDB$TRIGGER_10", "RDB$RELATION_CONSTRAINTS", 5, kSystemTriggerBlr[10].bytes, kSystemTriggerBlr[10].length, 0},
    {"RDB$TRIGGER_11", "RDB$RELATION_CONSTRAINTS", 6, kSystemTriggerBlr[11].bytes, kSystemTriggerBlr[11].length, 0},
    {"RDB$TRIGGER_12", "RDB$REF_CONSTRAINTS", 1, kSystemTriggerBlr[12].bytes, kSystemTriggerBlr[12].length, 0},
    {"RDB$TRIGGER_13", "RDB$REF_CONSTRAINTS", 3, kSystemTriggerBlr[13].bytes, kSystemTriggerBlr[13].length, 0},
    {"RDB$TRIGGER_14", "RDB$CHECK_CONSTRAINTS", 3, kSystemTriggerBlr[14].bytes, kSystemTriggerBlr[14].length, 0},
    {"RDB$TRIGGER_15", "RDB$CHECK_CONSTRAINTS", 5, kSystemTriggerBlr[15].bytes, kSystemTriggerBlr[15].length, 0},
    {"RDB$TRIGGER_16", "RDB$CHECK_CONSTRAINTS", 6, kSystemTriggerBlr[16].bytes, kSystemTriggerBlr[16].length, 0},
    {"RDB$TRIGGER_17", "RDB$INDEX_SEGMENTS", 5, kSystemTriggerBlr[17].bytes, kSystemTriggerBlr[17].length, 0},
    {"RDB$TRIGGER_18", "RDB$INDEX_SEGMENTS", 3, kSystemTriggerBlr[18].bytes, kSystemTriggerBlr[18].length, 0},
    {"RDB$TRIGGER_19", "RDB$INDICES", 5, kSystemTriggerBlr[19].bytes, kSystemTriggerBlr[19].length, 0},
    {"RDB$TRIGGER_20", "RDB$INDICES", 3, kSystemTriggerBlr[20].bytes, kSystemTriggerBlr[20].length, 0},
    {"RDB$TRIGGER_21", "RDB$TRIGGERS", 5, kSystemTriggerBlr[21].bytes, kSystemTriggerBlr[21].length, 0},
    {"RDB$TRIGGER_22", "RDB$TRIGGERS", 3, kSystemTriggerBlr[22].bytes, kSystemTriggerBlr[22].length, 0},
    {"RDB$TRIGGER_23", "RDB$RELATION_FIELDS", 5, kSystemTriggerBlr[23].bytes, kSystemTriggerBlr[23].length, 0},
    {"RDB$TRIGGER_24", "RDB$RELATION_FIELDS", 3, kSystemTriggerBlr[24].bytes, kSystemTriggerBlr[24].length, 0},
    {"RDB$TRIGGER_25", "RDB$RELATION_CONSTRAINTS", 3, kSystemTriggerBlr[25].bytes, kSystemTriggerBlr[25].length, 0},
    {"RDB$TRIGGER_26", "RDB$RELATION_CONSTRAINTS", 1, kSystemTriggerBlr[26].bytes, kSystemTriggerBlr[26].length, 0},
    {"RDB$TRIGGER_27", "RDB$RELATION_FIELDS", 6, kSystemTriggerBlr[27].bytes, kSystemTriggerBlr[27].length, 0},
    {"RDB$TRIGGER_28", "RDB$PROCEDURES", 1, kSystemTriggerBlr[28].bytes, kSystemTriggerBlr[28].length, 0},
    {"RDB$TRIGGER_29", "RDB$PROCEDURES", 3, kSystemTriggerBlr[29].bytes, kSystemTriggerBlr[29].length, 0},
    {"RDB$TRIGGER_30", "RDB$EXCEPTIONS", 1, kSystemTriggerBlr[30].bytes, kSystemTriggerBlr[30].length, 0},
    {"RDB$TRIGGER_31", "RDB$USER_PRIVILEGES", 3, kSystemTriggerBlr[31].bytes, kSystemTriggerBlr[31].length, 0},
    {"RDB$TRIGGER_32", "RDB$USER_PRIVILEGES", 5, kSystemTriggerBlr[32].bytes, kSystemTriggerBlr[32].length, 0},
    {"RDB$TRIGGER_33", "RDB$USER_PRIVILEGES", 1, kSystemTriggerBlr[33].bytes, kSystemTriggerBlr[33].length, 0},
    {"RDB$TRIGGER_34", "RDB$RELATION_CONSTRAINTS", 6, kSystemTriggerBlr[34].bytes, kSystemTriggerBlr[34].length, 2},
    {"RDB$TRIGGER_35", "RDB$CHECK_CONSTRAINTS", 6, kSystemTriggerBlr[35].bytes, kSystemTriggerBlr[35].length, 2},
};
// The table has 34 rows, since no row is numbered 7. Entries of kSystemTriggerBlr are picked by
// the trigger's number, not by its row: RDB$TRIGGER_8 stands in row 6, counted from 0, and uses
// entry 8. Row order matters, because SYSMETA_next_system_trigger returns a relation's triggers in
// it, for RDB$INDICES first 19 and then 20. The third value is the type as in kTypes, 5 being
// PRE_ERASE, and the last one is the flags, 2 for RDB$TRIGGER_34 and RDB$TRIGGER_35.
static_assert(std::size(kTriggers) == kSystemTriggerCount);

// Trigger name and number together are the key, and the number counts within a trigger:
// RDB$TRIGGER_9 has 0 to 5, RDB$TRIGGER_20 has 1 to 3. The rows do not follow trigger numbers, so
// they have to be searched by key. Some triggers, such as RDB$TRIGGER_4, have no message, and
// triggers 31 to 33 share one.
constexpr SystemTriggerMessage kTriggerMessages[] = {
    {"RDB$TRIGGER_9", 0, "grant_obj_notfound"},
    {"RDB$TRIGGER_9", 1, "grant_fld_notfound"},
    {"RDB$TRIGGER_9", 2, "grant_nopriv"},
    {"RDB$TRIGGER_9", 3, "nonsql_security_rel"},
    {"RDB$TRIGGER_9", 4, "nonsql_security_fld"},
    {"RDB$TRIGGER_9", 5, "grant_nopriv_on_base"},
    {"RDB$TRIGGER_1", 0, "existing_priv_mod"},
    {"RDB$TRIGGER_2", 0, "systrig_update"},
    {"RDB$TRIGGER_3", 0, "systrig_update"},
    {"RDB$TRIGGER_5", 0, "not_rel_owner"},
    {"RDB$TRIGGER_24", 1, "cnstrnt_fld_rename"},
    {"RDB$TRIGGER_23", 1, "cnstrnt_fld_del"},
    {"RDB$TRIGGER_22", 1, "check_trig_update"},
    {"RDB$TRIGGER_21", 1, "check_trig_del"},
    {"RDB$TRIGGER_20", 1, "integ_index_mod"},
    {"RDB$TRIGGER_20", 2, "integ_index_deactivate"},
    {"RDB$TRIGGER_20", 3, "integ_deactivate_primary"},
    {"RDB$TRIGGER_19", 1, "integ_index_del"},
    {"RDB$TRIGGER_18", 1, "integ_index_seg_mod"},
    {"RDB$TRIGGER_17", 1, "integ_index_seg_del"},
    {"RDB$TRIGGER_15", 1, "check_cnstrnt_del"},
    {"RDB$TRIGGER_14", 1, "check_cnstrnt_update"},
    {"RDB$TRIGGER_13", 1, "ref_cnstrnt_update"},
    {"RDB$TRIGGER_12", 1, "ref_cnstrnt_notfound"},
    {"RDB$TRIGGER_12", 2, "foreign_key_notfound"},
    {"RDB$TRIGGER_10", 1, "primary_key_ref"},
    {"RDB$TRIGGER_10", 2, "primary_key_notnull"},
    {"RDB$TRIGGER_25", 1, "rel_cnstrnt_update"},
    {"RDB$TRIGGER_26", 1, "constaint_on_view"},
    {"RDB$TRIGGER_26", 2, "invld_cnstrnt_type"},
    {"RDB$TRIGGER_26", 3, "primary_key_exists"},
    {"RDB$TRIGGER_31", 0, "no_write_user_priv"},
    {"RDB$TRIGGER_32", 0, "no_write_user_priv"},
    {"RDB$TRIGGER_33", 0, "no_write_user_priv"},
};
static_assert(std::size(kTriggerMessages) == kSystemTriggerMessageCount);

// RDB$PROCEDURES and RDB$EXCEPTIONS are also names of relations, and RDB$FIELD_NAME is a field of
// several; here they name generators, so SYSMETA_relation is not the lookup for them.
constexpr const char* kGenerators[] = {"RDB$SECURITY_CLASS", "SQL$DEFAULT", "RDB$PROCEDURES", "RDB$EXCEPTIONS", "RDB$CONSTRAINT_NAME", "RDB$FIELD_NAME", "RDB$INDEX_NAME", "RDB$TRIGGER_NAME"};
static_assert(std::size(kGenerators) == kSystemGeneratorCount);

// Each row gives a readable name to one number of the field named first. A number can have several
// names: 1 under RDB$CHARACTER_SET_NAME is both OCTETS and BINARY. A name can occur under several
// fields: TEXT is field type 14 and blob subtype 1. The blob subtypes explain those in kDomains,
// where RDB$VIEW_BLR has 2, BLR, and RDB$RUNTIME 5, SUMMARY. The character-set numbers are the ids
// of kCharsets, so a new set needs rows in both tables.
constexpr SystemType kTypes[] = {
    {"RDB$FIELD_TYPE", 14, "TEXT"},
    {"RDB$FIELD_TYPE", 7, "SHORT"},
    {"RDB$FIELD_TYPE", 8, "LONG"},
    {"RDB$FIELD_TYPE", 9, "QUAD"},
    {"RDB$FIELD_TYPE", 10, "FLOAT"},
    {"RDB$FIELD_TYPE", 27, "DOUBLE"},
    {"RDB$FIELD_TYPE", 35, "TIMESTAMP"},
    {"RDB$FIELD_TYPE", 37, "VARYING"},
    {"RDB$FIELD_TYPE", 261, "BLOB"},
    {"RDB$FIELD_TYPE", 40, "CSTRING"},
    {"RDB$FIELD_TYPE", 45, "BLOB_ID"},
    {"RDB$FIELD_TYPE", 12, "DATE"},
    {"RDB$FIELD_TYPE", 13, "TIME"},
    {"RDB$FIELD_TYPE", 16, "INT64"},
    {"RDB$FIELD_SUB_TYPE", 1, "TEXT"},
    {"RDB$FIELD_SUB_TYPE", 2, "BLR"},
    {"RDB$FIELD_SUB_TYPE", 3, "ACL"},
    {"RDB$FIELD_SUB_TYPE", 4, "RANGES"},
    {"RDB$FIELD_SUB_TYPE", 5, "SUMMARY"},
    {"RDB$FIELD_SUB_TYPE", 6, "FORMAT"},
    {"RDB$FIELD_SUB_TYPE", 7, "TRANSACTION_DESCRIPTION"},
    {"RDB$FIELD_SUB_TYPE", 8, "EXTERNAL_FILE_DESCRIPTION"},
    {"RDB$FUNCTION_TYPE", 0, "VALUE"},
    {"RDB$FUNCTION_TYPE", 1, "BOOLEAN"},
    {"RDB$MECHANISM", 0, "BY_VALUE"},
    {"RDB$MECHANISM", 1, "BY_REFERENCE"},
    {"RDB$MECHANISM", 2, "BY_VMS_DESCRIPTOR"},
    {"RDB$MECHANISM", 3, "BY_QEL_DESCRIPTOR"},
    {"RDB$MECHANISM", 4, "BY_SCALAR_ARRAY_DESCRIPTOR"},
    {"RDB$TRIGGER_TYPE", 1, "PRE_STORE"},
    {"RDB$TRIGGER_TYPE", 2, "POST_STORE"},
    {"RDB$TRIGGER_TYPE", 3, "PRE_MODIFY"},
    {"RDB$TRIGGER_TYPE", 4, "POST_MODIFY"},
    {"RDB$TRIGGER_TYPE", 5, "PRE_ERASE"},
    {"RDB$TRIGGER_TYPE", 6, "POST_ERASE"},
    {"RDB$OBJECT_TYPE", 0, "RELATION"},
    {"RDB$OBJECT_TYPE", 1, "VIEW"},
    {"RDB$OBJECT_TYPE", 2, "TRIGGER"},
    {"RDB$OBJECT_TYPE", 3, "COMPUTED_FIELD"},
    {"RDB$OBJECT_TYPE", 4, "VALIDATION"},
    {"RDB$OBJECT_TYPE", 5, "PROCEDURE"},
    {"RDB$OBJECT_TYPE", 6, "EXPRESSION_INDEX"},
    {"RDB$OBJECT_TYPE", 7, "EXCEPTION"},
    {"RDB$OBJECT_TYPE", 8, "USER"},
    {"RDB$OBJECT_TYPE", 9, "FIELD"},
    {"RDB$OBJECT_TYPE", 10, "INDEX"},
    {"RDB$OBJECT_TYPE", 11, "DEPENDENT_COUNT"},
    {"RDB$OBJECT_TYPE", 12, "USER_GROUP"},
    {"RDB$OBJECT_TYPE", 13, "ROLE"},
    {"RDB$OBJECT_TYPE", 14, "GENERATOR"},
    {"RDB$OBJECT_TYPE", 15, "UDF"},
    {"RDB$OBJECT_TYPE", 16, "BLOB_FILTER"},
    {"RDB$TRANSACTION_STATE", 1, "LIMBO"},
    {"RDB$TRANSACTION_STATE", 2, "COMMITTED"},
    {"RDB$TRANSACTION_STATE", 3, "ROLLED_BACK"},
    {"RDB$SYSTEM_FLAG", 0, "USER"},
    {"RDB$SYSTEM_FLAG", 1, "SYSTEM"},
    {"RDB$SYSTEM_FLAG", 2, "KOQUERY"},
    {"RDB$SYSTEM_FLAG", 3, "CHECK_CONSTRAINT"},
    {"RDB$SYSTEM_FLAG", 4, "REFERENTIAL_CONSTRAINT"},
    {"RDB$SYSTEM_FLAG", 5, "VIEW_CHECK"},
    {"RDB$CHARACTER_SET_NAME", 0, "NONE"},
    {"RDB$CHARACTER_SET_NAME", 1, "OCTETS"},
    {"RDB$CHARACTER_SET_NAME", 1, "BINARY"},
    {"RDB$CHARACTER_SET_NAME", 2, "ASCII"},
    {"RDB$CHARACTER_SET_NAME", 2, "USASCII"},
    {"RDB$CHARACTER_SET_NAME", 2, "ASCII7"},
    {"RDB$CHARACTER_SET_NAME", 3, "UNICODE_FSS"},
    {"RDB$CHARACTER_SET_NAME", 3, "UTF_FSS"},
    {"RDB$CHARACTER_SET_NAME", 3, "SQL_TEXT"},
    {"RDB$CHARACTER_SET_NAME", 5, "SJIS_0208"},
    {"RDB$CHARACTER_SET_NAME", 5, "SJIS"},
    {"RDB$CHARACTER_SET_NAME", 6, "EUCJ_0208"},
    {"RDB$CHARACTER_SET_NAME", 6, "EUCJ"},
    {"RDB$CHARACTER_SET_NAME", 10, "DOS437"},
    {"RDB$CHARACTER_SET_NAME", 10, "DOS_437"},
    {"RDB$CHARACTER_SET_NAME", 11, "DOS850"},
    {"RDB$CHARACTER_SET_NAME", 11, "DOS_850"},
    {"RDB$CHARACTER_SET_NAME", 12, "DOS865"},
    {"RDB$CHARACTER_SET_NAME", 12, "DOS_865"},
    {"RDB$CHARACTER_SET_NAME", 21, "ISO8859_1"},
    {"RDB$CHARACTER_SET_NAME", 21, "ISO8859_1"},
    {"RDB$CHARACTER_SET_NAME", 21, "ISO88591"},
    {"RDB$CHARACTER_SET_NAME", 21, "LATIN1"},
    {"RDB$CHARACTER_SET_NAME", 21, "ANSI"},
    {"RDB$CHARACTER_SET_NAME", 22, "ISO8859_2"},
    {"RDB$CHARACTER_SET_NAME", 22, "ISO8859_2"},
    {"RDB$CHARACTER_SET_NAME", 22, "ISO88592"},
    {"RDB$CHARACTER_SET_NAME", 22, "LATIN2"},
    {"RDB$CHARACTER_SET_NAME", 22, "ISO-8859-2"},
    {"RDB$CHARACTER_SET_NAME", 23, "ISO8859_3"},
    {"RDB$CHARACTER_SET_NAME", 23, "ISO8859_3"},
    {"RDB$CHARACTER_SET_NAME", 23, "ISO88593"},
    {"RDB$CHARACTER_SET_NAME", 23, "LATIN3"},
    {"RDB$CHARACTER_SET_NAME", 23, "ISO-8859-3"},
    {"RDB$CHARACTER_SET_NAME", 34, "ISO8859_4"},
    {"RDB$CHARACTER_SET_NAME", 34, "ISO8859_4"},
    {"RDB$CHARACTER_SET_NAME", 34, "ISO88594"},
    {"RDB$CHARACTER_SET_NAME", 34, "LATIN4"},
    {"RDB$CHARACTER_SET_NAME", 34, "ISO-8859-4"},
    {"RDB$CHARACTER_SET_NAME", 35, "ISO8859_5"},
    {"RDB$CHARACTER_SET_NAME", 35, "ISO8859_5"},
    {"RDB$CHARACTER_SET_NAME", 35, "ISO88595"},
    {"RDB$CHARACTER_SET_NAME", 35, "LATIN5"},
    {"RDB$CHARACTER_SET_NAME", 35, "ISO-8859-5"},
    {"RDB$CHARACTER_SET_NAME", 36, "ISO8859_6"},
    {"RDB$CHARACTER_SET_NAME", 36, "ISO8859_6"},
    {"RDB$CHARACTER_SET_NAME", 36, "ISO88596"},
    {"RDB$CHARACTER_SET_NAME", 36, "LATIN6"},
    {"RDB$CHARACTER_SET_NAME", 36, "ISO-8859-6"},
    {"RDB$CHARACTER_SET_NAME", 37, "ISO8859_7"},
    {"RDB$CHARACTER_SET_NAME", 37, "ISO8859_7"},
    {"RDB$CHARACTER_SET_NAME", 37, "ISO88597"},
    {"RDB$CHARACTER_SET_NAME", 37, "LATIN7"},
    {"RDB$CHARACTER_SET_NAME", 37, "ISO-8859-7"},
    {"RDB$CHARACTER_SET_NAME", 38, "ISO8859_8"},
    {"RDB$CHARACTER_SET_NAME", 38, "ISO8859_8"},
    {"RDB$CHARACTER_SET_NAME", 38, "ISO88598"},
    {"RDB$CHARACTER_SET_NAME", 38, "LATIN8"},
    {"RDB$CHARACTER_SET_NAME", 38, "ISO-8859-8"},
    {"RDB$CHARACTER_SET_NAME", 39, "ISO8859_9"},
    {"RDB$CHARACTER_SET_NAME", 39, "ISO8859_9"},
    {"RDB$CHARACTER_SET_NAME", 39, "ISO88599"},
    {"RDB$CHARACTER_SET_NAME", 39, "LATIN9"},
    {"RDB$CHARACTER_SET_NAME", 39, "ISO-8859-9"},
    {"RDB$CHARACTER_SET_NAME", 40, "ISO8859_13"},
    {"RDB$CHARACTER_SET_NAME", 40, "ISO8859_13"},
    {"RDB$CHARACTER_SET_NAME", 40, "ISO885913"},
    {"RDB$CHARACTER_SET_NAME", 40, "LATIN13"},
    {"RDB$CHARACTER_SET_NAME", 40, "ISO-8859-13"},
    {"RDB$CHARACTER_SET_NAME", 45, "DOS852"},
    {"RDB$CHARACTER_SET_NAME", 45, "DOS_852"},
    {"RDB$CHARACTER_SET_NAME", 46, "DOS857"},
    {"RDB$CHARACTER_SET_NAME", 46, "DOS_857"},
    {"RDB$CHARACTER_SET_NAME", 13, "DOS860"},
    {"RDB$CHARACTER_SET_NAME", 13, "DOS_860"},
    {"RDB$CHARACTER_SET_NAME", 47, "DOS861"},
    {"RDB$CHARACTER_SET_NAME", 47, "DOS_861"},
    {"RDB$CHARACTER_SET_NAME", 14, "DOS863"},
    {"RDB$CHARACTER_SET_NAME", 14, "DOS_863"},
    {"RDB$CHARACTER_SET_NAME", 50, "CYRL"},
    {"RDB$CHARACTER_SET_NAME", 9, "DOS737"},
    {"RDB$CHARACTER_SET_NAME", 9, "DOS_737"},
    {"RDB$CHARACTER_SET_NAME", 15, "DOS775"},
    {"RDB$CHARACTER_SET_NAME", 15, "DOS_775"},
    {"RDB$CHARACTER_SET_NAME", 16, "DOS858"},
    {"RDB$CHARACTER_SET_NAME", 16, "DOS_858"},
    {"RDB$CHARACTER_SET_NAME", 17, "DOS862"},
    {"RDB$CHARACTER_SET_NAME", 17, "DOS_862"},
    {"RDB$CHARACTER_SET_NAME", 18, "DOS864"},
    {"RDB$CHARACTER_SET_NAME", 18, "DOS_864"},
    {"RDB$CHARACTER_SET_NAME", 48, "DOS866"},
    {"RDB$CHARACTER_SET_NAME", 48, "DOS_866"},
    {"RDB$CHARACTER_SET_NAME", 49, "DOS869"},
    {"RDB$CHARACTER_SET_NAME", 49, "DOS_869"},
    {"RDB$CHARACTER_SET_NAME", 51, "WIN1250"},
    {"RDB$CHARACTER_SET_NAME", 51, "WIN_1250"},
    {"RDB$CHARACTER_SET_NAME", 52, "WIN1251"},
    {"RDB$CHARACTER_SET_NAME", 52, "WIN_1251"},
    {"RDB$CHARACTER_SET_NAME", 53, "WIN1252"},
    {"RDB$CHARACTER_SET_NAME", 53, "WIN_1252"},
    {"RDB$CHARACTER_SET_NAME", 54, "WIN1253"},
    {"RDB$CHARACTER_SET_NAME", 54, "WIN_1253"},
    {"RDB$CHARACTER_SET_NAME", 55, "WIN1254"},
    {"RDB$CHARACTER_SET_NAME", 55, "WIN_1254"},
    {"RDB$CHARACTER_SET_NAME", 19, "NEXT"},
    {"RDB$CHARACTER_SET_NAME", 58, "WIN1255"},
    {"RDB$CHARACTER_SET_NAME", 58, "WIN_1255"},
    {"RDB$CHARACTER_SET_NAME", 59, "WIN1256"},
    {"RDB$CHARACTER_SET_NAME", 59, "WIN_1256"},
    {"RDB$CHARACTER_SET_NAME", 60, "WIN1257"},
    {"RDB$CHARACTER_SET_NAME", 60, "WIN_1257"},
    {"RDB$CHARACTER_SET_NAME", 44, "KSC_5601"},
    {"RDB$CHARACTER_SET_NAME", 44, "KSC5601"},
    {"RDB$CHARACTER_SET_NAME", 44, "DOS_949"},
    {"RDB$CHARACTER_SET_NAME", 44, "WIN_949"},
    {"RDB$CHARACTER_SET_NAME", 56, "BIG_5"},
    {"RDB$CHARACTER_SET_NAME", 56, "BIG5"},
    {"RDB$CHARACTER_SET_NAME", 56, "DOS_950"},
    {"RDB$CHARACTER_SET_NAME", 56, "WIN_950"},
    {"RDB$CHARACTER_SET_NAME", 57, "GB_2312"},
    {"RDB$CHARACTER_SET_NAME", 57, "GB2312"},
    {"RDB$CHARACTER_SET_NAME", 57, "DOS_936"},
    {"RDB$CHARACTER_SET_NAME", 57, "WIN_936"},
};
static_assert(std::size(kTypes) == kSystemTypeCount);

// Values are name, id and bytes per character: 3 for UNICODE_FSS, 2 for the five East Asian sets
// and 1 for the rest. Ids have gaps and the rows are not sorted by them, so an id is no index into
// this table: DOS437 is in row 6, counted from 0, with id 10. kDomains and both collation tables
// refer to a set by its id, so a changed id has to be changed there too.
constexpr SystemCharset kCharsets[] = {
    {"NONE", 0, 1},
    {"OCTETS", 1, 1},
    {"ASCII", 2, 1},
    {"UNICODE_FSS", 3, 3},
    {"SJIS_0208", 5, 2},
    {"EUCJ_0208", 6, 2},
    {"DOS437", 10, 1},
    {"DOS850", 11, 1},
    {"DOS865", 12, 1},
    {"ISO8859_1", 21, 1},
    {"ISO8859_2", 22, 1},
    {"ISO8859_3", 23, 1},
    {"ISO8859_4", 34, 1},
    {"ISO8859_5", 35, 1},
    {"ISO8859_6", 36, 1},
    {"ISO8859_7", 37, 1},
    {"ISO8859_8", 38, 1},
    {"ISO8859_9", 39, 1},
    {"ISO8859_13", 40, 1},
    {"DOS852", 45, 1},
    {"DOS857", 46, 1},
    {"DOS860", 13, 1},
    {"DOS861", 47, 1},
    {"DOS863", 14, 1},
    {"CYRL", 50, 1},
    {"DOS737", 9, 1},
    {"DOS775", 15, 1},
    {"DOS858", 16, 1},
    {"DOS862", 17, 1},
    {"DOS864", 18, 1},
    {"DOS866", 48, 1},
    {"DOS869", 49, 1},
    {"WIN1250", 51, 1},
    {"WIN1251", 52, 1},
    {"WIN1252", 53, 1},
    {"WIN1253", 54, 1},
    {"WIN1254", 55, 1},
    {"NEXT", 19, 1},
    {"WIN1255", 58, 1},
    {"WIN1256", 59, 1},
    {"WIN1257", 60, 1},
    {"KSC_5601", 44, 2},
    {"BIG_5", 56, 2},
    {"GB_2312", 57, 2},
};
// Each set here also has a row with id 0 and its own name in kCollations; a new set needs that row
// too, and this check does not notice its absence.
static_assert(std::size(kCharsets) == kSystemCharsetCount);

// The collations named here; the code pages' further collations are
// named by the character-set libraries that define them.
constexpr SystemCollation kCollations[] = {
    {"NONE", 0, 0},
    {"OCTETS", 0, 1},
    {"ASCII", 0, 2},
    {"UNICODE_FSS", 0, 3},
    {"SJIS_0208", 0, 5},
    {"EUCJ_0208", 0, 6},
    {"DOS437", 0, 10},
    {"DOS850", 0, 11},
    {"DOS865", 0, 12},
    {"ISO8859_1", 0, 21},
    {"ISO8859_2", 0, 22},
    {"ISO8859_3", 0, 23},
    {"ISO8859_4", 0, 34},
    {"ISO8859_5", 0, 35},
    {"ISO8859_6", 0, 36},
    {"ISO8859_7", 0, 37},
    {"ISO8859_8", 0, 38},
    {"ISO8859_9", 0, 39},
    {"ISO8859_13", 0, 40},
    {"DOS852", 0, 45},
    {"DOS857", 0, 46},
    {"DOS860", 0, 13},
    {"DOS861", 0, 47},
    {"DOS863", 0, 14},
    {"CYRL", 0, 50},
    {"DOS737", 0, 9},
    {"DOS775", 0, 15},
    {"DOS858", 0, 16},
    {"DOS862", 0, 17},
    {"DOS864", 0, 18},
    {"DOS866", 0, 48},
    {"DOS869", 0, 49},
    {"WIN1250", 0, 51},
    {"WIN1251", 0, 52},
    {"WIN1252", 0, 53},
    {"WIN1253", 0, 54},
    {"WIN1254", 0, 55},
    {"NEXT", 0, 19},
    {"WIN1255", 0, 58},
    {"WIN1256", 0, 59},
    {"WIN1257", 0, 60},
    {"KSC_5601", 0, 44},
    {"BIG_5", 0, 56},
    {"GB_2312", 0, 57},
    {"DA_DA", 1, 21},
    {"DU_NL", 2, 21},
    {"FI_FI", 3, 21},
    {"FR_FR", 4, 21},
    {"FR_CA", 5, 21},
    {"DE_DE", 6, 21},
    {"IS_IS", 7, 21},
    {"IT_IT", 8, 21},
    {"NO_NO", 9, 21},
    {"ES_ES", 10, 21},
    {"SV_SV", 11, 21},
    {"EN_UK", 12, 21},
    {"EN_US", 14, 21},
    {"PT_PT", 15, 21},
    {"CS_CZ", 1, 22},
    {"WIN1251_UA", 2, 52},
    {"NXT_US", 1, 19},
    {"NXT_DEU", 2, 19},
    {"NXT_FRA", 3, 19},
    {"NXT_ITA", 4, 19},
    {"NXT_ESP", 5, 19},
    {"KSC_DICTIONARY", 1, 44},
};
// The first 44 rows are the collations with id 0, one per character set and named like it; further
// collations follow with ids from 1 up in their set. Ids need not be dense: set 21 goes from
// EN_UK, 12, to EN_US, 14. WIN1251_UA is 2 in set 52, while id 1 of that set stands in the next
// table.
static_assert(std::size(kCollations) == kSystemNamedCollationCount);

// The further collations of the DOS and Windows code pages, numbered from 1
// within their set.  No character-set library of the server names them
// yet, so each is called after its set and number; a library that defines
// one must give it the same (name, id, set).
constexpr SystemCollation kCodePageCollations[] = {
    {"DOS437_1", 1, 10}, {"DOS437_2", 2, 10}, {"DOS437_3", 3, 10}, {"DOS437_4", 4, 10}, {"DOS437_5", 5, 10},
    {"DOS437_6", 6, 10}, {"DOS437_7", 7, 10}, {"DOS437_8", 8, 10}, {"DOS437_9", 9, 10}, {"DOS437_10", 10, 10},
    {"DOS437_11", 11, 10}, {"DOS437_12", 12, 10},
    {"DOS850_1", 1, 11}, {"DOS850_2", 2, 11}, {"DOS850_3", 3, 11}, {"DOS850_4", 4, 11}, {"DOS850_5", 5, 11},
    {"DOS850_6", 6, 11}, {"DOS850_7", 7, 11}, {"DOS850_8", 8, 11}, {"DOS850_9", 9, 11}, {"DOS850_10", 10, 11},
    {"DOS865_1", 1, 12}, {"DOS865_2", 2, 12}, {"DOS865_3", 3, 12},
    {"DOS852_1", 1, 45}, {"DOS852_2", 2, 45}, {"DOS852_4", 4, 45}, {"DOS852_5", 5, 45}, {"DOS852_6", 6, 45},
    {"DOS852_7", 7, 45}, {"DOS852_8", 8, 45},
    {"DOS857_1", 1, 46},
    {"DOS860_1", 1, 13},
    {"DOS861_1", 1, 47},
    {"DOS863_1", 1, 14},
    {"CYRL_1", 1, 50}, {"CYRL_2", 2, 50},
    {"WIN1250_1", 1, 51}, {"WIN1250_2", 2, 51}, {"WIN1250_3", 3, 51}, {"WIN1250_4", 4, 51}, {"WIN1250_5", 5, 51},
    {"WIN1251_1", 1, 52},
    {"WIN1252_1", 1, 53}, {"WIN1252_2", 2, 53}, {"WIN1252_3", 3, 53}, {"WIN1252_4", 4, 53}, {"WIN1252_5", 5, 53},
    {"WIN1253_1", 1, 54},
    {"WIN1254_1", 1, 55},
};
// Ids must not clash with those in kCollations, as index 26 is on id and set together: set 52 has
// 0 and 2 there and 1 here. DOS852 skips 3, so the number in a name comes from the id and not from
// the row.
static_assert(std::size(kCodePageCollations) == kSystemCodePageCollationCount);

}  // namespace

// The spans returned here view arrays that live as long as the program, so a caller can keep
// pointers into them and owns nothing. In this one the position is the domain id.
std::span<const SystemDomain> SYSMETA_domains() { return kDomains; }
// Holds the relations of every version; a caller compares minimum_version with the database's
// version itself, as SYSMETA_fit_to_ods does.
std::span<const SystemRelation> SYSMETA_relations() { return kRelations; }
std::span<const SystemIndex> SYSMETA_indices() { return kIndices; }
// kTriggers may be filled only during program start, so this must not be called from another
// file's static initialiser, which could run earlier and see empty rows.
std::span<const SystemTrigger> SYSMETA_triggers() { return kTriggers; }
std::span<const SystemTriggerMessage> SYSMETA_trigger_messages() { return kTriggerMessages; }
std::span<const SystemType> SYSMETA_types() { return kTypes; }
std::span<const SystemCharset> SYSMETA_charsets() { return kCharsets; }
std::span<const SystemCollation> SYSMETA_collations() { return kCollations; }
// Kept apart from SYSMETA_collations, so a caller that wants every collation has to walk both
// spans.
std::span<const SystemCollation> SYSMETA_code_page_collations() { return kCodePageCollations; }
std::span<const char* const> SYSMETA_generators() { return kGenerators; }

namespace {

// Three lookups share this number, so the bugcheck alone does not tell whether a relation, a field
// or a domain was not found.
constexpr int kBugcheckUnknownCatalogueName = 229;  // a request names what the tables lack

}  // namespace

// Compares byte for byte over the whole length, so case counts and a name read from a CHAR column
// must lose its trailing blanks first. An unknown name ends in the bugcheck and not in a null
// result; no return follows it, which relies on ERRS_raise_bugcheck not coming back. The reference
// points into the static table and stays valid.
const SystemRelation& SYSMETA_relation(std::string_view name) {
    for (const SystemRelation& relation : kRelations)
        if (name == relation.name)
            return relation;
    ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
}

// The position in the table is the field id: RDB$RELATION_ID gives 3 for RDB$RELATIONS and 0 for
// RDB$FORMATS. The database's version plays no part, so RDB$FIELD_PRECISION gives 27 in RDB$FIELDS
// even where SYSMETA_fit_to_ods has cut the block to ids 0 to 26; a caller that wants such a field
// must check the version first.
uint16_t SYSMETA_field_id(const SystemRelation& relation, std::string_view name) {
    for (size_t i = 0; i < relation.field_count; ++i)
        if (name == relation.fields[i].name)
            return static_cast<uint16_t>(i);
    ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
}

// field is an id as SYSMETA_field_id returns it and must be below relation.field_count, because it
// indexes the array directly. The domain's name can differ from the field's: field 1 of
// RDB$FIELDS, RDB$QUERY_NAME, gives domain 5, RDB$FIELD_NAME.
const SystemDomain& SYSMETA_field_domain(const SystemRelation& relation, uint16_t field) {
    // Held in 8 bits, so domain ids have to stay at 255 or below; the highest is 87.
    const uint8_t id = relation.fields[field].domain;
    // Searches by id where build_one indexes by position; both give the same domain as long as
    // kDomains keeps each id at its position.
    for (const SystemDomain& domain : kDomains)
        if (domain.id == id)
            return domain;
    ERRS_raise_bugcheck(kBugcheckUnknownCatalogueName);
}

}  // namespace Kolvane
