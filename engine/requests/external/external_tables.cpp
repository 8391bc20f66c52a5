// external_tables.cpp: the files of external relations: opened under the
// access rule, records read whole at 64-bit positions and appended.
#include "engine/requests/external/external_tables.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "common/config/path_utils.h"
#include "engine/data/values/comparison.h"
#include "engine/data/values/conversions.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/records/record_access.h"

namespace Kolvane {

namespace {

// File positions go past 4 GB.
static_assert(sizeof(off_t) == 8);

[[noreturn]] void raise_io(const char* call, std::string_view name, QEL_STATUS detail, int error) {
    const std::string text(name);
    ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, STATUS_word(call), STATUS_ARG_STRING,
                                   STATUS_word(ERRS_save_string(text.c_str(), text.size())), STATUS_ARG_CODE, detail,
                                   STATUS_ARG_WIN32, error});
}

bool has_directory(std::string_view name) { return name.find_first_of("/\\") != std::string_view::npos; }

// The path the file is checked and opened under: a bare name found in the
// listed directories, a relative path under the root directory.
std::string path_of(std::string_view file_name) {
    std::string path(file_name);
    if (!has_directory(file_name))
        ExternalFileDirectoryList::instance().locate_file(&path, file_name, R_OK);
    if (!path.empty() && path[0] != '/') {
        std::string under_root;
        FNAME_join_path(&under_root, CONF_read_root_directory(), path);
        path = under_root;
    }
    return path;
}

// Where field id lives in the record.
ValueDescriptor field_place(RecordBuffer* record, uint16_t id) {
    ValueDescriptor d = record->format->fields[id];
    d.address = record->data() + reinterpret_cast<uintptr_t>(d.address);
    return d;
}

uint32_t data_offset(const RecordFormat* format) {
    return format->count ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(format->fields[0].address)) : 0;
}

void set_null(RecordBuffer* record, uint16_t id, bool null) {
    uint8_t& byte = record->data()[id >> 3];
    const auto bit = static_cast<uint8_t>(1u << (id & 7));
    byte = static_cast<uint8_t>(null ? byte | bit : byte & ~bit);
}

bool is_null(const RecordBuffer* record, uint16_t id) { return record->data()[id >> 3] & (1u << (id & 7)); }

const FieldBlock* relation_field(const RelationBlock* relation, uint16_t id) {
    return id < relation->field_count && relation->fields ? relation->fields[id] : nullptr;
}

// Fills a null field's bytes as the file keeps them.
void fill_null_field(EngineContext* context, const FieldBlock* field, RecordBuffer* record, uint16_t id,
                     ExternalMissingValue missing) {
    const ValueDescriptor place = field_place(record, id);
    ValueDescriptor value;
    if (missing && missing(context, field, &value)) {
        CONV_move_value(value, place);
        return;
    }
    auto* bytes = static_cast<uint8_t*>(place.address);
    switch (place.dtype) {
    case DT_CHAR:
        std::memset(bytes, ' ', place.length);
        break;
    case DT_VARCHAR:
        if (place.length >= 2) {
            const auto room = static_cast<uint16_t>(place.length - 2);
            bytes[0] = static_cast<uint8_t>(room & 0xFF);
            bytes[1] = static_cast<uint8_t>(room >> 8);
            std::memset(bytes + 2, ' ', room);
        }
        break;
    default:
        std::memset(bytes, 0, place.length);
        break;
    }
}

}  // namespace

uint32_t EXTF_record_length(const RecordFormat* format) {
    const uint32_t offset = data_offset(format);
    return format->length > offset ? format->length - offset : 0;
}

std::FILE* EXTF_open_checked(const char* path, const char* mode) {
    if (!ExternalFileDirectoryList::instance().allows_path(path)) {
        errno = EACCES;
        return nullptr;
    }
    return std::fopen(path, mode);
}

ExternalFile* EXTF_open_file(EngineContext* context, RelationBlock* relation, std::string_view file_name) {
    EXTF_close_file(relation);
    const std::string path = path_of(file_name);
    uint16_t flags = 0;
    std::FILE* stream = nullptr;
    if (!(context->database->flags & DBB_read_only))
        stream = EXTF_open_checked(path.c_str(), "a+b");
    if (!stream) {
        stream = EXTF_open_checked(path.c_str(), "rb");
        flags |= kExternalReadOnly;
    }
    if (!stream) {
        const int error = errno;
        const std::string text(file_name);
        ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, STATUS_word("qv_fopen"), STATUS_ARG_STRING,
                                       STATUS_word(ERRS_save_string(text.c_str(), text.size())), STATUS_ARG_CODE,
                                       qel_io_open_err, STATUS_ARG_WIN32, error});
    }
    void* memory = context->database->permanent_pool->allocate(sizeof(ExternalFile) + path.size() + 1,
                                                               kExternalFileType);
    auto* file = new (memory) ExternalFile();
    file->flags = flags;
    file->stream = stream;
    file->name_length = static_cast<uint16_t>(path.size());
    std::memcpy(const_cast<char*>(file->name()), path.c_str(), path.size() + 1);
    relation->external_file = file;
    return file;
}

void EXTF_close_file(RelationBlock* relation) {
    ExternalFile* file = relation->external_file;
    if (!file)
        return;
    relation->external_file = nullptr;
    if (file->stream)
        std::fclose(file->stream);
    file->~ExternalFile();
    BlockPool::release(file);
}

void EXTF_close_database_files(EngineContext* context) {
    RelationVector* vector = context->database->relations;
    for (uint32_t i = 0; vector && i < vector->count; ++i)
        if (RelationBlock* relation = vector->relations[i])
            EXTF_close_file(relation);
}

bool EXTF_get_record(EngineContext* context, RelationBlock* relation, RecordBuffer* record, int64_t* position,
                     ExternalMissingValue missing) {
    ExternalFile* file = relation->external_file;
    RecordFormat* format = record->format;
    if (!file || !file->stream)
        raise_io("qv_fseek", file ? std::string_view(file->name(), file->name_length) : std::string_view(),
                 qel_io_open_err, EBADF);
    if (fseeko(file->stream, static_cast<off_t>(*position), SEEK_SET) != 0)
        raise_io("qv_fseek", std::string_view(file->name(), file->name_length), qel_io_open_err, errno);
    const uint32_t offset = data_offset(format);
    const uint32_t length = EXTF_record_length(format);
    // The whole record in one read; a short read is the end of the file.
    if (std::fread(record->data() + offset, 1, length, file->stream) != length) {
        std::clearerr(file->stream);
        return false;
    }
    *position += length;
    for (uint16_t id = 0; id < format->count; ++id) {
        set_null(record, id, true);
        const FieldBlock* field = relation_field(relation, id);
        if (!format->fields[id].length || !field)
            continue;
        ValueDescriptor value;
        if (missing && missing(context, field, &value)) {
            if (CONV_compare_values(field_place(record, id), value) != 0)
                set_null(record, id, false);
            continue;
        }
        set_null(record, id, false);
    }
    return true;
}

void EXTF_store(EngineContext* context, RelationBlock* relation, RecordBuffer* record, ExternalMissingValue missing) {
    ExternalFile* file = relation->external_file;
    const std::string_view name = file ? std::string_view(file->name(), file->name_length) : std::string_view();
    if (!file || !file->stream || (file->flags & kExternalReadOnly)) {
        if (context->database->flags & DBB_read_only)
            ERRS_post_error(qel_read_only_database);
        const std::string text(name);
        ERRS_post_error(qel_io_error, {STATUS_ARG_STRING, STATUS_word("insert"), STATUS_ARG_STRING,
                                       STATUS_word(ERRS_save_string(text.c_str(), text.size())), STATUS_ARG_CODE,
                                       qel_io_write_err, STATUS_ARG_CODE, qel_ext_readonly_err});
    }
    RecordFormat* format = record->format;
    for (uint16_t id = 0; id < format->count; ++id) {
        const FieldBlock* field = relation_field(relation, id);
        if (is_null(record, id) && field && !field->computed)
            fill_null_field(context, field, record, id, missing);
    }
    if (fseeko(file->stream, 0, SEEK_END) != 0)
        raise_io("qv_fseek", name, qel_io_write_err, errno);
    const uint32_t length = EXTF_record_length(format);
    if (std::fwrite(record->data() + data_offset(format), 1, length, file->stream) != length ||
        std::fflush(file->stream) != 0) {
        const int error = errno;
        std::clearerr(file->stream);
        raise_io("fwrite", name, qel_io_write_err, error);
    }
}

void EXTF_modify() { ERRS_post_error(qel_ext_file_modify); }

void EXTF_erase() { ERRS_post_error(qel_ext_file_delete); }

}  // namespace Kolvane
