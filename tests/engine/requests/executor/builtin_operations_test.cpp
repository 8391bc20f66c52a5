// builtin_operations_test.cpp: the string predicates (STARTING, CONTAINING,
// MATCHING, LIKE with its escape, the second matching form) as tables of
// compiled conditions, blob SUBSTRING, access masks with and without the
// security layer, attachment lock states, db-keys, record versions and the
// refusal of array elements of values that are not arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/requests/executor/builtin_operations.h"
#include "engine/requests/executor/request_flags.h"
#include "engine/shared/base/number_bitmap.h"
#include "engine/storage/blobs/blob.h"
#include "engine/storage/space/page_space.h"
#include "tests/engine/requests/executor/operation_tables.h"

using namespace Kolvane;
using namespace Kolvane::test;

namespace {

// A request that sends 't' or 'f' by a condition.
Bytes condition_request(const Bytes& condition) {
    // The send of message 0 has the blr_if as its body, so either branch fills the same single
    // field. The words are low byte first: 1, 0 is one field and 200, 0 a varying of up to 200
    // bytes. The condition's bytes are spliced in unchanged and must form exactly one complete
    // boolean expression.
    return join({{blr_version5, blr_begin},
                 {blr_message, 0, 1, 0, blr_varying, 200, 0},
                 {blr_send, 0, blr_if},
                 condition,
                 {blr_assignment},
                 text("t"),
                 {blr_parameter, 0, 0, 0, blr_assignment},
                 text("f"),
                 {blr_parameter, 0, 0, 0, blr_end, blr_eoc}});
}

// Searches depth first and tests a node before its children, so of several nodes of the kind it
// returns the outermost, leftmost one. A null root or an empty child slot counts as not found, and
// so does a tree without the kind.
TreeNode* find_kind(TreeNode* node, int32_t kind) {
    if (!node)
        return nullptr;
    if (node->kind == kind)
        return node;
    for (int i = 0; i < node->count; ++i)
        if (TreeNode* found = find_kind(node->node(i), kind))
            return found;
    return nullptr;
}

// "true", "false" or the error code.
std::string truth(bool value) { return value ? "true" : "false"; }

// Neither helper starts the request it compiles. The predicates are evaluated directly on a node
// of the compiled tree, and the stream tests set up by hand the record access that a running
// request would have filled.
class BuiltinOperationsTest : public OperationTest {
protected:
    // Compiles the condition and runs its predicate with the operation under test.
    std::string predicate(int32_t kind, const Bytes& condition) {
        // The request text goes into blrs_ and is parsed from there, so the bytes the parser reads
        // are not those of a temporary that ends with this call.
        blrs_.push_back(condition_request(condition));
        KEX_REQ* built = nullptr;
        QEL_STATUS code = error_of([&] {
            // The request gets a pool of its own, made the default while it is parsed and built.
            // The guards run in reverse order: after a failure the new pool is deleted first, then
            // the old default comes back. The default is restored on success too.
            BlockPool* saved = context()->default_pool;
            BlockPool* pool = EPOOL_create_pool(context());
            context()->default_pool = pool;
            auto restore = make_scope_guard([&] { context()->default_pool = saved; });
            auto drop = make_scope_guard([&] { EPOOL_delete_pool(context(), pool); });
            built = CMP_build_request(
                context(), BLRP_parse_request(context(), blrs_.back().data(), blrs_.back().size(), false, &names_));
            // From here the pool must live as long as the request built in it, so the guard that
            // would delete it is switched off. This has to come after the build, or a failed build
            // would leave the pool behind.
            drop.dismiss();
        });
        // A failure in the parse or the build skips the assignment, so built is still null. An
        // error found while compiling therefore reads the same as one found while evaluating, and
        // a table row need not say which of the two it expects.
        if (!built)
            return "error " + std::to_string(code);
        requests_.push_back(built);
        TreeNode* node = find_kind(built->top_node, kind);
        // A separate answer keeps a condition compiled to some other node kind from passing as
        // "false", and keeps a null node away from the evaluation.
        if (!node)
            return "no node";
        bool result = false;
        code = error_of([&] {
            // Evaluation works on the request that the context names, so the built one is put
            // there for the call. The guard puts the former one back even when the evaluation
            // fails.
            EngineRequestHead* saved = context()->request;
            context()->request = built;
            auto restore = make_scope_guard([&] { context()->request = saved; });
            result = EVAL_boolean(context(), node);
        });
        // The code is looked at first, because result keeps its initial false when the evaluation
        // fails and would otherwise be reported as a real answer.
        return code ? "error " + std::to_string(code) : truth(result);
    }

    // A request of one stream over EMP whose record access the test fills.
    KEX_REQ* stream_request(uint8_t verb) {
        QEL_STATUS code = 0;
        // The operand 0 is the context number that the blr_relation clause below gives to EMP, so
        // the verb applies to that stream.
        const Bytes expression = {verb, 0};
        blrs_.push_back(join({{blr_version5, blr_begin},
                              {blr_message, 0, 1, 0, blr_varying, 200, 0},
                              {blr_for, blr_rse, 1, blr_relation, 3, 'E', 'M', 'P', 0, blr_end},
                              {blr_send, 0, blr_assignment},
                              expression,
                              {blr_parameter, 0, 0, 0, blr_end, blr_eoc}}));
        KEX_REQ* built = nullptr;
        code = error_of([&] {
            BlockPool* saved = context()->default_pool;
            BlockPool* pool = EPOOL_create_pool(context());
            context()->default_pool = pool;
            auto restore = make_scope_guard([&] { context()->default_pool = saved; });
            auto drop = make_scope_guard([&] { EPOOL_delete_pool(context(), pool); });
            // EMP is looked up through the metadata resolver here, while predicate passes names_.
            built = CMP_build_request(context(), BLRP_parse_request(context(), blrs_.back().data(),
                                                                     blrs_.back().size(), false, META_name_resolver()));
            drop.dismiss();
        });
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded here and null is returned. Callers must check for null before they use the
        // request.
        EXPECT_EQ(code, 0);
        if (built)
            requests_.push_back(built);
        return built;
    }
};

// One table row: the node kind to look for in the compiled condition, and the exact string
// predicate must return, which is "true", "false" or "error " with the code.
struct PredicateCase {
    const char* what;
    int32_t kind;
    Bytes condition;
    std::string wanted;
};

TEST_F(BuiltinOperationsTest, StringPredicates) {
    const std::string escape_error = "error " + std::to_string(qel_like_escape_invalid);
    // In the escape rows the C++ text "a\\%c" is the pattern a\%c, which matches a real percent
    // sign. An escape must be one character: both "ab" and the empty text are refused. In the
    // second matching form, (X=[b-c]*) lets X stand for a run of b and c, so aX matches abc but
    // not abd.
    for (const PredicateCase& c : std::initializer_list<PredicateCase>{
             {"STARTING", node_starting, op(blr_starting, text("abcdef"), text("abc")), "true"},
             {"STARTING longer than the value", node_starting, op(blr_starting, text("ab"), text("abc")), "false"},
             {"STARTING of a number", node_starting, op(blr_starting, integer(12345), text("12")), "true"},
             {"CONTAINING ignores case", node_containing, op(blr_containing, text("Hello World"), text("WORLD")),
              "true"},
             {"CONTAINING not there", node_containing, op(blr_containing, text("Hello"), text("xyz")), "false"},
             {"LIKE", node_like, op(blr_like, text("abcdef"), text("a%f")), "true"},
             {"LIKE in the attachment's character set", node_like,
              op(blr_like, Bytes{blr_literal, blr_text, 3, 0, 'a', 'b', 'c'}, text("a%")), "true"},
             {"LIKE one character", node_like, op(blr_like, text("abc"), text("a_c")), "true"},
             {"LIKE no match", node_like, op(blr_like, text("abc"), text("a_")), "false"},
             {"LIKE with ESCAPE", node_like, op(blr_ansi_like, text("a%c"), text("a\\%c"), text("\\")), "true"},
             {"LIKE escaped percent is literal", node_like, op(blr_ansi_like, text("abc"), text("a\\%"), text("\\")),
              "false"},
             {"LIKE with ESCAPE 'ab'", node_like, op(blr_ansi_like, text("abc"), text("a%"), text("ab")),
              escape_error},
             {"LIKE with an empty ESCAPE", node_like, op(blr_ansi_like, text("abc"), text("a%"), text("")),
              escape_error},
             {"MATCHING", node_matching, op(blr_matching, text("abcdef"), text("a*f")), "true"},
             {"MATCHING no match", node_matching, op(blr_matching, text("abcdef"), text("b*")), "false"},
             {"second matching form", node_matching2,
              op(blr_matching2, text("abc"), text("aX"), text("(X=[b-c]*)")), "true"},
             {"second matching form no match", node_matching2,
              op(blr_matching2, text("abd"), text("aX"), text("(X=[b-c]*)")), "false"},
         }) {
        EXPECT_EQ(predicate(c.kind, c.condition), c.wanted) << c.what;
    }
}

// Blobs are read segment by segment: SUBSTRING skips and takes bytes, the
// predicates test each segment.
TEST_F(BuiltinOperationsTest, BlobSubstringAndPredicates) {
    TransactionRecord* transaction = harness_.start();
    ASSERT_NE(transaction, nullptr);
    BlobId id;
    BlobHandle* blob = BLOB_create(context(), transaction, &id);
    // The two segments make 1507 bytes: offsets 0 to 1499 hold 'a', and 1500 to 1506 hold b to h.
    const std::string first(1500, 'a');
    const std::string second = "bcdefgh";
    BLOB_put_segment(context(), blob, reinterpret_cast<const uint8_t*>(first.data()),
                     static_cast<uint16_t>(first.size()));
    BLOB_put_segment(context(), blob, reinterpret_cast<const uint8_t*>(second.data()),
                     static_cast<uint16_t>(second.size()));
    BLOB_close(context(), blob);

    QEL_STATUS code = 0;
    // The text operand is a placeholder that makes the condition compile. The test needs the
    // substring node and its request, and hands the blob to the operation itself.
    KEX_REQ* built = build(blr_version5, op(blr_substring, text("x"), integer(0), integer(1)), &code);
    ASSERT_NE(built, nullptr);
    // The blob was created in this transaction, so the request must carry it before the operation
    // can open the blob by its id.
    built->transaction = transaction;
    TreeNode* node = assignment_source(built->top_node);
    // The described value is the 8-byte blob id, not the contents, so id must stay in place while
    // value is in use.
    ValueDescriptor value = CONV_describe(DT_BLOB, 8, &id, CS_ASCII, 1);
    struct Slice {
        int32_t offset;
        int32_t length;
        std::string wanted;
    };
    // Offsets count from zero. Taking 5 bytes from 1498 gives two a's from the first segment and
    // bcd from the second. From 1505 only g and h are left, although 100 bytes are asked for. An
    // offset of 1507 is exactly the end and 90000 far beyond it: both give an empty text, not an
    // error.
    for (const Slice& s : {Slice{1498, 5, "aabcd"}, Slice{1505, 100, "gh"}, Slice{1507, 3, ""}, Slice{0, 0, ""},
                           Slice{90000, 2, ""}}) {
        ImpureValue impure;
        int32_t offset = s.offset;
        int32_t length = s.length;
        const ValueDescriptor o = CONV_describe(DT_INTEGER, 4, &offset);
        const ValueDescriptor l = CONV_describe(DT_INTEGER, 4, &length);
        std::string got;
        const QEL_STATUS failed = error_of([&] {
            const ValueDescriptor* d = EXE_substring(context(), built, node, &value, &o, &l, &impure);
            // The result is copied by its length while impure still exists, since the descriptor
            // only points at the bytes.
            got.assign(reinterpret_cast<const char*>(d->address), d->length);
            EXPECT_EQ(d->dtype, DT_CHAR);
            EXPECT_EQ(d->sub_type, CS_ASCII);
        });
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(got, s.wanted) << s.offset << " for " << s.length;
    }

    // CONTAINING finds a text inside one segment, not across two; STARTING
    // looks at the first segment only.
    TreeNode* containing = BLRP_make_node(context(), 2);
    containing->kind = node_containing;
    TreeNode* starting = BLRP_make_node(context(), 2);
    starting->kind = node_starting;
    auto test = [&](TreeNode* predicate_node, const std::string& pattern) {
        const ValueDescriptor p = CONV_describe_text(DT_CHAR, CS_ASCII, static_cast<uint16_t>(pattern.size()),
                                                     const_cast<char*>(pattern.data()));
        return EXE_string_predicate(context(), built, predicate_node, &value, &p, nullptr);
    };
    // DEF lies within the second segment, bcdefgh, and is found whatever its case. The text ab
    // occurs once in the whole blob, at offsets 1499 and 1500, which is across the boundary, so it
    // is not found. The text bcd starts the second segment, which STARTING does not reach.
    EXPECT_TRUE(test(containing, "DEF"));
    EXPECT_FALSE(test(containing, "ab"));
    EXPECT_TRUE(test(starting, "aaa"));
    EXPECT_FALSE(test(starting, "bcd"));
    // The transaction belongs to the harness, not to the request, so the request must not go on
    // pointing at it after the test.
    built->transaction = nullptr;
}

TEST_F(BuiltinOperationsTest, AccessMaskGrantsAllWithoutTheSecurityLayer) {
    QEL_STATUS code = 0;
    KEX_REQ* built = build(blr_version5, op(blr_prot_mask, text("EMP"), text("ID")), &code);
    ASSERT_NE(built, nullptr);
    TreeNode* node = assignment_source(built->top_node);
    ASSERT_EQ(node->kind, node_prot_mask);
    const ValueDescriptor* object = node->node(0)->descriptor();
    const ValueDescriptor* field = node->node(1)->descriptor();
    ImpureValue impure;
    // No routine is installed yet at this point, and the mask then grants everything.
    const ValueDescriptor* d = EXE_access_mask(context(), built, node, object, field, &impure);
    ASSERT_EQ(d->dtype, DT_INTEGER);
    EXPECT_EQ(CONV_load<int32_t>(d->address), kAccessMaskAll);

    // Static because the routine below is a lambda without captures, as a plain function pointer
    // requires. It can still write to a static variable.
    static std::string seen;
    EXE_install_access_mask_routine([](EngineContext*, const char* relation, const char* field_name) -> uint16_t {
        seen = std::string(relation ? relation : "<none>") + "." + (field_name ? field_name : "<none>");
        return 0x0005;
    });
    // The routine is installed without naming a context, so it would stay in force for later tests
    // in the process. The guard removes it even when an assertion leaves this test early.
    auto uninstall = make_scope_guard([] { EXE_install_access_mask_routine(nullptr); });
    d = EXE_access_mask(context(), built, node, object, field, &impure);
    EXPECT_EQ(CONV_load<int32_t>(d->address), 5);
    EXPECT_EQ(seen, "EMP.ID");
    // A null sub-object is no field name; the result is never null.
    d = EXE_access_mask(context(), built, node, object, nullptr, &impure);
    EXPECT_EQ(seen, "EMP.<none>");
    EXPECT_EQ(built->flags & REQ_NULL, 0u);
}

TEST_F(BuiltinOperationsTest, LockStateOfAttachments) {
    QEL_STATUS code = 0;
    KEX_REQ* built = build(blr_version5, op(blr_lock_state, integer(1)), &code);
    ASSERT_NE(built, nullptr);
    TreeNode* node = assignment_source(built->top_node);
    const int32_t own = PGSP_assign_attachment_id(context());
    const int32_t other = PGSP_assign_attachment_id(harness_.other_context());
    ASSERT_NE(own, other);
    // Wraps an attachment id for the operation; a null pointer stands for an SQL null. The answers
    // expected below are 0 for null, 1 for an id no attachment holds, 2 for the caller's own and 3
    // for another live attachment.
    auto state = [&](const int32_t* id) {
        ImpureValue impure;
        const ValueDescriptor value = CONV_describe(DT_INTEGER, 4, const_cast<int32_t*>(id));
        const ValueDescriptor* d = EXE_lock_state(context(), built, node, id ? &value : nullptr, &impure);
        EXPECT_EQ(d->dtype, DT_INTEGER);
        return CONV_load<int32_t>(d->address);
    };
    // Neither of the two attachments has this id, which lies 100 above the second one's.
    const int32_t gone = other + 100;
    EXPECT_EQ(state(nullptr), 0);
    EXPECT_EQ(state(&own), 2);
    EXPECT_EQ(state(&other), 3);
    // The refused probe is an answer, not an error left in the status vector.
    EXPECT_EQ(context()->status_vector[1], 0);
    EXPECT_EQ(state(&gone), 1);
    // Probing a gone attachment leaves no lock behind: it reads gone again.
    EXPECT_EQ(state(&gone), 1);
}

TEST_F(BuiltinOperationsTest, DbKeyAndRecordVersion) {
    KEX_REQ* keyed = stream_request(blr_dbkey);
    KEX_REQ* versioned = stream_request(blr_record_version);
    ASSERT_NE(keyed, nullptr);
    ASSERT_NE(versioned, nullptr);
    TreeNode* key_node = assignment_source(keyed->top_node);
    TreeNode* version_node = assignment_source(versioned->top_node);
    ASSERT_EQ(key_node->kind, node_dbkey);
    ASSERT_EQ(version_node->kind, node_record_version);

    // No current record: null.
    ImpureValue impure;
    // Cleared first, so that the flag found set after the call must have been set by it.
    keyed->flags &= ~REQ_NULL;
    EXPECT_EQ(EXE_dbkey(context(), keyed, key_node, &impure), nullptr);
    EXPECT_NE(keyed->flags & REQ_NULL, 0u);

    // Zeroed storage in place of a current record. What is checked below comes from the relation,
    // number and transaction of the record access, not from these bytes.
    alignas(8) uint8_t record_bytes[64] = {};
    for (KEX_REQ* r : {keyed, versioned}) {
        // Both requests are compiled from the same shape with one stream, so the stream number
        // taken from the db-key node fits the other request as well.
        RecordAccess* access = r->record_access(static_cast<uint32_t>(key_node->number(0)));
        access->relation = relation(test::kEmpId);
        access->record = reinterpret_cast<RecordBuffer*>(record_bytes);
        access->number = 41;
        access->transaction = 77;
    }
    const ValueDescriptor* key = EXE_dbkey(context(), keyed, key_node, &impure);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->dtype, DT_CHAR);
    EXPECT_EQ(key->sub_type, CS_OCTETS);
    // Fatal, because the copy below reads 8 bytes from the key's address.
    ASSERT_EQ(key->length, 8);
    uint32_t words[2];
    // Copied rather than read through a cast, so the key need not be aligned for 32-bit words.
    std::memcpy(words, key->address, sizeof words);
    EXPECT_EQ(words[0], test::kEmpId);
    // The key holds the record number plus one: 41 in the record access becomes 42.
    EXPECT_EQ(words[1], 42u);

    // The version of another transaction, of the request's own, and of a
    // number its commit-retaining ends left behind.
    TransactionRecord own;
    // A local transaction that is never started: just its number and its commit-retaining bitmap
    // are set.
    own.number = 80;
    versioned->transaction = &own;
    struct VersionCase {
        int32_t writer;
        bool same;
    };
    BITMAP_add(context(), &own.commit_retaining, 77);
    // Writer 76 is neither the request's number 80 nor in the bitmap, so it is foreign. Writer 80
    // is the request's own number, and 77 counts as its own through the bitmap.
    for (const VersionCase& c : {VersionCase{76, false}, VersionCase{80, true}, VersionCase{77, true}}) {
        versioned->record_access(0)->transaction = c.writer;
        // Without this the flag set for writer 80 would still be there for 77, and that case would
        // pass without the bitmap being consulted.
        versioned->flags &= ~REQ_SAME_TX;
        const ValueDescriptor* v = EXE_record_version(context(), versioned, version_node, &impure);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->length, 4);
        EXPECT_EQ(CONV_load<int32_t>(v->address), c.writer);
        EXPECT_EQ((versioned->flags & REQ_SAME_TX) != 0, c.same) << c.writer;
    }
    // The bitmap is emptied while own still exists, as it was filled through BITMAP_add.
    BITMAP_clear_all(&own.commit_retaining);
    versioned->transaction = nullptr;
    // The record accesses point at record_bytes, and the request pointed at own. Both are locals
    // of this test while the requests live on in requests_, so every such pointer is cleared
    // before the test returns.
    for (KEX_REQ* r : {keyed, versioned})
        *r->record_access(0) = RecordAccess{};
}

TEST_F(BuiltinOperationsTest, ArrayElementOfAValueThatIsNotAnArray) {
    QEL_STATUS code = 0;
    KEX_REQ* built = build(blr_version5, integer(1), &code);
    ASSERT_NE(built, nullptr);
    TreeNode* node = assignment_source(built->top_node);
    int32_t one = 1;
    const ValueDescriptor value = CONV_describe(DT_INTEGER, 4, &one);
    // The subscript itself is a valid integer, so the refusal comes from the value being
    // subscripted, which is a plain integer too.
    const ValueDescriptor* subscripts[] = {&value};
    ImpureValue impure;
    EXPECT_EQ(error_of([&] { EXE_array_element(context(), built, node, &value, subscripts, 1, &impure); }),
              qel_random);
}

}  // namespace
