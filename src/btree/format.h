// The database file format: header fields, page kinds, B-tree page
// headers and cells.  Every byte the B-tree layer writes is laid out here.
//
// Database header (the first 100 bytes of page 1; big-endian):
//
//   0  16  magic "Vexlor format 3\0"
//  16   2  page size (1 = 65536)
//  18   1  write version (1 rollback journal, 2 WAL; > 2 = read-only)
//  19   1  read version (> 2 = refuse the file)
//  20   1  reserved bytes at the end of every page (R)
//  21   1  maximum embedded payload fraction, 64
//  22   1  minimum embedded payload fraction, 32
//  23   1  leaf payload fraction, 32
//  24   4  file change counter
//  28   4  database size in pages (trusted when non-zero and 24 == 92)
//  32   4  first free-list trunk page
//  36   4  number of free pages
//  40   4  meta 1 schema cookie      44  meta 2 schema format
//  48   4  meta 3 default cache size 52  meta 4 largest root (auto-vacuum)
//  56   4  meta 5 text encoding      60  meta 6 user version
//  64   4  meta 7 incremental vacuum 68  meta 8 application id
//  72  20  reserved, zero
//  92   4  version-valid-for
//  96   4  library version number
//
// B-tree page header at H (100 on page 1, else 0):
//
//   H+0  1  type: 13 table leaf, 5 table interior, 10 index leaf, 2 index interior
//   H+1  2  first freeblock (0 = none)
//   H+3  2  number of cells
//   H+5  2  start of the cell content area (0 = 65536)
//   H+7  1  fragmented free bytes
//   H+8  4  right-most child (interior pages only)
//
// followed by the cell pointer array (2 bytes per cell, in key order);
// cell content grows down from the end of the usable area U = P - R.
//
// Cells:
//   table leaf      varint payload size, varint row id, payload, [4 overflow]
//   table interior  4 left child, varint row id
//   index leaf      varint payload size, payload, [4 overflow]
//   index interior  4 left child, varint payload size, payload, [4 overflow]
//
// Freeblock: 2 next freeblock offset, 2 size (these 4 bytes included).
// Overflow page: 4 next page (0 = last), then up to U - 4 payload bytes.
// Free-list trunk: 4 next trunk, 4 leaf count L, L x 4 leaf page numbers.
#pragma once

#include <cstdint>

inline constexpr char kFileMagic[16] = {'V', 'e', 'x', 'l', 'o', 'r', ' ', 'f',
                                        'o', 'r', 'm', 'a', 't', ' ', '3', 0};

// Header offsets.
inline constexpr int HDR_PAGE_SIZE = 16;
inline constexpr int HDR_WRITE_VERSION = 18;
inline constexpr int HDR_READ_VERSION = 19;
inline constexpr int HDR_RESERVE = 20;
inline constexpr int HDR_MAX_FRACTION = 21;
inline constexpr int HDR_MIN_FRACTION = 22;
inline constexpr int HDR_LEAF_FRACTION = 23;
inline constexpr int HDR_CHANGE_COUNTER = 24;
inline constexpr int HDR_PAGE_COUNT = 28;
inline constexpr int HDR_FIRST_TRUNK = 32;
inline constexpr int HDR_FREE_COUNT = 36;
inline constexpr int HDR_LARGEST_ROOT = 52;
inline constexpr int HDR_INCR_VACUUM = 64;
inline constexpr int HDR_VERSION_VALID = 92;
inline constexpr int HDR_LIBRARY_VERSION = 96;
inline constexpr int DB_HEADER_SIZE = 100;

// Meta value i lives at 36 + 4i.
inline constexpr int meta_offset(int i) { return 36 + 4 * i; }

// Page type flags.
inline constexpr uint8_t PTF_INTKEY = 0x01;
inline constexpr uint8_t PTF_ZERODATA = 0x02;
inline constexpr uint8_t PTF_LEAFDATA = 0x04;
inline constexpr uint8_t PTF_LEAF = 0x08;
inline constexpr uint8_t PAGE_TABLE_LEAF = 13;
inline constexpr uint8_t PAGE_TABLE_INTERIOR = 5;
inline constexpr uint8_t PAGE_INDEX_LEAF = 10;
inline constexpr uint8_t PAGE_INDEX_INTERIOR = 2;

// B-tree page header fields (relative to the header offset).
inline constexpr int PH_TYPE = 0;
inline constexpr int PH_FIRST_FREEBLOCK = 1;
inline constexpr int PH_CELL_COUNT = 3;
inline constexpr int PH_CONTENT_START = 5;
inline constexpr int PH_FRAGMENTS = 7;
inline constexpr int PH_RIGHT_CHILD = 8;

inline constexpr int MIN_USABLE_SIZE = 480;
inline constexpr int MAX_DEPTH = 20;
inline constexpr int MAX_OVERFLOW_CELLS = 5;
// A fragment count at which the allocator defragments instead.
inline constexpr int MAX_FRAGMENTS = 60;
