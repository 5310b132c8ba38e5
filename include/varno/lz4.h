/*
 * lz4's block decoder (Debian's lz4, built into the kernel) and the kernel's
 * call on it.
 */
#pragma once

#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most a block of isize bytes can grow when LZ4 compresses it. */
#define lz4_compressbound(isize) ((isize) + ((isize) / 255) + 16)

/* lz4's own: decodes one block; the length produced, or negative on bad input. */
int LZ4_decompress_safe(const char *src, char *dst, int compressedSize, int dstCapacity);

/*
 * One LZ4 block of src_len bytes into dest, with *dest_len bytes of room;
 * *dest_len becomes the length produced. 0, or -1 for a block lz4 refuses.
 */
int lz4_decompress_unknownoutputsize(const unsigned char *src, size_t src_len, unsigned char *dest,
				     size_t *dest_len);

#ifdef __cplusplus
}
#endif
