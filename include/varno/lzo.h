/*
 * lzo2's LZO1X decoder and its LZO1X-1 and LZO1X-1(11) compressors
 * (Debian's lzo2, built into the kernel): the entry points the start-up
 * decompressor, the compressed register cache and hibernation use,
 * declared with lzo2's types on this 64-bit target (lzo_uint is unsigned
 * long).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define LZO_E_OK 0

/* Decodes src into dst; *dst_len is the room on entry and the length produced on return. */
int lzo1x_decompress_safe(const unsigned char *src, unsigned long src_len, unsigned char *dst,
			  unsigned long *dst_len, void *wrkmem);

/*
 * Compresses src into dst (room for lzo1x_worst_compress(src_len) bytes);
 * *dst_len receives the length produced. wrkmem holds LZO1X_1_11_MEM_COMPRESS
 * bytes (2048 dictionary pointers).
 */
int lzo1x_1_11_compress(const unsigned char *src, unsigned long src_len, unsigned char *dst,
			unsigned long *dst_len, void *wrkmem);
#define LZO1X_1_11_MEM_COMPRESS (2048 * sizeof(unsigned char *))

/* The same with the full-size dictionary: 16384 pointers of work memory. */
int lzo1x_1_compress(const unsigned char *src, unsigned long src_len, unsigned char *dst,
		     unsigned long *dst_len, void *wrkmem);
#define LZO1X_1_MEM_COMPRESS (16384 * sizeof(unsigned char *))

/* The most a block of x bytes can grow when LZO1X compresses it. */
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3)

#ifdef __cplusplus
}
#endif
