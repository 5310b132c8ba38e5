/*
 * Symmetric multi-block ciphers: the skcipher request interface, and the
 * older synchronous block-cipher kind (blkcipher) with its scatter-list
 * walk, which the skcipher front end wraps.
 */
#pragma once
#include <varno/crypto/algapi.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>

/* Describes a cipher job as source and destination scatter lists, a length and an IV, and hands it
   to the encrypt or decrypt function of a transform. A skcipher_request is filled in by the
   set_tfm, set_callback and set_crypt helpers before it is submitted, and the transform is
   recovered from the pointer stored in it. The ablkcipher kind follows the same pattern with its
   functions held in the generic crypto_tfm. Implementations step through the lists with a walk,
   and templates wrap a cipher through instances and spawns. */
struct crypto_blkcipher {
	struct crypto_tfm base;
};

#define BWALK_PHYS 0x1
#define BWALK_SLOW 0x2
#define BWALK_COPY 0x4
#define BWALK_DIFF 0x8

struct blkcipher_walk {
	/* The two views share storage, so only the one matching how the walk was started is
	   meaningful: virt after blkcipher_walk_virt, phys after blkcipher_walk_phys. */
	union {
		struct {
			struct page *page;
			unsigned long offset;
		} phys;
		struct {
			u8 *page;
			u8 *addr;
		} virt;
	} src, dst;

	struct scatter_walk in;
	unsigned int nbytes;

	struct scatter_walk out;
	unsigned int total;

	void *page;
	u8 *buffer;
	u8 *iv;
	unsigned int ivsize;

	int flags;
	unsigned int walk_blocksize;
	unsigned int cipher_blocksize;
	unsigned int alignmask;
};

struct crypto_ablkcipher {
	struct crypto_tfm base;
};

struct ablkcipher_request {
	struct crypto_async_request base;
	unsigned int nbytes;
	/* Holds the IV pointer, as stored by ablkcipher_request_set_crypt. */
	void *info;
	struct scatterlist *src;
	struct scatterlist *dst;
	alignas(8) void *__ctx[];
};

struct skcipher_givcrypt_request {
	u64 seq;
	u8 *giv;
	/* Must stay last, because ablkcipher_request ends in a flexible array whose bytes lie behind
	   it. */
	struct ablkcipher_request creq;
};

#define AWALK_SLOW 0x1

/* The asynchronous walk: physical positions only; slow blocks are queued and written at completion. */
struct ablkcipher_walk {
	struct {
		struct page *page;
		unsigned int offset;
	} src, dst;

	struct scatter_walk in;
	unsigned int nbytes;
	struct scatter_walk out;
	unsigned int total;
	struct list_head buffers;
	u8 *iv_buffer;
	u8 *iv;
	int flags;
	unsigned int blocksize;
};

struct ablkcipher_buffer {
	struct list_head entry;
	/* A copy of the position rather than a pointer, so it still names the right place after the
	   walk has moved on. */
	struct scatter_walk dst;
	unsigned int len;
	void *data;
};

struct crypto_skcipher;
struct skcipher_request {
	unsigned int cryptlen;
	u8 *iv;
	struct scatterlist *src;
	struct scatterlist *dst;
	struct crypto_async_request base;
	alignas(8) void *__ctx[];
};

struct skcipher_alg {
	int (*setkey)(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct skcipher_request *req);
	int (*decrypt)(struct skcipher_request *req);
	int (*init)(struct crypto_skcipher *tfm);
	void (*exit)(struct crypto_skcipher *tfm);
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
	unsigned int chunksize;
	/* skcipher_instance puts a crypto_instance at this offset, so no member may follow base. */
	struct crypto_alg base;
};

/* The functions and sizes sit in the transform itself, so setting a key or encrypting does not
   touch a skcipher_alg. That lets the front end drive a wrapped blkcipher, whose algorithm is not
   a skcipher_alg, through the same calls. */
struct crypto_skcipher {
	int (*setkey)(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct skcipher_request *req);
	int (*decrypt)(struct skcipher_request *req);
	unsigned int ivsize;
	unsigned int reqsize;
	unsigned int keysize;
	struct crypto_tfm base;
};

/* The instance's release, then the algorithm record over the instance's head. */
struct skcipher_instance {
	/* Comes ahead of the union, so the offset of s.base here is larger than that of base in
	   skcipher_alg; the two must not be mixed when stepping back from a crypto_alg. */
	void (*free)(struct skcipher_instance *inst);
	union {
		struct {
			char head[__builtin_offsetof(struct skcipher_alg, base)];
			struct crypto_instance base;
		} s;
		struct skcipher_alg alg;
	};
};

struct crypto_skcipher_spawn {
	struct crypto_spawn base;
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct crypto_type crypto_blkcipher_type;
extern const struct crypto_type crypto_ablkcipher_type;
extern const struct crypto_type crypto_givcipher_type;
extern const struct crypto_type crypto_skcipher_type2;

int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int blocksize);
int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err);
struct crypto_aead;
int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
				   struct crypto_aead *tfm, unsigned int blocksize);
int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk);
int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err);
void __ablkcipher_walk_complete(struct ablkcipher_walk *walk);

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
int crypto_has_skcipher2(const char *alg_name, u32 type, u32 mask);
int crypto_register_skcipher(struct skcipher_alg *alg);
int crypto_register_skciphers(struct skcipher_alg *algs, int count);
void crypto_unregister_skciphers(struct skcipher_alg *algs, int count);
int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask);
int skcipher_register_instance(struct crypto_template *tmpl, struct skcipher_instance *inst);
void crypto_unregister_skcipher(struct skcipher_alg *alg);

struct crypto_skcipher *crypto_get_default_null_skcipher(void);
void crypto_put_default_null_skcipher(void);

#ifdef __cplusplus
}
#endif

/* Sets only the lists and the length; one of the walk-start functions must follow before any step
   is used. dst comes before src, the reverse of skcipher_request_set_crypt. For in-place work both
   are the same list. */
static inline void blkcipher_walk_init(struct blkcipher_walk *walk, struct scatterlist *dst,
				       struct scatterlist *src, unsigned int nbytes)
{
	walk->in.sg = src;
	walk->out.sg = dst;
	walk->total = nbytes;
}
static inline struct crypto_tfm *crypto_blkcipher_tfm(struct crypto_blkcipher *tfm) { return &tfm->base; }

static inline struct crypto_skcipher *__crypto_skcipher_cast(struct crypto_tfm *tfm)
{
	return reinterpret_cast<struct crypto_skcipher *>(reinterpret_cast<char *>(tfm) -
							  __builtin_offsetof(struct crypto_skcipher, base));
}
static inline struct crypto_tfm *crypto_skcipher_tfm(struct crypto_skcipher *tfm) { return &tfm->base; }
static inline void crypto_free_skcipher(struct crypto_skcipher *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline u32 crypto_skcipher_get_flags(struct crypto_skcipher *tfm) { return tfm->base.crt_flags; }
static inline void crypto_skcipher_clear_flags(struct crypto_skcipher *tfm, u32 f) { tfm->base.crt_flags &= ~f; }
static inline int crypto_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->setkey(tfm, key, keylen);
}
static inline struct crypto_skcipher *crypto_skcipher_reqtfm(struct skcipher_request *req)
{
	return __crypto_skcipher_cast(req->base.tfm);
}
static inline int crypto_skcipher_encrypt(struct skcipher_request *req)
{
	return crypto_skcipher_reqtfm(req)->encrypt(req);
}
static inline int crypto_skcipher_decrypt(struct skcipher_request *req)
{
	return crypto_skcipher_reqtfm(req)->decrypt(req);
}
static inline void skcipher_request_set_tfm(struct skcipher_request *req, struct crypto_skcipher *tfm)
{
	req->base.tfm = crypto_skcipher_tfm(tfm);
}
static inline void skcipher_request_set_callback(struct skcipher_request *req, u32 flags,
						 crypto_completion_t cplt, void *data)
{
	req->base.complete = cplt;
	req->base.data = data;
	/* Replaces the old flags, unlike crypto_skcipher_set_flags, which adds to them. */
	req->base.flags = flags;
}
static inline void skcipher_request_set_crypt(struct skcipher_request *req, struct scatterlist *src,
					      struct scatterlist *dst, unsigned int cryptlen, void *iv)
{
	/* Only the pointers are kept, so both lists and the IV buffer must stay valid while the
	   request is in flight, which for an asynchronous cipher means until the completion callback
	   runs. */
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = static_cast<u8 *>(iv);
}
static inline unsigned int crypto_skcipher_ivsize(struct crypto_skcipher *tfm) { return tfm->ivsize; }
static inline unsigned int crypto_skcipher_alignmask(struct crypto_skcipher *tfm)
{
	return crypto_tfm_alg_alignmask(&tfm->base);
}
static inline void crypto_skcipher_set_flags(struct crypto_skcipher *tfm, u32 f) { tfm->base.crt_flags |= f; }
static inline struct skcipher_request *skcipher_request_alloc(struct crypto_skcipher *tfm, gfp_t gfp)
{
	/* The extra reqsize bytes back __ctx, so the request fits this transform and must not be
	   reused with one that needs more. With a reqsize of 96, the allocation is 96 bytes longer
	   than the struct. Apart from the transform pointer the memory is uninitialised, so the
	   callback and crypt fields must be set before use. */
	auto *req = static_cast<struct skcipher_request *>(kmalloc(sizeof(struct skcipher_request) + tfm->reqsize, gfp));
	if (req)
		skcipher_request_set_tfm(req, tfm);
	return req;
}
/* Zeroes the memory before releasing it, since the request's context may hold data derived from
   the key or plaintext. */
static inline void skcipher_request_free(struct skcipher_request *req) { kzfree(req); }
static inline void *skcipher_request_ctx(struct skcipher_request *req) { return req->__ctx; }

/* The asynchronous block-cipher binding. */
static inline struct crypto_ablkcipher *__crypto_ablkcipher_cast(struct crypto_tfm *tfm)
{
	/* A plain cast is enough because base is the first member; putting anything ahead of it would
	   break this, where the skcipher version adjusts for the offset. */
	return reinterpret_cast<struct crypto_ablkcipher *>(tfm);
}
static inline struct crypto_tfm *crypto_ablkcipher_tfm(struct crypto_ablkcipher *tfm) { return &tfm->base; }
static inline struct ablkcipher_tfm *crypto_ablkcipher_crt(struct crypto_ablkcipher *tfm)
{
	return &tfm->base.crt_ablkcipher;
}
static inline struct crypto_ablkcipher *crypto_ablkcipher_reqtfm(struct ablkcipher_request *req)
{
	return __crypto_ablkcipher_cast(req->base.tfm);
}
static inline void *ablkcipher_request_ctx(struct ablkcipher_request *req) { return req->__ctx; }
static inline void ablkcipher_request_set_tfm(struct ablkcipher_request *req, struct crypto_ablkcipher *tfm)
{
	/* Takes the transform named by the operations block, which may differ from tfm when a wrapper
	   passes its work to an inner cipher. Encrypt and decrypt then look up their functions in that
	   one. */
	req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}
static inline void ablkcipher_request_set_callback(struct ablkcipher_request *req, u32 flags,
						   crypto_completion_t cplt, void *data)
{
	req->base.complete = cplt;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void ablkcipher_request_set_crypt(struct ablkcipher_request *req, struct scatterlist *src,
						struct scatterlist *dst, unsigned int nbytes, void *iv)
{
	req->src = src;
	req->dst = dst;
	req->nbytes = nbytes;
	req->info = iv;
}
static inline int crypto_ablkcipher_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_ablkcipher_crt(tfm)->setkey(tfm, key, keylen);
}
static inline int crypto_ablkcipher_encrypt(struct ablkcipher_request *req)
{
	return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(struct ablkcipher_request *req)
{
	return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}
static inline void ablkcipher_walk_init(struct ablkcipher_walk *walk, struct scatterlist *dst,
					struct scatterlist *src, unsigned int nbytes)
{
	walk->in.sg = src;
	walk->out.sg = dst;
	walk->total = nbytes;
	/* ablkcipher_walk_complete tests this list even if no block was ever queued, so it must be a
	   valid empty list from the start. */
	INIT_LIST_HEAD(&walk->buffers);
}
static inline void ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
	/* Queued blocks reach the destination only at this point, so a walk that took the slow path is
	   not finished without this call. */
	if (unlikely(!list_empty(&walk->buffers)))
		__ablkcipher_walk_complete(walk);
}

/* Instances and spawns. */
static inline struct crypto_instance *skcipher_crypto_instance(struct skcipher_instance *inst) { return &inst->s.base; }
static inline struct skcipher_instance *skcipher_alg_instance(struct crypto_skcipher *tfm)
{
	return reinterpret_cast<struct skcipher_instance *>(reinterpret_cast<char *>(tfm->base.__crt_alg) -
							    __builtin_offsetof(struct skcipher_instance, s.base));
}
static inline void *skcipher_instance_ctx(struct skcipher_instance *inst)
{
	return crypto_instance_ctx(skcipher_crypto_instance(inst));
}
static inline void crypto_set_skcipher_spawn(struct crypto_skcipher_spawn *spawn, struct crypto_instance *inst)
{
	/* Must run before crypto_grab_skcipher, which takes no instance argument to record as the
	   owner. */
	spawn->base.inst = inst;
}
static inline void crypto_drop_skcipher(struct crypto_skcipher_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct crypto_skcipher *crypto_spawn_skcipher(struct crypto_skcipher_spawn *spawn)
{
	return static_cast<struct crypto_skcipher *>(crypto_spawn_tfm2(&spawn->base));
}
static inline struct skcipher_alg *crypto_spawn_skcipher_alg(struct crypto_skcipher_spawn *spawn)
{
	/* Reaches the algorithm's properties without creating a transform. The spawn must already be
	   bound to a real skcipher_alg; for a wrapped blkcipher the step back would not land on such a
	   record. */
	return reinterpret_cast<struct skcipher_alg *>(reinterpret_cast<char *>(spawn->base.alg) -
						       __builtin_offsetof(struct skcipher_alg, base));
}
