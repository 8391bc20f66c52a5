// relation_vector.cpp: finding or making a relation's block in the
// database's relation vector.
#include "engine/shared/objects/relation_vector.h"

#include <algorithm>
#include <new>

#include "common/memory/memory_pool.h"

namespace Kolvane {

BlockPool* REL_permanent_pool(DatabaseRecord* database) {
    return database->permanent_pool ? database->permanent_pool : MEM_default_pool();
}

RelationBlock* REL_relation_slot(DatabaseRecord* database, uint16_t id) {
    BlockPool* pool = REL_permanent_pool(database);
    if (!database->relations) {
        void* memory = pool->allocate(sizeof(RelationVector), META_relation_block_type);
        database->relations = new (memory) RelationVector();
    }
    RelationVector* vector = database->relations;
    // Doubling keeps repeated growth rare, while id + 1 covers a jump past it: with 8 slots, id 8
    // gives 16 and id 40 gives 41. The sum is 32 bits wide, so id 65535 gives 65536 rather than
    // wrapping to 0.
    if (id >= vector->count) {
        const uint32_t count = std::max<uint32_t>(id + 1u, vector->count * 2);
        auto* slots = static_cast<RelationBlock**>(pool->allocate(sizeof(RelationBlock*) * count, META_relation_block_type));
        std::fill(slots, slots + count, nullptr);
        // Only the array of pointers moves; the blocks stay where they are, so a RelationBlock
        // pointer handed out earlier survives growth.
        if (vector->relations) {
            std::copy(vector->relations, vector->relations + vector->count, slots);
            BlockPool::release(vector->relations);
        }
        vector->relations = slots;
        vector->count = count;
    }
    // Bound after any growth, so the reference points into the current array and the assignment
    // below fills the vector itself.
    RelationBlock*& slot = vector->relations[id];
    if (!slot) {
        void* memory = pool->allocate(sizeof(RelationBlock), META_relation_block_type);
        slot = new (memory) RelationBlock();
        slot->id = id;
    }
    return slot;
}

}  // namespace Kolvane
