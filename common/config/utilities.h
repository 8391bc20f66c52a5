// utilities.h: small vtd__ routines of the common runtime: memory from the
// default pool, little-endian number reads, fixed-field string copies and the
// test that a file lies in one of the directories an environment variable lists.
#pragma once

#include "qvapi.h"

// Contracts of the routines (declared in qvapi.h):
// - vtd__alloc (size) -> a block of the default pool, never null; a failed
//   allocation raises the pool's bad-allocation exception.  vtd__dealloc
//   (block) frees it through the pool that owns it (null is ignored), -> 0.
// - vtd__little_endian_int (bytes, length) -> the unsigned value of the
//   little-endian bytes; 0 for a length of 0 or less.  Bytes past the fourth
//   would only add multiples of 2^32 and are not read.  vtd__little_endian_int64
//   is the same over up to 8 bytes.
// - vtd__vtov (source, destination, size) -> the destination's terminator:
//   copies at most size - 1 characters and always terminates (size 0: nothing
//   is written and the destination is returned).
// - vtd__pad_copy_counted (source, length, field, field length) -> 0: copies
//   min(length, field length) characters and fills the rest with blanks.
// - vtd__pad_copy_cstring (text, field, field length): copies the text up to
//   its terminator or the field's length and fills the rest with blanks; no
//   terminator is written.
// - vtd__dots_to_underscores (text): every "." becomes "_".
// - vtd__path_in_env_dirs (path, variable, result, result size) -> 1 when the
//   file may be used, and then result holds the name to use:
//   * variable unset: the path itself;
//   * variable set to a list of directories separated by ";" or ":": the
//     file's full canonical path, when the directory holding it is one of the
//     listed directories or lies beneath one.  Paths are compared as canonical
//     paths (realpath of the longest existing prefix), component by component
//     and case-sensitively, so "/dbx" is not beneath "/db" and neither ".."
//     nor a symbolic link leads out of a listed directory.  A path whose
//     non-existing rest holds ".." or a dangling symbolic link is refused.
//   -> 0 otherwise, and also when the answer does not fit in result (result
//   then holds an empty text when result size is at least 1).
