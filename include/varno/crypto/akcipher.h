/*
 * Public-key ciphers (encrypt, decrypt, sign and verify with a public or a
 * private key) and key agreement (a secret, its public value and the
 * shared secret computed with the peer's public value).
 */
#pragma once
#include <varno/crypto/algapi.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>

struct crypto_akcipher {
	struct crypto_tfm base;
};

struct akcipher_request {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int src_len;
	unsigned int dst_len;
	alignas(8) void *__ctx[];
};

struct akcipher_alg {
	int (*sign)(struct akcipher_request *req);
	int (*verify)(struct akcipher_request *req);
	int (*encrypt)(struct akcipher_request *req);
	int (*decrypt)(struct akcipher_request *req);
	int (*set_pub_key)(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
	int (*set_priv_key)(struct crypto_akcipher *tfm, const void *key, unsigned int keylen);
	int (*max_size)(struct crypto_akcipher *tfm);
	int (*init)(struct crypto_akcipher *tfm);
	void (*exit)(struct crypto_akcipher *tfm);
	unsigned int reqsize;
	struct crypto_alg base;
};

struct akcipher_instance {
	void (*free)(struct akcipher_instance *inst);
	union {
		struct {
			char head[__builtin_offsetof(struct akcipher_alg, base)];
			struct crypto_instance base;
		} s;
		struct akcipher_alg alg;
	};
};

struct crypto_akcipher_spawn {
	struct crypto_spawn base;
};

struct crypto_kpp {
	struct crypto_tfm base;
};

struct kpp_request {
	struct crypto_async_request base;
	struct scatterlist *src;
	struct scatterlist *dst;
	unsigned int src_len;
	unsigned int dst_len;
	alignas(8) void *__ctx[];
};

struct kpp_alg {
	int (*set_secret)(struct crypto_kpp *tfm, const void *buffer, unsigned int len);
	int (*generate_public_key)(struct kpp_request *req);
	int (*compute_shared_secret)(struct kpp_request *req);
	int (*max_size)(struct crypto_kpp *tfm);
	int (*init)(struct crypto_kpp *tfm);
	void (*exit)(struct crypto_kpp *tfm);
	unsigned int reqsize;
	struct crypto_alg base;
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct crypto_type crypto_akcipher_type;
extern const struct crypto_type crypto_kpp_type;

struct crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask);
int crypto_grab_akcipher(struct crypto_akcipher_spawn *spawn, const char *name, u32 type, u32 mask);
int crypto_register_akcipher(struct akcipher_alg *alg);
void crypto_unregister_akcipher(struct akcipher_alg *alg);
int akcipher_register_instance(struct crypto_template *tmpl, struct akcipher_instance *inst);

struct crypto_kpp *crypto_alloc_kpp(const char *alg_name, u32 type, u32 mask);
int crypto_register_kpp(struct kpp_alg *alg);
void crypto_unregister_kpp(struct kpp_alg *alg);

#ifdef __cplusplus
}
#endif

static inline struct akcipher_alg *__crypto_akcipher_alg(struct crypto_alg *alg)
{
	return reinterpret_cast<struct akcipher_alg *>(reinterpret_cast<char *>(alg) -
						       __builtin_offsetof(struct akcipher_alg, base));
}
static inline struct akcipher_alg *crypto_akcipher_alg(struct crypto_akcipher *tfm)
{
	return __crypto_akcipher_alg(tfm->base.__crt_alg);
}
static inline struct crypto_tfm *crypto_akcipher_tfm(struct crypto_akcipher *tfm) { return &tfm->base; }
static inline void crypto_free_akcipher(struct crypto_akcipher *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline struct crypto_akcipher *crypto_akcipher_reqtfm(struct akcipher_request *req)
{
	return reinterpret_cast<struct crypto_akcipher *>(req->base.tfm);
}
static inline struct crypto_instance *akcipher_crypto_instance(struct akcipher_instance *inst)
{
	return &inst->s.base;
}
static inline struct akcipher_instance *akcipher_instance(struct crypto_instance *inst)
{
	return reinterpret_cast<struct akcipher_instance *>(reinterpret_cast<char *>(inst) -
							    __builtin_offsetof(struct akcipher_instance, s.base));
}

static inline struct kpp_alg *__crypto_kpp_alg(struct crypto_alg *alg)
{
	return reinterpret_cast<struct kpp_alg *>(reinterpret_cast<char *>(alg) -
						  __builtin_offsetof(struct kpp_alg, base));
}
static inline struct kpp_alg *crypto_kpp_alg(struct crypto_kpp *tfm) { return __crypto_kpp_alg(tfm->base.__crt_alg); }
static inline struct crypto_tfm *crypto_kpp_tfm(struct crypto_kpp *tfm) { return &tfm->base; }
static inline void crypto_free_kpp(struct crypto_kpp *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }

/* Requests and operations of the two kinds. */
static inline struct akcipher_request *akcipher_request_alloc(struct crypto_akcipher *tfm, gfp_t gfp)
{
	auto *req = static_cast<struct akcipher_request *>(
		kmalloc(sizeof(struct akcipher_request) + crypto_akcipher_alg(tfm)->reqsize, gfp));
	if (req)
		req->base.tfm = crypto_akcipher_tfm(tfm);
	return req;
}
static inline void akcipher_request_free(struct akcipher_request *req) { kzfree(req); }
static inline void akcipher_request_set_callback(struct akcipher_request *req, u32 flags,
						 crypto_completion_t cplt, void *data)
{
	req->base.complete = cplt;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void akcipher_request_set_crypt(struct akcipher_request *req, struct scatterlist *src,
					      struct scatterlist *dst, unsigned int src_len, unsigned int dst_len)
{
	req->src = src;
	req->dst = dst;
	req->src_len = src_len;
	req->dst_len = dst_len;
}
static inline int crypto_akcipher_maxsize(struct crypto_akcipher *tfm) { return crypto_akcipher_alg(tfm)->max_size(tfm); }
static inline int crypto_akcipher_encrypt(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_akcipher_decrypt(struct akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->decrypt(req);
}
static inline int crypto_akcipher_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_alg(tfm)->set_pub_key(tfm, key, keylen);
}
static inline int crypto_akcipher_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_alg(tfm)->set_priv_key(tfm, key, keylen);
}

static inline struct crypto_kpp *crypto_kpp_reqtfm(struct kpp_request *req)
{
	return reinterpret_cast<struct crypto_kpp *>(req->base.tfm);
}
static inline struct kpp_request *kpp_request_alloc(struct crypto_kpp *tfm, gfp_t gfp)
{
	auto *req = static_cast<struct kpp_request *>(kmalloc(sizeof(struct kpp_request) + crypto_kpp_alg(tfm)->reqsize, gfp));
	if (req)
		req->base.tfm = crypto_kpp_tfm(tfm);
	return req;
}
static inline void kpp_request_free(struct kpp_request *req) { kzfree(req); }
static inline void kpp_request_set_callback(struct kpp_request *req, u32 flags, crypto_completion_t cplt, void *data)
{
	req->base.complete = cplt;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void kpp_request_set_input(struct kpp_request *req, struct scatterlist *input, unsigned int len)
{
	req->src = input;
	req->src_len = len;
}
static inline void kpp_request_set_output(struct kpp_request *req, struct scatterlist *output, unsigned int len)
{
	req->dst = output;
	req->dst_len = len;
}
static inline int crypto_kpp_maxsize(struct crypto_kpp *tfm) { return crypto_kpp_alg(tfm)->max_size(tfm); }
static inline int crypto_kpp_set_secret(struct crypto_kpp *tfm, const void *buffer, unsigned int len)
{
	return crypto_kpp_alg(tfm)->set_secret(tfm, buffer, len);
}
static inline int crypto_kpp_generate_public_key(struct kpp_request *req)
{
	return crypto_kpp_alg(crypto_kpp_reqtfm(req))->generate_public_key(req);
}
static inline int crypto_kpp_compute_shared_secret(struct kpp_request *req)
{
	return crypto_kpp_alg(crypto_kpp_reqtfm(req))->compute_shared_secret(req);
}
