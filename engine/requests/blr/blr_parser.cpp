// blr_parser.cpp: BLRP_parse_request and BLRP_parse_bound: the node step, the
// verbs' routines, contexts and streams, messages, data types and literals,
// record selections, plans, maps, procedures and conditions.
#include "engine/requests/blr/blr_parser.h"

#include <cstring>
#include <string>

#include "common/errors/status_catalogue.h"
#include "engine/data/values/conversion_errors.h"
#include "engine/data/values/data_types.h"
#include "engine/data/values/number_text.h"
#include "engine/data/values/value_descriptor.h"
#include "engine/shared/base/engine_errors.h"

namespace Kolvane {

namespace {

// Turns a BLR byte string into a tree of TreeNodes by recursive descent over one cursor kept in
// the ParseScratch. The two entry points prepare the scratch, check the version byte, parse one
// root node and require the end-of-command byte. BLRP_parse_node takes a verb, checks its class,
// lets Parser::verb_node read the operands and then stamps the kind; the verb routines call it
// again for their sub-expressions. Contexts, messages and variables are entered in the scratch as
// they are met, so their definitions must stand in the bytes before their uses.
constexpr int16_t kParserRecordType = 10;  // formats made for messages and casts

// One shared resolver stands in when a caller passes none, so the verb routines can call through
// scratch->resolver without a null test. As a function static it outlives the scratches that point
// to it.
const BlrNameResolver& nothing_known() {
    static const BlrNameResolver resolver;
    return resolver;
}

// The syntax error expecting `expected`, with the offending byte's value.
[[noreturn]] void syntax_error_at(ParseScratch* scratch, const char* expected, int value) {
    // error_offset was set when the last byte was taken, so the message points at that byte and
    // not at the cursor, which already stands one past it.
    BLRP_error(scratch, qel_syntaxerr, STATUS_ARG_STRING, STATUS_word(expected), STATUS_ARG_NUMBER,
               scratch->error_offset, STATUS_ARG_NUMBER, value);
}

// The byte at the cursor, taken or only looked at; one past the end of the
// string is the syntax error expecting "more BLR" at the string's length.
int next_byte(ParseScratch* scratch, bool take) {
    // The test comes before both the peek and the take, so loops that peek for blr_end stop with
    // an error when the string lacks one. An empty string fails here on its first read, with
    // offset 0.
    if (scratch->cursor >= scratch->end) {
        scratch->error_offset = static_cast<size_t>(scratch->end - scratch->start);
        syntax_error_at(scratch, "more BLR", -1);
    }
    // A peek leaves error_offset alone. A routine that peeks at a wrong byte therefore takes it
    // before raising the error, or the message would point at the byte before.
    if (!take)
        return *scratch->cursor;
    scratch->error_offset = static_cast<size_t>(scratch->cursor - scratch->start);
    return *scratch->cursor++;
}

// The routines of the verbs, over one node step's scratch record; every
// sub-expression goes back through BLRP_parse_node.
class Parser {
public:
    // The parser holds just these two pointers, so BLRP_parse_node can make a new one for each
    // node; whatever must last from one node to the next belongs in the scratch.
    Parser(EngineContext* context, ParseScratch* scratch) : context_(context), scratch_(scratch) {}

    // Reads the operands of a verb that has already been taken and returns its node;
    // BLRP_parse_node stamps the kind afterwards. The expected class serves here for the error on
    // a verb without a case.
    TreeNode* verb_node(int verb, BlrClass expected);
    void require_end_of_command();
    // The syntax error naming the class expected, at the byte just read.
    [[noreturn]] void class_error(BlrClass expected, int verb) {
        // A class with an empty name gets the generic text, so the message still names something.
        const char* name = BLR_class_name(expected);
        syntax_error(*name ? name : "invalid BLR code", verb);
    }

private:
    // ---- reading ----
    TreeNode* parse(BlrClass expected) { return BLRP_parse_node(context_, scratch_, expected); }
    int take_byte() { return next_byte(scratch_, true); }
    int peek_byte() { return next_byte(scratch_, false); }
    int take_word() { return BLRP_read_word(scratch_); }
    // A name is a length byte and that many characters: 3, 'A', 'B', 'C' gives "ABC", and a length
    // of 0 gives an empty name.
    std::string take_name() {
        const int length = take_byte();
        // Tested before the characters are read, so the error points at the length byte.
        if (static_cast<size_t>(length) > kBlrMaxNameLength)
            syntax_error("name", length);
        std::string name;
        for (int i = 0; i < length; ++i)
            name.push_back(static_cast<char>(take_byte()));
        return name;
    }

    // ---- errors ----
    [[noreturn]] void error(QEL_STATUS code) { BLRP_error(scratch_, code); }
    [[noreturn]] void error(QEL_STATUS code, const std::string& text) {
        BLRP_error(scratch_, code, STATUS_ARG_STRING, STATUS_word(text.c_str()));
    }
    [[noreturn]] void error(QEL_STATUS code, const std::string& first, const std::string& second) {
        BLRP_error(scratch_, code, STATUS_ARG_STRING, STATUS_word(first.c_str()), STATUS_ARG_STRING,
                   STATUS_word(second.c_str()));
    }
    [[noreturn]] void syntax_error(const char* expected, int value) { syntax_error_at(scratch_, expected, value); }
    // Adds two entries, the place in the BLR and then the matter itself, and returns, unlike
    // error(). Parsing goes on with the name unresolved, so the caller must cope with the negative
    // id it got from the lookup.
    void warning(QEL_STATUS code, const std::string& first, const std::string& second) {
        ERRS_add_warning(qel_invalid_blr, {STATUS_ARG_NUMBER, offset_word()});
        ERRS_add_warning(code, {STATUS_ARG_STRING, STATUS_word(first.c_str()), STATUS_ARG_STRING,
                                STATUS_word(second.c_str())});
    }
    QEL_STATUS offset_word() const { return static_cast<QEL_STATUS>(scratch_->error_offset); }
    // Decides whether an unknown field, index or function entry point is a warning or an error.
    // Without an attachment it is false, so those are errors then.
    bool backup_attachment() const {
        return context_->attachment && (context_->attachment->flags & ATT_backup);
    }

    // ---- nodes ----
    TreeNode* make(int length, int count = -1) {
        // make(3) counts all three slots as sub-nodes, make(3, 0) none. A slot that holds a number
        // or a pointer to another record must stay outside count, because the compiler would take
        // it for a node.
        TreeNode* node = BLRP_make_node(context_, length);
        if (count >= 0)
            node->count = static_cast<uint16_t>(count);
        return node;
    }
    // Fills slots 0 to n - 1 in the order of the bytes. The node must have at least n slots; slots
    // beyond n stay zero.
    TreeNode* operands(TreeNode* node, int n, BlrClass operand_class) {
        for (int i = 0; i < n; ++i)
            node->node(i) = parse(operand_class);
        return node;
    }
    void push(TreeNode* node, StackNode** stack) { EPOOL_stack_push(node, stack); }
    TreeNode* list_until_end(BlrClass item_class);
    // Records what the request uses, for callers that asked for it with kScratchDependencies.
    // parse_exec_proc and parse_conditions push their records themselves and do so without testing
    // that flag.
    void depend(void* object, intptr_t type, TreeNode* field = nullptr) {
        if (!(scratch_->flags & kScratchDependencies))
            return;
        // Count is 0 although slot 2 may hold a node: the record is a note for whoever reads the
        // dependency stack, not a part of the tree to be walked.
        TreeNode* node = make(3, 0);
        node->kind = node_dependency;
        node->object(0) = object;
        node->number(1) = type;
        node->node(2) = field;
        push(node, &scratch_->dependencies);
    }

    // ---- statements ----
    TreeNode* parse_for(bool fetch);
    TreeNode* parse_if();
    TreeNode* parse_modify();
    TreeNode* parse_message_exchange(int verb);
    TreeNode* parse_select();
    TreeNode* parse_store(int verb);
    TreeNode* parse_block();
    TreeNode* parse_abort();
    TreeNode* parse_error_handler();
    TreeNode* parse_execute_text_into();
    TreeNode* parse_savepoint_name();
    // ---- values ----
    TreeNode* parse_literal();
    TreeNode* parse_field(int verb);
    TreeNode* parse_parameter(int verb);
    TreeNode* parameter_node(TreeNode* message, int number);
    TreeNode* parse_variable();
    TreeNode* parse_declare();
    TreeNode* parse_statistical(int verb);
    TreeNode* parse_function();
    TreeNode* parse_generator(int verb);
    TreeNode* parse_cast();
    TreeNode* parse_index();
    // ---- streams ----
    TreeNode* parse_rse(bool stream_clauses_only);
    void parse_rse_clauses(TreeNode** clauses, intptr_t* join_type, intptr_t* flags, bool stream_clauses_only);
    TreeNode* parse_stream();
    TreeNode* parse_relation(int verb, bool open_context);
    TreeNode* parse_union();
    TreeNode* parse_aggregate();
    TreeNode* parse_map(int stream);
    TreeNode* parse_sort(bool directions);
    TreeNode* parse_plan();
    const BlrProcedure* take_procedure(bool by_name);
    TreeNode* parse_procedure_stream(int verb);
    TreeNode* parse_exec_proc(int verb);
    TreeNode* procedure_arguments(const BlrProcedure* procedure, bool output, TreeNode** message);
    int open_context(RelationBlock* relation, const BlrProcedure* procedure, uint8_t* context_out = nullptr);
    int stream_of_context();
    // ---- messages and types ----
    TreeNode* parse_message();
    ValueDescriptor parse_data_type();
    RecordFormat* make_format(uint16_t fields);
    ConditionList* parse_conditions(bool list);

    EngineContext* context_;
    ParseScratch* scratch_;
};

// ---------------------------------------------------------------------------
// The node step

TreeNode* Parser::verb_node(int verb, BlrClass expected) {
    switch (verb) {
    case blr_assignment:
    case blr_concatenate:
    case blr_add:
    case blr_subtract:
    case blr_multiply:
    case blr_divide:
    case blr_prot_mask:
    case blr_containing:
    case blr_matching:
    case blr_starting:
    case blr_like:
    case blr_post_with_argument:
        // The kind of the node is not set here, which is why verbs of the same shape can share one
        // case.
        return operands(make(2), 2, BlrClass::value);
    case blr_eql:
    case blr_neq:
    case blr_gtr:
    case blr_geq:
    case blr_lss:
    case blr_leq: {
        TreeNode* node = operands(make(2), 2, BlrClass::value);
        // The flag survives the return to BLRP_parse_node, which overwrites the kind and leaves
        // the flags as they are.
        node->flags |= kNodeComparison;
        return node;
    }
    case blr_between: {
        TreeNode* node = operands(make(3), 3, BlrClass::value);
        node->flags |= kNodeComparison;
        return node;
    }
    case blr_substring:
    case blr_matching2:
    case blr_ansi_like:
        return operands(make(3), 3, BlrClass::value);
    case blr_or:
    case blr_and:
        return operands(make(2), 2, BlrClass::boolean);
    case blr_not:
        return operands(make(1), 1, BlrClass::boolean);
    case blr_negate:
    case blr_missing:
    case blr_upcase:
    case blr_lock_state:
    case blr_post:
    case blr_execute_varchar:
    case blr_internal_info:
    case blr_agg_max:
    case blr_agg_min:
    case blr_agg_total:
    case blr_agg_average:
    case blr_agg_count2:
        return operands(make(1), 1, BlrClass::value);
    case blr_agg_count_distinct:
    case blr_agg_total_distinct:
    case blr_agg_average_distinct:
        // One operand is read but two slots are made; slot 1 stays null and outside count.
        return operands(make(2, 1), 1, BlrClass::value);
    case blr_any:
    case blr_ansi_any:
    case blr_exists:
    case blr_ansi_all:
        return operands(make(2, 1), 1, BlrClass::rse);
    case blr_unique:
        // With BlrClass::any the class check in BLRP_parse_node is skipped, so the operand may be
        // of a class other than rse.
        return operands(make(2, 1), 1, BlrClass::any);
    case blr_value_if:
        return operands(make(3), 3, BlrClass::any);
    case blr_loop:
        return operands(make(1), 1, BlrClass::statement);
    case blr_handler:
        return operands(make(1), 1, BlrClass::any);
    case blr_user_name:
    case blr_null:
    case blr_agg_count:
    case blr_current_date:
    case blr_current_time:
    case blr_current_timestamp:
    case blr_current_role:
    case blr_start_savepoint:
    case blr_end_savepoint:
    case blr_stall:
        // These verbs have no operand bytes, so the next byte already belongs to whatever follows
        // them.
        return make(0);
    case blr_begin:
        return list_until_end(BlrClass::statement);
    case blr_declare:
        return parse_declare();
    case blr_message:
        return parse_message();
    case blr_erase: {
        TreeNode* node = make(3, 0);
        // The BLR gives a context number; what goes into the node is the stream behind it.
        node->number(2) = stream_of_context();
        return node;
    }
    case blr_fetch:
        return parse_for(true);
    case blr_for:
        return parse_for(false);
    case blr_if:
        return parse_if();
    case blr_modify:
        return parse_modify();
    case blr_receive:
    case blr_send:
        return parse_message_exchange(verb);
    case blr_select:
        return parse_select();
    case blr_store:
    case blr_store2:
        return parse_store(verb);
    case blr_label: {
        // The label byte stands before the statement in the BLR but goes into slot 1, because
        // counted sub-nodes must be the leading slots. blr_extract below swaps its part and its
        // operand for the same reason.
        TreeNode* node = make(2, 1);
        node->number(1) = take_byte();
        node->node(0) = parse(BlrClass::statement);
        return node;
    }
    case blr_leave: {
        TreeNode* node = make(1, 0);
        node->number(0) = take_byte();
        return node;
    }
    case blr_literal:
        return parse_literal();
    case blr_dbkey:
    case blr_record_version: {
        TreeNode* node = make(1, 0);
        node->number(0) = stream_of_context();
        return node;
    }
    case blr_field:
    case blr_fid:
        return parse_field(verb);
    case blr_parameter:
    case blr_parameter2:
    case blr_parameter3:
        return parse_parameter(verb);
    case blr_variable:
        return parse_variable();
    case blr_average:
    case blr_count:
    case blr_maximum:
    case blr_minimum:
    case blr_total:
    case blr_from:
    case blr_via:
        return parse_statistical(verb);
    case blr_stream:
        return parse_stream();
    case blr_rse:
        return parse_rse(false);
    case blr_rs_stream:
        return parse_rse(true);
    case blr_singular: {
        // A singular has no node of its own: the selection's node is flagged and returned, and the
        // outer BLRP_parse_node then stamps it with the kind from the singular's row of the verb
        // table.
        TreeNode* node = parse(BlrClass::rse);
        node->flags |= kNodeSingular;
        return node;
    }
    case blr_relation:
    case blr_rid:
    case blr_relation2:
    case blr_rid2:
        return parse_relation(verb, true);
    case blr_union:
        return parse_union();
    case blr_group_by:
        return parse_sort(false);
    case blr_aggregate:
        return parse_aggregate();
    case blr_function:
        return parse_function();
    case blr_gen_id:
    case blr_set_generator:
        return parse_generator(verb);
    case blr_index:
        return parse_index();
    case blr_exec_proc:
    case blr_execute_procedure_id:
        return parse_exec_proc(verb);
    case blr_procedure:
    case blr_pid:
        return parse_procedure_stream(verb);
    case blr_abort:
        return parse_abort();
    case blr_block:
        return parse_block();
    case blr_error_handler:
        return parse_error_handler();
    case blr_cast:
        return parse_cast();
    case blr_extract: {
        TreeNode* node = make(2, 1);
        node->number(1) = take_byte();
        node->node(0) = parse(BlrClass::value);
        return node;
    }
    case blr_execute_text_into:
        return parse_execute_text_into();
    case blr_name_savepoint:
    case blr_rollback_to_savepoint:
        return parse_savepoint_name();
    default:
        // Verbs that have a row in the table but no case above end here, with the error naming the
        // class the caller wanted.
        class_error(expected, verb);
    }
}

TreeNode* Parser::list_until_end(BlrClass item_class) {
    // Each item goes through the class check of the node step. The end byte is only peeked at by
    // the loop and is taken once the loop is done; an end straight away gives a node_list with
    // count 0, not null.
    StackNode* stack = nullptr;
    while (peek_byte() != blr_end)
        push(parse(item_class), &stack);
    take_byte();
    return BLRP_make_list(context_, &stack);
}

void Parser::require_end_of_command() {
    // Called after the root node. A further verb in place of blr_eoc is a syntax error, and a
    // string that stops without it fails in next_byte as "more BLR".
    const int byte = take_byte();
    if (byte != blr_eoc)
        syntax_error("end_of_command", byte);
}

// ---------------------------------------------------------------------------
// Statements

TreeNode* Parser::parse_for(bool fetch) {
    // Four slots with two counted: selection and statement. Slot 2 is for a stall and slot 3 is
    // left for the record source, so neither is walked unless count is raised.
    TreeNode* node = make(4, 2);
    if (fetch) {
        // A for over one record source whose db-key equals the value.
        TreeNode* rse = make(kRseStreams + 1, 0);
        // The kind is set by hand here and on the nodes below, because they do not come from
        // BLRP_parse_node, which would have stamped them.
        rse->kind = node_rse;
        rse->number(kRseCount) = 1;
        // The table must be parsed before the value and the statement: it opens the context that
        // both may refer to.
        rse->node(kRseStreams) = parse(BlrClass::table);
        TreeNode* key = make(1, 0);
        key->kind = node_dbkey;
        // Slot 0 of a relation node is its stream, so the db-key is that of the stream just
        // opened.
        key->number(0) = rse->node(kRseStreams)->number(0);
        TreeNode* equal = make(2);
        equal->kind = node_eql;
        equal->flags |= kNodeComparison;
        equal->node(0) = key;
        equal->node(1) = parse(BlrClass::value);
        rse->node(kRseBoolean) = equal;
        node->node(0) = rse;
        node->node(1) = parse(BlrClass::statement);
        return node;
    }
    // The stall stands before the selection in the BLR yet lands in slot 2. Raising count to 3 is
    // what makes it a walked sub-node.
    if (peek_byte() == blr_stall) {
        node->node(2) = parse(BlrClass::statement);
        node->count = 3;
    }
    // The byte is peeked at because the three verbs need it again in the node step. If it is none
    // of them, the selection is written without a verb, and the byte is the stream count that
    // parse_rse reads first.
    const int next = peek_byte();
    if (next == blr_rse || next == blr_singular || next == blr_stream)
        node->node(0) = parse(BlrClass::rse);
    else
        node->node(0) = parse_rse(false);
    node->node(1) = parse(BlrClass::statement);
    return node;
}

TreeNode* Parser::parse_if() {
    TreeNode* node = make(3);
    node->node(0) = parse(BlrClass::boolean);
    node->node(1) = parse(BlrClass::statement);
    // An end byte in place of the third operand means there is no else; count drops to 2 so that
    // the null slot 2 is not walked.
    if (peek_byte() == blr_end) {
        take_byte();
        node->count = 2;
    } else {
        node->node(2) = parse(BlrClass::statement);
    }
    return node;
}

TreeNode* Parser::parse_modify() {
    // Slot 0 is the one counted sub-node; the two streams go into slots 4 and 5 as plain numbers.
    TreeNode* node = make(6, 1);
    const int old_stream = stream_of_context();
    // The new context is a second stream over the old stream's relation.
    RelationBlock* relation = BLRP_scratch_slot(context_, scratch_, static_cast<uint32_t>(old_stream))->relation;
    uint8_t new_context = 0;
    // The relation pointer is read out of the slot before this call, since opening a context may
    // move the slot array. The context is opened before the statement is parsed, so assignments in
    // the statement can name it.
    const int new_stream = open_context(relation, nullptr, &new_context);
    node->number(4) = old_stream;
    node->number(5) = new_stream;
    node->node(0) = parse(BlrClass::statement);
    return node;
}

TreeNode* Parser::parse_message_exchange(int) {
    TreeNode* node = make(2, 1);
    const int number = take_byte();
    // Looks in the slot array directly instead of calling BLRP_scratch_slot, which would grow the
    // array for an unknown number and hide the error. The blr_message must therefore come earlier
    // in the string.
    ScratchSlot* slot = static_cast<uint32_t>(number) < scratch_->slot_count ? &scratch_->slots[number] : nullptr;
    if (!slot || !slot->message)
        error(qel_badmsgnum);
    // The message node is shared with its declaration. It sits in slot 1 outside count, so it is
    // not walked again through this node.
    node->node(1) = slot->message;
    node->node(0) = parse(BlrClass::statement);
    return node;
}

TreeNode* Parser::parse_select() {
    StackNode* stack = nullptr;
    while (peek_byte() != blr_end) {
        if (peek_byte() != blr_receive) {
            // Taken so that error_offset points at the verb that is not a receive; the loop has
            // only peeked at it.
            take_byte();
            syntax_error("blr_receive", blr_receive);
        }
        push(parse(BlrClass::statement), &stack);
    }
    take_byte();
    TreeNode* list = BLRP_make_list(context_, &stack);
    list->kind = node_select;
    return list;
}

TreeNode* Parser::parse_store(int verb) {
    // Count covers the second statement just for blr_store2. The table goes into slot 4, outside
    // count, and is parsed first because it opens the context the statements store into.
    TreeNode* node = make(5, verb == blr_store2 ? 2 : 1);
    node->node(4) = parse(BlrClass::table);
    node->node(0) = parse(BlrClass::statement);
    if (verb == blr_store2)
        node->node(1) = parse(BlrClass::statement);
    return node;
}

// The protected statement, then its handlers: nothing but error_handler
// stands there, since the interpreter reads each as one when the block fails.
TreeNode* Parser::parse_block() {
    TreeNode* node = make(2);
    node->node(0) = parse(BlrClass::statement);
    StackNode* stack = nullptr;
    while (peek_byte() != blr_end) {
        if (peek_byte() != blr_error_handler) {
            // Taken to move error_offset onto the offending verb, whose code is also the value
            // reported.
            const int verb = take_byte();
            syntax_error("blr_error_handler", verb);
        }
        push(parse(BlrClass::statement), &stack);
    }
    take_byte();
    // A block without handlers gets an empty list here, not a null slot.
    node->node(1) = BLRP_make_list(context_, &stack);
    return node;
}

TreeNode* Parser::parse_abort() {
    TreeNode* node = make(2, 0);
    // Must be looked at before parse_conditions, which takes the code byte and does not report
    // which one it was.
    const bool message = peek_byte() == blr_exception_msg;
    node->object(0) = parse_conditions(false);
    if (message) {
        // The message value follows the exception's name in the BLR, so it can be parsed only
        // after the condition. Count stays 0, which keeps slot 1 out of the walked sub-nodes.
        node->node(1) = parse(BlrClass::any);
        node->count = 0;
    }
    return node;
}

TreeNode* Parser::parse_error_handler() {
    // The conditions come first in the bytes but go into slot 1, since they are not a node; the
    // statement takes the counted slot 0.
    TreeNode* node = make(2, 1);
    node->object(1) = parse_conditions(true);
    node->node(0) = parse(BlrClass::any);
    return node;
}

TreeNode* Parser::parse_execute_text_into() {
    // Slot 0 is the text, slot 1 the loop statement and the targets start at slot 2: three targets
    // make a node of 5 slots.
    const int targets = take_word();
    TreeNode* node = make(2 + targets);
    node->node(0) = parse(BlrClass::value);
    // A zero byte says that a loop statement follows. With another value slot 1 stays null while
    // count still covers it, so code that walks this node has to expect a null there.
    if (take_byte() == 0)
        node->node(1) = parse(BlrClass::statement);
    for (int i = 0; i < targets; ++i)
        node->node(2 + i) = parse(BlrClass::value);
    return node;
}

TreeNode* Parser::parse_savepoint_name() {
    const std::string name = take_name();
    TreeNode* node = make(1, 0);
    // The name must live in the pool with the node, as the local string ends with this call.
    void* memory = context_->default_pool->allocate(CountedString::bytes_for(name.size()), kBlrNodeType);
    node->object(0) = CountedString::place(memory, name);
    return node;
}

// ---------------------------------------------------------------------------
// Conditions

ConditionList* Parser::parse_conditions(bool list) {
    // A handler's list starts with a word giving its length; an abort has one condition and no
    // count in the BLR.
    const int count = list ? take_word() : 1;
    // Room for at least one item is made even when the list is empty. With 8-byte conditions
    // starting at offset 4, three of them take 4 + 24 = 28 bytes.
    const size_t size = offsetof(ConditionList, items) + static_cast<size_t>(count ? count : 1) * sizeof(Condition);
    auto* conditions = static_cast<ConditionList*>(context_->default_pool->allocate(size, kConditionListType));
    std::memset(conditions, 0, size);
    conditions->count = static_cast<uint16_t>(count);
    for (int i = 0; i < count; ++i) {
        Condition& item = conditions->items[i];
        const int code = take_byte();
        switch (code) {
        case blr_raise:
            if (list)
                syntax_error("error condition", code);
            // Count 0 tells a re-raise from an abort with a condition; nothing further is read for
            // it.
            conditions->count = 0;
            return conditions;
        case blr_vtd_code: {
            std::string name = take_name();
            // Lower-cases ASCII letters only, so the lookup does not depend on how the BLR writes
            // the name or on the locale.
            for (char& c : name)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            const StatusCodeEntry* entry = STATUS_find_name(name);
            if (!entry)
                error(qel_codnotdef, name);
            item.kind = kConditionStatusCode;
            item.value = entry->code;
            break;
        }
        case blr_sql_code:
            item.kind = kConditionSqlCode;
            // The word is read as unsigned and must be turned back into a signed code: 0xFC19 is
            // 64537 and becomes -999.
            item.value = static_cast<int16_t>(static_cast<uint16_t>(take_word()));
            break;
        case blr_exception_msg:
            // Refused in a handler's list. In an abort it is handled like blr_exception here, and
            // parse_abort reads the message value that follows.
            if (list)
                syntax_error("error condition", code);
            [[fallthrough]];
        case blr_exception: {
            const std::string name = take_name();
            const int id = scratch_->resolver->find_exception(context_, name);
            if (id < 0)
                error(qel_xcpnotdef, name);
            item.kind = kConditionException;
            item.value = id;
            // Built by hand because depend() stores an object pointer, while an exception is known
            // by its number.
            TreeNode* dependency = make(3, 0);
            dependency->kind = node_dependency;
            dependency->number(0) = id;
            dependency->number(1) = kDependencyException;
            push(dependency, &scratch_->dependencies);
            break;
        }
        case blr_default_code:
            if (!list)
                syntax_error("error condition", code);
            // Does not end the list: the loop goes on to read the conditions still due by count.
            item.kind = kConditionAny;
            break;
        default:
            syntax_error("error condition", code);
        }
    }
    return conditions;
}

// ---------------------------------------------------------------------------
// Messages, data types, literals, parameters and variables

ValueDescriptor Parser::parse_data_type() {
    ValueDescriptor d;
    const int code = take_byte();
    // Shared by the six text types. The typed forms carry a sub-type word before the length; the
    // others take the attachment's character set and are flagged for it.
    auto text = [&](uint8_t dtype, bool typed, int extra) {
        d.dtype = dtype;
        if (typed) {
            d.sub_type = static_cast<int16_t>(take_word());
        } else {
            d.sub_type = CS_ATTACHMENT;
            d.flags = DESC_ATTACHMENT_CHARSET;
        }
        // For DT_VARCHAR, extra is the 2 bytes of the length prefix: a length of 10 becomes 12.
        // The sum is kept in an int so that the limit can be tested before narrowing: 65533 gives
        // 65535 and fits, 65534 gives 65536 and is refused.
        const int length = take_word() + extra;
        if (length > UINT16_MAX)
            error(qel_imp_exc);
        d.length = static_cast<uint16_t>(length);
    };
    switch (code) {
    case blr_short:
    case blr_long:
    case blr_quad:
    case blr_int64: {
        d.dtype = code == blr_short ? DT_SMALLINT : code == blr_long ? DT_INTEGER : code == blr_quad ? DT_QUAD : DT_BIGINT;
        d.length = CONV_fixed_length_of_type(d.dtype);
        // The scale is a signed byte: 0xFE means -2.
        d.scale = static_cast<int8_t>(take_byte());
        break;
    }
    case blr_float:
        d.dtype = DT_FLOAT;
        d.length = 4;
        break;
    case blr_d_float:
    case blr_double:
        d.dtype = DT_DOUBLE;
        d.length = 8;
        break;
    case blr_sql_date:
        d.dtype = DT_DATE;
        d.length = 4;
        break;
    case blr_sql_time:
        d.dtype = DT_TIME;
        d.length = 4;
        break;
    case blr_timestamp:
        d.dtype = DT_TIMESTAMP;
        d.length = 8;
        break;
    case blr_text:
        text(DT_CHAR, false, 0);
        break;
    case blr_text2:
        text(DT_CHAR, true, 0);
        break;
    case blr_varying:
        text(DT_VARCHAR, false, 2);
        break;
    case blr_varying2:
        text(DT_VARCHAR, true, 2);
        break;
    case blr_cstring:
        text(DT_CSTRING, false, 0);
        break;
    case blr_cstring2:
        text(DT_CSTRING, true, 0);
        break;
    default:
        error(qel_datnotsup);
    }
    return d;
}

RecordFormat* Parser::make_format(uint16_t fields) {
    // Header and descriptors share one pool block, with room for at least one descriptor even when
    // there are no fields.
    const size_t size = sizeof(RecordFormat) + (fields ? fields : 1) * sizeof(ValueDescriptor);
    void* memory = context_->default_pool->allocate(size, kParserRecordType);
    std::memset(memory, 0, size);
    auto* format = new (memory) RecordFormat();
    format->count = fields;
    // The descriptors start right behind the header, so a bytewise copy of the header alone would
    // still point into this block.
    format->fields = reinterpret_cast<ValueDescriptor*>(static_cast<uint8_t*>(memory) + sizeof(RecordFormat));
    for (uint16_t i = 0; i < fields; ++i)
        new (&format->fields[i]) ValueDescriptor();
    return format;
}

TreeNode* Parser::parse_message() {
    const int number = take_byte();
    const int count = take_word();
    RecordFormat* format = make_format(static_cast<uint16_t>(count));
    // Kept in 32 bits, wider than the 16-bit length it ends up in, so that an oversized message is
    // seen by the test below instead of wrapping round.
    uint32_t offset = 0;
    for (int i = 0; i < count; ++i) {
        ValueDescriptor d = parse_data_type();
        const uint32_t align = CONV_alignment_of_type(d.dtype);
        // Rounds up to the type's alignment: with an alignment of 4, an offset of 2 becomes (2 +
        // 3) / 4 * 4 = 4, and an offset of 4 stays.
        offset = (offset + align - 1) / align * align;
        // In a format the address holds the field's offset within the message, not a pointer that
        // can be followed.
        d.address = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(offset));
        format->fields[i] = d;
        offset += d.length;
        if (offset > UINT16_MAX)
            ERRS_post_error(qel_imp_exc, {STATUS_ARG_CODE, qel_blktoobig});
    }
    // The length ends with the last field; no padding is added behind it.
    format->length = static_cast<uint16_t>(offset);
    TreeNode* node = make(3, 0);
    node->number(0) = number;
    node->object(1) = format;
    // Entering the node under its number is what lets parameters, sends and receives find it. A
    // later message of the same number replaces it for the BLR that follows, while nodes already
    // made keep the old one.
    BLRP_scratch_slot(context_, scratch_, static_cast<uint32_t>(number))->message = node;
    // procedure_arguments takes its message numbers from above this mark, so it has to cover the
    // messages declared in the BLR.
    if (number > scratch_->highest_message)
        scratch_->highest_message = static_cast<uint16_t>(number);
    return node;
}

TreeNode* Parser::parse_literal() {
    ValueDescriptor d = parse_data_type();
    uint8_t exact[8] = {};
    std::string text;
    // A literal of this type is written as text with a word length in front, not as eight bytes.
    // Type, length and scale are all replaced by what the conversion finds.
    if (d.dtype == DT_DOUBLE) {
        // The number's text, converted to the exact number it writes or,
        // failing that, a double.
        const int length = take_word();
        for (int i = 0; i < length; ++i)
            text.push_back(static_cast<char>(take_byte()));
        int scale = 0;
        const int type = CONV_numeric_text(text.data(), text.size(), &scale, exact, CONV_engine_errors());
        d.dtype = static_cast<uint8_t>(type);
        d.length = CONV_fixed_length_of_type(type);
        d.scale = type == DT_DOUBLE ? 0 : static_cast<int8_t>(scale);
    }
    // Made only now, because the room depends on the length, which the conversion above may have
    // changed.
    TreeNode* node = BLRP_make_node_with_room(context_, sizeof(ValueDescriptor) + d.length);
    auto* held = node->descriptor();
    // The value lies directly behind the descriptor in the same node, so the address set below
    // stays good for as long as the node exists.
    uint8_t* value = reinterpret_cast<uint8_t*>(held) + sizeof(ValueDescriptor);
    if (!text.empty()) {
        std::memcpy(value, exact, d.length);
    } else {
        // Other types give their value as d.length bytes, copied as they stand; for DT_VARCHAR
        // that length includes the prefix.
        for (uint16_t i = 0; i < d.length; ++i)
            value[i] = static_cast<uint8_t>(take_byte());
    }
    d.address = value;
    *held = d;
    return node;
}

TreeNode* Parser::parameter_node(TreeNode* message, int number) {
    // Slot 1 of a message node is its format; parameters are checked against the format's field
    // count.
    const auto* format = static_cast<const RecordFormat*>(message->object(1));
    // Numbers start at 0, so a message of 4 fields accepts 0 to 3.
    if (number >= format->count)
        error(qel_badparnum);
    TreeNode* node = make(4, 0);
    // Set here because the parameters that hang below another one do not pass through the node
    // step, which would set it.
    node->kind = node_parameter;
    node->node(2) = message;
    node->number(3) = number;
    return node;
}

TreeNode* Parser::parse_parameter(int verb) {
    const int number = take_byte();
    ScratchSlot* slot = static_cast<uint32_t>(number) < scratch_->slot_count ? &scratch_->slots[number] : nullptr;
    if (!slot || !slot->message)
        error(qel_badmsgnum);
    TreeNode* message = slot->message;
    // Up to three words follow the message number, in this order: the parameter, its null flag for
    // parameter2 and parameter3, and a second parameter for parameter3. All refer to the same
    // message.
    TreeNode* node = parameter_node(message, take_word());
    if (verb == blr_parameter2 || verb == blr_parameter3)
        node->node(0) = parameter_node(message, take_word());
    if (verb == blr_parameter3)
        node->node(1) = parameter_node(message, take_word());
    return node;
}

TreeNode* Parser::parse_declare() {
    const int id = take_word();
    const ValueDescriptor d = parse_data_type();
    // Slot 0 holds the id and the descriptor starts at slot 1, so the room is one slot plus the
    // descriptor.
    TreeNode* node = BLRP_make_node_with_room(context_, sizeof(NodeArgument) + sizeof(ValueDescriptor));
    node->number(0) = id;
    *node->descriptor(1) = d;
    // The vector is indexed by variable id and grows to just fit: with 2 entries and id 5 it
    // becomes 6 long, the 2 old entries are copied and entries 2 to 4 stay null.
    if (static_cast<uint32_t>(id) >= scratch_->variable_count) {
        const uint32_t count = static_cast<uint32_t>(id) + 1;
        auto** vector = static_cast<TreeNode**>(
            context_->default_pool->allocate(count * sizeof(TreeNode*), kParseScratchType));
        // The gaps must be null, since parse_variable tells an undeclared id by a null entry.
        std::memset(vector, 0, count * sizeof(TreeNode*));
        if (scratch_->variable_count)
            std::memcpy(vector, scratch_->variables, scratch_->variable_count * sizeof(TreeNode*));
        scratch_->variables = vector;
        scratch_->variable_count = count;
    }
    // Declaring an id again replaces the entry; variable nodes made before keep the earlier
    // declaration.
    scratch_->variables[id] = node;
    return node;
}

TreeNode* Parser::parse_variable() {
    const int id = take_word();
    // Two cases are refused: an id beyond the vector and an id in one of its gaps.
    if (static_cast<uint32_t>(id) >= scratch_->variable_count || !scratch_->variables[id])
        syntax_error("variable identifier", id);
    TreeNode* node = make(2, 0);
    node->number(0) = id;
    // Points to the shared declaration node; with count 0 it is not walked from here.
    node->node(1) = scratch_->variables[id];
    return node;
}

// ---------------------------------------------------------------------------
// Fields, statistical values, functions, generators, casts, index

int Parser::stream_of_context() {
    // Contexts are the numbers written in the BLR, while streams are numbered in the order they
    // are opened, so the two may differ. The in-use flag has to be tested as well as the range,
    // because a slot can exist just as spare room or as the slot of a stream.
    const int context = take_byte();
    if (static_cast<uint32_t>(context) >= scratch_->slot_count || !(scratch_->slots[context].flags & kSlotInUse))
        error(qel_ctxnotdef);
    return scratch_->slots[context].stream;
}

TreeNode* Parser::parse_field(int verb) {
    const int context = take_byte();
    if (static_cast<uint32_t>(context) >= scratch_->slot_count || !(scratch_->slots[context].flags & kSlotInUse))
        error(qel_ctxnotdef);
    const int stream = scratch_->slots[context].stream;
    // The slot of the stream's number holds what the stream reads.
    const ScratchSlot* source = BLRP_scratch_slot(context_, scratch_, static_cast<uint32_t>(stream));
    RelationBlock* relation = source->relation;
    const BlrProcedure* procedure = source->procedure;
    int id;
    bool by_id = verb == blr_fid;
    std::string name;
    if (by_id) {
        id = take_word();
    } else {
        name = take_name();
        // A procedure's outputs are looked up by name first; the relation's branch is taken for
        // streams without a procedure.
        if (procedure) {
            id = scratch_->resolver->find_procedure_output(context_, procedure, name);
            if (id < 0)
                error(qel_fldnotdef, name, procedure->name);
        } else if (relation) {
            // Must come before the lookup, which searches the relation's fields.
            scratch_->resolver->load_relation(context_, relation);
            id = scratch_->resolver->find_field_id(context_, relation, name);
            if (id < 0) {
                const std::string relation_name(relation->name ? relation->name : "", relation->name_length);
                // An unknown field is turned into field 0 given by id, and the by-id flag set
                // further down marks it as unresolved.
                if (scratch_->flags & kScratchTolerateFields) {
                    id = 0;
                    by_id = true;
                } else if (backup_attachment()) {
                    // After the warning the id stays negative and goes into the node like that;
                    // the id >= 0 test below keeps it from indexing the field vector.
                    warning(qel_fldnotdef, name, relation_name);
                } else if (relation_name.empty()) {
                    error(qel_ctxnotdef);
                } else {
                    error(qel_fldnotdef, name, relation_name);
                }
            }
        } else {
            // A stream with neither relation nor procedure, such as that of a union or an
            // aggregate, has no names to search; its fields must be given by id.
            error(qel_ctxnotdef);
        }
    }
    if (relation && (scratch_->flags & kScratchDependencies)) {
        TreeNode* field = nullptr;
        // The dependency says which field was meant in the way the BLR gave it: a field node for
        // an id, a text literal for a name.
        if (by_id) {
            field = BLRP_make_field_node(context_, stream, id);
        } else {
            // Room for the descriptor and the characters behind it, without a terminator; the
            // length is in the descriptor.
            field = BLRP_make_node_with_room(context_, sizeof(ValueDescriptor) + name.size());
            field->kind = node_literal;
            auto* d = field->descriptor();
            uint8_t* text = reinterpret_cast<uint8_t*>(d) + sizeof(ValueDescriptor);
            std::memcpy(text, name.data(), name.size());
            *d = CONV_describe_text(DT_CHAR, CS_NONE, static_cast<uint16_t>(name.size()), text);
        }
        depend(relation, kDependencyRelation, field);
    }
    TreeNode* node = BLRP_make_field_node(context_, stream, id);
    // A validation's VALUE is field 0 of stream 0 given by id: the mark
    // lets the copy into a record's check take the checked field instead.
    if (by_id)
        node->flags |= kNodeFieldById;
    // The vector may be missing or have empty entries, so range, vector and entry are tested in
    // turn. The default goes into slot 2 just for a field that has both a default and a
    // validation2.
    if (by_id && relation && id >= 0 && id < relation->field_count && relation->fields && relation->fields[id]) {
        const FieldBlock* field = relation->fields[id];
        if (field->default_value && field->validation2)
            node->node(2) = field->default_value;
    }
    return node;
}

TreeNode* Parser::parse_statistical(int verb) {
    // The number of operands: three for via, one for count, two for the rest. The node has four
    // slots whatever the verb, so that slot 3 is there for the record source.
    const int length = verb == blr_via ? 3 : verb == blr_count ? 1 : 2;
    TreeNode* node = make(4, length);
    // A blr_stream is let in by asking for any class; other verbs here must be of class rse.
    node->node(0) = parse(peek_byte() == blr_stream ? BlrClass::any : BlrClass::rse);
    if (verb != blr_count)
        node->node(1) = parse(BlrClass::value);
    if (verb == blr_via)
        node->node(2) = parse(BlrClass::value);
    return node;
}

TreeNode* Parser::parse_function() {
    // Kept for the error below: by the time the lookup fails, error_offset has moved on to the
    // last character of the name.
    const uint8_t* name_start = scratch_->cursor;
    const std::string name = take_name();
    bool has_entry = false;
    void* function = scratch_->resolver->find_function(context_, name, &has_entry);
    if (!function) {
        scratch_->error_offset = static_cast<size_t>(name_start - scratch_->start);
        error(qel_funnotdef, name);
    }
    // The function is known but has no entry point. A backup attachment gets a warning and the
    // node is still built; others get the error.
    if (!has_entry) {
        if (backup_attachment()) {
            ERRS_add_warning(qel_funnotdef, {STATUS_ARG_STRING, STATUS_word(name.c_str())});
        } else {
            error(qel_funnotdef, name, "module name or entrypoint could not be found");
        }
    }
    TreeNode* node = make(2, 1);
    node->object(1) = function;
    const int count = take_byte();
    // The arguments get a list of their own, whose kind is set by hand. A count of 0 gives an
    // empty list, not a null slot.
    TreeNode* arguments = make(count);
    arguments->kind = node_list;
    operands(arguments, count, BlrClass::value);
    node->node(0) = arguments;
    depend(function, kDependencyFunction);
    return node;
}

TreeNode* Parser::parse_generator(int verb) {
    const std::string name = take_name();
    const int id = scratch_->resolver->find_generator(context_, name);
    if (id < 0)
        error(qel_gennotdef, name);
    TreeNode* node = make(2, 1);
    node->number(1) = id;
    node->node(0) = parse(BlrClass::value);
    // A dependency is recorded for blr_gen_id and not for blr_set_generator. depend() is not used
    // because a generator is known by its number, not by a pointer.
    if (verb == blr_gen_id && (scratch_->flags & kScratchDependencies)) {
        TreeNode* dependency = make(3, 0);
        dependency->kind = node_dependency;
        dependency->number(0) = id;
        dependency->number(1) = kDependencyGenerator;
        push(dependency, &scratch_->dependencies);
    }
    return node;
}

TreeNode* Parser::parse_cast() {
    // The target type stands before the value in the BLR and is kept as a format with one field,
    // in slot 1 outside count.
    RecordFormat* format = make_format(1);
    format->fields[0] = parse_data_type();
    format->length = format->fields[0].length;
    TreeNode* node = make(2, 1);
    node->object(1) = format;
    node->node(0) = parse(BlrClass::value);
    return node;
}

TreeNode* Parser::parse_index() {
    TreeNode* node = make(2);
    node->node(0) = parse(BlrClass::value);
    const int count = take_byte();
    // The subscripts are counted by a byte and gathered in a list of their own, so the index node
    // has two sub-nodes however many there are.
    TreeNode* keys = make(count);
    keys->kind = node_list;
    node->node(1) = operands(keys, count, BlrClass::value);
    return node;
}

// ---------------------------------------------------------------------------
// Contexts, streams and record selections

int Parser::open_context(RelationBlock* relation, const BlrProcedure* procedure, uint8_t* context_out) {
    // Tested before the number is handed out, so a failed call does not use up a stream.
    if (scratch_->next_stream >= kBlrMaxStreams)
        ERRS_post_error(qel_too_many_contexts);
    const int stream = scratch_->next_stream++;
    // With a null context_out a stream is opened without a context, and no byte is read from the
    // BLR.
    const int context = context_out ? take_byte() : -1;
    if (context_out) {
        ScratchSlot* slot = BLRP_scratch_slot(context_, scratch_, static_cast<uint32_t>(context));
        // A context number can be opened once; a second use would redirect fields that name it to
        // another stream.
        if (slot->flags & kSlotInUse)
            error(qel_ctxinuse);
        slot->flags |= kSlotInUse;
        slot->stream = static_cast<uint8_t>(stream);
        *context_out = static_cast<uint8_t>(context);
    }
    // The slot array serves two uses: the slot of a context gives its stream, the slot of a stream
    // gives what it reads. If context 3 is opened first, slots[3].stream is 0 and
    // slots[0].relation is set. This call may move the array, so the slot pointer from above must
    // not be used after it.
    ScratchSlot* own = BLRP_scratch_slot(context_, scratch_, static_cast<uint32_t>(stream));
    own->relation = relation;
    own->procedure = procedure;
    return stream;
}

TreeNode* Parser::parse_relation(int verb, bool open) {
    RelationBlock* relation = nullptr;
    std::string name;
    int id = -1;
    if (verb == blr_relation || verb == blr_relation2) {
        name = take_name();
        relation = scratch_->resolver->find_relation(context_, name);
    } else {
        id = take_word();
        relation = scratch_->resolver->find_relation_by_id(context_, static_cast<uint16_t>(id));
    }
    // The id stays -1 for a lookup by name, which selects the text of the message.
    if (!relation)
        error(qel_relnotdef, id < 0 ? name : "id " + std::to_string(id));
    std::string alias;
    const bool aliased = verb == blr_relation2 || verb == blr_rid2;
    if (aliased)
        alias = take_name();
    // A relation not yet scanned, or still being loaded, is loaded here. For an internal request
    // that happens only when the relation asks for it with REL_force_load.
    if (!(relation->flags & REL_scanned) || (relation->flags & REL_being_loaded)) {
        if ((relation->flags & REL_force_load) || !(scratch_->flags & kScratchInternal)) {
            // Cleared before the load, so that a parse reached from within the load does not find
            // it still set.
            relation->flags &= static_cast<uint16_t>(~REL_force_load);
            scratch_->resolver->load_relation(context_, relation);
        }
    }
    TreeNode* node = make(5, 0);
    node->object(1) = relation;
    if (aliased) {
        void* memory = context_->default_pool->allocate(CountedString::bytes_for(alias.size()), kBlrNodeType);
        node->object(3) = CountedString::place(memory, alias);
    }
    // A plan names a relation whose stream is already open; parse_plan passes false and fills in
    // slot 0 itself.
    if (open) {
        uint8_t context = 0;
        node->number(0) = open_context(relation, nullptr, &context);
        node->number(4) = context;
        // The alias is also entered in the stream's slot, and is null when the verb carries none.
        // The slots are indexed afresh because open_context may have moved them.
        scratch_->slots[node->number(0)].alias = static_cast<CountedString*>(node->object(3));
    }
    depend(relation, kDependencyRelation);
    return node;
}

TreeNode* Parser::parse_rse(bool stream_clauses_only) {
    const int count = take_byte();
    // The streams start at slot 12, so two of them take slots 12 and 13 of a 14-slot node. Count
    // is 0: the compiler has to go by the slot layout.
    TreeNode* node = make(kRseStreams + count, 0);
    // Set here because parse_for may call this routine directly, without the node step that stamps
    // the kind.
    node->kind = node_rse;
    node->number(kRseCount) = count;
    for (int i = 0; i < count; ++i)
        node->node(kRseStreams + i) = parse(BlrClass::table);
    // Indexed by the same slot numbers as the node, so the copy below needs no mapping; clauses
    // that are absent stay null.
    TreeNode* clauses[kRseStreams] = {};
    intptr_t join_type = blr_inner;
    intptr_t flags = 0;
    parse_rse_clauses(clauses, &join_type, &flags, stream_clauses_only);
    for (int slot : {kRseFirst, kRseSkip, kRseBoolean, kRseSort, kRseProject, kRsePlan})
        node->node(slot) = clauses[slot];
    node->number(kRseJoinType) = join_type;
    node->number(kRseFlags) = flags;
    // A join other than inner needs exactly two streams and a boolean. This is tested after the
    // end byte, since the join type may be written before the boolean.
    if (join_type != blr_inner && (count != 2 || !clauses[kRseBoolean]))
        syntax_error(stream_clauses_only ? "rse stream clause" : "record selection expression clause", blr_end);
    return node;
}

void Parser::parse_rse_clauses(TreeNode** clauses, intptr_t* join_type, intptr_t* flags, bool stream_clauses_only) {
    const char* clause_error = stream_clauses_only ? "rse stream clause" : "record selection expression clause";
    // Clauses may come in any order up to blr_end, and a repeated one replaces the earlier value.
    // For blr_rs_stream the first, skip, sort and project clauses are refused.
    for (;;) {
        const int clause = take_byte();
        switch (clause) {
        case blr_end:
            return;
        case blr_first:
        case blr_skip:
            if (stream_clauses_only)
                syntax_error("rse stream clause", clause);
            clauses[clause == blr_first ? kRseFirst : kRseSkip] = parse(BlrClass::value);
            break;
        case blr_sort:
        case blr_project:
            if (stream_clauses_only)
                syntax_error("rse stream clause", clause);
            clauses[clause == blr_sort ? kRseSort : kRseProject] = parse_sort(clause == blr_sort);
            break;
        case blr_boolean:
            clauses[kRseBoolean] = parse(BlrClass::boolean);
            break;
        case blr_join_type: {
            const int type = take_byte();
            // The byte cannot be negative, so the upper bound is the whole range check.
            if (type > blr_full)
                syntax_error("join type clause", type);
            *join_type = type;
            break;
        }
        case blr_plan:
            clauses[kRsePlan] = parse_plan();
            break;
        case blr_rse_lock:
            *flags |= kRseFlagLock;
            break;
        default:
            syntax_error(clause_error, clause);
        }
    }
}

TreeNode* Parser::parse_stream() {
    // Uses the slot layout of an rse with one stream, but takes boolean clauses alone; the other
    // clause slots stay zero.
    TreeNode* node = make(kRseStreams + 1, 0);
    node->number(kRseCount) = 1;
    node->node(kRseStreams) = parse(BlrClass::table);
    for (;;) {
        const int clause = take_byte();
        if (clause == blr_end)
            break;
        if (clause != blr_boolean)
            syntax_error("stream_clause", clause);
        node->node(kRseBoolean) = parse(BlrClass::boolean);
    }
    return node;
}

TreeNode* Parser::parse_sort(bool directions) {
    const int count = take_byte();
    // No keys without directions, as for an empty group by or project, means no node at all, so
    // callers must accept null. A sort of no keys still gives an empty node.
    if (count == 0 && !directions)
        return nullptr;
    // Three runs of equal length follow one another. For two keys, slots 0 and 1 are the keys, 2
    // and 3 the descending flags, 4 and 5 the nulls-first flags; count covers the keys alone.
    TreeNode* node = make(directions ? 3 * count : count, count);
    node->kind = node_sort;
    for (int i = 0; i < count; ++i) {
        if (directions) {
            int direction = take_byte();
            // The nulls byte is optional and stands before the direction, so the direction has to
            // be read again after it.
            if (direction == blr_nulls_flag) {
                node->number(2 * count + i) = 1;
                direction = take_byte();
            }
            node->number(count + i) = direction == blr_descending;
        }
        node->node(i) = parse(BlrClass::value);
    }
    return node;
}

TreeNode* Parser::parse_plan() {
    const int item = take_byte();
    if (item == blr_merge || item == blr_join) {
        // A merge or join holds further plan items, read by recursion; the leaves are blr_retrieve
        // items.
        const int count = take_byte();
        TreeNode* node = make(count);
        node->kind = item == blr_merge ? node_merge : node_join;
        for (int i = 0; i < count; ++i)
            node->node(i) = parse_plan();
        return node;
    }
    if (item != blr_retrieve)
        syntax_error("plan item", item);
    TreeNode* node = make(2);
    node->kind = node_retrieve;
    const int verb = take_byte();
    if (verb != blr_relation && verb != blr_rid && verb != blr_relation2 && verb != blr_rid2)
        syntax_error("TABLE", verb);
    // False keeps this from opening a new stream: the context byte read next names one that is
    // already open.
    TreeNode* relation = parse_relation(verb, false);
    relation->kind = node_relation;
    relation->number(0) = stream_of_context();
    node->node(0) = relation;
    auto* block = static_cast<RelationBlock*>(relation->object(1));
    const std::string relation_name(block->name ? block->name : "", block->name_length);
    // The lookup only checks that the index exists; what goes into the plan is its name as a text
    // literal, laid out like the name literal in parse_field. A backup attachment gets a warning
    // and keeps the name.
    auto index_name = [&]() {
        const std::string name = take_name();
        if (scratch_->resolver->find_index(context_, block, name) < 0) {
            if (backup_attachment())
                warning(qel_indexname, name, relation_name);
            else
                error(qel_indexname, name, relation_name);
        }
        TreeNode* literal = BLRP_make_node_with_room(context_, sizeof(ValueDescriptor) + name.size());
        literal->kind = node_literal;
        auto* d = literal->descriptor();
        uint8_t* text = reinterpret_cast<uint8_t*>(d) + sizeof(ValueDescriptor);
        std::memcpy(text, name.data(), name.size());
        *d = CONV_describe_text(DT_CHAR, CS_NONE, static_cast<uint16_t>(name.size()), text);
        return literal;
    };
    const int access = take_byte();
    TreeNode* access_node = nullptr;
    if (access == blr_sequential) {
        // A sequential scan has nothing to name, so the node is empty and of kind node_none; slot
        // 1 of the retrieve node is still filled.
        access_node = make(0);
        access_node->kind = node_none;
    } else if (access == blr_navigational) {
        access_node = make(1);
        access_node->kind = node_navigational;
        access_node->node(0) = index_name();
    } else if (access == blr_indices) {
        const int count = take_byte();
        access_node = make(count);
        access_node->kind = node_indices;
        for (int i = 0; i < count; ++i)
            access_node->node(i) = index_name();
    } else {
        syntax_error("access type", access);
    }
    node->node(1) = access_node;
    return node;
}

TreeNode* Parser::parse_map(int stream) {
    const int verb = take_byte();
    if (verb != blr_map)
        syntax_error("blr_map", verb);
    const int count = take_word();
    TreeNode* node = make(count);
    node->kind = node_map;
    for (int i = 0; i < count; ++i) {
        // Laid out like other assignments, source in slot 0 and target in slot 1, although the BLR
        // gives the target's field id first and the value after it.
        TreeNode* assignment = make(4, 2);
        assignment->kind = node_assignment;
        assignment->node(1) = BLRP_make_field_node(context_, stream, take_word());
        assignment->node(0) = parse(BlrClass::value);
        node->node(i) = assignment;
    }
    return node;
}

TreeNode* Parser::parse_union() {
    uint8_t context = 0;
    // Opened before the members, so its stream number is lower than theirs. It has no relation
    // behind it; the maps below define what its fields hold.
    const int stream = open_context(nullptr, nullptr, &context);
    const int count = take_byte();
    TreeNode* node = make(2, 0);
    node->number(0) = stream;
    // Member i takes slots 2i and 2i + 1, its selection and its map: three members make 6 slots.
    // The maps all assign to the union's one stream.
    TreeNode* members = make(2 * count);
    members->kind = node_list;
    for (int i = 0; i < count; ++i) {
        members->node(2 * i) = parse(BlrClass::rse);
        members->node(2 * i + 1) = parse_map(stream);
    }
    node->node(1) = members;
    return node;
}

TreeNode* Parser::parse_aggregate() {
    uint8_t context = 0;
    const int stream = open_context(nullptr, nullptr, &context);
    TreeNode* node = make(4, 0);
    node->number(0) = stream;
    node->node(1) = parse(BlrClass::rse);
    // A group by without keys comes back as null, so slot 2 may be empty.
    node->node(2) = parse(BlrClass::any);
    // Read after the selection, because the mapped values refer to the contexts opened in it.
    node->node(3) = parse_map(stream);
    return node;
}

// ---------------------------------------------------------------------------
// Procedures

TreeNode* Parser::procedure_arguments(const BlrProcedure* procedure, bool output, TreeNode** message_out) {
    const int count = take_word();
    const int expected = output ? procedure->outputs : procedure->inputs;
    if (count != expected)
        error(qel_prcmismat, procedure->name);
    // The caller's message pointer is left alone here, so it must be null before the call.
    if (count == 0)
        return nullptr;
    // The numbers 0 and 1 are left out: with a highest message of 0 the new one is 2, with 4 it is
    // 5.
    const int number = scratch_->highest_message + 1 < 2 ? 2 : scratch_->highest_message + 1;
    // The BLR names a message by one byte, so a generated number is kept within the same range.
    if (number > UINT8_MAX)
        error(qel_badmsgnum);
    TreeNode* message = make(3, 0);
    message->kind = node_message;
    message->number(0) = number;
    message->object(1) = output ? procedure->output_format : procedure->input_format;
    // Entered, and the mark below raised, before the arguments are parsed: an argument may itself
    // contain a procedure stream, which must get the next number and not this one.
    BLRP_scratch_slot(context_, scratch_, static_cast<uint32_t>(number))->message = message;
    scratch_->highest_message = static_cast<uint16_t>(number);
    *message_out = message;
    TreeNode* list = make(count);
    list->kind = node_list;
    for (int i = 0; i < count; ++i) {
        TreeNode* assignment = make(4, 2);
        assignment->kind = node_assignment;
        TreeNode* parameter = make(4, 0);
        parameter->kind = node_parameter;
        parameter->node(2) = message;
        // An argument takes two fields of the message, the value and then its null flag: argument
        // 2 uses fields 4 and 5.
        parameter->number(3) = 2 * i;
        TreeNode* flag = make(4, 0);
        flag->kind = node_parameter;
        flag->node(2) = message;
        flag->number(3) = 2 * i + 1;
        parameter->node(0) = flag;
        // The direction decides the sides: outputs go from the message to the caller's target,
        // inputs from the caller's value into the message.
        if (output) {
            assignment->node(0) = parameter;
            assignment->node(1) = parse(BlrClass::value);
        } else {
            assignment->node(0) = parse(BlrClass::value);
            assignment->node(1) = parameter;
        }
        list->node(i) = assignment;
    }
    return list;
}

// The procedure a verb names, by name or by id; an unknown one is an error.
const BlrProcedure* Parser::take_procedure(bool by_name) {
    const BlrProcedure* procedure = nullptr;
    std::string name;
    // Stays -1 for a lookup by name, so the error can quote either the name or the id.
    int id = -1;
    if (by_name) {
        name = take_name();
        procedure = scratch_->resolver->find_procedure(context_, name);
    } else {
        id = take_word();
        procedure = scratch_->resolver->find_procedure_by_id(context_, static_cast<uint16_t>(id));
    }
    if (!procedure)
        error(qel_prcnotdef, id < 0 ? name : "id " + std::to_string(id));
    return procedure;
}

TreeNode* Parser::parse_procedure_stream(int verb) {
    const BlrProcedure* procedure = take_procedure(verb == blr_procedure);
    TreeNode* node = make(4, 2);
    uint8_t context = 0;
    // The context byte stands before the arguments, so the stream is opened first; the arguments
    // may then open streams of their own with higher numbers.
    node->number(2) = open_context(nullptr, procedure, &context);
    node->number(3) = procedure->id;
    TreeNode* message = nullptr;
    node->node(0) = procedure_arguments(procedure, false, &message);
    node->node(1) = message;
    // Recorded when the BLR names the procedure and not when it gives the id.
    if (verb == blr_procedure)
        depend(procedure->block, kDependencyProcedure);
    return node;
}

TreeNode* Parser::parse_exec_proc(int verb) {
    const BlrProcedure* procedure = take_procedure(verb == blr_exec_proc);
    TreeNode* node = make(6, 4);
    // Both must start as null, since procedure_arguments does not touch them when there are no
    // arguments.
    TreeNode* input_message = nullptr;
    TreeNode* output_message = nullptr;
    node->node(0) = procedure_arguments(procedure, false, &input_message);
    node->node(1) = input_message;
    // Parsed after the inputs, as in the BLR, so the output message gets the higher number.
    node->node(2) = procedure_arguments(procedure, true, &output_message);
    node->node(3) = output_message;
    node->object(4) = procedure->block;
    node->object(5) = const_cast<BlrProcedure*>(procedure);
    // Pushed directly and not through depend(), so the dependency is recorded even without
    // kScratchDependencies.
    TreeNode* dependency = make(3, 0);
    dependency->kind = node_dependency;
    dependency->object(0) = procedure->block;
    dependency->number(1) = kDependencyProcedure;
    push(dependency, &scratch_->dependencies);
    return node;
}

// ---------------------------------------------------------------------------

ParseScratch* make_scratch(EngineContext* context, const uint8_t* blr, size_t length, uint32_t slots,
                           const BlrNameResolver* resolver) {
    void* memory = context->default_pool->allocate(sizeof(ParseScratch), kParseScratchType);
    auto* scratch = new (memory) ParseScratch();
    scratch->start = blr;
    scratch->cursor = blr;
    // A null string gets a null end, so the first read reports missing BLR instead of following
    // the pointer.
    scratch->end = blr ? blr + length : blr;
    scratch->resolver = resolver ? resolver : &nothing_known();
    // Makes the array large enough for the given number of slots, with spare room behind. The
    // number must be at least 1, as 0 would wrap round to the largest index.
    BLRP_scratch_slot(context, scratch, slots - 1);
    return scratch;
}

}  // namespace

// Returns the slot of a number and makes it exist first if need be. Growing moves the slots to a
// new array, so pointers from earlier calls then refer to the old copy and writes through them are
// lost; fetch the slot again after anything that may parse or open a stream.
ScratchSlot* BLRP_scratch_slot(EngineContext* context, ParseScratch* scratch, uint32_t number) {
    if (number >= scratch->slot_count) {
        const uint32_t count = number + static_cast<uint32_t>(kScratchInitialSlots);
        void* memory = context->default_pool->allocate(count * sizeof(ScratchSlot), kParseScratchType);
        auto* slots = static_cast<ScratchSlot*>(memory);
        // Old entries are copied and new ones start from their defaults, with the spare room
        // keeping the next few numbers from growing the array again.
        for (uint32_t i = 0; i < count; ++i)
            new (&slots[i]) ScratchSlot(i < scratch->slot_count ? scratch->slots[i] : ScratchSlot{});
        scratch->slots = slots;
        scratch->slot_count = count;
    }
    return &scratch->slots[number];
}

TreeNode* BLRP_parse_node(EngineContext* context, ParseScratch* scratch, BlrClass expected) {
    if (!scratch->resolver)
        scratch->resolver = &nothing_known();
    // Limits the recursion, so deeply nested BLR ends in an error and does not run out of stack.
    // The matching decrement stands at the end of this function.
    if (++scratch->depth > kBlrParseMaxNesting)
        BLRP_error(scratch, qel_imp_exc);
    const int verb = next_byte(scratch, true);
    // Must come before the lookup, which gives null for such codes.
    if (verb >= kBlrVerbCodes)
        syntax_error_at(scratch, "invalid BLR code", verb);
    const BlrVerbKinds* kinds = BLRP_verb_kinds(verb);
    Parser parser(context, scratch);
    // Checked before operands are read, so the error points at the verb itself.
    if (expected != BlrClass::any && kinds->verb_class != expected)
        parser.class_error(expected, verb);
    // Codes whose row holds node_none make no node of their own, and are refused here even where
    // any class will do.
    if (kinds->kind4 == node_none)
        parser.class_error(expected, verb);
    TreeNode* node = parser.verb_node(verb, expected);
    // A group_by of no keys yields no node at all.
    if (node)
        node->kind = (scratch->flags & kScratchVersion4) ? kinds->kind4 : kinds->kind5;
    --scratch->depth;
    return node;
}

int BLRP_read_word(ParseScratch* scratch) {
    // Two statements fix the order of the reads, which one expression would leave open. The low
    // byte comes first: 0x2C, 0x01 gives 300.
    const int low = next_byte(scratch, true);
    const int high = next_byte(scratch, true);
    return low | (high << 8);
}

// Puts the cursor back on the byte an error was raised for and returns its offset. When the error
// was that the string ended, the offset equals the length and the cursor is left where it is.
QEL_STATUS BLRP_error_offset(ParseScratch* scratch) {
    const auto length = static_cast<size_t>(scratch->end - scratch->start);
    if (scratch->start && scratch->error_offset < length)
        scratch->cursor = scratch->start + scratch->error_offset;
    return static_cast<QEL_STATUS>(scratch->error_offset);
}

ParseScratch* BLRP_parse_request(EngineContext* context, const uint8_t* blr, size_t length, bool internal,
                                 const BlrNameResolver* resolver) {
    ParseScratch* scratch = make_scratch(context, blr, length, kScratchInitialSlots, resolver);
    // Must be set before parsing starts, because parse_relation tests it to decide about loading.
    if (internal)
        scratch->flags |= kScratchInternal;
    const int version = next_byte(scratch, true);
    if (version != blr_version4 && version != blr_version5)
        BLRP_error(scratch, qel_wroblrver, STATUS_ARG_NUMBER, blr_version4, STATUS_ARG_NUMBER, version);
    scratch->version = version;
    // Set before the root is parsed, since BLRP_parse_node picks between the two kinds of a verb
    // by it.
    if (version == blr_version4)
        scratch->flags |= kScratchVersion4;
    scratch->root = BLRP_parse_node(context, scratch, BlrClass::any);
    Parser(context, scratch).require_end_of_command();
    return scratch;
}

TreeNode* BLRP_parse_bound(EngineContext* context, RelationBlock* relation, const uint8_t* blr, size_t length,
                           const ParseScratch* outer, ParseScratch** scratch_io, bool trigger, uint16_t flags,
                           const BlrNameResolver* resolver) {
    // A scratch handed in is used again with its slots, variables, messages and stream numbers,
    // and only the string is replaced. The resolver argument counts just when a new scratch is
    // made.
    ParseScratch* scratch = scratch_io ? *scratch_io : nullptr;
    if (!scratch) {
        const uint32_t slots = outer ? outer->next_stream + static_cast<uint32_t>(kScratchInitialSlots)
                                     : static_cast<uint32_t>(kScratchInitialSlots);
        scratch = make_scratch(context, blr, length, slots, resolver);
        scratch->flags |= flags;
    } else {
        scratch->start = blr;
        scratch->cursor = blr;
        scratch->end = blr + length;
        scratch->flags |= flags;
    }
    if (outer) {
        // Streams and relations of the outer request are taken over, but not the in-use flags. The
        // BLR parsed here can therefore bind the same context numbers without a clash.
        for (uint32_t i = 0; i < outer->slot_count; ++i) {
            ScratchSlot* slot = BLRP_scratch_slot(context, scratch, i);
            slot->stream = outer->slots[i].stream;
            slot->relation = outer->slots[i].relation;
        }
        // New streams are numbered after the outer ones: if the outer request has used 0 to 3, the
        // first one here is 4.
        scratch->next_stream = outer->next_stream;
    }
    auto bind = [&](uint32_t number, uint16_t slot_flags) {
        // Gives a context its stream without reading a byte. With next_stream at 4, binding
        // contexts 0 and 1 makes streams 4 and 5, with slots[0].stream 4 and slots[4].relation the
        // relation.
        const uint16_t stream = scratch->next_stream++;
        BLRP_scratch_slot(context, scratch, stream)->relation = relation;
        // Fetched after the stream's slot, because that call may have moved the array.
        ScratchSlot* slot = BLRP_scratch_slot(context, scratch, number);
        slot->stream = static_cast<uint8_t>(stream);
        slot->flags |= slot_flags;
    };
    // Context 0 is the relation's record; a procedure's BLR, bound to no
    // relation, numbers its own streams from 0.
    if (trigger) {
        // A trigger sees two contexts over the same relation, 0 and 1, each with a stream of its
        // own.
        bind(0, kSlotTrigger | kSlotInUse | kSlotTriggerContext);
        bind(1, kSlotTrigger | kSlotInUse | kSlotTriggerContext);
    } else if (relation) {
        bind(0, kSlotInUse);
    }
    const int version = next_byte(scratch, true);
    // Bound BLR comes from stored definitions, so a wrong version is reported as corrupt metadata
    // with the version error behind it.
    if (version != blr_version4 && version != blr_version5)
        ERRS_post_error(qel_metadata_corrupt,
                        {STATUS_ARG_CODE, qel_wroblrver, STATUS_ARG_NUMBER, blr_version4, STATUS_ARG_NUMBER, version});
    scratch->version = version;
    if (version == blr_version4)
        scratch->flags |= kScratchVersion4;
    TreeNode* root = BLRP_parse_node(context, scratch, BlrClass::any);
    Parser(context, scratch).require_end_of_command();
    scratch->root = root;
    // Handed back so that the caller can read what was gathered, such as the dependencies, or pass
    // the scratch to another call.
    if (scratch_io)
        *scratch_io = scratch;
    return root;
}

}  // namespace Kolvane
