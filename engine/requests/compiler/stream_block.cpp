// stream_block.cpp: making record sources and the alias paths they carry.
#include "engine/requests/compiler/stream_block.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace Kolvane {

namespace {

constexpr int16_t kAliasPathType = 22;

std::string_view relation_name(const RelationBlock* relation) {
    if (!relation || !relation->name)
        return {};
    return {relation->name, relation->name_length};
}

// The alias of a stream, else its relation's name.
std::string_view stream_name(const ScratchSlot& slot) {
    if (slot.alias && slot.alias->length)
        return slot.alias->view();
    return relation_name(slot.relation);
}

}  // namespace

StreamBlock* CMP_make_stream_block(EngineContext* context, StreamKind kind, uint16_t argument_count) {
    // A request for zero arguments still allocates one slot, because the struct declares
    // arguments[1] and slot 0 must lie inside the block. With three arguments the size is the
    // offset of the slots plus three slots, with no struct tail counted twice.
    const size_t slots = argument_count ? argument_count : 1;
    const size_t size = offsetof(StreamBlock, arguments) + slots * sizeof(StreamArgument);
    void* memory = context->default_pool->allocate(size, kStreamBlockType);
    // Clearing covers the argument slots too, so next, relation, alias and unfilled arguments read
    // as null until the optimizer sets them.
    std::memset(memory, 0, size);
    auto* block = static_cast<StreamBlock*>(memory);
    block->kind = kind;
    block->argument_count = argument_count;
    return block;
}

CountedString* CMP_stream_alias_path(EngineContext* context, ParseScratch* scratch, uint32_t stream) {
    const ScratchSlot* slot = CMP_stream_slot(context, scratch, stream);
    // An alias of length zero counts as none. A plain relation stream gives null here, not its
    // relation name.
    if (!(slot->alias && slot->alias->length) && !slot->view)
        return nullptr;
    // Innermost first while climbing; a view chain cannot be longer than
    // the streams of a request.
    std::vector<std::string_view> names{stream_name(*slot)};
    for (uint32_t guard = 0; slot->view && guard < scratch->slot_count; ++guard) {
        slot = CMP_stream_slot(context, scratch, slot->view_stream);
        names.push_back(stream_name(*slot));
    }
    std::string path;
    // The names were gathered from the inside out, so they are read backwards: stream E reached
    // through a view aliased X gives names {E, X} and the path "X E".
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!path.empty())
            path.push_back(' ');
        path.append(*name);
    }
    void* memory = context->default_pool->allocate(CountedString::bytes_for(path.size()), kAliasPathType);
    return CountedString::place(memory, path);
}

}  // namespace Kolvane
