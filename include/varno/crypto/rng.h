/*
 * Random-number generators of the crypto API, and the shared default
 * generator ("stdrng") that other crypto code draws random bytes from.
 */
#pragma once
#include <varno/crypto/algapi.h>

/* Draws random bytes by forwarding each request to the generate hook of the transform's algorithm,
   found by stepping back from the embedded crypto_alg to the rng_alg around it. Seeding goes
   through crypto_rng_reset, while extra entropy goes straight to the set_ent hook. Code without a
   generator of its own can share crypto_default_rng, bracketing its use with the get and put calls
   that go with the use count. */
struct crypto_rng {
	struct crypto_tfm base;
};

struct rng_alg {
	/* src and slen carry optional extra input and dst receives dlen bytes; crypto_rng_get_bytes
	   passes a null src with slen 0, so an implementation must accept that. */
	int (*generate)(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
	int (*seed)(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
	void (*set_ent)(struct crypto_rng *tfm, const u8 *data, unsigned int len);
	unsigned int seedsize;
	struct crypto_alg base;
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct crypto_type crypto_rng_type;
extern struct crypto_rng *crypto_default_rng;
extern unsigned int crypto_default_rng_refcnt;

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
int crypto_register_rng(struct rng_alg *alg);
void crypto_unregister_rng(struct rng_alg *alg);
int crypto_register_rngs(struct rng_alg *algs, int count);
void crypto_unregister_rngs(struct rng_alg *algs, int count);
int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
int crypto_del_default_rng(void);

#ifdef __cplusplus
}
#endif

static inline struct crypto_tfm *crypto_rng_tfm(struct crypto_rng *tfm) { return &tfm->base; }
static inline struct rng_alg *__crypto_rng_alg(struct crypto_alg *alg)
{
	/* base does not start the record, so the pointer must be moved back by its offset; a plain
	   cast would read the wrong hooks. */
	return reinterpret_cast<struct rng_alg *>(reinterpret_cast<char *>(alg) -
						  __builtin_offsetof(struct rng_alg, base));
}
static inline struct rng_alg *crypto_rng_alg(struct crypto_rng *tfm) { return __crypto_rng_alg(tfm->base.__crt_alg); }
static inline void crypto_free_rng(struct crypto_rng *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline void *crypto_rng_ctx(struct crypto_rng *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_rng_seedsize(struct crypto_rng *tfm) { return crypto_rng_alg(tfm)->seedsize; }
static inline int crypto_rng_generate(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst,
				      unsigned int dlen)
{
	return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}
static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	return crypto_rng_generate(tfm, nullptr, 0, rdata, dlen);
}
static inline void crypto_rng_set_entropy(struct crypto_rng *tfm, const u8 *data, unsigned int len)
{
	crypto_rng_alg(tfm)->set_ent(tfm, data, len);
}
