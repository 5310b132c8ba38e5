/*
 * Synchronous hash transforms: the slice of the crypto API the library uses.
 *
 * STAND-IN until the crypto subsystem lands: kernel/crypto_standin.cpp has no
 * algorithms registered, so every allocation fails with -ENOENT and users
 * take their generic fallbacks.
 */
#pragma once
#include <varno/types.h>

struct crypto_shash;

struct shash_desc {
	struct crypto_shash *tfm;
	u32 flags;
	alignas(8) u8 __ctx[];
};

#ifdef __cplusplus
extern "C" {
#endif

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
void crypto_destroy_tfm(void *mem, struct crypto_shash *tfm);
unsigned int crypto_shash_descsize(struct crypto_shash *tfm);

#ifdef __cplusplus
}
#endif

static inline void *shash_desc_ctx(struct shash_desc *desc) { return desc->__ctx; }
