/*
 * The request-based hash kind: its type object, the alignment bounce for
 * unaligned results with its chained completions, the default finup, the
 * hash walk over a request's scatter list, and the adapter that serves
 * every synchronous hash through this interface.
 */
#include "internal.h"
#include <varno/crypto/cryptouser.h>
#include <varno/crypto/ahash.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/highmem.h>
#include <varno/scatterlist.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct ahash_request_priv {
	crypto_completion_t complete;
	void *data;
	u8 *result;
	u32 flags;
	alignas(8) void *ubuf[];
};

inline struct ahash_alg *crypto_ahash_alg(struct crypto_ahash *hash)
{
	return __crypto_ahash_alg(hash->base.__crt_alg);
}

/* ---- the hash walk ---- */

int hash_walk_next(struct crypto_hash_walk *walk)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int offset = walk->offset;
	unsigned int nbytes = walk->entrylen < PAGE_SIZE - offset ? walk->entrylen : (unsigned int)PAGE_SIZE - offset;

	if (walk->flags & CRA_ASYNC)
		walk->data = static_cast<char *>(kmap(walk->pg));
	else
		walk->data = static_cast<char *>(kmap_atomic(walk->pg));
	walk->data += offset;

	if (offset & alignmask) {
		unsigned int unaligned = alignmask + 1 - (offset & alignmask);
		if (nbytes > unaligned)
			nbytes = unaligned;
	}

	walk->entrylen -= nbytes;
	return (int)nbytes;
}

int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
	struct scatterlist *sg;

	/* An empty entry has no chunk to give: a chunk of 0 bytes would read as the end of the walk. */
	while (!walk->sg->length)
		walk->sg = sg_next(walk->sg);
	sg = walk->sg;

	walk->offset = sg->offset;
	walk->pg = sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
	walk->offset = (unsigned int)offset_in_page(walk->offset);
	walk->entrylen = sg->length;

	if (walk->entrylen > walk->total)
		walk->entrylen = walk->total;
	walk->total -= walk->entrylen;

	return hash_walk_next(walk);
}

int crypto_hash_walk_start(struct ahash_request *req, struct crypto_hash_walk *walk, u32 extra)
{
	walk->total = req->nbytes;

	if (!walk->total) {
		walk->entrylen = 0;
		return 0;
	}

	walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
	walk->sg = req->src;
	walk->flags = (req->base.flags & CRT_REQ_MASK) | extra;

	return hash_walk_new_entry(walk);
}

} // namespace

extern "C" {

int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int nbytes = walk->entrylen;

	walk->data -= walk->offset;

	/*
	 * After an unaligned first chunk the rest of the page follows from the
	 * aligned position; when that position is the page end, the walk goes
	 * on from the next page like any other page change.
	 */
	if (nbytes && walk->offset & alignmask && !err && ALIGN(walk->offset, alignmask + 1) < PAGE_SIZE) {
		walk->offset = ALIGN(walk->offset, alignmask + 1);
		nbytes = nbytes < PAGE_SIZE - walk->offset ? nbytes : (unsigned int)PAGE_SIZE - walk->offset;
		walk->entrylen -= nbytes;
		walk->data += walk->offset;
		return (int)nbytes;
	}

	if (walk->flags & CRA_ASYNC)
		kunmap(walk->pg);
	else
		kunmap_atomic(walk->data);

	if (err)
		return err;

	if (nbytes) {
		walk->offset = 0;
		walk->pg++;
		return hash_walk_next(walk);
	}

	if (!walk->total)
		return 0;

	walk->sg = sg_next(walk->sg);
	return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL(crypto_hash_walk_done);

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	return crypto_hash_walk_start(req, walk, 0);
}
EXPORT_SYMBOL(crypto_hash_walk_first);

int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	return crypto_hash_walk_start(req, walk, CRA_ASYNC);
}
EXPORT_SYMBOL(crypto_ahash_walk_first);

/* ---- synchronous hashes through requests ---- */

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes;

	for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
	     nbytes = crypto_hash_walk_done(&walk, crypto_shash_update(desc, reinterpret_cast<const u8 *>(walk.data),
								       (unsigned int)nbytes)))
		;
	return nbytes;
}
EXPORT_SYMBOL(shash_ahash_update);

int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes;

	nbytes = crypto_hash_walk_first(req, &walk);
	if (!nbytes)
		return crypto_shash_final(desc, req->result);

	do {
		nbytes = crypto_hash_walk_last(&walk)
				 ? crypto_shash_finup(desc, reinterpret_cast<const u8 *>(walk.data),
						      (unsigned int)nbytes, req->result)
				 : crypto_shash_update(desc, reinterpret_cast<const u8 *>(walk.data), (unsigned int)nbytes);
		nbytes = crypto_hash_walk_done(&walk, nbytes);
	} while (nbytes > 0);

	return nbytes;
}
EXPORT_SYMBOL(shash_ahash_finup);

int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc)
{
	unsigned int nbytes = req->nbytes;
	struct scatterlist *sg;
	unsigned int offset;
	int err;

	if (nbytes && (sg = req->src, offset = sg->offset, nbytes < (unsigned int)(PAGE_SIZE - offset)) &&
	    nbytes < sg->length) {
		u8 *data = static_cast<u8 *>(kmap_atomic(sg_page(sg)));
		err = crypto_shash_digest(desc, data + offset, nbytes, req->result);
		kunmap_atomic(data);
	} else {
		err = crypto_shash_init(desc) ?: shash_ahash_finup(req, desc);
	}
	return err;
}
EXPORT_SYMBOL(shash_ahash_digest);

} // extern "C"

namespace {

struct crypto_shash **inner_shash(struct crypto_ahash *tfm)
{
	return static_cast<struct crypto_shash **>(crypto_ahash_ctx(tfm));
}

struct shash_desc *req_desc(struct ahash_request *req)
{
	return static_cast<struct shash_desc *>(ahash_request_ctx(req));
}

int shash_async_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_shash_setkey(*inner_shash(tfm), key, keylen);
}

int shash_async_init(struct ahash_request *req)
{
	struct shash_desc *desc = req_desc(req);
	desc->tfm = *inner_shash(crypto_ahash_reqtfm(req));
	desc->flags = req->base.flags;
	return crypto_shash_init(desc);
}

int shash_async_update(struct ahash_request *req) { return shash_ahash_update(req, req_desc(req)); }

int shash_async_final(struct ahash_request *req) { return crypto_shash_final(req_desc(req), req->result); }

int shash_async_finup(struct ahash_request *req)
{
	struct shash_desc *desc = req_desc(req);
	desc->tfm = *inner_shash(crypto_ahash_reqtfm(req));
	desc->flags = req->base.flags;
	return shash_ahash_finup(req, desc);
}

int shash_async_digest(struct ahash_request *req)
{
	struct shash_desc *desc = req_desc(req);
	desc->tfm = *inner_shash(crypto_ahash_reqtfm(req));
	desc->flags = req->base.flags;
	return shash_ahash_digest(req, desc);
}

int shash_async_export(struct ahash_request *req, void *out) { return crypto_shash_export(req_desc(req), out); }

int shash_async_import(struct ahash_request *req, const void *in)
{
	struct shash_desc *desc = req_desc(req);
	desc->tfm = *inner_shash(crypto_ahash_reqtfm(req));
	desc->flags = req->base.flags;
	return crypto_shash_import(desc, in);
}

void crypto_exit_shash_ops_async(struct crypto_tfm *tfm)
{
	crypto_free_shash(*inner_shash(__crypto_ahash_cast(tfm)));
}

int crypto_init_shash_ops_async(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct shash_alg *alg = __crypto_shash_alg(calg);
	struct crypto_ahash *crt = __crypto_ahash_cast(tfm);

	if (!crypto_mod_get(calg))
		return -EAGAIN;

	auto *shash = static_cast<struct crypto_shash *>(crypto_create_tfm(calg, &crypto_shash_type));
	if (IS_ERR(shash)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(shash);
	}

	*inner_shash(crt) = shash;
	tfm->exit = crypto_exit_shash_ops_async;

	crt->init = shash_async_init;
	crt->update = shash_async_update;
	crt->final = shash_async_final;
	crt->finup = shash_async_finup;
	crt->digest = shash_async_digest;
	crt->setkey = shash_async_setkey;

	crt->has_setkey = alg->setkey != shash_no_setkey;

	if (alg->export_)
		crt->export_ = shash_async_export;
	if (alg->import)
		crt->import = shash_async_import;

	crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(shash);
	return 0;
}

/* ---- the alignment bounce ---- */

int ahash_nosetkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }
int ahash_no_export(struct ahash_request *req, void *out) { return -ENOSYS; }
int ahash_no_import(struct ahash_request *req, const void *in) { return -ENOSYS; }

int ahash_setkey_unaligned(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_ahash_alignmask(tfm);

	return crypto_setkey_aligned(key, keylen, alignmask, alignmask, GFP_KERNEL,
				     [=](const u8 *k) { return tfm->setkey(tfm, k, keylen); });
}

int ahash_save_req(struct ahash_request *req, crypto_completion_t cplt)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	unsigned long alignmask = crypto_ahash_alignmask(tfm);
	unsigned int ds = crypto_ahash_digestsize(tfm);

	auto *priv = static_cast<struct ahash_request_priv *>(
		kmalloc(sizeof(struct ahash_request_priv) + ds + (alignmask & ~(8UL - 1)),
			(req->base.flags & CRT_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC));
	if (!priv)
		return -ENOMEM;

	priv->result = req->result;
	priv->complete = req->base.complete;
	priv->data = req->base.data;
	priv->flags = req->base.flags;

	req->result = reinterpret_cast<u8 *>(ALIGN((unsigned long)priv->ubuf, alignmask + 1));
	req->base.complete = cplt;
	req->base.data = req;
	req->priv = priv;
	return 0;
}

void ahash_restore_req(struct ahash_request *req, int err)
{
	auto *priv = static_cast<struct ahash_request_priv *>(req->priv);

	if (!err)
		memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));

	req->result = priv->result;
	req->base.complete = priv->complete;
	req->base.data = priv->data;
	req->base.flags = priv->flags;
	req->priv = nullptr;

	kzfree(priv);
}

void ahash_notify_einprogress(struct ahash_request *req)
{
	auto *priv = static_cast<struct ahash_request_priv *>(req->priv);
	struct crypto_async_request oreq;

	oreq.data = priv->data;
	priv->complete(&oreq, -EINPROGRESS);
}

void ahash_op_unaligned_done(struct crypto_async_request *req, int err)
{
	auto *areq = static_cast<struct ahash_request *>(req->data);

	if (err == -EINPROGRESS) {
		ahash_notify_einprogress(areq);
		return;
	}

	ahash_restore_req(areq, err);
	areq->base.complete(&areq->base, err);
}

/*
 * Whether an operation will finish through the completion. The flags are
 * the ones read before the operation started: once it has gone
 * asynchronous, its completion may already have handed the request back to
 * the caller, who may reuse it.
 */
inline bool went_async(int err, u32 flags)
{
	return err == -EINPROGRESS || (err == -EBUSY && (flags & CRT_REQ_MAY_BACKLOG));
}

int ahash_op_unaligned(struct ahash_request *req, int (*op)(struct ahash_request *))
{
	int err = ahash_save_req(req, ahash_op_unaligned_done);
	if (err)
		return err;

	u32 flags = req->base.flags;
	err = op(req);
	if (went_async(err, flags))
		return err;

	ahash_restore_req(req, err);
	return err;
}

int crypto_ahash_op(struct ahash_request *req, int (*op)(struct ahash_request *))
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	unsigned long alignmask = crypto_ahash_alignmask(tfm);

	if ((unsigned long)req->result & alignmask)
		return ahash_op_unaligned(req, op);
	return op(req);
}

void ahash_def_finup_done2(struct crypto_async_request *req, int err)
{
	auto *areq = static_cast<struct ahash_request *>(req->data);

	if (err == -EINPROGRESS)
		return;

	ahash_restore_req(areq, err);
	areq->base.complete(&areq->base, err);
}

int ahash_def_finup_finish1(struct ahash_request *req, int err)
{
	if (!err) {
		req->base.complete = ahash_def_finup_done2;

		u32 flags = req->base.flags;
		err = crypto_ahash_reqtfm(req)->final(req);
		if (went_async(err, flags))
			return err;
	}

	ahash_restore_req(req, err);
	return err;
}

void ahash_def_finup_done1(struct crypto_async_request *req, int err)
{
	auto *areq = static_cast<struct ahash_request *>(req->data);

	if (err == -EINPROGRESS) {
		ahash_notify_einprogress(areq);
		return;
	}

	areq->base.flags &= ~CRT_REQ_MAY_SLEEP;
	bool final_called = !err;
	u32 flags = areq->base.flags;

	/*
	 * A final gone asynchronous is told by its result, not by the saved
	 * record: its completion may already have run on another processor,
	 * restored the request and handed it back to the caller.
	 */
	err = ahash_def_finup_finish1(areq, err);
	if (final_called && went_async(err, flags))
		return;

	areq->base.complete(&areq->base, err);
}

int ahash_def_finup(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	int err = ahash_save_req(req, ahash_def_finup_done1);
	if (err)
		return err;

	u32 flags = req->base.flags;
	err = tfm->update(req);
	if (went_async(err, flags))
		return err;

	return ahash_def_finup_finish1(req, err);
}

/* ---- the type ---- */

int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
	struct ahash_alg *alg = crypto_ahash_alg(hash);

	hash->setkey = ahash_nosetkey;
	hash->has_setkey = false;
	hash->export_ = ahash_no_export;
	hash->import = ahash_no_import;

	if (tfm->__crt_alg->cra_type != &crypto_ahash_type)
		return crypto_init_shash_ops_async(tfm);

	hash->init = alg->init;
	hash->update = alg->update;
	hash->final = alg->final;
	hash->finup = alg->finup ?: ahash_def_finup;
	hash->digest = alg->digest;

	if (alg->setkey) {
		hash->setkey = alg->setkey;
		hash->has_setkey = true;
	}
	if (alg->export_)
		hash->export_ = alg->export_;
	if (alg->import)
		hash->import = alg->import;
	return 0;
}

unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
	if (alg->cra_type != &crypto_ahash_type)
		return sizeof(struct crypto_shash *);
	return crypto_alg_extsize(alg);
}

void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : ahash\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRA_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

int crypto_ahash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_record<struct crypto_report_hash>(skb, CRYPTOCFGA_REPORT_HASH, [&](auto &r) {
		crypto_report_name(r.type, "ahash");
		r.blocksize = alg->cra_blocksize;
		r.digestsize = __crypto_hash_alg_common(alg)->digestsize;
	});
}

int ahash_prepare_alg(struct ahash_alg *alg)
{
	struct crypto_alg *base = &alg->halg.base;

	if (alg->halg.digestsize > HASH_MAX_STATESIZE || alg->halg.statesize > HASH_MAX_STATESIZE ||
	    alg->halg.statesize == 0)
		return -EINVAL;

	base->cra_type = &crypto_ahash_type;
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_AHASH;
	return 0;
}

} // namespace

extern "C" {

constinit const struct crypto_type crypto_ahash_type = {
	.ctxsize = nullptr,
	.extsize = crypto_ahash_extsize,
	.init = nullptr,
	.init_tfm = crypto_ahash_init_tfm,
	.show = crypto_ahash_show,
	.report = crypto_ahash_report,
	.lookup = nullptr,
	.free = nullptr,
	.type = CRA_TYPE_AHASH,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_AHASH_MASK,
	.tfmsize = __builtin_offsetof(struct crypto_ahash, base),
};
EXPORT_SYMBOL(crypto_ahash_type);

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_ahash_alignmask(tfm);

	if ((unsigned long)key & alignmask)
		return ahash_setkey_unaligned(tfm, key, keylen);
	return tfm->setkey(tfm, key, keylen);
}
EXPORT_SYMBOL(crypto_ahash_setkey);

int crypto_ahash_final(struct ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final); }
EXPORT_SYMBOL(crypto_ahash_final);

int crypto_ahash_finup(struct ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup); }
EXPORT_SYMBOL(crypto_ahash_finup);

int crypto_ahash_digest(struct ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest); }
EXPORT_SYMBOL(crypto_ahash_digest);

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_ahash *>(crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_ahash);

int crypto_has_ahash(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_ahash_type, type, mask);
}
EXPORT_SYMBOL(crypto_has_ahash);

int crypto_register_ahash(struct ahash_alg *alg)
{
	int err = ahash_prepare_alg(alg);
	if (err)
		return err;
	return crypto_register_alg(&alg->halg.base);
}
EXPORT_SYMBOL(crypto_register_ahash);

int crypto_unregister_ahash(struct ahash_alg *alg) { return crypto_unregister_alg(&alg->halg.base); }
EXPORT_SYMBOL(crypto_unregister_ahash);

int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst)
{
	int err = ahash_prepare_alg(&inst->alg);
	if (err)
		return err;
	return crypto_register_instance(tmpl, reinterpret_cast<struct crypto_instance *>(&inst->alg.halg.base));
}
EXPORT_SYMBOL(ahash_register_instance);

void ahash_free_instance(struct crypto_instance *inst)
{
	crypto_drop_spawn(static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst)));
	kfree(reinterpret_cast<char *>(inst) - __builtin_offsetof(struct ahash_alg, halg.base));
}
EXPORT_SYMBOL(ahash_free_instance);

int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
			    struct crypto_instance *inst)
{
	return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_ahash_type);
}
EXPORT_SYMBOL(crypto_init_ahash_spawn);

struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
	return IS_ERR(alg) ? reinterpret_cast<struct hash_alg_common *>(alg) : __crypto_hash_alg_common(alg);
}
EXPORT_SYMBOL(ahash_attr_alg);

bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg)
{
	struct crypto_alg *alg = &halg->base;

	if (alg->cra_type != &crypto_ahash_type)
		return __crypto_shash_alg(alg)->setkey != shash_no_setkey;
	return __crypto_ahash_alg(alg)->setkey != nullptr;
}
EXPORT_SYMBOL(crypto_hash_alg_has_setkey);

} // extern "C"
