/*
 * Table-driven CRC-32 (both bit orders) and CRC-32C.
 *
 * None of the routines inverts its input or output: standard CRC-32 of a
 * buffer is crc32_le(~0, p, len) ^ ~0. Passing the previous result as crc
 * continues a CRC over data split into pieces.
 */
#pragma once
#include <varno/types.h>

/* Eight rows of 256 entries: row k advances a byte k further down the word. */
struct crc32_table {
	u32 t[8][256];
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct crc32_table crc32table_le;
extern const struct crc32_table crc32ctable_le;
extern const struct crc32_table crc32table_be;

u32 crc32_le(u32 crc, const void *p, size_t len);
u32 __crc32c_le(u32 crc, const void *p, size_t len);
u32 crc32_be(u32 crc, const void *p, size_t len);
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial);

#ifdef __cplusplus
}
#endif

#define CRC32_POLY_LE  0xedb88320u
#define CRC32C_POLY_LE 0x82f63b78u
#define CRC32_POLY_BE  0x04c11db7u
