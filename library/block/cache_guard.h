// Checks of what a cache header says before it is used to address memory.
// Another process may have damaged any field: an index outside its table, a
// buffer outside the data area, or an area over the header slots or outside
// the segment is reported once as an error and refused.  Pure reads; the
// caller's lock.
// Layout-level checks, like the ring's: the cache reader and writer and the
// frame query's add-on copy all read cache headers through them.
#pragma once

#include <cstdint>

#include "shmem.h"

namespace shm {

// True when the header is a cache sector's; else false after the error line
// "Must be mode 2 sector!!" (and syslog).
bool is_cache_sector(const TCacheHeader *h);

// True, after reporting the first bad field, when an index field of the
// header lies outside -1..35 (iWriteIndex outside 0..35).
bool cache_header_damaged(const TCacheHeader *h);

// True when the dwCacheUnit bytes of buffer `index` lie inside the data area
// dwStartOffset .. dwEndOffset; reported when false.
bool cache_buffer_in_area(const TCacheHeader *h, int index);

// True when the data area lies after the header slots (which end at
// data_start) and inside a segment of seg_size bytes; reported when false.
// Checked before a buffer is chosen, so that a damaged area changes nothing.
bool cache_area_in_segment(const TCacheHeader *h, uint32_t seg_size, uint32_t data_start);

// As cache_buffer_in_area, and the data area lies after the header slots
// (which end at data_start) and inside a segment of seg_size bytes (the size
// the attaching process got from the system).
bool cache_buffer_in_segment(const TCacheHeader *h, int index, uint32_t seg_size, uint32_t data_start);

}  // namespace shm
