/*
 * Synchronous hashes (shash): the descriptor holds the hash state, data is
 * fed by plain addresses and the digest comes back at once.
 */
#pragma once
#include <varno/crypto/algapi.h>

/* Hashes data through a transform that names the algorithm and a descriptor that holds the running
   state, so computations with separate descriptors can share one transform. The inline wrappers
   reach the operations by going from the transform's embedded crypto_tfm to its crypto_alg, then
   stepping back to the enclosing shash_alg. A caller sets the descriptor's tfm, calls init, feeds
   data with update and ends with final or finup; digest does the whole run in one call. Instances
   and spawns let templates build one hash on top of another algorithm. */
#define HASH_MAX_DIGESTSIZE 64
/* SHASH_DESC_ON_STACK reserves exactly this many bytes behind the header, so a hash whose descsize
   is larger must not be used with it. */
#define HASH_MAX_DESCSIZE   512
#define HASH_MAX_STATESIZE  512

struct crypto_shash;

struct shash_desc {
	struct crypto_shash *tfm;
	u32 flags;
	/* The state follows the header in the same allocation, so a descriptor needs sizeof(struct
	   shash_desc) plus the transform's descsize bytes. The type promises 8-byte alignment and no
	   more. */
	alignas(8) u8 __ctx[];
};

struct shash_alg {
	int (*init)(struct shash_desc *desc);
	int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len);
	int (*final)(struct shash_desc *desc, u8 *out);
	int (*finup)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	int (*digest)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
	/* The trailing underscore avoids the C++ keyword export. */
	int (*export_)(struct shash_desc *desc, void *out);
	int (*import)(struct shash_desc *desc, const void *in);
	int (*setkey)(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
	unsigned int descsize;
	/* Laid out as hash_alg_common, which the request-based kind reads. */
	alignas(8) unsigned int digestsize;
	unsigned int statesize;
	/* Must stay last: in shash_instance a crypto_instance starts at this offset, and a member
	   placed after base would overlap it. */
	struct crypto_alg base;
};

struct crypto_shash {
	/* Kept per transform: crypto_shash_descsize reads this field, while the digest and state sizes
	   come from the algorithm. */
	unsigned int descsize;
	struct crypto_tfm base;
};

struct crypto_shash_spawn {
	struct crypto_spawn base;
};

/* The hash operations part in front of the instance (the instance's head). */
struct shash_instance {
	/* head is as long as everything before shash_alg's base, so s.base and alg.base start at the
	   same address. Code can fill in alg and hand s.base to the template layer without copying. */
	union {
		struct {
			char head[__builtin_offsetof(struct shash_alg, base)];
			struct crypto_instance base;
		} s;
		struct shash_alg alg;
	};
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct crypto_type crypto_shash_type;

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
int crypto_register_shash(struct shash_alg *alg);
int crypto_unregister_shash(struct shash_alg *alg);
int crypto_register_shashes(struct shash_alg *algs, int count);
int crypto_unregister_shashes(struct shash_alg *algs, int count);
int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst);
void shash_free_instance(struct crypto_instance *inst);
int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg,
			    struct crypto_instance *inst);
struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask);
int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);

#ifdef __cplusplus
}
#endif

static inline struct shash_alg *__crypto_shash_alg(struct crypto_alg *alg)
{
	/* Holds only for a crypto_alg that is the base of a shash_alg, since the result is plain
	   pointer arithmetic with no type check. */
	return reinterpret_cast<struct shash_alg *>(reinterpret_cast<char *>(alg) -
						    __builtin_offsetof(struct shash_alg, base));
}
static inline struct crypto_shash *__crypto_shash_cast(struct crypto_tfm *tfm)
{
	return reinterpret_cast<struct crypto_shash *>(reinterpret_cast<char *>(tfm) -
						       __builtin_offsetof(struct crypto_shash, base));
}
static inline struct crypto_tfm *crypto_shash_tfm(struct crypto_shash *tfm) { return &tfm->base; }
static inline struct shash_alg *crypto_shash_alg(struct crypto_shash *tfm)
{
	return __crypto_shash_alg(tfm->base.__crt_alg);
}
static inline void crypto_free_shash(struct crypto_shash *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline void *crypto_shash_ctx(struct crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { return tfm->descsize; }
static inline unsigned int crypto_shash_digestsize(struct crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->digestsize;
}
static inline unsigned int crypto_shash_statesize(struct crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->statesize;
}
static inline unsigned int crypto_shash_blocksize(struct crypto_shash *tfm)
{
	return crypto_tfm_alg_blocksize(&tfm->base);
}
static inline unsigned int crypto_shash_alignmask(struct crypto_shash *tfm)
{
	return crypto_tfm_alg_alignmask(&tfm->base);
}
static inline u32 crypto_shash_get_flags(struct crypto_shash *tfm) { return tfm->base.crt_flags; }
/* Adds bits without removing any, so a multi-bit field has to be cleared before it is replaced.
   With flags 0x5, setting 0x2 gives 0x7. */
static inline void crypto_shash_set_flags(struct crypto_shash *tfm, u32 f) { tfm->base.crt_flags |= f; }
static inline void crypto_shash_clear_flags(struct crypto_shash *tfm, u32 f) { tfm->base.crt_flags &= ~f; }
static inline void *shash_desc_ctx(struct shash_desc *desc) { return desc->__ctx; }
/* desc->tfm must be set beforehand, as it is the route to the algorithm; SHASH_DESC_ON_STACK
   leaves it unset. */
static inline int crypto_shash_init(struct shash_desc *desc) { return crypto_shash_alg(desc->tfm)->init(desc); }
static inline int crypto_shash_export(struct shash_desc *desc, void *out)
{
	return crypto_shash_alg(desc->tfm)->export_(desc, out);
}
static inline int crypto_shash_import(struct shash_desc *desc, const void *in)
{
	return crypto_shash_alg(desc->tfm)->import(desc, in);
}
static inline struct crypto_instance *shash_crypto_instance(struct shash_instance *inst)
{
	return &inst->s.base;
}
static inline void *shash_instance_ctx(struct shash_instance *inst) { return crypto_instance_ctx(&inst->s.base); }
static inline struct shash_instance *shash_instance(struct crypto_instance *inst)
{
	return reinterpret_cast<struct shash_instance *>(reinterpret_cast<char *>(inst) -
							  __builtin_offsetof(struct shash_instance, s.base));
}
static inline struct shash_instance *shash_alg_instance(struct crypto_shash *shash)
{
	/* The cast works only when the transform's algorithm belongs to a template instance, and
	   relies on crypto_alg being the first part of crypto_instance. */
	return shash_instance(reinterpret_cast<struct crypto_instance *>(shash->base.__crt_alg));
}
static inline struct crypto_shash *crypto_spawn_shash(struct crypto_shash_spawn *spawn)
{
	return static_cast<struct crypto_shash *>(crypto_spawn_tfm2(&spawn->base));
}
static inline void crypto_drop_shash(struct crypto_shash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }

/* A descriptor on the stack with room for any hash's state. */
#define SHASH_DESC_ON_STACK(shash, ctx)                                                     \
	alignas(struct shash_desc) u8 __##shash##_desc[sizeof(struct shash_desc) + HASH_MAX_DESCSIZE]; \
	struct shash_desc *shash = reinterpret_cast<struct shash_desc *>(__##shash##_desc)
