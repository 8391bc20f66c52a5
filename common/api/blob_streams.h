// blob_streams.h: buffered byte streams over one blob, and whole blobs
// written to and read from files (the vtd__ blob routines of qvapi.h).
#pragma once

// A stream reads a blob segment by segment into its buffer, or gathers the
// bytes written to it and writes them as one segment when the buffer is
// full, when vtd__blob_stream_flush_put is called or when it is closed.
// Streams and owned buffers come from vtd__alloc; vtd__close_blob_stream
// frees them.  Blobs are reached through the installed API routines
// (api_routines.h).
//
// Files: vtd__dump_blob_to_file writes the blob's bytes (segments of up to
// kBlobDumpSegment bytes); vtd__load_blob_from_file makes a new blob of the
// file, one segment per line (its newline included) or per full buffer of
// kBlobLoadSegment bytes.  Errors other than the ends of a blob are printed
// with vtd__show_status.
//
// The by-reference forms (vtd__show_blob_ref, vtd__dump_blob_ref,
// vtd__load_blob_ref, and vtd__edit_blob_ref in blob_edit.cpp) take the name
// as (pointer, length), not necessarily terminated, and copy it into a
// terminated buffer with BLOB_copy_name before calling the plain form.  A
// field name is cut to kBlobFieldNameLimit characters, as it only labels
// the blob; a file name longer than kBlobFileNameLimit is refused (the call
// gives 0 and touches no file), since a cut name would be another file.

#include <cstddef>
#include <cstdint>

#include "qvapi.h"

namespace Kolvane {

inline constexpr int16_t kBlobStreamBuffer = 512;  // default buffer of a stream
inline constexpr uint16_t kBlobDumpSegment = 256;  // bytes asked for per read when dumping
inline constexpr size_t kBlobLoadSegment = 512;    // longest segment written when loading

// Stream flags.
inline constexpr int16_t kBlobStreamWrite = 1;
inline constexpr int16_t kBlobStreamOwnsBuffer = 2;

// Longest names the by-reference forms take.
inline constexpr size_t kBlobFieldNameLimit = 31;
inline constexpr size_t kBlobFileNameLimit = 131;

// What BLOB_copy_name does with a name longer than its limit.
enum class NameOverflow { cut, refuse };

// Copies the name of `length` bytes at `name` (up to a NUL among them) into
// `buffer` of limit + 1 bytes and terminates it.  Gives the buffer, or null
// for a null name, a negative length, or a name over the limit under
// NameOverflow::refuse.
const char* BLOB_copy_name(const char* name, int length, size_t limit, NameOverflow overflow, char* buffer);

}  // namespace Kolvane
