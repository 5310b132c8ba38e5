/*
 * Symmetric multi-block ciphers: the skcipher request interface, and the
 * older synchronous block-cipher kind (blkcipher) with its scatter-list
 * walk, which the skcipher front end wraps.
 */
#pragma once
#include <varno/crypto/algapi.h>
#include <varno/scatterlist.h>

struct crypto_blkcipher {
	struct crypto_tfm base;
};

#define BWALK_PHYS 0x1
#define BWALK_SLOW 0x2
#define BWALK_COPY 0x4
#define BWALK_DIFF 0x8

struct blkcipher_walk {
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
	struct crypto_alg base;
};

struct crypto_skcipher {
	int (*setkey)(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct skcipher_request *req);
	int (*decrypt)(struct skcipher_request *req);
	unsigned int ivsize;
	unsigned int reqsize;
	unsigned int keysize;
	struct crypto_tfm base;
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct crypto_type crypto_blkcipher_type;
extern const struct crypto_type crypto_skcipher_type2;

int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int blocksize);
int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err);

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
int crypto_has_skcipher2(const char *alg_name, u32 type, u32 mask);
int crypto_register_skcipher(struct skcipher_alg *alg);
void crypto_unregister_skcipher(struct skcipher_alg *alg);

struct crypto_skcipher *crypto_get_default_null_skcipher(void);
void crypto_put_default_null_skcipher(void);

#ifdef __cplusplus
}
#endif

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
	req->base.flags = flags;
}
static inline void skcipher_request_set_crypt(struct skcipher_request *req, struct scatterlist *src,
					      struct scatterlist *dst, unsigned int cryptlen, void *iv)
{
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	req->iv = static_cast<u8 *>(iv);
}
