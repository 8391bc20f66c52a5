// statistics.cpp: statistical functions over a sub-stream and the groups of
// an aggregate record source.
#include "engine/requests/executor/statistics.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/memory/scope_guard.h"
#include "engine/data/values/comparison.h"
#include "engine/data/values/conversions.h"
#include "engine/data/values/data_types.h"
#include "engine/requests/compiler/compiler_pass2.h"
#include "engine/requests/compiler/expression_descriptors.h"
#include "engine/requests/executor/arithmetic.h"
#include "engine/requests/executor/evaluator.h"
#include "engine/requests/executor/record_streams.h"
#include "engine/requests/executor/sort_streams.h"
#include "engine/requests/optimizer/sort_maps.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// The descriptor is pointed at the impure area's own inline value, so the result stays readable
// after the call, and a later set_ call on the same area overwrites both the value and its form.
void set_integer(ImpureValue* impure, int32_t value) {
    impure->inline_value.integer = value;
    impure->descriptor = CONV_describe(DT_INTEGER, 4, impure->inline_value.bytes);
}

void set_bigint(ImpureValue* impure, int64_t value, int8_t scale) {
    impure->inline_value.bigint = value;
    impure->descriptor = CONV_describe(DT_BIGINT, 8, impure->inline_value.bytes, scale);
}

void set_double(ImpureValue* impure, double value) {
    impure->inline_value.double_precision = value;
    impure->descriptor = CONV_describe(DT_DOUBLE, 8, impure->inline_value.bytes);
}

// Converts through a temporary DOUBLE descriptor over the local result, so any type
// CONV_move_value can turn into DOUBLE can be averaged.
double as_double(const ValueDescriptor& value) {
    double result = 0;
    CONV_move_value(value, CONV_describe(DT_DOUBLE, 8, &result));
    return result;
}

// An average of the sum over count into impure: a version-5 sum still
// BIGINT is divided as a 64-bit integer at its scale, any other as DOUBLE.
void store_average(ImpureValue* impure, const ValueDescriptor& sum, int64_t count, bool version5) {
    // Both callers turn away a zero count before they come here. Each branch reads the sum before
    // the set_ call overwrites the impure area, which matters because sum usually points into that
    // same area.
    if (version5 && sum.dtype == DT_BIGINT) {
        // The integer division drops the remainder toward zero and keeps the scale: a stored total
        // of 1000 over 3 rows gives 333, and -1000 gives -333.
        const int64_t total = CONV_load<int64_t>(sum.address);
        set_bigint(impure, total / count, sum.scale);
    } else {
        set_double(impure, as_double(sum) / static_cast<double>(count));
    }
}

// Whether a node is one of the version-5 sums and averages.
bool is_version5(int32_t kind) {
    return kind == node_average2 || kind == node_total2 || kind == node_agg_total2 || kind == node_agg_average2 ||
           kind == node_agg_total_distinct2 || kind == node_agg_average_distinct2;
}

// Tells EXE_add_to_total which arithmetic to use. It must agree with the form the total was
// started in: BIGINT at the node's scale for the version-5 kinds.
ArithmeticGeneration generation_of(const TreeNode* node) {
    return is_version5(node->kind) ? ArithmeticGeneration::Version5 : ArithmeticGeneration::Version4;
}

// ---- statistical functions ----

struct StatisticRun {
    // One evaluation of a statistical node over its sub-stream. The functions below pull rows with
    // next_row, read the expression with row_value and leave their result in impure;
    // EVAL_statistic opens and closes the source around them.
    EngineContext* context;
    KEX_REQ* request;
    TreeNode* node;
    ImpureValue* impure;
    StreamBlock* source;

    bool next_row() { return RSE_get_record(context, source); }
    // The node's value expression for the current row; null: nullptr.
    const ValueDescriptor* row_value() {
        // The null flag is read only after EVAL_value has run, since it speaks for the expression
        // evaluated last.
        const ValueDescriptor* value = EVAL_value(context, node->node(1));
        return (request->flags & REQ_NULL) ? nullptr : value;
    }
};

// -> false when the result is null.
bool extreme(StatisticRun& run, int sign) {
    // Until a first value is held, the impure descriptor describes nothing comparable, so held is
    // tested before the comparison. It also makes the result null when there were no rows or only
    // null values.
    bool held = false;
    while (run.next_row()) {
        const ValueDescriptor* value = run.row_value();
        if (!value)
            continue;
        // The sign turns one test into both functions. For a minimum, sign is -1: with 5 held, a 3
        // compares below it, the product is positive and 3 replaces 5. Equal values give 0, so the
        // first one stays.
        if (!held || CONV_compare_values(*value, run.impure->descriptor) * sign > 0) {
            EVAL_hold_value(run.context, value, run.impure);
            held = true;
        }
    }
    return held;
}

bool sum_or_average(StatisticRun& run) {
    const bool average = run.node->kind == node_average || run.node->kind == node_average2;
    const bool version5 = is_version5(run.node->kind);
    // The total starts as a real zero, not as null. A total over no rows, or over nulls only,
    // therefore returns 0, unlike the aggregate totals in complete_item, which become null in that
    // case.
    if (version5)
        set_bigint(run.impure, 0, CMP_node_scale(run.node));
    else
        set_integer(run.impure, 0);
    int64_t count = 0;
    while (run.next_row()) {
        const ValueDescriptor* value = run.row_value();
        if (!value)
            continue;
        // Null values were passed over above, so they neither change the total nor count toward
        // the divisor of an average.
        EXE_add_to_total(run.context, run.request, run.node, value, run.impure, generation_of(run.node));
        ++count;
    }
    if (!average)
        return true;
    // An average of nothing is null, and this test also keeps store_average from dividing by zero.
    if (!count)
        return false;
    // The descriptor is copied because store_average gives the impure area a new one for the
    // quotient.
    const ValueDescriptor sum = run.impure->descriptor;
    store_average(run.impure, sum, count, version5);
    return true;
}

// Takes at most one row. With no row, the node's optional third operand supplies the value, and
// without that operand the request fails with an error. A row whose value is null gives null and
// does not fall back to the operand.
bool first_value(StatisticRun& run) {
    const ValueDescriptor* value = nullptr;
    if (run.next_row()) {
        value = run.row_value();
    } else if (run.node->node(2)) {
        value = EVAL_value(run.context, run.node->node(2));
        if (run.request->flags & REQ_NULL)
            value = nullptr;
    } else {
        ERRS_post_error(qel_from_no_match);
    }
    if (!value)
        return false;
    EVAL_hold_value(run.context, value, run.impure);
    return true;
}

// -> false when the result is null.
bool compute_statistic(StatisticRun& run) {
    switch (run.node->kind) {
    // Counts rows without evaluating anything, whereas node_count_values below evaluates the
    // expression and leaves out rows where it is null.
    case node_count: {
        int32_t count = 0;
        while (run.next_row())
            ++count;
        set_integer(run.impure, count);
        return true;
    }
    case node_count_values: {
        int32_t count = 0;
        while (run.next_row())
            if (run.row_value())
                ++count;
        set_integer(run.impure, count);
        return true;
    }
    case node_maximum:
        return extreme(run, 1);
    case node_minimum:
        return extreme(run, -1);
    case node_total:
    case node_total2:
    case node_average:
    case node_average2:
        return sum_or_average(run);
    case node_from:
        return first_value(run);
    default:
        EVAL_node_refused("statistical", run.node);
    }
}

// ---- aggregates ----

// One distinct value kept for the end of the group.
struct HeldBytes {
    // The address in this descriptor is that of the row's value and goes stale when the stream
    // moves on. complete_item points it at bytes before the descriptor is used.
    ValueDescriptor descriptor;
    std::vector<uint8_t> bytes;
};

// What one item of the map needs while one group is computed.
struct ItemState {
    TreeNode* assignment = nullptr;
    TreeNode* item = nullptr;  // the source of the assignment
    int64_t count = 0;         // non-null values taken (rows for COUNT of rows)
    bool held = false;         // MAX and MIN: a value is held
    // Filled for the distinct kinds only, with every non-null value of the group, repeats
    // included; complete_item sorts the list and skips the repeats. Its memory grows with the rows
    // of the group.
    std::vector<HeldBytes> distinct;
};

bool is_distinct(int32_t kind) {
    return kind == node_agg_count_distinct || kind == node_agg_total_distinct || kind == node_agg_average_distinct ||
           kind == node_agg_total_distinct2 || kind == node_agg_average_distinct2;
}

bool is_aggregate_item(int32_t kind) {
    switch (kind) {
    case node_agg_count:
    case node_agg_count2:
    case node_agg_count_distinct:
    case node_agg_max:
    case node_agg_max_first:
    case node_agg_min:
    case node_agg_min_first:
    case node_agg_total:
    case node_agg_total_distinct:
    case node_agg_average:
    case node_agg_average_distinct:
    case node_agg_total2:
    case node_agg_total_distinct2:
    case node_agg_average2:
    case node_agg_average_distinct2:
        return true;
    default:
        return false;
    }
}

// Matches the very same node, or two field nodes that name the same stream (operand 0) and the
// same field id (operand 1). Other expressions match only by identity.
bool same_field(const TreeNode* a, const TreeNode* b) {
    return a == b || (a->kind == node_field && b->kind == node_field && a->number(0) == b->number(0) &&
                      a->number(1) == b->number(1));
}

// The key area of the sort records that feed an aggregate, when it decides
// the group break alone: the aggregate's input is its own sort source,
// whose keys are the grouping's fields, one key per field, each of a type
// whose equal values have equal bytes and mapped back into a field of the
// same form.  Two rows are then in one group exactly when their key areas
// (null indicators and values, in the caller's form) are equal bytes.
// -> the key area's length in bytes, 0 when the fields must be compared.
size_t group_key_bytes(KEX_REQ* request, const StreamBlock* input, const std::vector<TreeNode*>& keys) {
    if (keys.empty() || input->kind != StreamKind::sort || (input->flags & (kSourceSingular | kSourceLock)))
        return 0;
    const auto* map = static_cast<const SortMap*>(input->arguments[0].object);
    // Each grouping field takes two sort keys, its null indicator and its value, so three fields
    // mean a key_count of 6. The key items stand first in the map, which lets the loop index them
    // by k.
    if (map->key_count / 2u != keys.size())
        return 0;
    std::vector<bool> matched(keys.size(), false);
    for (uint16_t k = 0; k < map->key_count / 2u; ++k) {
        const SortMapItem& item = map->items[k];
        if (!item.node || item.node->kind != node_field || !CONV_equal_as_bytes(item.descriptor.dtype))
            return 0;
        // The sort may list the fields in another order than the grouping. The matched marks let
        // each grouping key be used once: a sort on A, A does not pass for a grouping on A, B,
        // because the second A finds no free partner.
        size_t g = 0;
        while (g < keys.size() && (matched[g] || !same_field(keys[g], item.node)))
            ++g;
        if (g == keys.size())
            return 0;
        matched[g] = true;
        // The record field must have the same form as the sort item. Otherwise mapping back would
        // convert the value, and the field comparison could see values equal whose sort bytes
        // differ. A stream without a format also falls back to comparing fields.
        const RecordBuffer* record = request->record_access(static_cast<uint32_t>(item.node->number(0)))->record;
        const auto id = static_cast<uint16_t>(item.node->number(1));
        const RecordFormat* format = record ? record->format : nullptr;
        if (!format || id >= format->count || format->fields[id].dtype != item.descriptor.dtype ||
            format->fields[id].scale != item.descriptor.scale || format->fields[id].length != item.descriptor.length)
            return 0;
    }
    // key_length counts units of four bytes, so a key_length of 3 compares 12 bytes. Null keys
    // compare equal here as well, because fill_record leaves their value bytes at the zeros the
    // record came with.
    return size_t{map->key_length} * 4;
}

// A version-5 SUM or AVG of an exact number at the total's own scale, added
// straight into the BIGINT total (what the general addition does for it).
// -> false when the general addition must do it (another form, a finer
// sub-type, or an overflow, which it reports).
bool add_exact_to_total(const TreeNode* item, const ValueDescriptor& value, ImpureValue* total) {
    if ((item->kind != node_agg_total2 && item->kind != node_agg_average2) ||
        (item->flags & (kNodeDateArithmetic | kNodeDoubleArithmetic | kNodeQuadArithmetic)))
        return false;
    const ValueDescriptor& sum = total->descriptor;
    // The raw integers may be added only when both sides share a scale: 150 at two decimals and 15
    // at one decimal are the same amount but not the same integer.
    if (sum.dtype != DT_BIGINT || value.scale != sum.scale || value.sub_type > sum.sub_type ||
        sum.scale != CMP_node_scale(item))
        return false;
    int64_t addend;
    if (!CONV_load_whole(value, &addend))
        return false;
    int64_t result;
    // The sum goes into a local first, so on overflow the total is untouched and the general
    // addition starts from the same state.
    if (__builtin_add_overflow(total->inline_value.bigint, addend, &result))
        return false;
    total->inline_value.bigint = result;
    return true;
}

// Computes one group per object. EVAL_aggregate builds a new one for each call, so nothing held
// here lasts from group to group; what carries over is the input stream, left on the first row of
// the next group.
class GroupRun {
public:
    GroupRun(EngineContext* context, KEX_REQ* request, StreamBlock* source, TreeNode* node)
        : context_(context), request_(request), source_(source->next) {
        // Operand 3 lists the assignments that fill the output record and operand 2 the grouping
        // fields. Either may be absent, and without grouping fields the whole input is one group.
        TreeNode* map = node->node(3);
        for (int i = 0; map && i < map->count; ++i) {
            ItemState state;
            state.assignment = map->node(i);
            state.item = state.assignment->node(0);
            items_.push_back(std::move(state));
        }
        TreeNode* grouping = node->node(2);
        for (int i = 0; grouping && i < grouping->count; ++i)
            keys_.push_back(grouping->node(i));
        held_keys_.resize(keys_.size());
        key_nulls_.resize(keys_.size());
    }
    ~GroupRun() {
        for (ImpureValue& held : held_keys_)
            EVAL_release_value(&held);
    }
    // The destructor releases the values in held_keys_, so a copy would release them a second
    // time.
    GroupRun(const GroupRun&) = delete;
    GroupRun& operator=(const GroupRun&) = delete;

    AggregateResult run(AggregateState state);

private:
    void reset_items();
    void reset_item(ItemState& state);
    void hold_keys();
    bool group_changed();
    bool take_row();  // -> false when a first-row item ends the group
    void take_item(ItemState& state);
    void complete_items();
    void complete_item(ItemState& state);
    void store(TreeNode* target, const ValueDescriptor* value);

    EngineContext* context_;
    KEX_REQ* request_;
    StreamBlock* source_;
    std::vector<ItemState> items_;
    std::vector<TreeNode*> keys_;
    std::vector<ImpureValue> held_keys_;
    std::vector<bool> key_nulls_;
    size_t key_bytes_ = 0;                 // group_key_bytes; 0: the fields are compared
    std::vector<uint8_t> held_key_area_;  // the group's key area when key_bytes_
};

// On open or first it opens the input and reads the first row; in the other states that go on, the
// current row is the one that broke the previous group and is used without a fetch. The input is
// not closed here.
AggregateResult GroupRun::run(AggregateState state) {
    if (state == AggregateState::at_end)
        return AggregateResult::no_group;
    // Done before the input is read, so that the counts, totals and literals are already set when
    // the input turns out to be empty.
    reset_items();
    if (state == AggregateState::open || state == AggregateState::first) {
        RSE_open(context_, source_);
        if (!RSE_get_record(context_, source_)) {
            // An empty input with grouping fields has no groups, but without them it still yields
            // one: counts of 0, and null for totals, averages, maxima and minima.
            if (!keys_.empty())
                return AggregateResult::no_group;
            complete_items();
            return AggregateResult::last;
        }
    }
    hold_keys();
    for (;;) {
        // The first pass compares the row with keys just taken from it and finds no change. Later
        // passes test each newly fetched row before take_row, so a row of the next group never
        // reaches this group's items.
        if (group_changed()) {
            complete_items();
            return AggregateResult::more;
        }
        // When take_row ends the group early, the short circuit skips the fetch, and the result is
        // last, just as at the end of the input.
        if (!take_row() || !RSE_get_record(context_, source_)) {
            complete_items();
            return AggregateResult::last;
        }
    }
}

void GroupRun::reset_items() {
    for (ItemState& state : items_)
        reset_item(state);
}

void GroupRun::reset_item(ItemState& state) {
    state.count = 0;
    state.held = false;
    state.distinct.clear();
    TreeNode* item = state.item;
    // A literal is the same for every row, so it is assigned once per group here and take_row
    // passes over it.
    if (item->kind == node_literal) {
        EVAL_assign(context_, item, state.assignment->node(1));
        return;
    }
    if (!is_aggregate_item(item->kind))
        return;
    ImpureValue* impure = EVAL_impure_value(request_, item);
    // The starting form sets the arithmetic that follows: INTEGER for the older totals, DOUBLE for
    // the older averages, and BIGINT at the node's scale for the version-5 kinds, which is the
    // form add_exact_to_total looks for.
    switch (item->kind) {
    case node_agg_count:
    case node_agg_count2:
    case node_agg_count_distinct:
        set_integer(impure, 0);
        break;
    case node_agg_max:
    case node_agg_max_first:
    case node_agg_min:
    case node_agg_min_first:
        impure->descriptor.dtype = DT_NULL;
        break;
    case node_agg_total:
    case node_agg_total_distinct:
        set_integer(impure, 0);
        break;
    case node_agg_average:
    case node_agg_average_distinct:
        set_double(impure, 0);
        break;
    default:  // the version-5 sums and averages
        set_bigint(impure, 0, CMP_node_scale(item));
        break;
    }
    // The cast is valid only for nodes whose impure area is laid out with a count, so a kind may
    // join this list only if it has that layout. The running count of the group is kept in
    // ItemState.
    if (item->kind == node_agg_count || item->kind == node_agg_count2 || item->kind == node_agg_count_distinct ||
        item->kind == node_agg_max || item->kind == node_agg_min || item->kind == node_agg_max_first ||
        item->kind == node_agg_min_first || item->kind == node_agg_average || item->kind == node_agg_average2 ||
        item->kind == node_agg_average_distinct || item->kind == node_agg_average_distinct2)
        reinterpret_cast<ImpureValueWithCount*>(impure)->count = 0;
}

void GroupRun::hold_keys() {
    // Worked out again for each group, because it depends on the formats the stream records have
    // at that moment.
    key_bytes_ = group_key_bytes(request_, source_, keys_);
    if (key_bytes_) {
        const uint8_t* record = RSE_delivered_sort_record(request_, source_);
        if (record) {
            // The bytes are copied because the sort's record is valid only until the source's next
            // fetch.
            held_key_area_.assign(record, record + key_bytes_);
            return;
        }
        // With no delivered record to copy from, this group is compared field by field;
        // group_changed picks its method by key_bytes_, so it must be cleared.
        key_bytes_ = 0;
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
        const ValueDescriptor* value = EVAL_value(context_, keys_[i]);
        // Nullness is kept apart from the value: a null key holds no value, and held_keys_ must
        // not be read for it.
        key_nulls_[i] = request_->flags & REQ_NULL;
        if (!key_nulls_[i])
            EVAL_hold_value(context_, value, &held_keys_[i]);
    }
}

bool GroupRun::group_changed() {
    if (key_bytes_) {
        // The byte comparison evaluates no field, and a missing record counts as a change.
        const uint8_t* record = RSE_delivered_sort_record(request_, source_);
        return !record || std::memcmp(record, held_key_area_.data(), key_bytes_) != 0;
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
        const ValueDescriptor* value = EVAL_value(context_, keys_[i]);
        const bool null = request_->flags & REQ_NULL;
        // Two null keys belong to the same group, while a null and a value do not. Only when both
        // are values are they compared.
        if (null != key_nulls_[i])
            return true;
        if (!null && CONV_compare_values(*value, held_keys_[i].descriptor) != 0)
            return true;
    }
    return false;
}

bool GroupRun::take_row() {
    bool go_on = true;
    for (ItemState& state : items_) {
        if (state.item->kind == node_literal)
            continue;
        if (!is_aggregate_item(state.item->kind)) {
            // Assigned again on every row, so a plain item ends up with its value from the last
            // row of the group. It has to happen before the next fetch, which replaces the
            // stream's record.
            EVAL_assign(context_, state.item, state.assignment->node(1));
            continue;
        }
        take_item(state);
        // These kinds are finished with the first value that is not null. A row with a null leaves
        // held false, and reading goes on. The remaining items still take this row before the
        // group ends.
        if ((state.item->kind == node_agg_max_first || state.item->kind == node_agg_min_first) && state.held)
            go_on = false;
    }
    return go_on;
}

void GroupRun::take_item(ItemState& state) {
    TreeNode* item = state.item;
    // COUNT of rows counts nulls too, so it is handled before any value is evaluated.
    if (item->kind == node_agg_count) {
        ++state.count;
        return;
    }
    // A field at hand that is not null is taken without the general dispatch.
    const ValueDescriptor* value = EVAL_plain_value(request_, item->node(0));
    if (value) {
        // The shortcut does not go through EVAL_value, so a null flag left by an earlier item is
        // cleared here.
        request_->flags &= ~(REQ_NULL | REQ_NULL_ALT);
    } else {
        value = EVAL_value(context_, item->node(0));
        if (request_->flags & REQ_NULL)
            return;
    }
    ImpureValue* impure = EVAL_impure_value(request_, item);
    switch (item->kind) {
    case node_agg_count2:
        ++state.count;
        return;
    case node_agg_max:
    case node_agg_max_first:
    case node_agg_min:
    case node_agg_min_first: {
        // The same sign rule as in extreme: 1 keeps the greatest value, -1 the least, and on a tie
        // the earlier one stays.
        const int sign = (item->kind == node_agg_max || item->kind == node_agg_max_first) ? 1 : -1;
        if (!state.held || CONV_compare_values(*value, impure->descriptor) * sign > 0) {
            EVAL_hold_value(context_, value, impure);
            state.held = true;
        }
        return;
    }
    default:
        break;
    }
    if (is_distinct(item->kind)) {
        HeldBytes held;
        held.descriptor = *value;
        // The value's bytes belong to the current row or to the evaluator, so they are copied to
        // outlive the next fetch. The count is not raised here, since repeats are known only at
        // the end of the group.
        held.bytes.assign(value->address, value->address + value->length);
        state.distinct.push_back(std::move(held));
        return;
    }
    if (!add_exact_to_total(item, *value, impure))
        EXE_add_to_total(context_, request_, item, value, impure, generation_of(item));
    ++state.count;
}

// Runs once per group after its last row. It must not run twice without reset_items between,
// because complete_item replaces an average's sum with the quotient.
void GroupRun::complete_items() {
    for (ItemState& state : items_)
        if (is_aggregate_item(state.item->kind))
            complete_item(state);
}

void GroupRun::complete_item(ItemState& state) {
    TreeNode* item = state.item;
    ImpureValue* impure = EVAL_impure_value(request_, item);
    if (is_distinct(item->kind)) {
        std::vector<HeldBytes>& values = state.distinct;
        // The addresses stay right while the sort moves elements about, because a moved vector
        // takes its buffer along with it.
        for (HeldBytes& held : values)
            held.descriptor.address = held.bytes.data();
        std::sort(values.begin(), values.end(), [](const HeldBytes& a, const HeldBytes& b) {
            return CONV_compare_values(a.descriptor, b.descriptor) < 0;
        });
        for (size_t i = 0; i < values.size(); ++i) {
            // After sorting, equal values are neighbours, so comparing with the one before finds
            // every repeat. The values 5, 3, 5 become 3, 5, 5: the last is skipped, which leaves a
            // count of 2, a total of 8 and an average of 4.
            if (i && CONV_compare_values(values[i - 1].descriptor, values[i].descriptor) == 0)
                continue;
            if (item->kind != node_agg_count_distinct)
                EXE_add_to_total(context_, request_, item, &values[i].descriptor, impure, generation_of(item));
            ++state.count;
        }
    }
    TreeNode* target = state.assignment->node(1);
    switch (item->kind) {
    case node_agg_count:
    case node_agg_count2:
    case node_agg_count_distinct:
        set_integer(impure, static_cast<int32_t>(state.count));
        store(target, &impure->descriptor);
        return;
    case node_agg_max:
    case node_agg_max_first:
    case node_agg_min:
    case node_agg_min_first:
        // With nothing held, the impure descriptor is still DT_NULL from reset_item, so it is not
        // passed on as a value.
        store(target, state.held ? &impure->descriptor : nullptr);
        return;
    case node_agg_total:
    case node_agg_total_distinct:
    case node_agg_total2:
    case node_agg_total_distinct2:
        // A total over no values that are not null is stored as null, although the impure area
        // holds a zero.
        store(target, state.count ? &impure->descriptor : nullptr);
        return;
    default: {  // averages
        if (!state.count) {
            store(target, nullptr);
            return;
        }
        const ValueDescriptor sum = impure->descriptor;
        store_average(impure, sum, state.count, is_version5(item->kind));
        store(target, &impure->descriptor);
        return;
    }
    }
}

// Puts a result, or null for a null pointer, into the assignment's target. For a null only the bit
// is set, and the field's old bytes stay.
void GroupRun::store(TreeNode* target, const ValueDescriptor* value) {
    ValueDescriptor* place = EVAL_assign_target(context_, target);
    if (!place)
        return;
    if (value)
        CONV_move_value(*value, *place);
    if (target->kind == node_field) {
        RecordBuffer* record = request_->record_access(static_cast<uint32_t>(target->number(0)))->record;
        const auto id = static_cast<uint16_t>(target->number(1));
        // Null bits stand at the start of the record, eight fields to a byte: field id 10 is bit 2
        // of byte 1, mask 4. A set bit means null, so storing a value must clear what an earlier
        // group left.
        uint8_t& byte = record->data()[id >> 3];
        const auto bit = static_cast<uint8_t>(1u << (id & 7));
        byte = value ? static_cast<uint8_t>(byte & ~bit) : static_cast<uint8_t>(byte | bit);
    }
}

// ---- existential predicates ----

// UNIQUE, ANY (EXISTS), and the quantified ANY and ALL over a sub-stream.
bool existential(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    auto* source = static_cast<StreamBlock*>(node->arguments[1].object);
    if (!source)
        EVAL_node_refused("existential without a record source", node);
    const uint32_t quantifier =
        node->kind == node_ansi_any ? REQ_ANY : node->kind == node_ansi_all ? REQ_ALL : uint32_t{0};
    request->flags &= ~REQ_NULL;
    RSE_open(context, source);
    // Covers errors in the fetches: the quantifier bits belong to the whole request and would
    // otherwise stay set for whatever is evaluated next.
    auto close = make_scope_guard([&] {
        request->flags &= ~(REQ_ANY | REQ_ALL);
        RSE_close(context, source);
    });
    // Set after the open and cleared before the close, so that only the fetch below runs under the
    // quantifier.
    request->flags |= quantifier;
    bool result = RSE_get_record(context, source);
    // UNIQUE needs a second fetch to tell one row from several: no row gives false, one gives
    // true, and two or more give false without reading further.
    if (node->kind == node_unique && result) {
        const uint32_t null = request->flags & REQ_NULL;
        result = !RSE_get_record(context, source);
        request->flags = (request->flags & ~REQ_NULL) | null;
    }
    const uint32_t null = request->flags & REQ_NULL;
    // Dismissed before the explicit close, so that a close that throws is not run a second time by
    // the guard. The null flag is saved around the close, since the answer may be unknown and
    // closing must not change that.
    close.dismiss();
    request->flags &= ~(REQ_ANY | REQ_ALL);
    RSE_close(context, source);
    request->flags = (request->flags & ~REQ_NULL) | null;
    // ANY, EXISTS and UNIQUE are never unknown; a quantified predicate
    // that found its row is not either.
    if (node->kind == node_any || node->kind == node_exists || node->kind == node_unique || result)
        request->flags &= ~REQ_NULL;
    return result;
}

bool cached_existential(EngineContext* context, KEX_REQ* request, TreeNode* node) {
    if (!(node->flags & kNodeInvariant))
        return existential(context, request, node);
    // An invariant node keeps its answer in its impure area, the unknown state included, so the
    // sub-stream is read once for as long as the cached flag stays set.
    ImpureValue* impure = EVAL_impure_value(request, node);
    if (impure->flags & kImpureValueCached) {
        if (impure->flags & kImpureValueCachedNull)
            request->flags |= REQ_NULL;
        else
            request->flags &= ~REQ_NULL;
        return impure->inline_value.integer != 0;
    }
    const bool result = existential(context, request, node);
    impure->inline_value.integer = result ? 1 : 0;
    // A plain assignment that drops any other flags of the area. The null bit goes only with a
    // false result, since existential clears the null flag whenever it returns true.
    impure->flags = kImpureValueCached | ((request->flags & REQ_NULL) ? kImpureValueCachedNull : uint16_t{0});
    return result;
}

}  // namespace

ValueDescriptor* EVAL_statistic(EngineContext* context, TreeNode* node, ImpureValue* impure) {
    KEX_REQ* request = EVAL_request(context);
    context = context ? context : ENG_current_context();
    const bool invariant = node->flags & kNodeInvariant;
    // A cached null must raise the request's null flag again, because callers learn of null from
    // the flag as well as from the pointer.
    if (invariant && (impure->flags & kImpureValueCached)) {
        if (impure->flags & kImpureValueCachedNull) {
            request->flags |= REQ_NULL;
            return nullptr;
        }
        return &impure->descriptor;
    }
    auto* source = static_cast<StreamBlock*>(node->arguments[3].object);
    if (!source)
        EVAL_node_refused("statistical function without a record source", node);
    StatisticRun run{context, request, node, impure, source};
    RSE_open(context, source);
    // Closes the source when an evaluation or fetch throws. The normal path dismisses the guard
    // and closes explicitly, so the source is closed once either way.
    auto close = make_scope_guard([&] { RSE_close(context, source); });
    const bool value = compute_statistic(run);
    close.dismiss();
    RSE_close(context, source);
    if (invariant)
        impure->flags = static_cast<uint16_t>(kImpureValueCached | (value ? 0 : kImpureValueCachedNull));
    // The flag may still speak for the last row evaluated. If a count of values ends on a null
    // row, the flag is set although the count itself is not null, so it is set anew from the
    // result.
    request->flags &= ~REQ_NULL;
    if (!value) {
        request->flags |= REQ_NULL;
        return nullptr;
    }
    return &impure->descriptor;
}

bool EVAL_existential(EngineContext* context, TreeNode* node) {
    KEX_REQ* request = EVAL_request(context);
    context = context ? context : ENG_current_context();
    return cached_existential(context, request, node);
}

namespace {

// The order of the two addresses must follow the members of EvalSubStreamRoutines.
const EvalSubStreamRoutines kSubStreamRoutines{&EVAL_statistic, &EVAL_existential};
// Installed when this module is linked in: the evaluator reaches it only
// through the routines.  A static library may leave the module out of a
// program that names nothing of it; the executor installs the routines
// explicitly (EVAL_install_statistics) as well.
[[maybe_unused]] const bool kInstalled = (EVAL_install_sub_stream_routines(&kSubStreamRoutines), true);

}  // namespace

void EVAL_install_statistics() { EVAL_install_sub_stream_routines(&kSubStreamRoutines); }

// Each call delivers one group: more says that another row is waiting, last that the input ended
// with this group, and no_group that nothing was computed. After more, the stream must be left on
// its current row, which begins the next group.
AggregateResult EVAL_aggregate(EngineContext* context, StreamBlock* source, TreeNode* node, AggregateState state) {
    KEX_REQ* request = EVAL_request(context);
    context = context ? context : ENG_current_context();
    GroupRun group(context, request, source, node);
    return group.run(state);
}

}  // namespace Kolvane
