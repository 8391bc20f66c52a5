// retrieval_streams.h: the record sources that read one relation: the
// sequential scan, the indexed retrieval (record numbers from an
// inversion's bitmap) and the navigational walk (index order).
#pragma once

// Every one fills the record access of its stream with the records the
// request's transaction sees, materialised in the request's pool; opening
// sets the stream's record number to -1 and claims the relation for
// reading.  Direction current answers whether the stream stands on a
// record; prior walks back (the walk refuses it: the index layer builds
// forward steps only).
//
// Sequential scan: when other attachments use the database too, a scan
// for a backup, or one over more data pages than the cache holds, is a
// large scan: its window is marked and takes a scan number from the
// relation's counter, so that the cache keeps it from pushing everybody
// else's pages out; closing gives the number back.  The restart bit
// (kRsbRestart) starts the scan again from the first record.
//
// Indexed retrieval (argument 0: the inversion, a record bitmap node):
// the bitmap is evaluated at open and kept; each fetch takes the next
// member and reads it with REC_get until a visible version comes.
//
// Navigational walk (argument 0: the node_index_retrieval walked,
// argument 1: a further inversion or null; kSourceDistinctKeys: the first
// record of each key only): its description and place live in a block of
// the request's pool (NavigationImpure), made at the first open and
// started afresh at every open.

#include "engine/requests/executor/stream_state.h"
#include "engine/storage/cache/page_buffer.h"
#include "engine/storage/versions/record_version.h"

namespace Kolvane {

void RSE_open_sequential(EngineContext* context, KEX_REQ* request, StreamBlock* source);
// extra_scan: further REC_next scan flags (kRecScanKeepPage).
bool RSE_fetch_sequential(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction,
                          uint16_t extra_scan = 0);

// RSE_fetch_sequential's step to the next record, inline for the loops
// that take a scan's records in turn.
[[gnu::always_inline]] inline bool RSE_next_sequential(EngineContext* context, KEX_REQ* request, StreamBlock* source,
                                                       uint16_t extra_scan) {
    RecordAccess* access = request->record_access(source->stream);
    uint32_t* flags = RSE_flags_of(request, source);
    if (*flags & kRsbRestart) {
        *flags &= ~kRsbRestart;
        access->number = -1;
    }
    if (access->window.flags & WIN_LARGE_SCAN)
        extra_scan |= kRecScanLarge;
    return REC_next_on_kept_page(context, access, request->transaction, request->pool, extra_scan);
}
void RSE_close_sequential(KEX_REQ* request, StreamBlock* source);

void RSE_open_indexed(EngineContext* context, KEX_REQ* request, StreamBlock* source);
bool RSE_fetch_indexed(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction);

void RSE_open_navigational(EngineContext* context, KEX_REQ* request, StreamBlock* source);
bool RSE_fetch_navigational(EngineContext* context, KEX_REQ* request, StreamBlock* source, FetchDirection direction);
void RSE_close_navigational(KEX_REQ* request, StreamBlock* source);

}  // namespace Kolvane
