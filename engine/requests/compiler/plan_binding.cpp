// plan_binding.cpp: plan items bound to streams.
#include "engine/requests/compiler/plan_binding.h"

#include <string>
#include <string_view>

#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Cuts trailing blanks only, so a name padded as "T1   " compares equal to the word "T1".
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// An unnamed or missing relation yields an empty view. It matches no alias word, because words are
// compared only while AliasWords is not empty.
std::string_view relation_name(const RelationBlock* relation) {
    if (!relation || !relation->name)
        return {};
    return trimmed({relation->name, relation->name_length});
}

// The name is copied into a string because the relation keeps it as pointer and length, while the
// status argument needs a terminating null.
[[noreturn]] void plan_error(QEL_STATUS code, const RelationBlock* relation) {
    const std::string name(relation_name(relation));
    ERRS_post_error(code, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
}

// The words of an alias text, one at a time.
class AliasWords {
public:
    // Keeps a view into the alias text, which must outlive this object. rest_ never starts with a
    // blank, so peek() gives a real word whenever empty() is false: "V  T1" yields "V", then "T1".
    explicit AliasWords(const CountedString* alias) : rest_(ENG_counted_view(alias)) { skip_blanks(); }
    bool empty() const { return rest_.empty(); }
    // For the last word find() returns npos, and substr then gives all that is left.
    std::string_view peek() const { return rest_.substr(0, rest_.find(' ')); }
    void take() {
        rest_.remove_prefix(peek().size());
        skip_blanks();
    }

private:
    void skip_blanks() {
        while (!rest_.empty() && rest_.front() == ' ')
            rest_.remove_prefix(1);
    }
    std::string_view rest_;
};

// A stream with an alias still answers to its relation name, since a failed alias match falls
// through to the second test.
bool slot_is_named(const ScratchSlot& slot, std::string_view word) {
    if (slot.alias && trimmed(slot.alias->view()) == word)
        return true;
    return relation_name(slot.relation) == word;
}

class PlanBinder {
public:
    PlanBinder(EngineContext* context, ParseScratch* scratch) : context_(context), scratch_(scratch) {}

    // Merge and join nodes are walked recursively down to their retrieve items. A null node or one
    // of another kind is passed over without an error.
    void bind(TreeNode* plan) {
        if (!plan)
            return;
        if (plan->kind == node_merge || plan->kind == node_join) {
            for (uint16_t i = 0; i < plan->count; ++i)
                bind(plan->node(i));
            return;
        }
        if (plan->kind == node_retrieve)
            bind_item(plan);
    }

private:
    ScratchSlot* slot(uint32_t stream) { return CMP_stream_slot(context_, scratch_, stream); }

    void bind_item(TreeNode* item) {
        TreeNode* relation_node = item->node(0);
        const auto* relation = static_cast<const RelationBlock*>(relation_node->object(1));
        auto stream = static_cast<uint32_t>(relation_node->number(0));
        // A stream without a map is not an expanded view, so its number stands unchanged.
        if (slot(stream)->stream_map)
            stream = stream_inside_view(stream, relation, static_cast<const CountedString*>(relation_node->object(3)));
        // Both checks come before either write, so an item that is refused leaves its node and the
        // slot as they were.
        ScratchSlot* chosen = slot(stream);
        if (chosen->plan_item)
            plan_error(qel_stream_twice, relation);
        if (!chosen->relation)
            plan_error(qel_stream_not_found, relation);
        relation_node->number(0) = stream;
        chosen->plan_item = item;
    }

    // The one base stream of a view's map (nested single-table views are
    // followed down to their table).
    uint32_t only_base_stream(const uint8_t* map, const RelationBlock* relation) {
        // Each pass goes one view deeper. The bound ends the walk with an error should the maps
        // ever lead back to each other.
        for (size_t level = 0;; ++level) {
            if (level >= kStreamMapSize)
                plan_error(qel_stream_not_found, relation);
            int found = -1;
            // Entry 0 is the view's own stream and a zero entry is unused, so the search starts at
            // 1 and skips zeros.
            for (size_t i = 1; i < kStreamMapSize; ++i) {
                if (!map[i])
                    continue;
                // Repeats of one stream are accepted: entries 3, 5, 5 give stream 5, while 3, 5, 6
                // raise the error.
                if (found >= 0 && map[i] != found)
                    plan_error(qel_view_alias, relation);
                found = map[i];
            }
            if (found < 0)
                plan_error(qel_stream_not_found, relation);
            const uint8_t* inner = slot(static_cast<uint32_t>(found))->stream_map;
            if (!inner)
                return static_cast<uint32_t>(found);
            map = inner;
        }
    }

    uint32_t stream_inside_view(uint32_t stream, const RelationBlock* relation, const CountedString* alias) {
        AliasWords words(alias);
        const ScratchSlot* view_slot = slot(stream);
        // The leading view name is optional; if the first word does not match, it is kept and
        // looked up in the map instead.
        if (!words.empty() && slot_is_named(*view_slot, words.peek()))
            words.take();
        const uint8_t* map = view_slot->stream_map;
        // Views nest at most as deep as a request has streams.
        for (size_t level = 0;; ++level) {
            if (level >= kStreamMapSize)
                plan_error(qel_stream_not_found, relation);
            // This test comes before the words are used, so an item that names the view at this
            // level is settled whatever words remain.
            if (slot(map[0])->relation == relation)
                return only_base_stream(map, relation);
            if (words.empty())
                return stream_of_relation(map, relation);
            const std::string_view word = words.peek();
            int found = -1;
            // The first matching entry in map order wins.
            for (size_t i = 1; i < kStreamMapSize && found < 0; ++i)
                if (map[i] && slot_is_named(*slot(map[i]), word))
                    found = map[i];
            if (found < 0)
                plan_error(qel_stream_not_found, relation);
            words.take();
            const uint8_t* inner = slot(static_cast<uint32_t>(found))->stream_map;
            // A stream without a map is a base table, so there is no further level to search and
            // the walk ends.
            if (!inner)
                return static_cast<uint32_t>(found);
            map = inner;
        }
    }

    // Searches this one map level and does not enter nested views. Entries 1, 4, 4 with stream 4
    // reading the relation give 4; a further entry 7 reading the same relation is an error.
    uint32_t stream_of_relation(const uint8_t* map, const RelationBlock* relation) {
        int found = -1;
        for (size_t i = 1; i < kStreamMapSize; ++i) {
            if (!map[i] || slot(map[i])->relation != relation || map[i] == found)
                continue;
            if (found >= 0)
                plan_error(qel_duplicate_base_table, relation);
            found = map[i];
        }
        if (found < 0)
            plan_error(qel_stream_not_found, relation);
        return static_cast<uint32_t>(found);
    }

    EngineContext* context_;
    ParseScratch* scratch_;
};

}  // namespace

void CMP_bind_plan(EngineContext* context, ParseScratch* scratch, TreeNode* plan) {
    PlanBinder(context, scratch).bind(plan);
}

}  // namespace Kolvane
