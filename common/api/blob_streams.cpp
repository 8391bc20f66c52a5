// blob_streams.cpp: blob streams, and blobs dumped to and loaded from files.
#include "common/api/blob_streams.h"

#include <cstdio>
#include <cstring>

#include "common/api/api_routines.h"

using namespace Kolvane;

namespace {

// Sends the bytes gathered so far as one segment. The length is taken before position is reset.
// The reset comes before the call, so after a failure the buffer is empty and those bytes are not
// sent again.
bool write_pending(BlobStream* stream) {
    const auto length = static_cast<uint16_t>(stream->position - stream->buffer);
    stream->position = stream->buffer;
    stream->left = stream->buffer_length;
    // An empty buffer counts as success and makes no empty segment, so closing just after a flush
    // adds nothing to the blob.
    if (length == 0)
        return true;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (API_routines().put_segment(status, &stream->blob, length, stream->buffer)) {
        vtd__show_status(status);
        return false;
    }
    return true;
}

}  // namespace

// Wraps a blob handle that is already open. The stream starts out for reading: left is 0, so the
// first get fetches a segment. vtd__open_blob_stream turns it into a write stream afterwards.
extern "C" BlobStream* vtd__make_blob_stream(qel_blob_handle blob, char* buffer, int16_t buffer_length) {
    if (!blob)
        return nullptr;
    auto* stream = static_cast<BlobStream*>(vtd__alloc(sizeof(BlobStream)));
    std::memset(stream, 0, sizeof *stream);
    stream->blob = blob;
    if (buffer_length <= 0)
        buffer_length = kBlobStreamBuffer;
    if (!buffer) {
        buffer = static_cast<char*>(vtd__alloc(static_cast<size_t>(buffer_length)));
        // Tells vtd__close_blob_stream to free the buffer. A buffer passed in stays the caller's.
        stream->flags |= kBlobStreamOwnsBuffer;
    }
    stream->buffer = buffer;
    stream->position = buffer;
    stream->buffer_length = buffer_length;
    stream->left = 0;
    return stream;
}

extern "C" BlobStream* vtd__open_blob_stream(qel_db_handle* database, qel_tr_handle* transaction, QEL_QUAD* blob_id,
                                             const char* mode) {
    if (!mode)
        return nullptr;
    // The mode must be exactly one letter, in either case, so "rb" is refused.
    const bool read = (mode[0] == 'r' || mode[0] == 'R') && !mode[1];
    const bool write = (mode[0] == 'w' || mode[0] == 'W') && !mode[1];
    if (!read && !write)
        return nullptr;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_blob_handle blob = 0;
    const ApiRoutines& api = API_routines();
    const QEL_LONG code = read ? api.open_blob(status, database, transaction, &blob, blob_id, 0, nullptr)
                               : api.create_blob(status, database, transaction, &blob, blob_id, 0, nullptr);
    if (code)
        return nullptr;
    BlobStream* stream = vtd__make_blob_stream(blob, nullptr, 0);
    // In a read stream left counts the bytes not yet handed out, in a write stream the free room,
    // so writing starts with the whole buffer.
    if (stream && write) {
        stream->flags |= kBlobStreamWrite;
        stream->left = stream->buffer_length;
    }
    return stream;
}

// Returns the next byte as 0 to 255, or -1 at the end of the blob, on an error or for a null
// stream. Segment boundaries are not visible to the caller.
extern "C" int vtd__blob_stream_get(BlobStream* stream) {
    if (!stream)
        return -1;
    if (stream->left <= 0) {
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        uint16_t length = 0;
        const QEL_LONG code = API_routines().get_segment(status, &stream->blob, &length,
                                                         static_cast<uint16_t>(stream->buffer_length), stream->buffer);
        // qel_segment means that just part of a segment fitted. Those bytes are good and the next
        // call brings more, so it is handled like success.
        if (code && code != qel_segment) {
            if (code != qel_segstr_eof)
                vtd__show_status(status);
            stream->left = 0;
            stream->position = stream->buffer;
            return -1;
        }
        // Keeps position inside the buffer and makes the length fit the signed 16-bit left.
        if (length > static_cast<uint16_t>(stream->buffer_length))
            length = static_cast<uint16_t>(stream->buffer_length);
        stream->position = stream->buffer;
        stream->left = static_cast<int16_t>(length);
        // An empty segment is not the end of the blob, so the next one is fetched. Going on would
        // take left to -1 and return a byte that was not read.
        if (length == 0)
            return vtd__blob_stream_get(stream);
    }
    --stream->left;
    // The cast keeps byte 0xFF at 255. As a signed char it would become -1 and look like the end.
    return static_cast<unsigned char>(*stream->position++);
}

// Returns 1 when the byte was stored, 0 for a null stream, a stream not open for writing or a
// failed write.
extern "C" int vtd__blob_stream_put(int byte, BlobStream* stream) {
    if (!stream || !(stream->flags & kBlobStreamWrite))
        return 0;
    // A full buffer is sent when the next byte arrives, not when it fills. With room for 3, "abc"
    // stays in memory until "d" comes; then "abc" goes out and "d" becomes the first byte of the
    // next segment.
    if (stream->left <= 0 && !write_pending(stream))
        return 0;
    *stream->position++ = static_cast<char>(byte);
    --stream->left;
    return 1;
}

// Ends the segment after this byte, which lets a caller choose the boundaries, for example one
// segment for each line.
extern "C" int vtd__blob_stream_flush_put(int byte, BlobStream* stream) {
    if (!vtd__blob_stream_put(byte, stream))
        return 0;
    return write_pending(stream) ? 1 : 0;
}

extern "C" int vtd__close_blob_stream(BlobStream* stream) {
    if (!stream || !stream->blob)
        return 0;
    int result = 1;
    // The last bytes must go out while the blob is still open. A failure here is remembered in
    // result, and closing goes on.
    if ((stream->flags & kBlobStreamWrite) && !write_pending(stream))
        result = 0;
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    if (API_routines().close_blob(status, &stream->blob)) {
        vtd__show_status(status);
        result = 0;
    }
    // Memory is released even if writing or closing failed, so the stream must not be used again
    // after either answer. The buffer goes first, because its pointer and flag are in the stream.
    if (stream->flags & kBlobStreamOwnsBuffer)
        vtd__dealloc(stream->buffer);
    vtd__dealloc(stream);
    return result;
}

extern "C" int vtd__dump_blob_to_file(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                                      FILE* file) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_blob_handle blob = 0;
    const ApiRoutines& api = API_routines();
    if (api.open_blob(status, database, transaction, &blob, blob_id, 0, nullptr)) {
        vtd__show_status(status);
        return 0;
    }
    char buffer[kBlobDumpSegment];
    for (;;) {
        uint16_t length = 0;
        const QEL_LONG code = api.get_segment(status, &blob, &length, sizeof buffer, buffer);
        // The end of the blob ends the loop quietly; any other code is shown first. As in
        // vtd__blob_stream_get, a partly read segment is data.
        if (code && code != qel_segment) {
            if (code != qel_segstr_eof)
                vtd__show_status(status);
            break;
        }
        if (length > sizeof buffer)
            length = sizeof buffer;
        // Segments are joined with nothing between them: "ab" and "c" come out as "abc". Line ends
        // appear just where the blob holds them.
        if (length)
            std::fwrite(buffer, 1, length, file);
    }
    if (api.close_blob(status, &blob))
        vtd__show_status(status);
    return 1;
}

namespace {

using FileTransfer = int (*)(QEL_QUAD*, qel_db_handle*, qel_tr_handle*, FILE*);

// Runs transfer (a dump or a load) on the file named, opened in mode, and
// closes it after -> transfer's answer, 0 when the file cannot be opened.
int transfer_named_file(FileTransfer transfer, QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                        const char* file_name, const char* mode) {
    // A null name, which BLOB_copy_name gives for one that is too long, fails here without
    // reaching fopen.
    FILE* file = file_name ? std::fopen(file_name, mode) : nullptr;
    if (!file)
        return 0;
    const int result = transfer(blob_id, database, transaction, file);
    std::fclose(file);
    return result;
}

}  // namespace

extern "C" int vtd__show_blob(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction, const char*) {
    const int result = vtd__dump_blob_to_file(blob_id, database, transaction, stdout);
    // Pushes the blob out at once, so that output written past this buffer does not overtake it.
    std::fflush(stdout);
    return result;
}

extern "C" int vtd__dump_blob(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                              const char* file_name) {
    return transfer_named_file(vtd__dump_blob_to_file, blob_id, database, transaction, file_name, "wb");
}

extern "C" int vtd__dump_blob_text(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                                   const char* file_name) {
    return transfer_named_file(vtd__dump_blob_to_file, blob_id, database, transaction, file_name, "w");
}

// Creates a blob and fills it with a segment for each line, or for each full buffer when a line is
// longer. create_blob receives blob_id, so the caller must pass a place for the new id.
extern "C" int vtd__load_blob_from_file(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                                        FILE* file) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_blob_handle blob = 0;
    const ApiRoutines& api = API_routines();
    if (api.create_blob(status, database, transaction, &blob, blob_id, 0, nullptr)) {
        vtd__show_status(status);
        return 0;
    }
    char buffer[kBlobLoadSegment];
    size_t used = 0;
    int result = 1;
    auto put = [&]() {
        // With nothing gathered no segment is written, so a file that ends in a newline gets no
        // empty one at the end, and an empty file gives a blob without segments.
        if (used && api.put_segment(status, &blob, static_cast<uint16_t>(used), buffer)) {
            vtd__show_status(status);
            result = 0;
        }
        used = 0;
    };
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c;
    // result is tested first, so reading stops after the first segment that could not be written.
    while (result && (c = std::fgetc(file)) != EOF) {
        buffer[used++] = static_cast<char>(c);
        // The newline stays in its segment: "ab", newline, "cd" gives one segment of 3 bytes and
        // one of 2, and a dump joins them into the same text. The second test sends a full buffer
        // before another byte could overrun it.
        if (c == '\n' || used == sizeof buffer)
            put();
    }
    // Sends a last line that has no newline. After a failure nothing more is sent.
    if (result)
        put();
    // The blob is closed after a failed write as well, so its handle is not left open.
    if (api.close_blob(status, &blob)) {
        vtd__show_status(status);
        result = 0;
    }
    return result;
}

extern "C" int vtd__load_blob(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                              const char* file_name) {
    return transfer_named_file(vtd__load_blob_from_file, blob_id, database, transaction, file_name, "rb");
}

extern "C" int vtd__load_blob_text(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                                   const char* file_name) {
    return transfer_named_file(vtd__load_blob_from_file, blob_id, database, transaction, file_name, "r");
}

// Makes a terminated copy of a name given by length, which need not end in a zero byte. The buffer
// must hold limit + 1 bytes. Null or a negative length gives null.
const char* Kolvane::BLOB_copy_name(const char* name, int length, size_t limit, NameOverflow overflow, char* buffer) {
    if (!name || length < 0)
        return nullptr;
    size_t used = 0;
    // Stops at the length or at a zero byte, whichever comes first. Blanks are kept.
    while (used < static_cast<size_t>(length) && name[used])
        ++used;
    // With a limit of 4, "abcdef" becomes "abcd" under cut and null under refuse. A name of
    // exactly 4 passes unchanged either way.
    if (used > limit) {
        if (overflow == NameOverflow::refuse)
            return nullptr;
        used = limit;
    }
    std::memcpy(buffer, name, used);
    buffer[used] = 0;
    return buffer;
}

extern "C" int vtd__show_blob_ref(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                                  const char* field_name, int16_t name_length) {
    char name[kBlobFieldNameLimit + 1];
    return vtd__show_blob(blob_id, database, transaction,
                          BLOB_copy_name(field_name, name_length, kBlobFieldNameLimit, NameOverflow::cut, name));
}

extern "C" int vtd__dump_blob_ref(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                                  const char* file_name, int16_t name_length) {
    // A file name is refused rather than cut, because a shortened one could name a different file.
    // The null then makes vtd__dump_blob return 0.
    char name[kBlobFileNameLimit + 1];
    return vtd__dump_blob(blob_id, database, transaction,
                          BLOB_copy_name(file_name, name_length, kBlobFileNameLimit, NameOverflow::refuse, name));
}

extern "C" int vtd__load_blob_ref(QEL_QUAD* blob_id, qel_db_handle* database, qel_tr_handle* transaction,
                                  const char* file_name, int16_t name_length) {
    // A name that is too long returns 0 before any blob is created, since the file is opened
    // first.
    char name[kBlobFileNameLimit + 1];
    return vtd__load_blob(blob_id, database, transaction,
                          BLOB_copy_name(file_name, name_length, kBlobFileNameLimit, NameOverflow::refuse, name));
}
