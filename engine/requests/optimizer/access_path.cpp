// access_path.cpp: the access-path description of a compiled request.
#include "engine/requests/optimizer/access_path.h"

#include <string>
#include <string_view>

#include "engine/requests/compiler/procedure_seam.h"
#include "engine/requests/compiler/stream_block.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/requests/optimizer/optimizer_nodes.h"
#include "engine/storage/index/btree_retrieval.h"

namespace Kolvane {

namespace {

// The meaning of a byte depends on where it stands, so values repeat: 1 opens a source but is an
// AND inside an inversion, 3 starts a relation name but is a db-key inside an inversion, and 4 is
// either an index name or the sequential type.
constexpr uint8_t kPathBegin = 1;
constexpr uint8_t kPathType = 2;
constexpr uint8_t kPathRelation = 3;
constexpr uint8_t kPathEnd = 0;
constexpr uint8_t kPathAnd = 1;
constexpr uint8_t kPathOr = 2;
constexpr uint8_t kPathDbkey = 3;
constexpr uint8_t kPathIndex = 4;
constexpr uint8_t kPathSequential = 4;
// A name's length goes out in one byte, so put_name cuts a longer name to its first 255 bytes
// instead of letting the length wrap.
constexpr size_t kLongestName = 255;
// Procedure bodies described inside one another, at most.
constexpr int kDeepestProcedure = 16;

// The switch works on the numeric value of the kind, so renumbering StreamKind changes what is
// reported. Values without a case, such as 2 or 17, come out as 1.
uint8_t type_code(StreamKind kind) {
    switch (static_cast<uint32_t>(kind)) {
    case 0: return 8;    // boolean
    case 1: return 5;    // cross
    case 3: return 7;    // first
    case 4: return 22;   // skip
    case 5: return 2;    // indexed
    case 6: return 11;   // merge
    case 9: return 4;    // sequential
    case 10: return 6;   // sort
    case 11: return 9;   // union
    case 12: return 10;  // aggregate
    case 13: return 12;  // external file
    case 14: return 13;
    case 15: return 14;
    case 16: return 3;   // navigational
    case 18: return 15;  // outer join
    case 19: return 21;  // procedure
    case 20: return 16;
    case 21: return 17;
    case 22: return 18;
    case 23: return 19;
    case 24: return 20;
    default: return 1;
    }
}

// The methods share one cursor, used_, and append in output order as they recurse over the source
// tree. A false from put or put_name is passed straight up through the callers, so nothing is
// written after the first piece that does not fit.
class PathWriter {
public:
    PathWriter(EngineContext* context, const KEX_REQ* request, uint8_t* buffer, size_t length)
        : context_(context), request_(request), buffer_(buffer), length_(length) {}

    size_t written() const { return used_; }

    bool loop_sources(const KEX_REQ* request, int depth) {
        const RequestVector<StreamBlock>* sources = request ? request->loop_sources : nullptr;
        if (!sources)
            return true;
        // Counts down with an unsigned index: a count of 3 visits 2, 1, 0 and an empty vector
        // visits nothing. Null slots are passed over.
        for (uint32_t i = sources->count; i-- > 0;) {
            const StreamBlock* source = sources->items[i];
            if (source && !describe(source, depth))
                return false;
        }
        return true;
    }

private:
    bool put(uint8_t byte) {
        if (used_ >= length_)
            return false;
        buffer_[used_++] = byte;
        return true;
    }
    bool put_name(uint8_t code, std::string_view name) {
        if (name.size() > kLongestName)
            name = name.substr(0, kLongestName);
        // Room for the code, the length byte and the text is tested as a whole, so a name is not
        // left half written: with 5 bytes free a name of 3 just fits and one of 4 writes nothing.
        // used_ stays at or below length_, so the subtraction cannot wrap.
        if (length_ - used_ < 2 + name.size())
            return false;
        put(code);
        put(static_cast<uint8_t>(name.size()));
        for (char c : name)
            buffer_[used_++] = static_cast<uint8_t>(c);
        return true;
    }

    bool inversion(const TreeNode* node) {
        if (!node)
            return true;
        switch (node->kind) {
        case node_bit_and:
        case node_bit_or:
            // Prefix order, the operator and then both sides, so no closing byte is needed: an AND
            // over two indices gives 1, 4, n, name, 4, n, name.
            return put(node->kind == node_bit_and ? kPathAnd : kPathOr) && inversion(node->node(0)) &&
                   inversion(node->node(1));
        case node_bit_dbkey:
            return put(kPathDbkey);
        case node_index_retrieval: {
            const auto* retrieval = static_cast<const IndexRetrieval*>(node->arguments[0].object);
            const uint16_t relation_id = retrieval && retrieval->relation ? retrieval->relation->id : 0;
            const std::string name =
                retrieval ? META_index_name_by_id(context_, relation_id, retrieval->index_id) : std::string();
            return put_name(kPathIndex, name);
        }
        default:
            return true;
        }
    }

    bool procedure(const StreamBlock* source, int depth) {
        // request_ is the request asked about, not the body being walked. If it belongs to a
        // procedure, a procedure source in it shows no more than its type.
        if (request_->owner_procedure)
            return true;
        const BlrProcedure* procedure = source->procedure;
        const KEX_REQ* body = nullptr;
        const ProcedureUseSeam* seam = CMP_procedure_seam();
        if (procedure && procedure->block && seam) {
            KEX_REQ** request = seam->fields(static_cast<ProcedureBlock*>(procedure->block)).request;
            body = request ? *request : nullptr;
        }
        // The depth limit ends the recursion when procedures select from one another or from
        // themselves; at depth 16 the short form below is written instead of the body.
        if (body && body->loop_sources && body->loop_sources->count && depth < kDeepestProcedure)
            return loop_sources(body, depth + 1);
        return put(kPathBegin) && put_name(kPathRelation, procedure ? procedure->name : "") && put(kPathType) &&
               put(kPathSequential) && put(kPathEnd);
    }

    bool sub_sources(const StreamBlock* source, int depth) {
        switch (source->kind) {
        case StreamKind::cross:
            if (!put(static_cast<uint8_t>(source->count)))
                return false;
            for (uint16_t i = 0; i < source->count; ++i)
                if (!describe(source->arguments[i].source, depth))
                    return false;
            return true;
        case StreamKind::merge:
            if (!put(static_cast<uint8_t>(source->count)))
                return false;
            // The arguments of a merge come in pairs with the source in the even slot, and count
            // is the number of pairs: count 2 reads slots 0 and 2.
            for (uint16_t i = 0; i < source->count; ++i)
                if (!describe(source->arguments[2 * i].source, depth))
                    return false;
            return true;
        case StreamKind::union_members: {
            // Here count is the number of slots, not of pairs: count 4 means two members, at slots
            // 0 and 2.
            const uint16_t members = static_cast<uint16_t>(source->count / 2);
            if (!put(static_cast<uint8_t>(members)))
                return false;
            for (uint16_t i = 0; i < members; ++i)
                if (!describe(source->arguments[2 * i].source, depth))
                    return false;
            return true;
        }
        case StreamKind::outer_join:
            return put(2) && describe(source->arguments[0].source, depth) &&
                   describe(source->arguments[1].source, depth);
        default:
            return true;
        }
    }

    bool describe(const StreamBlock* source, int depth) {
        if (!source)
            return true;
        if (!put(kPathBegin))
            return false;
        if (source->alias && source->alias->length) {
            if (!put_name(kPathRelation, source->alias->view()))
                return false;
        } else if (source->relation) {
            const RelationBlock* relation = source->relation;
            if (!put_name(kPathRelation, std::string_view(relation->name ? relation->name : "", relation->name_length)))
                return false;
        }
        if (!put(kPathType) || !put(type_code(source->kind)))
            return false;
        if (source->kind == StreamKind::indexed && !inversion(source->arguments[0].node))
            return false;
        // A navigational source is named by the index it walks.
        if (source->kind == StreamKind::navigational && !inversion(source->arguments[0].node))
            return false;
        if (source->kind == StreamKind::procedure && !procedure(source, depth))
            return false;
        if (!sub_sources(source, depth))
            return false;
        // The source read goes in before this source's end byte, so it nests inside its reader: a
        // sort over a sequential read of T gives 1, 2, 6, then 1, 3, 1, 'T', 2, 4, 0, then 0.
        if (source->next && !describe(source->next, depth))
            return false;
        return put(kPathEnd);
    }

    EngineContext* context_;
    const KEX_REQ* request_;
    uint8_t* buffer_;
    size_t length_;
    size_t used_ = 0;
};

}  // namespace

bool OPTZ_describe_plan(EngineContext* context, KEX_REQ* request, uint8_t* buffer, size_t length, size_t* written) {
    PathWriter writer(context, request, buffer, length);
    // A null request writes nothing and counts as fitted. procedure() reads request_ without a
    // test, which holds because a source is reached only through a request that is not null.
    const bool fitted = writer.loop_sources(request, 0);
    *written = writer.written();
    return fitted;
}

}  // namespace Kolvane
