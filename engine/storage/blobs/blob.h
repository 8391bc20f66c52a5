// blob.h: blobs, values of any length stored outside their records: the
// handle of an open or new blob (BlobHandle), creating, opening, reading,
// writing and seeking, storing a temporary blob in a relation when a record
// takes its id, copying, and deleting a blob with its pages.
#pragma once

// A record field holds only the 8-byte blob id {relation id, number}.  A
// stored blob's number is the record number of its blob record (a
// StoredBlobHeader record, data_page_format.h) in that relation; a blob
// being written lives as a temporary blob of its transaction, id {0, its
// number among the transaction's blobs and arrays}; {0, 0} is the null blob.
//
// Levels (P = page size):
//   0  the data inside the blob record: at most P - 64 bytes;
//   1  the data on blob pages of P - 28 bytes each (blob_page_format.h), the
//      record listing at most (P - 64) / 4 of them;
//   2  the record lists pages of page numbers, each listing up to
//      (P - 28) / 4 blob pages.
// A segmented blob stores each segment as a u16 length (little-endian) and
// its bytes; a length never straddles two pages (with fewer than 2 bytes
// left a page is closed), the bytes may.  A stream blob is its bytes alone.
//
// Life of a handle (the routine that makes each step):
//   BLOB_create --> temporary, open --put_segment...--> BLOB_close --> temporary, closed
//     temporary, closed --BLOB_assign_field / BLOB_store--> stored (stays listed)
//     temporary --BLOB_cancel, or the transaction's release--> pages freed, gone
//   BLOB_open --> open for reading --get_segment / seek...--> BLOB_close --> gone
// Every handle is made in its transaction's pool and linked into its list
// of blobs; the transaction's release (BLOB_release_transaction) frees the
// pages of temporary blobs nobody stored.
//
// Write order: a blob page before the record (or page of page numbers) that
// lists it, the record page before the map that frees its pages.
//
// Limits: a blob longer than 2^31 - 1 bytes (the stored length is s32) or
// one that would need more pages than a level-2 record can list is refused
// with `imp_exc` before the segment that would pass the limit writes
// anything.
//
// Failures: read_only_database (create, deleting pages), bad_segstr_id
// (unknown relation, unknown or foreign temporary blob, a stored blob the
// reader may not see or an id naming no blob record), bad_segstr_type
// (seek on a segmented blob), nofilter (a parameter block asking for a
// conversion while no filter chain is installed), messages 194
// (blob record damaged) and 195 (writing a blob not open for writing),
// corruption 200 (an id of another relation) and 201 (a blob page out of
// sequence), db_corrupt "page <n>: blob page list ..." for a page number read
// from disk that is not above the header page, is a space map, lies beyond
// the pages in use, or a listed page of page numbers that is not one (no
// page of such a list is read or freed), bugcheck 199 (the target of an assignment is not a blob field).

#include <cstdint>

#include "engine/data/values/value_descriptor.h"
#include "engine/shared/objects/engine_records.h"
#include "engine/shared/objects/metadata_records.h"
#include "engine/shared/objects/transaction_record.h"
#include "engine/storage/blobs/array_description.h"
#include "engine/storage/records/record_access.h"
#include "ko_blob_filter.h"
#include "qvapi.h"

namespace Kolvane {

struct PageNumberVector;  // data_page.h

// The 8-byte id a record or message holds.
struct BlobId {
    uint32_t relation_id = 0;
    uint32_t number = 0;

    bool null() const { return relation_id == 0 && number == 0; }
    bool temporary() const { return relation_id == 0 && number != 0; }
    bool operator==(const BlobId&) const = default;
};
static_assert(sizeof(BlobId) == 8);

// Block type of a blob handle.
inline constexpr int16_t kBlobHandleType = 26;

// BlobHandle flags.
inline constexpr uint16_t BLOBF_TEMPORARY = 0x01;  // created, not yet stored
inline constexpr uint16_t BLOBF_EOF = 0x02;
inline constexpr uint16_t BLOBF_STREAM = 0x04;
inline constexpr uint16_t BLOBF_CLOSED = 0x08;
inline constexpr uint16_t BLOBF_MISSING = 0x10;  // its blob record was not found, or is damaged
inline constexpr uint16_t BLOBF_SEEK = 0x20;     // a seek is pending
inline constexpr uint16_t BLOBF_LARGE_SCAN = 0x80;

// Blob parameter block: version byte 1, then items {code, length, value};
// the item codes are the public API's (qvapi.h), with these beside them.
inline constexpr uint8_t qel_bpb_filter_parameter = 6;
inline constexpr uint8_t qel_bpb_type_segmented = 0;
inline constexpr uint8_t qel_bpb_type_stream = 1;

// Seek modes.
inline constexpr int kBlobSeekAbsolute = 0;
inline constexpr int kBlobSeekRelative = 1;
inline constexpr int kBlobSeekFromEnd = 2;

// Reads of BLOB_read_all and copies go in pieces of at most this many bytes.
inline constexpr uint32_t kBlobReadPiece = 32768;

struct BlobHandle {
    AttachmentRecord* attachment = nullptr;
    RelationBlock* relation = nullptr;  // when known
    TransactionRecord* transaction = nullptr;
    BlobHandle* next = nullptr;            // next blob of the transaction
    uint8_t* segment = nullptr;            // next byte to read or write in buffer
    KoBlobFilterControl* filter = nullptr;  // the top of its filter chain, when it goes through one
    BlobId id;                             // where the blob is stored once assigned
    EngineRequestHead* request = nullptr;  // the request that stored it
    PageNumberVector* pages = nullptr;     // level 1: blob pages; level 2: pages of page numbers
    uint32_t page_count = 0;               // entries of pages in use
    uint16_t pointers_per_page = 0;        // (P - 28) / 4
    uint16_t level = 0;
    uint16_t longest_segment = 0;
    uint16_t flags = 0;             // BLOBF_*
    uint16_t clump_size = 0;        // data capacity of the buffer
    uint16_t space_remaining = 0;   // writing: room left in the buffer
    uint16_t max_level1_pages = 0;  // (P - 64) / 4
    uint16_t fragment_size = 0;     // reading: bytes left of the current segment
    uint16_t source_charset = 0;
    uint16_t target_charset = 0;
    int16_t sub_type = 0;
    uint32_t sequence = 0;  // the page in the buffer
    uint32_t highest_sequence = 0;
    uint32_t segment_count = 0;
    uint32_t length = 0;    // data bytes, segment lengths not counted
    int32_t lead_page = 0;  // first blob page
    int32_t record_page = 0;  // opened stored blob: the page of its blob record (0: none read)
    uint32_t seek_position = 0;
    uint32_t position = 0;          // reading: data bytes delivered so far
    uint16_t buffer_length = 0;     // reading: bytes of data in the buffer
    uint32_t temporary_number = 0;  // the number of its temporary id
    // One page: at level 0 the whole data; from level 1 the image of the
    // blob page being filled or read (data from offset 28).
    uint8_t* buffer = nullptr;
};

// ---- creating and opening ----

// Creates a temporary blob of transaction; *id gets {0, its number}.  The
// parameter block gives the sub-type and the stream type (null: a
// segmented blob of sub-type 0).
BlobHandle* BLOB_create(EngineContext* context, TransactionRecord* transaction, BlobId* id);
BlobHandle* BLOB_create_with_bpb(EngineContext* context, TransactionRecord* transaction, BlobId* id,
                                 uint16_t bpb_length, const uint8_t* bpb);

// Opens a stored blob, a closed temporary blob of this attachment, or the
// null id (empty: end of blob at once) for reading.  A stored blob opens
// only for a transaction that may see it: the transaction stored it itself,
// or sees the transaction that stored it as committed (blob_writers.h);
// one stored by a transaction still running (or in limbo) that the reader
// is not, one whose writer committed after the reader's snapshot was taken,
// and one left by a writer that rolled back are bad_segstr_id, as is an id
// naming no blob record at all (an empty slot, an ordinary record, a number
// beyond the relation's pages).  The relation's privileges are not asked
// here: the id comes from a record the caller read under its own access
// checks (through a view, a procedure or a trigger, whose rights are not
// the user's own on the blob's relation).
BlobHandle* BLOB_open(EngineContext* context, TransactionRecord* transaction, const BlobId& id);
BlobHandle* BLOB_open_with_bpb(EngineContext* context, TransactionRecord* transaction, const BlobId& id,
                               uint16_t bpb_length, const uint8_t* bpb);

// The open of an id that comes from outside the engine (the client's open
// blob call): before anything of the blob is read, the user must hold read
// access on the relation the id names (the entry layer's access check,
// engine_services.h; its refusal is thrown as it posts it), the relation's
// definition loaded so that its security class is known.  Then as
// BLOB_open_with_bpb.  An unknown relation is bad_segstr_id.
BlobHandle* BLOB_open_for_client(EngineContext* context, TransactionRecord* transaction, const BlobId& id,
                                 uint16_t bpb_length, const uint8_t* bpb);

// ---- filters ----

// A conversion the parameter block asks for: a source sub-type given and
// other than the target, or text (target 1) whose target character set is
// given and differs from the source's (127: the attachment's).
struct BlobConversion {
    int16_t source_type = 0;
    int16_t target_type = 0;
    uint16_t source_charset = 0;
    uint16_t target_charset = 0;
    uint16_t bpb_length = 0;
    const uint8_t* bpb = nullptr;
};

// The filter chain the request layer installs at engine start.  open
// builds the chain for blob (open: reading the stored id; create: writing
// a new blob whose id goes to *id) and returns its top control; read and
// write move one segment (read -> bytes delivered, *partial set when the
// segment goes on, *end at the end); close takes the chain down.  Each
// raises with the chain's status on failure.
struct BlobFilterChain {
    KoBlobFilterControl* (*open)(EngineContext* context, TransactionRecord* transaction, BlobId* id,
                                 const BlobConversion& conversion, bool create);
    uint16_t (*read)(EngineContext* context, KoBlobFilterControl* top, uint8_t* buffer, uint16_t length,
                     bool* partial, bool* end);
    void (*write)(EngineContext* context, KoBlobFilterControl* top, const uint8_t* bytes, uint16_t length);
    void (*close)(EngineContext* context, KoBlobFilterControl* top);
};
// Null: conversions are refused with nofilter.
void BLOB_install_filter_chain(const BlobFilterChain* chain);

// ---- reading and writing ----

// Reads the next segment (a stream blob: the next bytes) into buffer, at
// most length bytes -> bytes read.  At the end: 0 and BLOBF_EOF.  A
// segment longer than length leaves its rest in fragment_size for the next
// call.
uint16_t BLOB_get_segment(EngineContext* context, BlobHandle* blob, uint8_t* buffer, uint16_t length);

// Appends one segment (a stream blob: bytes) to a temporary blob that is
// open.
void BLOB_put_segment(EngineContext* context, BlobHandle* blob, const uint8_t* bytes, uint16_t length);

// Stream blobs only: moves the read position (mode kBlobSeek*), clamped to
// 0 .. length -> the new position.
uint32_t BLOB_seek(BlobHandle* blob, int mode, int32_t offset);

// Reads segments until length bytes are filled or the blob ends, then
// closes it -> bytes read.
uint32_t BLOB_read_all(EngineContext* context, BlobHandle* blob, uint8_t* buffer, uint32_t length);

// A created blob stays as a temporary blob of its transaction (a partly
// filled last page is written); an opened one is released.
void BLOB_close(EngineContext* context, BlobHandle* blob);

// Frees a temporary blob's pages, releases the handle and unlinks it.
void BLOB_cancel(EngineContext* context, BlobHandle* blob);

// ---- storing in records ----

// Stores the blob of id in relation as a record takes it -> the stored id
// (null for the null id).  A stored id is copied first; a temporary one
// must be a closed blob of this attachment not stored by another request
// (else bad_segstr_id); one the same request stored already is copied.
// An array being written (an ArraySlice of the transaction) is stored as a
// new stream blob: its description, then its elements up to the highest
// byte written.  With record (the buffer whose field takes the id), the
// page of the new blob record is pushed on record->precedence, so that the
// record's page is written only after it (and so after the blob's pages).
BlobId BLOB_store(EngineContext* context, TransactionRecord* transaction, const BlobId& id, RelationBlock* relation,
                  RecordBuffer* record = nullptr);

// Stores an array being written as a new stream blob in relation -> its id;
// record as for BLOB_store.
BlobId BLOB_store_array(EngineContext* context, TransactionRecord* transaction, ArraySlice* array,
                        RelationBlock* relation, RecordBuffer* record = nullptr);

// The null bits of a record: bit (field % 8) of byte (field / 8), set when
// the field is null.
inline bool BLOB_field_null(const RecordBuffer* record, uint16_t field) {
    return record->data()[field >> 3] & (1u << (field & 7));
}
inline void BLOB_set_field_null(RecordBuffer* record, uint16_t field, bool null) {
    const auto bit = static_cast<uint8_t>(1u << (field & 7));
    record->data()[field >> 3] =
        static_cast<uint8_t>(null ? record->data()[field >> 3] | bit : record->data()[field >> 3] & ~bit);
}

// Assigns the blob id of source (a QUAD or BLOB value; else convert_error
// with "BLOB") to field field_id of record, which relation is storing or
// modifying; target describes the field inside record (else bugcheck 199).
// A null source sets the field's null bit and id {0, 0}.  The page of the
// blob record stored is pushed on record->precedence (BLOB_store).
void BLOB_assign_field(EngineContext* context, const ValueDescriptor& source, const ValueDescriptor& target,
                       RelationBlock* relation, RecordBuffer* record, uint16_t field_id);

// Makes a blob of a text value (CHAR, CSTRING, VARCHAR; else convert_error
// with the type's name), one segment, and assigns it as BLOB_assign_field.
void BLOB_from_string(EngineContext* context, const ValueDescriptor& text, const ValueDescriptor& target,
                      RelationBlock* relation, RecordBuffer* record, uint16_t field_id);

// Copies a stored blob segment by segment into a new closed temporary blob
// (its stream flag and sub-type kept) -> the new handle; *new_id its id.
BlobHandle* BLOB_copy(EngineContext* context, TransactionRecord* transaction, const BlobId& source, BlobId* new_id);

// ---- deleting ----

// Frees the pages of blob (level 1 or 2), each recorded free only after
// prior_page reaches the disk (the pages of a page of page numbers after
// it).
void BLOB_delete_pages(EngineContext* context, BlobHandle* blob, int32_t prior_page);

// Deletes a stored blob's record and pages.  An id of another relation is
// corruption 200; a record that is not there is left alone.
void BLOB_delete_by_id(EngineContext* context, const BlobId& id, int32_t prior_page, RelationBlock* relation);

// At the release of transaction: frees the pages of its temporary blobs
// nobody stored, and forgets its handles and arrays (their memory is the
// transaction's pool).
void BLOB_release_transaction(EngineContext* context, TransactionRecord* transaction);

// ---- inside the storage layer ----

// The next number of a temporary blob or array of the process (never 0).
uint32_t BLOB_next_temporary_number();

// A temporary blob of transaction by number, or null.
BlobHandle* BLOB_find_temporary(TransactionRecord* transaction, uint32_t number);

}  // namespace Kolvane
