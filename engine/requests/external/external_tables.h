// external_tables.h: relations whose rows live in a file of their own
// instead of the database: the file opened under the ExternalFileAccess
// rule, records read one after another and appended, never changed.
#pragma once

// File layout: one record after another in insertion order, no separator,
// no header.  Each record is the bytes of the relation's current record
// format that follow its null-flag area:
//
//   offset            size                     field
//   k * L             L = format length - o    record k (o: offset of field 0)
//
// File positions are 64-bit, so a file may grow past 4 GB.  A file whose
// last record is shorter than L ends before that record; nothing is ever
// rewritten in place.
//
// Access: a file is opened only when the process's ExternalFileAccess list
// (default "None") allows its path; a name without a directory is looked
// for in the listed directories, a relative one is taken under the root
// directory, and exactly the path so checked is opened.  So a path outside
// the allowed directories is refused when the relation is loaded (that is,
// when a request naming it is compiled) and is never opened or created.
// The file is opened for reading and appending ("a+b"), which creates it,
// unless the database is read-only; else, or when that fails, for reading
// only.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/transaction_record.h"

namespace Kolvane {

inline constexpr int16_t kExternalFileType = 31;
inline constexpr uint16_t kExternalReadOnly = 4;  // opened for reading only

// One relation's open file, in the database's permanent pool with the path
// as opened right behind it.
struct ExternalFile {
    uint16_t flags = 0;  // kExternalReadOnly
    std::FILE* stream = nullptr;
    uint16_t name_length = 0;

    const char* name() const { return reinterpret_cast<const char*>(this + 1); }
};

// The missing value of a field, when it has one: -> true with *value set.
// The request layer gives it (it evaluates the field's expression).
using ExternalMissingValue = bool (*)(EngineContext* context, const FieldBlock* field, ValueDescriptor* value);

// Opens the relation's file (closing one it has) and marks the relation
// with it.  Refused or failed: `io_error` with "qv_fopen" and the name,
// `io_open_err` and the error number.
ExternalFile* EXTF_open_file(EngineContext* context, RelationBlock* relation, std::string_view file_name);

// Opens the path with the mode when the access list allows it; else null
// with errno EACCES.
std::FILE* EXTF_open_checked(const char* path, const char* mode);

// Closes the relation's file and frees its block.
void EXTF_close_file(RelationBlock* relation);
// Closes the files of every relation of the database (its release).
void EXTF_close_database_files(EngineContext* context);

// Reads the record at *position into record (in the relation's current
// format) and moves *position past it -> false at the end of the file
// (also when only part of a record is left).  Every field is then not
// null, but for fields without a relation field or of length 0, and for
// fields whose value equals their missing value.  A failed seek, or a
// relation without a file: `io_error` with "qv_fseek".
bool EXTF_get_record(EngineContext* context, RelationBlock* relation, RecordBuffer* record, int64_t* position,
                     ExternalMissingValue missing);

// Appends the record: each null field that is not computed gets its
// missing value, else blanks (text) or zero bytes.  A file opened for
// reading only refuses with `read_only_database` on a read-only database,
// else with `io_error` ("insert"), `io_write_err` and `ext_readonly_err`.
void EXTF_store(EngineContext* context, RelationBlock* relation, RecordBuffer* record, ExternalMissingValue missing);

// Rows of an external file cannot be changed or erased.
[[noreturn]] void EXTF_modify();
[[noreturn]] void EXTF_erase();

// The bytes of one record in the file for that format.
uint32_t EXTF_record_length(const RecordFormat* format);

}  // namespace Kolvane
