/*
 * The public-key and key-agreement kinds: their type objects bind nothing
 * per transform, so users call the algorithm's operations through it.
 */
#include "internal.h"
#include <varno/crypto/cryptouser.h>
#include <varno/crypto/akcipher.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/seq_file.h>

static_assert(__builtin_offsetof(struct akcipher_instance, alg.base) ==
		      __builtin_offsetof(struct akcipher_instance, s.base),
	      "a public-key instance's algorithm record must overlay its crypto_instance");

namespace {

void crypto_akcipher_exit_tfm(struct crypto_tfm *tfm)
{
	auto *akcipher = reinterpret_cast<struct crypto_akcipher *>(tfm);
	crypto_akcipher_alg(akcipher)->exit(akcipher);
}

int crypto_akcipher_init_tfm(struct crypto_tfm *tfm)
{
	auto *akcipher = reinterpret_cast<struct crypto_akcipher *>(tfm);
	struct akcipher_alg *alg = crypto_akcipher_alg(akcipher);

	if (alg->exit)
		tfm->exit = crypto_akcipher_exit_tfm;
	if (alg->init)
		return alg->init(akcipher);
	return 0;
}

void crypto_akcipher_free_instance(struct crypto_instance *inst)
{
	struct akcipher_instance *akcipher = akcipher_instance(inst);
	akcipher->free(akcipher);
}

void crypto_akcipher_show(struct seq_file *m, struct crypto_alg *alg) { seq_printf(m, "type         : akcipher\n"); }

int crypto_akcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_record<struct crypto_report_akcipher>(
		skb, CRYPTOCFGA_REPORT_AKCIPHER, [&](auto &r) { crypto_report_name(r.type, "akcipher"); });
}

void crypto_kpp_exit_tfm(struct crypto_tfm *tfm)
{
	auto *kpp = reinterpret_cast<struct crypto_kpp *>(tfm);
	crypto_kpp_alg(kpp)->exit(kpp);
}

int crypto_kpp_init_tfm(struct crypto_tfm *tfm)
{
	auto *kpp = reinterpret_cast<struct crypto_kpp *>(tfm);
	struct kpp_alg *alg = crypto_kpp_alg(kpp);

	if (alg->exit)
		tfm->exit = crypto_kpp_exit_tfm;
	if (alg->init)
		return alg->init(kpp);
	return 0;
}

void crypto_kpp_show(struct seq_file *m, struct crypto_alg *alg) { seq_printf(m, "type         : kpp\n"); }

int crypto_kpp_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_record<struct crypto_report_kpp>(skb, CRYPTOCFGA_REPORT_KPP,
							      [&](auto &r) { crypto_report_name(r.type, "kpp"); });
}

void akcipher_prepare_alg(struct akcipher_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	base->cra_type = &crypto_akcipher_type;
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_AKCIPHER;
}

} // namespace

extern "C" {

constinit const struct crypto_type crypto_akcipher_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init = nullptr,
	.init_tfm = crypto_akcipher_init_tfm,
	.show = crypto_akcipher_show,
	.report = crypto_akcipher_report,
	.lookup = nullptr,
	.free = crypto_akcipher_free_instance,
	.type = CRA_TYPE_AKCIPHER,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = 0,
};
EXPORT_SYMBOL(crypto_akcipher_type);

constinit const struct crypto_type crypto_kpp_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init = nullptr,
	.init_tfm = crypto_kpp_init_tfm,
	.show = crypto_kpp_show,
	.report = crypto_kpp_report,
	.lookup = nullptr,
	.free = nullptr,
	.type = CRA_TYPE_KPP,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = 0,
};
EXPORT_SYMBOL(crypto_kpp_type);

struct crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_akcipher *>(crypto_alloc_tfm(alg_name, &crypto_akcipher_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_akcipher);

int crypto_grab_akcipher(struct crypto_akcipher_spawn *spawn, const char *name, u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_akcipher_type;
	return crypto_grab_spawn(&spawn->base, name, type, mask);
}
EXPORT_SYMBOL(crypto_grab_akcipher);

int crypto_register_akcipher(struct akcipher_alg *alg)
{
	akcipher_prepare_alg(alg);
	return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(crypto_register_akcipher);

void crypto_unregister_akcipher(struct akcipher_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(crypto_unregister_akcipher);

int akcipher_register_instance(struct crypto_template *tmpl, struct akcipher_instance *inst)
{
	akcipher_prepare_alg(&inst->alg);
	return crypto_register_instance(tmpl, akcipher_crypto_instance(inst));
}
EXPORT_SYMBOL(akcipher_register_instance);

struct crypto_kpp *crypto_alloc_kpp(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_kpp *>(crypto_alloc_tfm(alg_name, &crypto_kpp_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_kpp);

int crypto_register_kpp(struct kpp_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	base->cra_type = &crypto_kpp_type;
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_KPP;
	return crypto_register_alg(base);
}
EXPORT_SYMBOL(crypto_register_kpp);

void crypto_unregister_kpp(struct kpp_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(crypto_unregister_kpp);

} // extern "C"
