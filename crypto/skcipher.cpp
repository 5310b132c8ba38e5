/*
 * The skcipher front end: one request interface for symmetric multi-block
 * ciphers, over native skcipher algorithms or a wrapped synchronous block
 * cipher of the older kind.
 */
#include "internal.h"
#include <varno/crypto/cryptouser.h>
#include <varno/crypto/skcipher.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Puts one skcipher request interface in front of two sorts of algorithm. Allocation goes through
// crypto_skcipher_type2, whose init_tfm hook fills in the transform's operations: a native
// skcipher_alg has its own crypt functions installed and its setkey guarded by length and
// alignment checks, while an older cipher gets an inner transform and adapters that translate the
// request. The inner pointer is kept in the outer transform's context, so the size, init and exit
// hooks must agree on which sort is in use. Registration normalises the skcipher_alg before
// handing its embedded base to the generic code.
inline struct skcipher_alg *crypto_skcipher_alg(struct crypto_skcipher *tfm)
{
	return reinterpret_cast<struct skcipher_alg *>(reinterpret_cast<char *>(tfm->base.__crt_alg) -
						       __builtin_offsetof(struct skcipher_alg, base));
}

// Valid for wrapped ciphers alone: their context is exactly one pointer, the inner transform that
// the outer one owns. For a native algorithm the same memory is the cipher's own context.
inline struct crypto_tfm **inner_tfm(struct crypto_skcipher *tfm)
{
	return static_cast<struct crypto_tfm **>(crypto_tfm_ctx(&tfm->base));
}

// Must list the same kinds that crypto_skcipher_init_tfm sends to the two wrapping init functions.
// A kind missing here would get its context sized from the algorithm, not for the pointer that
// init stores there.
bool wraps_older_kind(const struct crypto_alg *alg)
{
	return alg->cra_type == &crypto_blkcipher_type || alg->cra_type == &crypto_ablkcipher_type ||
	       alg->cra_type == &crypto_givcipher_type;
}

unsigned int crypto_skcipher_extsize(struct crypto_alg *alg)
{
	if (wraps_older_kind(alg))
		return sizeof(struct crypto_tfm *);
	return crypto_alg_extsize(alg);
}

// Passes the key to the inner cipher, with request flags copied inwards beforehand and result
// flags copied outwards afterwards, so the caller sees a reason such as a weak key on the
// transform it holds.
int skcipher_setkey_blkcipher(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_tfm *blkcipher = *inner_tfm(tfm);
	int err;

	// Clearing first drops result bits left by an earlier setkey, which would otherwise be
	// reported again for this key.
	blkcipher->crt_flags = 0;
	blkcipher->crt_flags |= tfm->base.crt_flags & CRT_REQ_MASK;
	err = blkcipher->crt_blkcipher.setkey(blkcipher, key, keylen);
	tfm->base.crt_flags |= blkcipher->crt_flags & CRT_RES_MASK;
	return err;
}

// Translates a request into the older descriptor form. The descriptor can live on the stack
// because the blkcipher call is synchronous. It carries the caller's IV pointer, not a copy, and
// the older operations take the destination before the source.
int skcipher_crypt_blkcipher(struct skcipher_request *req,
			     int (*crypt)(struct blkcipher_desc *, struct scatterlist *, struct scatterlist *,
					  unsigned int))
{
	struct crypto_tfm *blkcipher = *inner_tfm(crypto_skcipher_reqtfm(req));
	struct blkcipher_desc desc = {
		.tfm = reinterpret_cast<struct crypto_blkcipher *>(blkcipher),
		.info = req->iv,
		.flags = req->base.flags,
	};
	return crypt(&desc, req->dst, req->src, req->cryptlen);
}

int skcipher_encrypt_blkcipher(struct skcipher_request *req)
{
	struct crypto_tfm *blkcipher = *inner_tfm(crypto_skcipher_reqtfm(req));
	return skcipher_crypt_blkcipher(req, blkcipher->crt_blkcipher.encrypt);
}

int skcipher_decrypt_blkcipher(struct skcipher_request *req)
{
	struct crypto_tfm *blkcipher = *inner_tfm(crypto_skcipher_reqtfm(req));
	return skcipher_crypt_blkcipher(req, blkcipher->crt_blkcipher.decrypt);
}

void crypto_exit_skcipher_ops_blkcipher(struct crypto_tfm *tfm)
{
	crypto_free_tfm(*inner_tfm(__crypto_skcipher_cast(tfm)));
}

// The inner transform is a second user of the same algorithm, so it takes a reference of its own,
// which is given back here if the allocation fails. No reqsize is set, as the blkcipher path keeps
// nothing in the request context.
int crypto_init_skcipher_ops_blkcipher(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);

	if (!crypto_mod_get(calg))
		return -EAGAIN;

	// The type is pinned to blkcipher because the adapters call through crt_blkcipher, which has
	// to be the operation set this inner transform was built with.
	struct crypto_tfm *blkcipher = __crypto_alloc_tfm(calg, CRA_TYPE_BLKCIPHER, CRA_TYPE_MASK);
	if (IS_ERR(blkcipher)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(blkcipher);
	}

	*inner_tfm(skcipher) = blkcipher;
	// Installed only once the inner pointer is stored, so the exit hook finds a transform to free
	// and not an unset context.
	tfm->exit = crypto_exit_skcipher_ops_blkcipher;

	skcipher->setkey = skcipher_setkey_blkcipher;
	skcipher->encrypt = skcipher_encrypt_blkcipher;
	skcipher->decrypt = skcipher_decrypt_blkcipher;

	skcipher->ivsize = calg->cra_u.blkcipher.ivsize;
	skcipher->keysize = calg->cra_u.blkcipher.max_keysize;
	return 0;
}

// Reached when the key pointer misses the cipher's alignment. The helper passes the lambda a key
// pointer k to use in place of the caller's, and GFP_ATOMIC keeps the path usable where sleeping
// is not allowed.
int skcipher_setkey_unaligned(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(&tfm->base);
	struct skcipher_alg *cipher = crypto_skcipher_alg(tfm);

	return crypto_setkey_aligned(key, keylen, alignmask, alignmask, GFP_ATOMIC,
				     [=](const u8 *k) { return cipher->setkey(tfm, k, keylen); });
}

// Range check for native algorithms. With limits of 16 and 32, lengths 15 and 33 are refused here
// with a flag and -EINVAL, while 20 gets through and is left for the cipher's own setkey to judge.
int skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct skcipher_alg *cipher = crypto_skcipher_alg(tfm);
	unsigned long alignmask = crypto_tfm_alg_alignmask(&tfm->base);

	if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
		tfm->base.crt_flags |= CRT_RES_BAD_KEY_LEN;
		return -EINVAL;
	}

	// The mask is the alignment less one. With a mask of 15, an address ending in 0x8 leaves 8 and
	// takes the unaligned path, while one ending in 0x0 goes straight to the cipher.
	if ((unsigned long)key & alignmask)
		return skcipher_setkey_unaligned(tfm, key, keylen);
	return cipher->setkey(tfm, key, keylen);
}

// Needs no null check on exit, since the init hook installs this function only when the algorithm
// has one.
void crypto_skcipher_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
	crypto_skcipher_alg(skcipher)->exit(skcipher);
}

// Same flag round trip as the blkcipher variant: request bits go in, result bits come back, and
// whatever the inner transform held before is cleared first.
int skcipher_setkey_ablkcipher(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_tfm *ablkcipher = *inner_tfm(tfm);
	int err;

	ablkcipher->crt_flags = 0;
	ablkcipher->crt_flags |= tfm->base.crt_flags & CRT_REQ_MASK;
	err = ablkcipher->crt_ablkcipher.setkey(__crypto_ablkcipher_cast(ablkcipher), key, keylen);
	tfm->base.crt_flags |= ablkcipher->crt_flags & CRT_RES_MASK;
	return err;
}

/* The inner request lives in the outer one's context; a late completion reaches the caller directly. */
int skcipher_crypt_ablkcipher(struct skcipher_request *req, bool enc)
{
	struct crypto_tfm *ablkcipher = *inner_tfm(crypto_skcipher_reqtfm(req));
	auto *subreq = static_cast<struct ablkcipher_request *>(skcipher_request_ctx(req));

	subreq->base.tfm = ablkcipher;
	// The outer request's flags go along as well, so the inner cipher works under the same
	// permission to sleep or to queue in the backlog.
	ablkcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	ablkcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, req->iv);
	return enc ? ablkcipher->crt_ablkcipher.encrypt(subreq) : ablkcipher->crt_ablkcipher.decrypt(subreq);
}

int skcipher_encrypt_ablkcipher(struct skcipher_request *req) { return skcipher_crypt_ablkcipher(req, true); }
int skcipher_decrypt_ablkcipher(struct skcipher_request *req) { return skcipher_crypt_ablkcipher(req, false); }

void crypto_exit_skcipher_ops_ablkcipher(struct crypto_tfm *tfm)
{
	crypto_free_tfm(*inner_tfm(__crypto_skcipher_cast(tfm)));
}

int crypto_init_skcipher_ops_ablkcipher(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);

	if (!crypto_mod_get(calg))
		return -EAGAIN;

	// A zero type and mask put no restriction on the kind, so the inner transform keeps the
	// asynchronous operations that the adapters call through crt_ablkcipher.
	struct crypto_tfm *ablkcipher = __crypto_alloc_tfm(calg, 0, 0);
	if (IS_ERR(ablkcipher)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(ablkcipher);
	}

	*inner_tfm(skcipher) = ablkcipher;
	tfm->exit = crypto_exit_skcipher_ops_ablkcipher;

	skcipher->setkey = skcipher_setkey_ablkcipher;
	skcipher->encrypt = skcipher_encrypt_ablkcipher;
	skcipher->decrypt = skcipher_decrypt_ablkcipher;

	skcipher->ivsize = ablkcipher->crt_ablkcipher.ivsize;
	// The outer request's context must hold the inner request and, behind it, that cipher's own
	// request context. If the inner reqsize is 64, the outer one is 64 plus the size of struct
	// ablkcipher_request; anything smaller would let the inner cipher write past the allocation.
	skcipher->reqsize = ablkcipher->crt_ablkcipher.reqsize + (unsigned int)sizeof(struct ablkcipher_request);
	skcipher->keysize = calg->cra_u.ablkcipher.max_keysize;
	return 0;
}

// Chooses the operations by the algorithm's cra_type. The wrapped kinds must be handled first,
// because converting the base to a skcipher_alg is meaningful only when the base really is
// embedded in one.
int crypto_skcipher_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);

	if (tfm->__crt_alg->cra_type == &crypto_blkcipher_type)
		return crypto_init_skcipher_ops_blkcipher(tfm);
	if (tfm->__crt_alg->cra_type == &crypto_ablkcipher_type || tfm->__crt_alg->cra_type == &crypto_givcipher_type)
		return crypto_init_skcipher_ops_ablkcipher(tfm);

	struct skcipher_alg *alg = crypto_skcipher_alg(skcipher);
	skcipher->setkey = skcipher_setkey;
	skcipher->encrypt = alg->encrypt;
	skcipher->decrypt = alg->decrypt;
	skcipher->ivsize = alg->ivsize;
	skcipher->keysize = alg->max_keysize;

	// Both hooks are optional. The exit hook goes in before init runs, and the result of init
	// becomes the result of the whole set-up.
	if (alg->exit)
		skcipher->base.exit = crypto_skcipher_exit_tfm;
	if (alg->init)
		return alg->init(skcipher);
	return 0;
}

void crypto_skcipher_free_instance(struct crypto_instance *inst)
{
	/* An skcipher instance begins with its own release operation. */
	auto *si = reinterpret_cast<struct skcipher_instance *>(reinterpret_cast<char *>(inst) -
								__builtin_offsetof(struct skcipher_instance, s.base));
	si->free(si);
}

// Subtracting the member offset recovers the skcipher_alg from its base. That holds because this
// callback belongs to crypto_skcipher_type2, the type that skcipher_prepare_alg gives to
// algorithms embedded that way.
void crypto_skcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	auto *skcipher = reinterpret_cast<struct skcipher_alg *>(reinterpret_cast<char *>(alg) -
								 __builtin_offsetof(struct skcipher_alg, base));
	seq_printf(m, "type         : skcipher\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRA_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", skcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", skcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", skcipher->ivsize);
	seq_printf(m, "chunksize    : %u\n", skcipher->chunksize);
}

int crypto_skcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	auto *skcipher = reinterpret_cast<struct skcipher_alg *>(reinterpret_cast<char *>(alg) -
								 __builtin_offsetof(struct skcipher_alg, base));
	return crypto_report_record<struct crypto_report_blkcipher>(skb, CRYPTOCFGA_REPORT_BLKCIPHER, [&](auto &r) {
		crypto_report_name(r.type, "skcipher");
		crypto_report_name(r.geniv, "<none>");
		r.blocksize = alg->cra_blocksize;
		r.min_keysize = skcipher->min_keysize;
		r.max_keysize = skcipher->max_keysize;
		r.ivsize = skcipher->ivsize;
	});
}

// Has to run before registration, on single algorithms and template instances alike. An IV or
// chunk size above 512 is refused, and a chunk size of 0 becomes the block size, so 0 with 16-byte
// blocks is stored as 16. The type bits are replaced, while other flags such as CRA_ASYNC survive.
int skcipher_prepare_alg(struct skcipher_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	if (alg->ivsize > 512 || alg->chunksize > 512)
		return -EINVAL;
	if (!alg->chunksize)
		alg->chunksize = base->cra_blocksize;

	base->cra_type = &crypto_skcipher_type2;
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_SKCIPHER;
	return 0;
}

} // namespace

extern "C" {

// maskset is the coarser blkcipher mask and not the full type mask, so a lookup can also return
// the older kinds that init_tfm wraps. tfmsize is the number of bytes that lie ahead of the
// embedded crypto_tfm in struct crypto_skcipher.
constinit const struct crypto_type crypto_skcipher_type2 = {
	.ctxsize = nullptr,
	.extsize = crypto_skcipher_extsize,
	.init = nullptr,
	.init_tfm = crypto_skcipher_init_tfm,
	.show = crypto_skcipher_show,
	.report = crypto_skcipher_report,
	.lookup = nullptr,
	.free = crypto_skcipher_free_instance,
	.type = CRA_TYPE_SKCIPHER,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_BLKCIPHER_MASK,
	.tfmsize = __builtin_offsetof(struct crypto_skcipher, base),
};
EXPORT_SYMBOL(crypto_skcipher_type2);

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_skcipher *>(crypto_alloc_tfm(alg_name, &crypto_skcipher_type2, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_skcipher);

int crypto_has_skcipher2(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_skcipher_type2, type, mask);
}
EXPORT_SYMBOL(crypto_has_skcipher2);

int crypto_register_skcipher(struct skcipher_alg *alg)
{
	int err = skcipher_prepare_alg(alg);
	if (err)
		return err;
	return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(crypto_register_skcipher);

void crypto_unregister_skcipher(struct skcipher_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(crypto_unregister_skcipher);

/* All or nothing: a failure takes back the ones registered before it. */
int crypto_register_skciphers(struct skcipher_alg *algs, int count)
{
	int i;
	int ret = 0;

	for (i = 0; i < count; i++) {
		ret = crypto_register_skcipher(&algs[i]);
		if (ret)
			goto err;
	}
	return 0;

err:
	// Here i is the entry that failed and was not registered, so the walk starts one below it: a
	// failure at index 2 unregisters 1 and then 0.
	for (--i; i >= 0; --i)
		crypto_unregister_skcipher(&algs[i]);
	return ret;
}
EXPORT_SYMBOL(crypto_register_skciphers);

void crypto_unregister_skciphers(struct skcipher_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_skcipher(&algs[i]);
}
EXPORT_SYMBOL(crypto_unregister_skciphers);

int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask)
{
	// The frontend has to be set before the grab, which takes only the name, type and mask and so
	// relies on the spawn for the kind of algorithm to look for.
	spawn->base.frontend = &crypto_skcipher_type2;
	return crypto_grab_spawn(&spawn->base, name, type, mask);
}
EXPORT_SYMBOL(crypto_grab_skcipher);

int skcipher_register_instance(struct crypto_template *tmpl, struct skcipher_instance *inst)
{
	int err = skcipher_prepare_alg(&inst->alg);
	if (err)
		return err;
	return crypto_register_instance(tmpl, skcipher_crypto_instance(inst));
}
EXPORT_SYMBOL(skcipher_register_instance);

} // extern "C"
