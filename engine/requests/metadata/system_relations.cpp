// system_relations.cpp: system relation blocks from the tables, fitted to the
// structure version; system trigger lookups.
#include "engine/requests/metadata/system_relations.h"

#include <cstring>
#include <new>
#include <string_view>

#include "engine/data/values/data_types.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/requests/metadata/metadata_cache.h"

namespace Kolvane {

namespace {

// Turns the compiled-in tables into relation blocks and then trims those blocks to the version of
// the attached database. Building runs first and gives each block its full set of fields and a
// format 0; fitting later removes blocks or shortens that same format in place, so it needs what
// building left. Both stages place fields through lay_out, which keeps the offset rule in one
// place. The trigger lookups take at most the name from a block and scan the static trigger table.
ValueDescriptor descriptor_of(const SystemDomain& domain) {
    ValueDescriptor d;
    d.dtype = domain.dtype;
    switch (domain.dtype) {
    case DT_CHAR:
        d.length = domain.length;
        d.sub_type = CONV_make_text_type(domain.charset_or_subtype, 0);
        break;
    case DT_VARCHAR:
        // A VARCHAR keeps a 2-byte count before its text, so RDB$EDIT_STRING with 125 characters
        // takes 127 bytes.
        d.length = static_cast<uint16_t>(domain.length + 2);
        d.sub_type = CONV_make_text_type(domain.charset_or_subtype, 0);
        break;
    case DT_BLOB:
        d.length = 8;
        d.sub_type = domain.charset_or_subtype;
        break;
    default:
        d.length = CONV_fixed_length_of_type(domain.dtype);
        break;
    }
    return d;
}

bool has_triggers(const SystemRelation& relation) {
    for (const SystemTrigger& trigger : SYSMETA_triggers())
        if (std::string_view(trigger.relation) == relation.name)
            return true;
    return false;
}

// Lays out the first count fields of format.
void lay_out(RecordFormat* format, uint16_t count) {
    format->count = count;
    uint32_t offset = ((count + 32u) / 8u) & ~3u;
    for (uint16_t i = 0; i < count; ++i) {
        ValueDescriptor& d = format->fields[i];
        offset = META_align_offset(d, offset);
        // In a format the address is an offset from the start of the record, not a pointer; it
        // must be added to a record's address before use.
        d.address = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(offset));
        offset += d.length;
    }
    format->length = static_cast<uint16_t>(offset);
}

void build_one(EngineContext* context, const SystemRelation& table) {
    RelationBlock* relation = META_relation_block(context, table.id);
    // Below version 9 user ids start at 31, so META_relation_block can treat RDB$ROLES, id 31, as
    // a user relation and give it a lock and user flags.
    if (relation->existence_lock) {
        // System relations have no existence to confirm.
        BlockPool::release(relation->existence_lock);
        relation->existence_lock = nullptr;
    }
    relation->flags &= static_cast<uint16_t>(~(REL_existence_unconfirmed | REL_partners_stale));
    relation->flags |= REL_system;
    META_name_relation(context, relation, table.name);
    if (has_triggers(table))
        relation->flags |= REL_system_triggers;
    const auto count = static_cast<uint16_t>(table.field_count);
    const auto domains = SYSMETA_domains();
    for (uint16_t i = 0; i < count; ++i)
        META_make_field(context, relation, i, table.fields[i].name);
    BlockPool* pool = context->database->permanent_pool;
    // Format and descriptors share one allocation, so releasing the format in remove_one frees
    // both.
    const size_t size = sizeof(RecordFormat) + count * sizeof(ValueDescriptor);
    void* memory = pool->allocate(size, META_record_format_type);
    auto* format = new (memory) RecordFormat();
    format->fields = reinterpret_cast<ValueDescriptor*>(static_cast<uint8_t*>(memory) + sizeof(RecordFormat));
    for (uint16_t i = 0; i < count; ++i)
        new (&format->fields[i]) ValueDescriptor(descriptor_of(domains[table.fields[i].domain]));
    lay_out(format, count);
    auto** formats = static_cast<RecordFormat**>(pool->allocate(sizeof(RecordFormat*), 0));
    formats[0] = format;
    relation->formats = formats;
    relation->format_count = 1;
    relation->current_format = format;
    relation->current_format_number = 0;
}

void remove_one(DatabaseRecord* database, RelationBlock* relation) {
    if (relation->formats) {
        // The formats go first, since the vector released after them holds their addresses.
        for (uint16_t i = 0; i < relation->format_count; ++i)
            BlockPool::release(relation->formats[i]);
        BlockPool::release(relation->formats);
    }
    for (uint16_t i = 0; relation->fields && i < relation->field_count; ++i)
        BlockPool::release(relation->fields[i]);
    BlockPool::release(relation->fields);
    database->relations->relations[relation->id] = nullptr;
}

}  // namespace

void SYSMETA_build_system_relations(EngineContext* context) {
    for (const SystemRelation& table : SYSMETA_relations())
        build_one(context, table);
}

void SYSMETA_fit_to_ods(EngineContext* context) {
    DatabaseRecord* database = context->database;
    // Same scale as minimum_version in the tables: 9.0 gives 144, or 0x90, and 10.0 gives 160, or
    // 0xA0.
    const unsigned version = database->ods_major * 16u + database->ods_minor;
    for (const SystemRelation& table : SYSMETA_relations()) {
        RelationVector* vector = database->relations;
        RelationBlock* relation = vector && table.id < vector->count ? vector->relations[table.id] : nullptr;
        if (!relation)
            continue;
        if (table.minimum_version > version) {
            remove_one(database, relation);
            continue;
        }
        uint16_t count = 0;
        // Stops at the first field that is too new, so newer fields must stand last in a table:
        // RDB$FUNCTION_ARGUMENTS keeps 8 of its 10 fields below 0xA0.
        while (count < table.field_count && table.fields[count].minimum_version <= version)
            ++count;
        relation->field_count = count;
        lay_out(relation->formats[0], count);
        relation->current_format = relation->formats[0];
    }
}

const SystemTrigger* SYSMETA_next_system_trigger(const RelationBlock* relation, const SystemTrigger* previous) {
    const auto triggers = SYSMETA_triggers();
    // previous must point into the trigger table, because the search goes on from the row after
    // it.
    const SystemTrigger* it = previous ? previous + 1 : triggers.data();
    const std::string_view name(relation->name ? relation->name : "", relation->name_length);
    for (; it < triggers.data() + triggers.size(); ++it)
        if (name == it->relation)
            return it;
    return nullptr;
}

// The result 0 does not tell an unknown name from a known trigger without flags, such as
// RDB$TRIGGER_1.
uint16_t SYSMETA_system_trigger_flags(std::string_view name) {
    for (const SystemTrigger& trigger : SYSMETA_triggers())
        if (name == trigger.name)
            return trigger.flags;
    return 0;
}

}  // namespace Kolvane
