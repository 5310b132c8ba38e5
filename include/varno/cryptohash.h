/*
 * Bare block transforms of SHA-1, MD5 and half MD4. Callers pad, encode the
 * length and put input words in the order each transform expects.
 */
#pragma once
#include <varno/types.h>

#define SHA_DIGEST_WORDS    5
#define SHA_MESSAGE_BYTES   64
#define SHA_WORKSPACE_WORDS 16
#define MD5_DIGEST_WORDS    4
#define MD5_MESSAGE_BYTES   64

#ifdef __cplusplus
extern "C" {
#endif

void sha_init(u32 *buf);
/* data: one 64-byte block; array: SHA_WORKSPACE_WORDS of scratch, left dirty. */
void sha_transform(u32 *digest, const char *data, u32 *array);
/* in: 16 words in processor order. */
void md5_transform(u32 *hash, u32 const *in);
/* in: 8 words; returns the new buf[1]. */
u32 half_md4_transform(u32 buf[4], u32 const in[8]);

#ifdef __cplusplus
}
#endif
