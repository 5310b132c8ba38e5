/*
 * Request-based hashes (ahash): data as a scatter list in a request, the
 * digest to an address in it; an implementation may finish later through
 * the request's completion. Every synchronous hash is usable this way.
 */
#pragma once
#include <varno/crypto/hash.h>

struct ahash_request {
	struct crypto_async_request base;
	unsigned int nbytes;
	struct scatterlist *src;
	u8 *result;
	void *priv;
	alignas(8) void *__ctx[];
};

struct hash_alg_common {
	unsigned int digestsize;
	unsigned int statesize;
	struct crypto_alg base;
};

static_assert(__builtin_offsetof(struct shash_alg, base) - __builtin_offsetof(struct shash_alg, digestsize) ==
	      __builtin_offsetof(struct hash_alg_common, base) - __builtin_offsetof(struct hash_alg_common, digestsize));
static_assert(__builtin_offsetof(struct shash_alg, base) - __builtin_offsetof(struct shash_alg, statesize) ==
	      __builtin_offsetof(struct hash_alg_common, base) - __builtin_offsetof(struct hash_alg_common, statesize));

struct ahash_alg {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*finup)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*export_)(struct ahash_request *req, void *out);
	int (*import)(struct ahash_request *req, const void *in);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	struct hash_alg_common halg;
};

struct crypto_ahash {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*finup)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*export_)(struct ahash_request *req, void *out);
	int (*import)(struct ahash_request *req, const void *in);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	unsigned int reqsize;
	bool has_setkey;
	struct crypto_tfm base;
};

struct crypto_hash_walk {
	char *data;
	unsigned int offset;
	unsigned int alignmask;
	struct page *pg;
	unsigned int entrylen;
	unsigned int total;
	struct scatterlist *sg;
	unsigned int flags;
};

struct crypto_ahash_spawn {
	struct crypto_spawn base;
};

struct ahash_instance {
	struct ahash_alg alg;
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct crypto_type crypto_ahash_type;

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_has_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_register_ahash(struct ahash_alg *alg);
int crypto_unregister_ahash(struct ahash_alg *alg);
int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst);
void ahash_free_instance(struct crypto_instance *inst);
int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
			    struct crypto_instance *inst);
struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask);
bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg);

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_final(struct ahash_request *req);
int crypto_ahash_finup(struct ahash_request *req);
int crypto_ahash_digest(struct ahash_request *req);

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc);

#ifdef __cplusplus
}
#endif

static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm)
{
	return reinterpret_cast<struct crypto_ahash *>(reinterpret_cast<char *>(tfm) -
						       __builtin_offsetof(struct crypto_ahash, base));
}
static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm) { return &tfm->base; }
static inline struct hash_alg_common *__crypto_hash_alg_common(struct crypto_alg *alg)
{
	return reinterpret_cast<struct hash_alg_common *>(reinterpret_cast<char *>(alg) -
							   __builtin_offsetof(struct hash_alg_common, base));
}
static inline struct hash_alg_common *crypto_hash_alg_common(struct crypto_ahash *tfm)
{
	return __crypto_hash_alg_common(tfm->base.__crt_alg);
}
static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm)
{
	return crypto_hash_alg_common(tfm)->digestsize;
}
static inline unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm)
{
	return crypto_hash_alg_common(tfm)->statesize;
}
static inline unsigned int crypto_ahash_alignmask(struct crypto_ahash *tfm)
{
	return crypto_tfm_alg_alignmask(&tfm->base);
}
static inline unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm) { return tfm->reqsize; }
static inline void crypto_ahash_set_reqsize(struct crypto_ahash *tfm, unsigned int size) { tfm->reqsize = size; }
static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void crypto_free_ahash(struct crypto_ahash *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline u32 crypto_ahash_get_flags(struct crypto_ahash *tfm) { return tfm->base.crt_flags; }
static inline void crypto_ahash_clear_flags(struct crypto_ahash *tfm, u32 f) { tfm->base.crt_flags &= ~f; }
static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
	return __crypto_ahash_cast(req->base.tfm);
}
static inline void *ahash_request_ctx(struct ahash_request *req) { return req->__ctx; }
static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm)
{
	req->base.tfm = crypto_ahash_tfm(tfm);
}
static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags, crypto_completion_t cplt,
					      void *data)
{
	req->base.complete = cplt;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src, u8 *result,
					   unsigned int nbytes)
{
	req->src = src;
	req->nbytes = nbytes;
	req->result = result;
}
static inline int crypto_ahash_init(struct ahash_request *req) { return crypto_ahash_reqtfm(req)->init(req); }
static inline int crypto_ahash_update(struct ahash_request *req) { return crypto_ahash_reqtfm(req)->update(req); }
static inline int crypto_ahash_export(struct ahash_request *req, void *out)
{
	return crypto_ahash_reqtfm(req)->export_(req, out);
}
static inline int crypto_ahash_import(struct ahash_request *req, const void *in)
{
	return crypto_ahash_reqtfm(req)->import(req, in);
}
static inline struct ahash_alg *__crypto_ahash_alg(struct crypto_alg *alg)
{
	return reinterpret_cast<struct ahash_alg *>(reinterpret_cast<char *>(alg) -
						    __builtin_offsetof(struct ahash_alg, halg.base));
}
static inline int crypto_hash_walk_last(struct crypto_hash_walk *walk) { return !(walk->entrylen | walk->total); }

#include <varno/slab.h>

/* A request with room for the transform's context; freed with ahash_request_free. */
static inline struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp)
{
	auto *req = static_cast<struct ahash_request *>(
		kmalloc(sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm), gfp));
	if (req) {
		req->priv = nullptr;
		ahash_request_set_tfm(req, tfm);
	}
	return req;
}
static inline void ahash_request_free(struct ahash_request *req) { kzfree(req); }
