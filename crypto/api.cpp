/*
 * Finding algorithms (by generic or driver name, type and mask), the larvals
 * that stand in for an algorithm being built or tested, and turning a
 * registry entry into a transform and back.
 */
#include "internal.h"
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kmod.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {

constinit LIST_HEAD(crypto_alg_list);
EXPORT_SYMBOL(crypto_alg_list);
constinit DECLARE_RWSEM(crypto_alg_sem);
EXPORT_SYMBOL(crypto_alg_sem);
/* Set up before any notifier joins (its domain needs per-CPU memory). */
constinit struct srcu_notifier_head crypto_chain;
EXPORT_SYMBOL(crypto_chain);

int __init crypto_chain_init(void)
{
	srcu_init_notifier_head(&crypto_chain);
	return 0;
}
core_initcall(crypto_chain_init);

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
	return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}
EXPORT_SYMBOL(crypto_mod_get);

void crypto_mod_put(struct crypto_alg *alg)
{
	struct module *module = alg->cra_module;
	crypto_alg_put(alg);
	module_put(module);
}
EXPORT_SYMBOL(crypto_mod_put);

} // extern "C"

namespace {

void crypto_larval_destroy(struct crypto_alg *alg)
{
	struct crypto_larval *larval = crypto_larval_of(alg);

	BUG_ON(!crypto_is_larval(alg));
	if (larval->adult)
		crypto_mod_put(larval->adult);
	kfree(larval);
}


struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);
	if (IS_ERR(larval))
		return reinterpret_cast<struct crypto_alg *>(larval);

	/* One reference for the list, one for the caller. */
	atomic_set(&larval->alg.cra_refcnt, 2);

	down_write(&crypto_alg_sem);
	struct crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
	if (!alg) {
		alg = &larval->alg;
		list_add(&alg->cra_list, &crypto_alg_list);
	}
	up_write(&crypto_alg_sem);

	if (alg != &larval->alg) {
		kfree(larval);
		if (crypto_is_larval(alg))
			alg = crypto_larval_wait(alg);
	}
	return alg;
}

} // namespace

extern "C" {

struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
	auto *larval = static_cast<struct crypto_larval *>(kzalloc(sizeof(struct crypto_larval), GFP_KERNEL));
	if (!larval)
		return static_cast<struct crypto_larval *>(ERR_PTR(-ENOMEM));

	larval->mask = mask;
	larval->alg.cra_flags = CRA_LARVAL | type;
	larval->alg.cra_priority = -1;
	larval->alg.cra_destroy = crypto_larval_destroy;
	INIT_LIST_HEAD(&larval->alg.cra_list);
	INIT_LIST_HEAD(&larval->alg.cra_users);

	strscpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
	init_completion(&larval->completion);
	return larval;
}
EXPORT_SYMBOL(crypto_larval_alloc);

void crypto_larval_kill(struct crypto_alg *alg)
{
	struct crypto_larval *larval = crypto_larval_of(alg);

	down_write(&crypto_alg_sem);
	list_del(&alg->cra_list);
	up_write(&crypto_alg_sem);
	complete_all(&larval->completion);
	crypto_alg_put(alg);
}
EXPORT_SYMBOL(crypto_larval_kill);

struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg)
{
	struct crypto_larval *larval = crypto_larval_of(alg);
	long timeout;

	timeout = wait_for_completion_killable_timeout(&larval->completion, 60 * HZ);

	alg = larval->adult;
	if (timeout < 0)
		alg = static_cast<struct crypto_alg *>(ERR_PTR(-EINTR));
	else if (!timeout)
		alg = static_cast<struct crypto_alg *>(ERR_PTR(-ETIMEDOUT));
	else if (!alg)
		alg = static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));
	else if (crypto_is_test_larval(larval) && !(alg->cra_flags & CRA_TESTED))
		alg = static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
	else if (!crypto_mod_get(alg))
		alg = static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
	crypto_mod_put(&larval->alg);
	return alg;
}
EXPORT_SYMBOL(crypto_larval_wait);

struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *q, *alg = nullptr;
	int best = -2;

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		int exact, fuzzy;

		if (crypto_is_moribund(q))
			continue;
		if ((q->cra_flags ^ type) & mask)
			continue;
		if (crypto_is_larval(q) && !crypto_is_test_larval(crypto_larval_of(q)) &&
		    crypto_larval_of(q)->mask != mask)
			continue;

		exact = !strcmp(q->cra_driver_name, name);
		fuzzy = !strcmp(q->cra_name, name);
		if (!exact && !(fuzzy && q->cra_priority > best))
			continue;
		if (unlikely(!crypto_mod_get(q)))
			continue;

		best = q->cra_priority;
		if (alg)
			crypto_mod_put(alg);
		alg = q;
		if (exact)
			break;
	}
	return alg;
}
EXPORT_SYMBOL(__crypto_alg_lookup);

struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	down_read(&crypto_alg_sem);
	struct crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
	up_read(&crypto_alg_sem);
	return alg;
}
EXPORT_SYMBOL(crypto_alg_lookup);

struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg;

	if (!name)
		return static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));

	mask &= ~(CRA_LARVAL | CRA_DEAD);
	type &= mask;

	alg = crypto_alg_lookup(name, type, mask);
	if (!alg) {
		request_module("crypto-%s", name);
		if (!((type ^ CRA_NEED_FALLBACK) & mask & CRA_NEED_FALLBACK))
			request_module("crypto-%s-all", name);
		alg = crypto_alg_lookup(name, type, mask);
	}

	if (alg)
		return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;

	return crypto_larval_add(name, type, mask);
}
EXPORT_SYMBOL(crypto_larval_lookup);

int crypto_probing_notify(unsigned long val, void *v)
{
	int ok = srcu_notifier_call_chain(&crypto_chain, val, v);
	if (ok == NOTIFIER_RESULT_DONE) {
		request_module("cryptomgr");
		ok = srcu_notifier_call_chain(&crypto_chain, val, v);
	}
	return ok;
}
EXPORT_SYMBOL(crypto_probing_notify);

struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg;
	struct crypto_alg *larval;
	int ok;

	/* Only tested and, unless asked for, no internal implementations. */
	if (!((type | mask) & CRA_TESTED)) {
		type |= CRA_TESTED;
		mask |= CRA_TESTED;
	}
	if (!((type | mask) & CRA_INTERNAL))
		mask |= CRA_INTERNAL;

	larval = crypto_larval_lookup(name, type, mask);
	if (IS_ERR(larval) || !crypto_is_larval(larval))
		return larval;

	ok = crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);

	if (ok == NOTIFIER_RESULT_STOP) {
		alg = crypto_larval_wait(larval);
	} else {
		crypto_mod_put(larval);
		alg = static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));
	}
	crypto_larval_kill(larval);
	return alg;
}
EXPORT_SYMBOL(crypto_alg_mod_lookup);

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}
EXPORT_SYMBOL(crypto_has_alg);

void crypto_shoot_alg(struct crypto_alg *alg)
{
	down_write(&crypto_alg_sem);
	alg->cra_flags |= CRA_DYING;
	up_write(&crypto_alg_sem);
}
EXPORT_SYMBOL(crypto_shoot_alg);

} // extern "C"

/* ---- transforms ---- */

namespace {

int crypto_init_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	const struct crypto_type *type_obj = tfm->__crt_alg->cra_type;

	if (type_obj)
		return type_obj->init(tfm, type, mask);

	switch (crypto_tfm_alg_type(tfm)) {
	case CRA_TYPE_CIPHER:
		return crypto_init_cipher_ops(tfm);
	case CRA_TYPE_COMPRESS:
		return crypto_init_compress_ops(tfm);
	default:
		break;
	}
	BUG();
}

void crypto_exit_ops(struct crypto_tfm *tfm)
{
	const struct crypto_type *type = tfm->__crt_alg->cra_type;

	if (type) {
		if (tfm->exit)
			tfm->exit(tfm);
		return;
	}

	switch (crypto_tfm_alg_type(tfm)) {
	case CRA_TYPE_CIPHER:
		crypto_exit_cipher_ops(tfm);
		break;
	case CRA_TYPE_COMPRESS:
		crypto_exit_compress_ops(tfm);
		break;
	default:
		BUG();
	}
}

unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	const struct crypto_type *type_obj = alg->cra_type;
	unsigned int len = alg->cra_alignmask & ~(8 - 1);

	if (type_obj)
		return len + type_obj->ctxsize(alg, type, mask);

	switch (alg->cra_flags & CRA_TYPE_MASK) {
	case CRA_TYPE_CIPHER:
	case CRA_TYPE_COMPRESS:
		return len + alg->cra_ctxsize;
	default:
		BUG();
	}
}

/*
 * Both ways of making a transform finish alike: the algorithm's own init
 * follows the front end's, a failing one undoes the front end, and an
 * algorithm that answered -EAGAIN is marked dying so the next lookup
 * builds a fresh one. The caller frees the memory on failure.
 */
template <typename FrontInit>
int crypto_start_tfm(struct crypto_tfm *tfm, FrontInit front_init)
{
	struct crypto_alg *alg = tfm->__crt_alg;
	int err = front_init(tfm);

	if (!err && !tfm->exit && alg->cra_init && (err = alg->cra_init(tfm)))
		crypto_exit_ops(tfm);
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	return err;
}

/*
 * An algorithm found dying (-EAGAIN) is looked up again, for as long as the
 * caller has not been killed; any other failure is final.
 */
template <typename Find, typename Create>
void *crypto_alloc_retrying(Find find, Create create)
{
	int err;

	for (;;) {
		struct crypto_alg *alg = find();
		if (IS_ERR(alg)) {
			err = (int)PTR_ERR(alg);
		} else {
			void *tfm = create(alg);
			if (!IS_ERR(tfm))
				return tfm;

			crypto_mod_put(alg);
			err = (int)PTR_ERR(tfm);
		}

		if (err != -EAGAIN)
			break;
		if (fatal_signal_pending(current)) {
			err = -EINTR;
			break;
		}
	}
	return ERR_PTR(err);
}

} // namespace

extern "C" {

struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
	struct crypto_tfm *tfm;
	unsigned int tfm_size;
	int err = -ENOMEM;

	tfm_size = sizeof(*tfm) + crypto_ctxsize(alg, type, mask);
	tfm = static_cast<struct crypto_tfm *>(kzalloc(tfm_size, GFP_KERNEL));
	if (!tfm)
		goto out_err;

	tfm->__crt_alg = alg;

	err = crypto_start_tfm(tfm, [type, mask](struct crypto_tfm *t) { return crypto_init_ops(t, type, mask); });
	if (err)
		goto out_free_tfm;

	return tfm;

out_free_tfm:
	kfree(tfm);
out_err:
	return static_cast<struct crypto_tfm *>(ERR_PTR(err));
}
EXPORT_SYMBOL(__crypto_alloc_tfm);

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
	return static_cast<struct crypto_tfm *>(crypto_alloc_retrying(
		[=] { return crypto_alg_mod_lookup(alg_name, type, mask); },
		[=](struct crypto_alg *alg) -> void * { return __crypto_alloc_tfm(alg, type, mask); }));
}
EXPORT_SYMBOL(crypto_alloc_base);

void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend)
{
	char *mem;
	struct crypto_tfm *tfm = nullptr;
	unsigned int tfmsize;
	unsigned int total;
	int err = -ENOMEM;

	tfmsize = frontend->tfmsize;
	total = tfmsize + sizeof(*tfm) + frontend->extsize(alg);

	mem = static_cast<char *>(kzalloc(total, GFP_KERNEL));
	if (!mem)
		goto out_err;

	tfm = reinterpret_cast<struct crypto_tfm *>(mem + tfmsize);
	tfm->__crt_alg = alg;

	err = crypto_start_tfm(tfm, frontend->init_tfm);
	if (err)
		goto out_free_tfm;

	goto out;

out_free_tfm:
	kfree(mem);
out_err:
	mem = static_cast<char *>(ERR_PTR(err));
out:
	return mem;
}
EXPORT_SYMBOL(crypto_create_tfm);

struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend, u32 type,
				   u32 mask)
{
	struct crypto_alg *(*lookup)(const char *name, u32 type, u32 mask) = crypto_alg_mod_lookup;

	if (frontend) {
		type &= frontend->maskclear;
		mask &= frontend->maskclear;
		type |= frontend->type;
		mask |= frontend->maskset;

		if (frontend->lookup)
			lookup = frontend->lookup;
	}
	return lookup(alg_name, type, mask);
}
EXPORT_SYMBOL(crypto_find_alg);

void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask)
{
	return crypto_alloc_retrying([=] { return crypto_find_alg(alg_name, frontend, type, mask); },
				     [=](struct crypto_alg *alg) { return crypto_create_tfm(alg, frontend); });
}
EXPORT_SYMBOL(crypto_alloc_tfm);

void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
	struct crypto_alg *alg;

	if (unlikely(!mem))
		return;

	alg = tfm->__crt_alg;

	if (!tfm->exit && alg->cra_exit)
		alg->cra_exit(tfm);
	crypto_exit_ops(tfm);
	crypto_mod_put(alg);
	kzfree(mem);
}
EXPORT_SYMBOL(crypto_destroy_tfm);

} // extern "C"
