// merge_streams.cpp: the merge join record source over the sort layer's
// merge machinery: its inputs are sort sources, its key comparison the
// rivers' key expressions.
#include "engine/requests/executor/merge_streams.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/data/sort/sort_merge.h"
#include "engine/data/values/comparison.h"
#include "engine/data/values/data_types.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/sort_streams.h"
#include "engine/requests/optimizer/sort_maps.h"

namespace Kolvane {

namespace {

// Joins the rows of several sort sources on equal keys by serving as callbacks to the sort layer's
// MergeJoin. Opening a merge opens every river's sort and then builds a MergeRun, which hangs on
// the request's impure area until close. Each fetch enters MergeJoin, which pulls records through
// River and asks Keys how two rivers compare. Keys reads what each River last held, either
// straight from the sort records or through the key expressions after the record is mapped into
// its streams. That choice is made once per run, and River and Keys must both follow it.
StreamBlock* river_sort(const StreamBlock* source, size_t river) { return source->arguments[2 * river].source; }
TreeNode* river_keys(const StreamBlock* source, size_t river) { return source->arguments[2 * river + 1].node; }
// The cast is unchecked: argument 0 of a river's source must be a SortMap, so only sort sources
// may stand as rivers.
const SortMap* map_of(const StreamBlock* sort) { return static_cast<const SortMap*>(sort->arguments[0].object); }

// Whether the merge's keys can be compared on the sort records: every
// key of every river is a field that the river's sort keeps as its key of
// the same place, all rivers' keys k of one type, scale and length (one
// of the types above), and each mapped back into a field of that form, so
// that the record's value is the one the key expression reads.
bool keys_in_records(KEX_REQ* request, const StreamBlock* source) {
    // River 0 is the model for all others, so the source needs at least one river. Equality with
    // one model makes the rivers agree among themselves.
    const TreeNode* first = river_keys(source, 0);
    for (size_t river = 0; river < source->count; ++river) {
        const TreeNode* keys = river_keys(source, river);
        const SortMap* map = map_of(river_sort(source, river));
        // The map counts two key items for each join key, so two join keys need a key_count of 4.
        if (keys->count != first->count || map->key_count / 2 != keys->count)
            return false;
        for (int k = 0; k < keys->count; ++k) {
            const SortMapItem& item = map->items[k];
            const ValueDescriptor& model = map_of(river_sort(source, 0))->items[k].descriptor;
            const TreeNode* key = keys->node(k);
            // The node test is pointer identity: an equal expression held in another node does not
            // qualify. One mismatch, say scale 0 in river 0 against scale -2 in river 1, sends the
            // whole merge to the key expressions.
            if (item.node != key || key->kind != node_field || !CONV_is_plain_type(item.descriptor.dtype) ||
                item.descriptor.dtype != model.dtype || item.descriptor.scale != model.scale ||
                item.descriptor.length != model.length)
                return false;
            // Operand 0 of a field node is its stream and operand 1 its field id. The stream's
            // current format must agree with the sort item; without a record buffer or a format
            // the answer is false, which costs speed but not correctness.
            const RecordBuffer* record = request->record_access(static_cast<uint32_t>(key->number(0)))->record;
            const auto id = static_cast<uint16_t>(key->number(1));
            const RecordFormat* format = record ? record->format : nullptr;
            if (!format || id >= format->count || format->fields[id].dtype != item.descriptor.dtype ||
                format->fields[id].scale != item.descriptor.scale ||
                format->fields[id].length != item.descriptor.length)
                return false;
        }
    }
    return true;
}

}  // namespace

// Run state of one open merge. River and Keys point back to it and to each other's data through
// it, so it must stay at one address while the join lives.
struct MergeRun {
    // One river: its sort source's records, mapped into its streams.
    class River : public MergeJoinInput {
    public:
        River(MergeRun* run, StreamBlock* sort) : run_(run), sort_(sort), map_(map_of(sort)) {}
        const uint8_t* next_record() override { return RSE_next_sort_record(run_->request, sort_); }
        void map_record(const uint8_t* record) override {
            RSE_map_sort_record(run_->context, run_->request, sort_, record);
            mapped_ = record;
        }
        // Makes a record the one Keys compares. With keys read in the records, noting the pointer
        // is enough and the streams keep their former contents until map_record; otherwise the key
        // expressions read the streams, so the record must be mapped now.
        void hold_record(const uint8_t* record) override {
            if (run_->keys.in_records())
                mapped_ = record;
            else
                map_record(record);
        }
        const uint8_t* held() const { return mapped_; }
        // The null indicators of the keys lead the sort record's items.
        bool null_key() const {
            // A river that holds nothing yet reports no null key.
            for (uint16_t k = 0; mapped_ && k < map_->key_count / 2; ++k)
                if (mapped_[map_->items[k].flag_offset])
                    return true;
            return false;
        }
        const SortMap* map() const { return map_; }

    private:
        MergeRun* run_;
        StreamBlock* sort_;
        const SortMap* map_;
        const uint8_t* mapped_ = nullptr;
    };

    class Keys : public MergeJoinKeys {
    public:
        explicit Keys(MergeRun* run) : run_(run) {}
        // Must be set before the join fetches, because hold_record relies on it to decide whether
        // to map.
        void compare_in_records(bool on) { in_records_ = on; }
        bool in_records() const { return in_records_; }
        int compare(size_t first, size_t second) override {
            if (in_records_)
                return compare_records(first, second);
            TreeNode* a = river_keys(run_->source, first);
            TreeNode* b = river_keys(run_->source, second);
            const int count = std::min(a->count, b->count);
            // The first key that differs decides; later keys are not evaluated.
            for (int k = 0; k < count; ++k) {
                const int order = compare_key(a->node(k), b->node(k));
                if (order)
                    return order;
            }
            return 0;
        }
        bool has_null_key(size_t stream) override { return run_->rivers[stream]->null_key(); }

    private:
        // A null first key sorts below a value, a value above a null.
        int compare_key(TreeNode* first, TreeNode* second) {
            KEX_REQ* request = run_->request;
            const ValueDescriptor* a = EVAL_value(run_->context, first);
            // The null flag belongs to the request and both evaluations share it, so it is read
            // before the second key is evaluated.
            const bool a_null = (request->flags & REQ_NULL) || !a;
            const ValueDescriptor* b = EVAL_value(run_->context, second);
            const bool b_null = (request->flags & REQ_NULL) || !b;
            request->flags &= ~REQ_NULL;
            // Null against 5 gives -1, 5 against null gives 1, and two nulls give 0. That 0 serves
            // ordering only; has_null_key is the separate test for nulls.
            if (a_null || b_null)
                return a_null == b_null ? 0 : (a_null ? -1 : 1);
            return CONV_compare_values(*a, *b);
        }
        // The keys of the records the two rivers hold, with the order
        // compare_key gives their values.
        int compare_records(size_t first, size_t second) {
            // Both rivers must already hold a record, as neither pointer is checked. One key count
            // serves both maps because keys_in_records found them equal.
            const uint8_t* a = run_->rivers[first]->held();
            const uint8_t* b = run_->rivers[second]->held();
            const SortMap* map = run_->rivers[first]->map();
            const SortMap* other = run_->rivers[second]->map();
            for (uint16_t k = 0; k < map->key_count / 2; ++k) {
                const SortMapItem& x = map->items[k];
                const SortMapItem& y = other->items[k];
                const bool a_null = a[x.flag_offset] != 0;
                const bool b_null = b[y.flag_offset] != 0;
                if (a_null || b_null) {
                    if (a_null != b_null)
                        return a_null ? -1 : 1;
                    // Two nulls tie on this key, so the next key decides.
                    continue;
                }
                // The map's descriptor carries an offset in its address field. A copy is rebased
                // onto the record, so offset 8 becomes a + 8, and the shared map stays unchanged
                // for the next record.
                ValueDescriptor first_value = x.descriptor;
                first_value.address = const_cast<uint8_t*>(a) + reinterpret_cast<uintptr_t>(x.descriptor.address);
                ValueDescriptor second_value = y.descriptor;
                second_value.address = const_cast<uint8_t*>(b) + reinterpret_cast<uintptr_t>(y.descriptor.address);
                int order = 0;
                // A false return means the same-type comparison gave no order, and the general
                // comparison supplies it.
                if (!CONV_compare_same_type(first_value, second_value, &order))
                    order = CONV_compare_values(first_value, second_value);
                if (order)
                    return order;
            }
            return 0;
        }

        MergeRun* run_;
        bool in_records_ = false;
    };

    MergeRun(EngineContext* context_in, KEX_REQ* request_in, StreamBlock* source_in)
        : context(context_in), request(request_in), source(source_in), keys(this) {
        std::vector<MergeJoinStream> streams;
        for (size_t i = 0; i < source->count; ++i) {
            // Rivers are held by pointer so that the raw addresses given to the join stay good
            // while the vector grows.
            rivers.push_back(std::make_unique<River>(this, river_sort(source, i)));
            const SortMap* map = rivers.back()->map();
            streams.push_back({rivers.back().get(), map->length});
        }
        keys.compare_in_records(keys_in_records(request, source));
        join = std::make_unique<MergeJoin>(streams, &keys);
    }

    EngineContext* context;  // of the call now running
    KEX_REQ* request;
    StreamBlock* source;
    std::vector<std::unique_ptr<River>> rivers;
    Keys keys;
    // Declared last so that it is destroyed first, before the keys and rivers it points to.
    std::unique_ptr<MergeJoin> join;
};

namespace {

// The run pointer lives in the request's impure area, not in the StreamBlock, so requests sharing
// a source block keep separate runs.
MergeImpure* impure_of(KEX_REQ* request, const StreamBlock* source) {
    return reinterpret_cast<MergeImpure*>(request->impure_at(source->impure_offset));
}

// Clearing the pointer makes a repeated call harmless and lets fetch see that the merge is not
// open.
void free_run(MergeImpure* impure) {
    delete impure->run;
    impure->run = nullptr;
}

}  // namespace

void RSE_open_merge(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps) {
    MergeImpure* impure = impure_of(request, source);
    // Opening again without a close drops the former run first.
    free_run(impure);
    // A failure leaves no river open: the merge is not marked open, so no
    // close would come for them.
    auto undo = make_scope_guard([&] {
        free_run(impure);
        for (size_t i = 0; i < source->count; ++i)
            steps.close(context, river_sort(source, i));
    });
    for (size_t i = 0; i < source->count; ++i)
        steps.open(context, river_sort(source, i));
    // If construction throws, the impure pointer is still null and the guard has only the rivers
    // to close.
    impure->run = new MergeRun(context, request, source);
    undo.dismiss();
}

bool RSE_fetch_merge(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    MergeRun* run = impure_of(request, source)->run;
    if (!run)
        return false;
    // River and Keys take the context from the run, so it is refreshed at each fetch; the one from
    // open may no longer be the caller's.
    run->context = context;
    return run->join->fetch();
}

void RSE_close_merge(EngineContext* context, KEX_REQ* request, StreamBlock* source, const StreamSteps& steps) {
    // The run goes before its rivers close, since it holds pointers to their sort sources.
    free_run(impure_of(request, source));
    for (size_t i = 0; i < source->count; ++i)
        steps.close(context, river_sort(source, i));
}

bool RSE_merge_spilled(KEX_REQ* request, const StreamBlock* source, size_t river) {
    const MergeRun* run = impure_of(request, source)->run;
    // A merge that is not open, or a river number out of range, answers false.
    return run && river < run->rivers.size() && run->join->spilled(river);
}

}  // namespace Kolvane
