/*
 * The AEAD kind: key and tag-length setting, transform set-up, registration
 * of algorithms and instances, and the base of IV-generating templates,
 * which wrap an inner AEAD and draw a per-transform salt from the default
 * random-number generator.
 */
#include "internal.h"
#include <varno/crypto/cryptouser.h>
#include <varno/crypto/aead.h>
#include <varno/crypto/rng.h>
#include <varno/crypto/skcipher.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

static_assert(__builtin_offsetof(struct aead_instance, alg.base) == __builtin_offsetof(struct aead_instance, s.base),
	      "an AEAD instance's algorithm record must overlay its crypto_instance");

namespace {

int setkey_unaligned(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_aead_alignmask(tfm);
	struct aead_alg *alg = crypto_aead_alg(tfm);

	return crypto_setkey_aligned(key, keylen, alignmask, alignmask, GFP_ATOMIC,
				     [=](const u8 *k) { return alg->setkey(tfm, k, keylen); });
}

void crypto_aead_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_aead *aead = __crypto_aead_cast(tfm);
	crypto_aead_alg(aead)->exit(aead);
}

int crypto_aead_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_aead *aead = __crypto_aead_cast(tfm);
	struct aead_alg *alg = crypto_aead_alg(aead);

	aead->authsize = alg->maxauthsize;
	if (alg->exit)
		aead->base.exit = crypto_aead_exit_tfm;
	if (alg->init)
		return alg->init(aead);
	return 0;
}

void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct aead_alg *aead = __crypto_aead_alg(alg);

	seq_printf(m, "type         : aead\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRA_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "ivsize       : %u\n", aead->ivsize);
	seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
	seq_printf(m, "geniv        : <none>\n");
}

int crypto_aead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct aead_alg *aead = __crypto_aead_alg(alg);
	return crypto_report_record<struct crypto_report_aead>(skb, CRYPTOCFGA_REPORT_AEAD, [&](auto &r) {
		crypto_report_name(r.type, "aead");
		crypto_report_name(r.geniv, "<none>");
		r.blocksize = alg->cra_blocksize;
		r.maxauthsize = aead->maxauthsize;
		r.ivsize = aead->ivsize;
	});
}

void crypto_aead_free_instance(struct crypto_instance *inst)
{
	struct aead_instance *aead = aead_instance(inst);

	if (!aead->free) {
		inst->tmpl->free(inst);
		return;
	}
	aead->free(aead);
}

int aead_prepare_alg(struct aead_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	if (alg->ivsize > 512 || alg->maxauthsize > 512 || alg->chunksize > 512)
		return -EINVAL;
	if (!alg->chunksize)
		alg->chunksize = base->cra_blocksize;

	base->cra_type = &crypto_aead_type;
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_AEAD;
	return 0;
}

int aead_geniv_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	auto *ctx = static_cast<struct aead_geniv_ctx *>(crypto_aead_ctx(tfm));
	return crypto_aead_setkey(ctx->child, key, keylen);
}

int aead_geniv_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	auto *ctx = static_cast<struct aead_geniv_ctx *>(crypto_aead_ctx(tfm));
	return crypto_aead_setauthsize(ctx->child, authsize);
}

} // namespace

extern "C" {

constinit const struct crypto_type crypto_aead_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init = nullptr,
	.init_tfm = crypto_aead_init_tfm,
	.show = crypto_aead_show,
	.report = crypto_aead_report,
	.lookup = nullptr,
	.free = crypto_aead_free_instance,
	.type = CRA_TYPE_AEAD,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = __builtin_offsetof(struct crypto_aead, base),
};
EXPORT_SYMBOL(crypto_aead_type);

int crypto_aead_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_aead_alignmask(tfm);

	if ((unsigned long)key & alignmask)
		return setkey_unaligned(tfm, key, keylen);
	return crypto_aead_alg(tfm)->setkey(tfm, key, keylen);
}
EXPORT_SYMBOL(crypto_aead_setkey);

int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	struct aead_alg *alg = crypto_aead_alg(tfm);

	if (authsize > alg->maxauthsize)
		return -EINVAL;
	if (alg->setauthsize) {
		int err = alg->setauthsize(tfm, authsize);
		if (err)
			return err;
	}
	tfm->authsize = authsize;
	return 0;
}
EXPORT_SYMBOL(crypto_aead_setauthsize);

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_aead *>(crypto_alloc_tfm(alg_name, &crypto_aead_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_aead);

int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_aead_type;
	return crypto_grab_spawn(&spawn->base, name, type, mask);
}
EXPORT_SYMBOL(crypto_grab_aead);

int crypto_register_aead(struct aead_alg *alg)
{
	int err = aead_prepare_alg(alg);
	if (err)
		return err;
	return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(crypto_register_aead);

void crypto_unregister_aead(struct aead_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(crypto_unregister_aead);

int crypto_register_aeads(struct aead_alg *algs, int count)
{
	int i;
	int ret = 0;

	for (i = 0; i < count; i++) {
		ret = crypto_register_aead(&algs[i]);
		if (ret)
			goto err;
	}
	return 0;

err:
	for (--i; i >= 0; --i)
		crypto_unregister_aead(&algs[i]);
	return ret;
}
EXPORT_SYMBOL(crypto_register_aeads);

void crypto_unregister_aeads(struct aead_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_aead(&algs[i]);
}
EXPORT_SYMBOL(crypto_unregister_aeads);

int aead_register_instance(struct crypto_template *tmpl, struct aead_instance *inst)
{
	int err = aead_prepare_alg(&inst->alg);
	if (err)
		return err;
	return crypto_register_instance(tmpl, aead_crypto_instance(inst));
}
EXPORT_SYMBOL(aead_register_instance);

struct aead_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb, u32 type, u32 mask)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return reinterpret_cast<struct aead_instance *>(algt);
	if ((algt->type ^ CRA_TYPE_AEAD) & algt->mask)
		return static_cast<struct aead_instance *>(ERR_PTR(-EINVAL));

	const char *name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(name))
		return reinterpret_cast<struct aead_instance *>(const_cast<char *>(name));

	struct aead_instance *inst =
		static_cast<struct aead_instance *>(kzalloc(sizeof(*inst) + sizeof(struct crypto_aead_spawn), GFP_KERNEL));
	if (!inst)
		return static_cast<struct aead_instance *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&inst->s.base.list);

	auto *spawn = static_cast<struct crypto_aead_spawn *>(aead_instance_ctx(inst));

	/* A synchronous generator may only wrap a synchronous AEAD. */
	if (algt->mask & ~algt->type & CRA_ASYNC)
		mask |= CRA_ASYNC;

	crypto_set_aead_spawn(spawn, aead_crypto_instance(inst));
	int err = crypto_grab_aead(spawn, name, type, mask);
	if (err) {
		kfree(inst);
		return static_cast<struct aead_instance *>(ERR_PTR(err));
	}

	struct aead_alg *alg = crypto_spawn_aead_alg(spawn);
	unsigned int ivsize = alg->ivsize;
	unsigned int maxauthsize = alg->maxauthsize;

	err = -EINVAL;
	if (ivsize < sizeof(u64))
		goto err_drop_alg;

	err = -ENAMETOOLONG;
	if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->base.cra_name) >=
	    CRYPTO_MAX_ALG_NAME)
		goto err_drop_alg;
	if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
		     alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
		goto err_drop_alg;

	inst->alg.base.cra_flags = alg->base.cra_flags & CRA_ASYNC;
	inst->alg.base.cra_priority = alg->base.cra_priority;
	inst->alg.base.cra_blocksize = alg->base.cra_blocksize;
	inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
	inst->alg.base.cra_ctxsize = sizeof(struct aead_geniv_ctx);

	inst->alg.setkey = aead_geniv_setkey;
	inst->alg.setauthsize = aead_geniv_setauthsize;
	inst->alg.ivsize = ivsize;
	inst->alg.maxauthsize = maxauthsize;
	return inst;

err_drop_alg:
	crypto_drop_aead(spawn);
	kfree(inst);
	return static_cast<struct aead_instance *>(ERR_PTR(err));
}
EXPORT_SYMBOL(aead_geniv_alloc);

void aead_geniv_free(struct aead_instance *inst)
{
	crypto_drop_aead(static_cast<struct crypto_aead_spawn *>(aead_instance_ctx(inst)));
	kfree(inst);
}
EXPORT_SYMBOL(aead_geniv_free);

int aead_init_geniv(struct crypto_aead *aead)
{
	auto *ctx = static_cast<struct aead_geniv_ctx *>(crypto_aead_ctx(aead));
	struct crypto_aead *child;
	int err;

	spin_lock_init(&ctx->lock);

	err = crypto_get_default_rng();
	if (err)
		return err;
	err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_aead_ivsize(aead));
	crypto_put_default_rng();
	if (err)
		return err;

	ctx->sknull = crypto_get_default_null_skcipher();
	if (IS_ERR(ctx->sknull))
		return (int)PTR_ERR(ctx->sknull);

	child = crypto_spawn_aead(static_cast<struct crypto_aead_spawn *>(aead_instance_ctx(aead_alg_instance(aead))));
	if (IS_ERR(child)) {
		crypto_put_default_null_skcipher();
		return (int)PTR_ERR(child);
	}

	ctx->child = child;
	crypto_aead_set_reqsize(aead, crypto_aead_reqsize(child) + sizeof(struct aead_request));
	return 0;
}
EXPORT_SYMBOL(aead_init_geniv);

void aead_exit_geniv(struct crypto_aead *tfm)
{
	auto *ctx = static_cast<struct aead_geniv_ctx *>(crypto_aead_ctx(tfm));

	crypto_free_aead(ctx->child);
	crypto_put_default_null_skcipher();
}
EXPORT_SYMBOL(aead_exit_geniv);

} // extern "C"
