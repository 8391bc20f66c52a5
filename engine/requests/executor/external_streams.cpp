// external_streams.cpp: the run-time side of an external file's record
// source: its impure space, the open at the file's start and the forward
// read.
#include "engine/requests/executor/external_streams.h"

#include <cstring>

#include "engine/requests/compiler/external_source.h"
#include "engine/requests/metadata/metadata_cache.h"
#include "engine/shared/base/engine_errors.h"
#include "engine/storage/versions/version_data.h"

namespace Kolvane {

namespace {

// Impure offsets are multiples of 4 only, so the 64-bit position is kept
// in two words and moved through a copy.
struct ExternalImpure {
    uint32_t flags = 0;
    uint32_t record_count = 0;        // records read since the open
    uint32_t position_words[2] = {};  // of the next record in the file

    int64_t position() const {
        int64_t value = 0;
        std::memcpy(&value, position_words, sizeof value);
        return value;
    }
    void set_position(int64_t value) { std::memcpy(position_words, &value, sizeof value); }
};
static_assert(sizeof(ExternalImpure) <= kExternalImpureSize && alignof(ExternalImpure) == 4);

ExternalImpure* external_impure(KEX_REQ* request, const StreamBlock* source) {
    return reinterpret_cast<ExternalImpure*>(request->impure_at(source->impure_offset));
}

}  // namespace

void EXTF_open_stream(EngineContext* context, KEX_REQ* request, StreamBlock* source) {
    if (!source->relation || !source->relation->external_file)
        ERRS_post_error(qel_wish_list, {STATUS_ARG_CODE, qel_random, STATUS_ARG_STRING,
                                        STATUS_word("an external file source without its relation's file")});
    RecordAccess* access = request->record_access(source->stream);
    access->relation = source->relation;
    access->number = -1;
    RecordFormat* format = META_latest_format(context, source->relation);
    if (!access->record || access->record->format != format)
        REC_make_record_buffer(context, access, format, request->pool);
    ExternalImpure* impure = external_impure(request, source);
    impure->set_position(0);
    impure->record_count = 0;
}

bool EXTF_fetch_stream(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction,
                       ExternalMissingValue missing) {
    RecordAccess* access = request->record_access(source->stream);
    ExternalImpure* impure = external_impure(request, source);
    if (impure->flags & kRsbRestart) {
        impure->flags &= ~kRsbRestart;
        impure->set_position(0);
        impure->record_count = 0;
    }
    if (direction == FetchDirection::current)
        return access->number >= 0 && access->record;
    // A file is read forward only; an unwound request reads nothing more.
    if (direction != FetchDirection::next || (request->flags & REQ_flag_aborted))
        return false;
    int64_t position = impure->position();
    if (!EXTF_get_record(context, source->relation, access->record, &position, missing))
        return false;
    impure->set_position(position);
    access->number = static_cast<int32_t>(impure->record_count++);
    return true;
}

void EXTF_close_stream(StreamBlock*) {}

}  // namespace Kolvane
