/*
 * SHA-256, small and self-contained: the kexec file loader digests the new
 * image's segments with it, and the purgatory (built from the same source)
 * checks them before the jump.
 */
#pragma once

#include <varno/types.h>

#define SHA256_DIGEST_SIZE 32
#define SHA256_BLOCK_SIZE  64

struct sha256_state {
	u32 state[8];
	u64 count;
	u8 buf[SHA256_BLOCK_SIZE];
};

#ifdef __cplusplus
extern "C" {
#endif
void sha256_init(struct sha256_state *sctx);
void sha256_update(struct sha256_state *sctx, const u8 *data, unsigned long len);
void sha256_final(struct sha256_state *sctx, u8 *out);
#ifdef __cplusplus
}
#endif
