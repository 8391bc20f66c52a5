// blob_summary.h: the size of an open blob in three numbers, from its
// information (declared in qvapi.h: vtd__blob_summary).
#pragma once

// The reply to the items {5, 4, 6} is read as clusters {item, 2-byte
// little-endian length, little-endian value} up to the end item 1, and
// never past the 64 bytes of the reply buffer: a cluster that runs past
// them, like any item that was not asked for, makes the summary fail.

#include "qvapi.h"
