/*
 * Authenticated encryption with associated data: the request-based kind
 * whose algorithms encrypt and authenticate in one pass, appending the tag
 * on encryption and checking it on decryption, and the base on which
 * IV-generating templates wrap an inner AEAD.
 */
#pragma once
#include <varno/crypto/algapi.h>
#include <varno/scatterlist.h>
#include <varno/spinlock.h>
#include <varno/slab.h>

struct crypto_aead;
struct crypto_skcipher;

struct aead_request {
	struct crypto_async_request base;
	unsigned int assoclen;
	unsigned int cryptlen;
	u8 *iv;
	struct scatterlist *src;
	struct scatterlist *dst;
	alignas(8) void *__ctx[];
};

struct aead_alg {
	int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
	int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
	int (*encrypt)(struct aead_request *req);
	int (*decrypt)(struct aead_request *req);
	int (*init)(struct crypto_aead *tfm);
	void (*exit)(struct crypto_aead *tfm);
	const char *geniv;
	unsigned int ivsize;
	unsigned int maxauthsize;
	unsigned int chunksize;
	struct crypto_alg base;
};

struct crypto_aead {
	unsigned int authsize;
	unsigned int reqsize;
	struct crypto_tfm base;
};

/* The instance's release, then the algorithm record over the instance's head. */
struct aead_instance {
	void (*free)(struct aead_instance *inst);
	union {
		struct {
			char head[__builtin_offsetof(struct aead_alg, base)];
			struct crypto_instance base;
		} s;
		struct aead_alg alg;
	};
};

struct crypto_aead_spawn {
	struct crypto_spawn base;
};

/* An IV generator's transform context; its salt follows the record. */
struct aead_geniv_ctx {
	spinlock_t lock;
	struct crypto_aead *child;
	struct crypto_skcipher *sknull;
	alignas(8) u8 salt[];
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct crypto_type crypto_aead_type;

int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize);
struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask);
int crypto_register_aead(struct aead_alg *alg);
void crypto_unregister_aead(struct aead_alg *alg);
int crypto_register_aeads(struct aead_alg *algs, int count);
void crypto_unregister_aeads(struct aead_alg *algs, int count);
int aead_register_instance(struct crypto_template *tmpl, struct aead_instance *inst);

struct aead_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb, u32 type, u32 mask);
void aead_geniv_free(struct aead_instance *inst);
int aead_init_geniv(struct crypto_aead *tfm);
void aead_exit_geniv(struct crypto_aead *tfm);

#ifdef __cplusplus
}
#endif

static inline struct crypto_aead *__crypto_aead_cast(struct crypto_tfm *tfm)
{
	return reinterpret_cast<struct crypto_aead *>(reinterpret_cast<char *>(tfm) -
						      __builtin_offsetof(struct crypto_aead, base));
}
static inline struct crypto_tfm *crypto_aead_tfm(struct crypto_aead *tfm) { return &tfm->base; }
static inline struct aead_alg *crypto_aead_alg(struct crypto_aead *tfm)
{
	return reinterpret_cast<struct aead_alg *>(reinterpret_cast<char *>(tfm->base.__crt_alg) -
						   __builtin_offsetof(struct aead_alg, base));
}
static inline struct aead_alg *__crypto_aead_alg(struct crypto_alg *alg)
{
	return reinterpret_cast<struct aead_alg *>(reinterpret_cast<char *>(alg) -
						   __builtin_offsetof(struct aead_alg, base));
}
static inline void crypto_free_aead(struct crypto_aead *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline void *crypto_aead_ctx(struct crypto_aead *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline unsigned int crypto_aead_ivsize(struct crypto_aead *tfm) { return crypto_aead_alg(tfm)->ivsize; }
static inline unsigned int crypto_aead_maxauthsize(struct crypto_aead *tfm)
{
	return crypto_aead_alg(tfm)->maxauthsize;
}
static inline unsigned int crypto_aead_authsize(struct crypto_aead *tfm) { return tfm->authsize; }
static inline unsigned int crypto_aead_blocksize(struct crypto_aead *tfm)
{
	return crypto_tfm_alg_blocksize(&tfm->base);
}
static inline unsigned int crypto_aead_alignmask(struct crypto_aead *tfm)
{
	return crypto_tfm_alg_alignmask(&tfm->base);
}
static inline unsigned int crypto_aead_reqsize(struct crypto_aead *tfm) { return tfm->reqsize; }
static inline void crypto_aead_set_reqsize(struct crypto_aead *tfm, unsigned int reqsize) { tfm->reqsize = reqsize; }
static inline u32 crypto_aead_get_flags(struct crypto_aead *tfm) { return tfm->base.crt_flags; }
static inline void crypto_aead_set_flags(struct crypto_aead *tfm, u32 f) { tfm->base.crt_flags |= f; }
static inline void crypto_aead_clear_flags(struct crypto_aead *tfm, u32 f) { tfm->base.crt_flags &= ~f; }

static inline struct crypto_aead *crypto_aead_reqtfm(struct aead_request *req)
{
	return __crypto_aead_cast(req->base.tfm);
}
static inline void *aead_request_ctx(struct aead_request *req) { return req->__ctx; }
static inline int crypto_aead_encrypt(struct aead_request *req)
{
	return crypto_aead_alg(crypto_aead_reqtfm(req))->encrypt(req);
}
static inline int crypto_aead_decrypt(struct aead_request *req)
{
	return crypto_aead_alg(crypto_aead_reqtfm(req))->decrypt(req);
}
static inline void aead_request_set_tfm(struct aead_request *req, struct crypto_aead *tfm)
{
	req->base.tfm = crypto_aead_tfm(tfm);
}
static inline struct aead_request *aead_request_alloc(struct crypto_aead *tfm, gfp_t gfp)
{
	auto *req = static_cast<struct aead_request *>(kmalloc(sizeof(struct aead_request) + tfm->reqsize, gfp));
	if (req)
		aead_request_set_tfm(req, tfm);
	return req;
}
static inline void aead_request_free(struct aead_request *req) { kzfree(req); }
static inline void aead_request_set_callback(struct aead_request *req, u32 flags, crypto_completion_t cplt,
					     void *data)
{
	req->base.complete = cplt;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void aead_request_set_crypt(struct aead_request *req, struct scatterlist *src,
					  struct scatterlist *dst, unsigned int cryptlen, u8 *iv)
{
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = iv;
}
static inline void aead_request_set_ad(struct aead_request *req, unsigned int assoclen)
{
	req->assoclen = assoclen;
}

/* Instances. */
static inline struct crypto_instance *aead_crypto_instance(struct aead_instance *inst) { return &inst->s.base; }
static inline struct aead_instance *aead_instance(struct crypto_instance *inst)
{
	return reinterpret_cast<struct aead_instance *>(reinterpret_cast<char *>(inst) -
							__builtin_offsetof(struct aead_instance, s.base));
}
static inline void *aead_instance_ctx(struct aead_instance *inst)
{
	return crypto_instance_ctx(aead_crypto_instance(inst));
}
static inline struct aead_instance *aead_alg_instance(struct crypto_aead *aead)
{
	return aead_instance(reinterpret_cast<struct crypto_instance *>(aead->base.__crt_alg));
}
static inline void crypto_set_aead_spawn(struct crypto_aead_spawn *spawn, struct crypto_instance *inst)
{
	spawn->base.inst = inst;
}
static inline void crypto_drop_aead(struct crypto_aead_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct aead_alg *crypto_spawn_aead_alg(struct crypto_aead_spawn *spawn)
{
	return __crypto_aead_alg(spawn->base.alg);
}
static inline struct crypto_aead *crypto_spawn_aead(struct crypto_aead_spawn *spawn)
{
	return static_cast<struct crypto_aead *>(crypto_spawn_tfm2(&spawn->base));
}
