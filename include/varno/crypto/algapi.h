/*
 * The crypto API's registry records: algorithms, their kinds' type objects,
 * transforms, templates, instances and spawns, and the two front ends that
 * need no type object (single-block ciphers and compressors).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/rwsem.h>
#include <varno/completion.h>

struct crypto_tfm;
struct crypto_type;
struct crypto_instance;
struct module;
struct seq_file;
struct sk_buff;
struct scatterlist;
struct rtattr;

#define CRYPTO_MAX_ALG_NAME 64
#define MAX_CIPHER_BLOCKSIZE 16
#define MAX_CIPHER_ALIGNMASK 15

/* The low four bits of cra_flags: the kind. */
#define CRA_TYPE_MASK        0x0000000f
#define CRA_TYPE_CIPHER      0x00000001
#define CRA_TYPE_COMPRESS    0x00000002
#define CRA_TYPE_AEAD        0x00000003
#define CRA_TYPE_BLKCIPHER   0x00000004
#define CRA_TYPE_ABLKCIPHER  0x00000005
#define CRA_TYPE_SKCIPHER    CRA_TYPE_ABLKCIPHER
#define CRA_TYPE_GIVCIPHER   0x00000006
#define CRA_TYPE_KPP         0x00000008
#define CRA_TYPE_RNG         0x0000000c
#define CRA_TYPE_AKCIPHER    0x0000000d
#define CRA_TYPE_SHASH       0x0000000e
#define CRA_TYPE_AHASH       0x0000000f
#define CRA_TYPE_HASH_MASK   0x0000000e
#define CRA_TYPE_AHASH_MASK  0x0000000e
#define CRA_TYPE_BLKCIPHER_MASK 0x0000000c

/* State bits. */
#define CRA_LARVAL        0x00000010
#define CRA_DEAD          0x00000020
#define CRA_DYING         0x00000040
#define CRA_ASYNC         0x00000080
#define CRA_NEED_FALLBACK 0x00000100
#define CRA_GENIV         0x00000200
#define CRA_TESTED        0x00000400
#define CRA_INSTANCE      0x00000800
#define CRA_INTERNAL      0x00002000

/* Transform and request flags: request bits set by users, result bits by operations. */
#define CRT_REQ_MASK          0x000fff00
#define CRT_REQ_WEAK_KEY      0x00000100
#define CRT_REQ_MAY_SLEEP     0x00000200
#define CRT_REQ_MAY_BACKLOG   0x00000400
#define CRT_RES_MASK          0xfff00000
#define CRT_RES_BAD_KEY_LEN   0x00200000
#define CRT_RES_BAD_BLOCK_LEN 0x00800000

/* Messages on crypto_chain. */
enum {
	CRYPTO_MSG_ALG_REQUEST,
	CRYPTO_MSG_ALG_REGISTER,
	CRYPTO_MSG_ALG_UNREGISTER,
	CRYPTO_MSG_TMPL_REGISTER,
	CRYPTO_MSG_TMPL_UNREGISTER,
};

struct cipher_alg {
	unsigned int cia_min_keysize;
	unsigned int cia_max_keysize;
	int (*cia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cia_encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cia_decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_alg {
	int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			    unsigned int *dlen);
	int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

/* The older block-cipher kinds. */
struct crypto_blkcipher;

struct blkcipher_desc {
	struct crypto_blkcipher *tfm;
	void *info;
	u32 flags;
};

struct blkcipher_tfm {
	void *iv;
	int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
};

struct blkcipher_alg {
	int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
		       unsigned int nbytes);
	const char *geniv;
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};

struct crypto_ablkcipher;
struct ablkcipher_request;
struct skcipher_givcrypt_request;

struct ablkcipher_alg {
	int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct ablkcipher_request *req);
	int (*decrypt)(struct ablkcipher_request *req);
	int (*givencrypt)(struct skcipher_givcrypt_request *req);
	int (*givdecrypt)(struct skcipher_givcrypt_request *req);
	const char *geniv;
	unsigned int min_keysize;
	unsigned int max_keysize;
	unsigned int ivsize;
};

/* The asynchronous binding of a block cipher (either older kind). */
struct ablkcipher_tfm {
	int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
	int (*encrypt)(struct ablkcipher_request *req);
	int (*decrypt)(struct ablkcipher_request *req);
	struct crypto_ablkcipher *base;
	unsigned int ivsize;
	unsigned int reqsize;
};

struct crypto_alg {
	struct list_head cra_list;
	struct list_head cra_users;
	u32 cra_flags;
	unsigned int cra_blocksize;
	unsigned int cra_ctxsize;
	unsigned int cra_alignmask;
	int cra_priority;
	atomic_t cra_refcnt;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char cra_driver_name[CRYPTO_MAX_ALG_NAME];
	const struct crypto_type *cra_type;
	union {
		struct cipher_alg cipher;
		struct compress_alg compress;
		struct blkcipher_alg blkcipher;
		struct ablkcipher_alg ablkcipher;
	} cra_u;
	int (*cra_init)(struct crypto_tfm *tfm);
	void (*cra_exit)(struct crypto_tfm *tfm);
	void (*cra_destroy)(struct crypto_alg *alg);
	struct module *cra_module;
};

#define cra_cipher   cra_u.cipher
#define cra_compress cra_u.compress

struct crypto_type {
	unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
	unsigned int (*extsize)(struct crypto_alg *alg);
	int (*init)(struct crypto_tfm *tfm, u32 type, u32 mask);
	int (*init_tfm)(struct crypto_tfm *tfm);
	void (*show)(struct seq_file *m, struct crypto_alg *alg);
	int (*report)(struct sk_buff *skb, struct crypto_alg *alg);
	struct crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
	void (*free)(struct crypto_instance *inst);
	unsigned int type;
	unsigned int maskclear;
	unsigned int maskset;
	unsigned int tfmsize;
};

struct cipher_tfm {
	int (*cit_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cit_encrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cit_decrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_tfm {
	int (*cot_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			    unsigned int *dlen);
	int (*cot_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

struct crypto_tfm {
	u32 crt_flags;
	union {
		struct ablkcipher_tfm ablkcipher;
		struct blkcipher_tfm blkcipher;
		struct cipher_tfm cipher;
		struct compress_tfm compress;
	} crt_u;
	void (*exit)(struct crypto_tfm *tfm);
	struct crypto_alg *__crt_alg;
	alignas(8) void *__crt_ctx[];
};

#define crt_ablkcipher crt_u.ablkcipher
#define crt_blkcipher crt_u.blkcipher
#define crt_cipher   crt_u.cipher
#define crt_compress crt_u.compress

/* A single-block cipher and a compressor are plain transforms. */
struct crypto_cipher {
	struct crypto_tfm base;
};
struct crypto_comp {
	struct crypto_tfm base;
};

struct crypto_larval {
	struct crypto_alg alg;
	struct crypto_alg *adult;
	struct completion completion;
	u32 mask;
};

/* ---- templates ---- */

struct rtattr {
	unsigned short rta_len;
	unsigned short rta_type;
};
#define RTA_ALIGN(len) (((len) + 3) & ~3)
#define RTA_LENGTH(len) (RTA_ALIGN(sizeof(struct rtattr)) + (len))
#define RTA_DATA(rta) ((void *)(((char *)(rta)) + RTA_LENGTH(0)))
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - RTA_LENGTH(0))

enum {
	CRYPTOA_UNSPEC,
	CRYPTOA_ALG,
	CRYPTOA_TYPE,
	CRYPTOA_U32,
	__CRYPTOA_MAX,
};
#define CRYPTOA_MAX (__CRYPTOA_MAX - 1)
/* Parameters a template name may carry. */
#define CRYPTO_MAX_ATTRS 32

struct crypto_attr_alg {
	char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
	u32 type;
	u32 mask;
};
struct crypto_attr_u32 {
	u32 num;
};

struct crypto_template {
	struct list_head list;
	struct list_head instances;
	struct module *module;
	struct crypto_instance *(*alloc)(struct rtattr **tb);
	void (*free)(struct crypto_instance *inst);
	int (*create)(struct crypto_template *tmpl, struct rtattr **tb);
	char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_instance {
	struct crypto_alg alg;
	struct crypto_template *tmpl;
	struct list_head list; /* in tmpl->instances; self-linked once unlinked */
	alignas(8) void *__ctx[];
};

struct crypto_spawn {
	struct list_head list;
	struct crypto_alg *alg;
	struct crypto_instance *inst;
	const struct crypto_type *frontend;
	u32 mask;
};

/* ---- request queue of asynchronous implementations ---- */

struct crypto_async_request;
typedef void (*crypto_completion_t)(struct crypto_async_request *req, int err);

struct crypto_async_request {
	struct list_head list;
	crypto_completion_t complete;
	void *data;
	struct crypto_tfm *tfm;
	u32 flags;
};

struct crypto_queue {
	struct list_head list;
	struct list_head *backlog;
	unsigned int qlen;
	unsigned int max_qlen;
};

/* ---- scatter-list walking ---- */

struct scatter_walk {
	struct scatterlist *sg;
	unsigned int offset;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct list_head crypto_alg_list;
extern struct rw_semaphore crypto_alg_sem;

/* Registry. */
int crypto_register_alg(struct crypto_alg *alg);
int crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_algs(struct crypto_alg *algs, int count);
int crypto_unregister_algs(struct crypto_alg *algs, int count);
struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_alg *alg);
void crypto_alg_tested(const char *name, int err);
int crypto_probing_notify(unsigned long val, void *v);
struct notifier_block;
int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
void crypto_shoot_alg(struct crypto_alg *alg);
int crypto_check_alg(struct crypto_alg *alg);

/* Lookup. */
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg);
int crypto_has_alg(const char *name, u32 type, u32 mask);

/* Templates, instances, spawns. */
int crypto_register_template(struct crypto_template *tmpl);
void crypto_unregister_template(struct crypto_template *tmpl);
struct crypto_template *crypto_lookup_template(const char *name);
void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head);
struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg);
int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg);
int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
int crypto_unregister_instance(struct crypto_instance *inst);
int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst,
		      u32 mask);
int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst,
		       const struct crypto_type *frontend);
int crypto_grab_spawn(struct crypto_spawn *spawn, const char *name, u32 type, u32 mask);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg);
void crypto_remove_final(struct list_head *list);
const char *crypto_attr_alg_name(struct rtattr *rta);
struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend, u32 type,
				    u32 mask);
int crypto_attr_u32(struct rtattr *rta, u32 *num);
struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
int crypto_check_attr_type(struct rtattr **tb, u32 type);
int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask);
unsigned int crypto_alg_extsize(struct crypto_alg *alg);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);
int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm);
void crypto_inc(u8 *a, unsigned int size);
void crypto_xor(u8 *dst, const u8 *src, unsigned int size);

/* Transforms. */
struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend, u32 type,
				   u32 mask);
void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask);
void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend);
void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm);
int crypto_init_cipher_ops(struct crypto_tfm *tfm);
void crypto_exit_cipher_ops(struct crypto_tfm *tfm);
int crypto_init_compress_ops(struct crypto_tfm *tfm);
void crypto_exit_compress_ops(struct crypto_tfm *tfm);
int crypto_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
int crypto_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
		      unsigned int *dlen);
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);

void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes,
			      int out);
struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src, unsigned int len);

struct workqueue_struct;
extern struct workqueue_struct *kcrypto_wq;

/* Self-tests (the crypto manager's test thread). */
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);

#ifdef __cplusplus
}
#endif

/* ---- inline helpers ---- */

static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm) { return tfm->__crt_ctx; }
static inline const char *crypto_tfm_alg_name(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_driver_name;
}
static inline unsigned int crypto_tfm_alg_blocksize(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_blocksize;
}
static inline unsigned int crypto_tfm_alg_alignmask(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_alignmask;
}
static inline u32 crypto_tfm_alg_type(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_flags & CRA_TYPE_MASK; }
static inline u32 crypto_tfm_get_flags(struct crypto_tfm *tfm) { return tfm->crt_flags; }
static inline void crypto_tfm_set_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
static inline void crypto_tfm_clear_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }
static inline void crypto_free_tfm(struct crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }
static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst->__ctx; }
static inline int crypto_memneq(const void *a, const void *b, size_t size)
{
	return __crypto_memneq(a, b, size) != 0UL ? 1 : 0;
}

/* Single-block cipher front end. */
static inline struct crypto_cipher *__crypto_cipher_cast(struct crypto_tfm *tfm)
{
	return reinterpret_cast<struct crypto_cipher *>(tfm);
}
static inline struct crypto_tfm *crypto_cipher_tfm(struct crypto_cipher *tfm) { return &tfm->base; }
static inline struct crypto_cipher *crypto_alloc_cipher(const char *name, u32 type, u32 mask)
{
	type = (type & ~CRA_TYPE_MASK) | CRA_TYPE_CIPHER;
	mask |= CRA_TYPE_MASK;
	return __crypto_cipher_cast(crypto_alloc_base(name, type, mask));
}
static inline void crypto_free_cipher(struct crypto_cipher *tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }
static inline int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->base.crt_cipher.cit_setkey(&tfm->base, key, keylen);
}
static inline void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	tfm->base.crt_cipher.cit_encrypt_one(&tfm->base, dst, src);
}
static inline void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	tfm->base.crt_cipher.cit_decrypt_one(&tfm->base, dst, src);
}
static inline unsigned int crypto_cipher_blocksize(struct crypto_cipher *tfm)
{
	return crypto_tfm_alg_blocksize(&tfm->base);
}
static inline u32 crypto_cipher_get_flags(struct crypto_cipher *tfm) { return tfm->base.crt_flags; }
static inline void crypto_cipher_set_flags(struct crypto_cipher *tfm, u32 f) { tfm->base.crt_flags |= f; }
static inline void crypto_cipher_clear_flags(struct crypto_cipher *tfm, u32 f) { tfm->base.crt_flags &= ~f; }

/* Compressor front end. */
static inline struct crypto_comp *crypto_alloc_comp(const char *name, u32 type, u32 mask)
{
	type = (type & ~CRA_TYPE_MASK) | CRA_TYPE_COMPRESS;
	mask |= CRA_TYPE_MASK;
	return reinterpret_cast<struct crypto_comp *>(crypto_alloc_base(name, type, mask));
}
static inline struct crypto_tfm *crypto_comp_tfm(struct crypto_comp *tfm) { return &tfm->base; }
static inline void crypto_free_comp(struct crypto_comp *tfm) { crypto_free_tfm(&tfm->base); }
static inline int crypto_has_comp(const char *name, u32 type, u32 mask)
{
	type = (type & ~CRA_TYPE_MASK) | CRA_TYPE_COMPRESS;
	mask |= CRA_TYPE_MASK;
	return crypto_has_alg(name, type, mask);
}
static inline int crypto_comp_compress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
				       unsigned int *dlen)
{
	return tfm->base.crt_compress.cot_compress(&tfm->base, src, slen, dst, dlen);
}
static inline int crypto_comp_decompress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
					 unsigned int *dlen)
{
	return tfm->base.crt_compress.cot_decompress(&tfm->base, src, slen, dst, dlen);
}
