/*
 * The algorithm registry: registration with its self-test wait, the
 * verdict, removal, templates and their instances, the spawns that tie
 * instances to the algorithms they are built on, the request queue of
 * asynchronous implementations and two byte-string helpers.
 */
#include "internal.h"
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {

constinit LIST_HEAD(crypto_template_list);
EXPORT_SYMBOL(crypto_template_list);

}

extern "C" {

int crypto_check_alg(struct crypto_alg *alg)
{
	if (alg->cra_alignmask & (alg->cra_alignmask + 1))
		return -EINVAL;
	if (alg->cra_blocksize > 512)
		return -EINVAL;
	if (alg->cra_priority < 0)
		return -EINVAL;

	atomic_set(&alg->cra_refcnt, 1);

	/*
	 * The length is checked before anything is written: a refused record
	 * keeps its empty driver name, so registering it again is refused too
	 * rather than accepted under its generic name.
	 */
	if (!alg->cra_driver_name[0]) {
		if (strnlen(alg->cra_name, CRYPTO_MAX_ALG_NAME) + 9 > CRYPTO_MAX_ALG_NAME)
			return -ENAMETOOLONG;
		strscpy(alg->cra_driver_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
		strcat(alg->cra_driver_name, "-generic");
	}
	return 0;
}

void crypto_alg_put(struct crypto_alg *alg)
{
	if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
		alg->cra_destroy(alg);
}

void crypto_remove_final(struct list_head *list)
{
	struct crypto_alg *alg, *n;
	list_for_each_entry_safe(alg, n, list, cra_list) {
		list_del_init(&alg->cra_list);
		crypto_alg_put(alg);
	}
}
EXPORT_SYMBOL(crypto_remove_final);

} // extern "C"

namespace {

struct crypto_template *crypto_tmpl_get(struct crypto_template *tmpl)
{
	return try_module_get(tmpl->module) ? tmpl : nullptr;
}

void crypto_tmpl_put(struct crypto_template *tmpl) { module_put(tmpl->module); }

void crypto_free_instance(struct crypto_instance *inst)
{
	if (!inst->alg.cra_type || !inst->alg.cra_type->free) {
		inst->tmpl->free(inst);
		return;
	}
	inst->alg.cra_type->free(inst);
}

void crypto_destroy_instance(struct crypto_alg *alg)
{
	auto *inst = reinterpret_cast<struct crypto_instance *>(alg);
	struct crypto_template *tmpl = inst->tmpl;
	crypto_free_instance(inst);
	crypto_tmpl_put(tmpl);
}

/* Caller holds crypto_alg_sem for writing. */
struct list_head *crypto_more_spawns_locked(struct crypto_alg *alg, struct list_head *stack,
					    struct list_head *top, struct list_head *secondary)
{
	if (list_empty(stack))
		return nullptr;

	struct crypto_spawn *spawn = list_first_entry(stack, struct crypto_spawn, list);
	struct crypto_spawn *n = list_entry(spawn->list.next, struct crypto_spawn, list);

	if (spawn->alg && &n->list != stack && !n->alg)
		n->alg = (n->list.next == stack) ? alg : &list_entry(n->list.next, struct crypto_spawn, list)->inst->alg;

	list_move(&spawn->list, secondary);

	return &n->list == stack ? top : &n->inst->alg.cra_users;
}

/* Caller holds crypto_alg_sem for writing. */
void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
	struct crypto_template *tmpl = inst->tmpl;

	if (crypto_is_dead(&inst->alg))
		return;
	inst->alg.cra_flags |= CRA_DEAD;

	if (list_empty(&inst->list) || !tmpl || !crypto_tmpl_get(tmpl))
		return;

	crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
	list_move(&inst->alg.cra_list, list);
	list_del_init(&inst->list);
	inst->alg.cra_destroy = crypto_destroy_instance;

	BUG_ON(!list_empty(&inst->alg.cra_users));
}

} // namespace

extern "C" {

/*
 * Cuts the spawns on alg that nalg (when given) could satisfy, and collects
 * on list every instance that depended on them, however deep, except the
 * path that leads to nalg itself. Caller holds crypto_alg_sem for writing.
 */
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg)
{
	u32 new_type = (nalg ?: alg)->cra_flags;
	struct crypto_spawn *spawn, *n;
	LIST_HEAD(secondary_spawns);
	struct list_head *spawns;
	LIST_HEAD(stack);
	LIST_HEAD(top);

	spawns = &alg->cra_users;
	list_for_each_entry_safe(spawn, n, spawns, list) {
		if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
			continue;
		list_move(&spawn->list, &top);
	}

	spawns = &top;
	do {
		while (!list_empty(spawns)) {
			struct crypto_instance *inst;

			spawn = list_first_entry(spawns, struct crypto_spawn, list);
			inst = spawn->inst;

			BUG_ON(&inst->alg == alg);

			list_move(&spawn->list, &stack);

			if (&inst->alg == nalg)
				break;

			spawn->alg = nullptr;
			spawns = &inst->alg.cra_users;
		}
	} while ((spawns = crypto_more_spawns_locked(alg, &stack, &top, &secondary_spawns)));

	list_for_each_entry_safe(spawn, n, &secondary_spawns, list) {
		if (spawn->alg)
			list_move(&spawn->list, &spawn->alg->cra_users);
		else
			crypto_remove_instance(spawn->inst, list);
	}
}
EXPORT_SYMBOL(crypto_remove_spawns);

} // extern "C"

namespace {

/* Caller holds crypto_alg_sem for writing. */
struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg)
{
	struct crypto_alg *q;
	struct crypto_larval *larval;
	int ret = -EAGAIN;

	if (crypto_is_dead(alg))
		return static_cast<struct crypto_larval *>(ERR_PTR(ret));

	ret = -EEXIST;

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg)
			return static_cast<struct crypto_larval *>(ERR_PTR(ret));
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
				return static_cast<struct crypto_larval *>(ERR_PTR(ret));
			continue;
		}
		if (!strcmp(q->cra_driver_name, alg->cra_name) || !strcmp(q->cra_name, alg->cra_driver_name))
			return static_cast<struct crypto_larval *>(ERR_PTR(ret));
	}

	/* Only a record found new is touched: a listed one keeps its users and mark. */
	INIT_LIST_HEAD(&alg->cra_users);
	/* A registering algorithm cannot claim to be tested. */
	alg->cra_flags &= ~CRA_TESTED;

	larval = crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRA_TESTED, 0);
	if (IS_ERR(larval))
		return larval;

	larval->adult = crypto_mod_get(alg);
	if (!larval->adult) {
		kfree(larval);
		return static_cast<struct crypto_larval *>(ERR_PTR(-ENOENT));
	}

	atomic_set(&larval->alg.cra_refcnt, 1);
	memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	larval->alg.cra_priority = alg->cra_priority;

	list_add(&alg->cra_list, &crypto_alg_list);
	list_add(&larval->alg.cra_list, &crypto_alg_list);
	return larval;
}

/*
 * Whether the record is in the registry already. Registering it again must
 * then change nothing: the checks reset its reference count and the
 * insertion its users and tested mark, which the live entry still needs.
 */
bool crypto_alg_listed(const struct crypto_alg *alg)
{
	const struct crypto_alg *q;
	bool listed = false;

	down_read(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg) {
			listed = true;
			break;
		}
	}
	up_read(&crypto_alg_sem);
	return listed;
}

void crypto_wait_for_test(struct crypto_larval *larval)
{
	int err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
	if (err != NOTIFIER_RESULT_STOP) {
		if (WARN_ON(err != NOTIFIER_RESULT_DONE))
			goto out;
		crypto_alg_tested(larval->alg.cra_driver_name, 0);
	}

	err = wait_for_completion_killable(&larval->completion);
	WARN_ON(err);
out:
	crypto_larval_kill(&larval->alg);
}

/* Caller holds crypto_alg_sem for writing. */
int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
	if (unlikely(list_empty(&alg->cra_list)))
		return -ENOENT;

	alg->cra_flags |= CRA_DEAD;

	crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
	list_del_init(&alg->cra_list);
	crypto_remove_spawns(alg, list, nullptr);
	return 0;
}

} // namespace

extern "C" {

void crypto_alg_tested(const char *name, int err)
{
	struct crypto_larval *test;
	struct crypto_alg *alg;
	struct crypto_alg *q;
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (crypto_is_moribund(q) || !crypto_is_larval(q))
			continue;
		test = crypto_larval_of(q);
		if (!strcmp(q->cra_driver_name, name))
			goto found;
	}

	pr_err("alg: Unexpected test result for %s: %d\n", name, err);
	goto unlock;

found:
	q->cra_flags |= CRA_DEAD;
	alg = test->adult;
	/*
	 * A removed instance sits on its remover's private list until the
	 * remover drops it, after the lock: its dead mark says it has left.
	 */
	if (err || crypto_is_dead(alg) || list_empty(&alg->cra_list))
		goto complete;

	alg->cra_flags |= CRA_TESTED;

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg)
			continue;
		if (crypto_is_moribund(q))
			continue;

		if (crypto_is_larval(q)) {
			struct crypto_larval *larval = crypto_larval_of(q);

			/* A waiting request larval gets the new algorithm as its answer. */
			if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
				continue;
			if (larval->adult)
				continue;
			if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
				continue;
			if (!crypto_mod_get(alg))
				continue;
			larval->adult = alg;
			continue;
		}

		if (strcmp(alg->cra_name, q->cra_name))
			continue;
		if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority)
			continue;

		crypto_remove_spawns(q, &list, alg);
	}

complete:
	complete_all(&test->completion);
unlock:
	up_write(&crypto_alg_sem);
	crypto_remove_final(&list);
}
EXPORT_SYMBOL(crypto_alg_tested);

int crypto_register_alg(struct crypto_alg *alg)
{
	struct crypto_larval *larval;
	int err;

	if (crypto_alg_listed(alg))
		return -EEXIST;

	alg->cra_flags &= ~CRA_DEAD;
	err = crypto_check_alg(alg);
	if (err)
		return err;

	down_write(&crypto_alg_sem);
	larval = __crypto_register_alg(alg);
	up_write(&crypto_alg_sem);

	if (IS_ERR(larval))
		return (int)PTR_ERR(larval);

	crypto_wait_for_test(larval);
	return 0;
}
EXPORT_SYMBOL(crypto_register_alg);

int crypto_unregister_alg(struct crypto_alg *alg)
{
	int ret;
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	ret = crypto_remove_alg(alg, &list);
	up_write(&crypto_alg_sem);

	if (ret)
		return ret;

	BUG_ON(atomic_read(&alg->cra_refcnt) != 1);
	if (alg->cra_destroy)
		alg->cra_destroy(alg);

	crypto_remove_final(&list);
	return 0;
}
EXPORT_SYMBOL(crypto_unregister_alg);

int crypto_register_algs(struct crypto_alg *algs, int count)
{
	int i, ret;

	for (i = 0; i < count; i++) {
		ret = crypto_register_alg(&algs[i]);
		if (ret)
			goto err;
	}
	return 0;

err:
	for (--i; i >= 0; --i)
		crypto_unregister_alg(&algs[i]);
	return ret;
}
EXPORT_SYMBOL(crypto_register_algs);

int crypto_unregister_algs(struct crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = crypto_unregister_alg(&algs[i]);
		if (ret)
			pr_err("Failed to unregister %s %s: %d\n", algs[i].cra_driver_name, algs[i].cra_name, ret);
	}
	return 0;
}
EXPORT_SYMBOL(crypto_unregister_algs);

/* ---- templates ---- */

int crypto_register_template(struct crypto_template *tmpl)
{
	struct crypto_template *q;
	int err = -EEXIST;

	down_write(&crypto_alg_sem);

	list_for_each_entry(q, &crypto_template_list, list) {
		if (q == tmpl)
			goto out;
	}

	list_add(&tmpl->list, &crypto_template_list);
	crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
	err = 0;
out:
	up_write(&crypto_alg_sem);
	return err;
}
EXPORT_SYMBOL(crypto_register_template);

void crypto_unregister_template(struct crypto_template *tmpl)
{
	struct crypto_instance *inst, *n;
	LIST_HEAD(users);

	down_write(&crypto_alg_sem);

	BUG_ON(list_empty(&tmpl->list));
	list_del_init(&tmpl->list);

	list_for_each_entry(inst, &tmpl->instances, list) {
		int err = crypto_remove_alg(&inst->alg, &users);
		BUG_ON(err);
	}

	crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);

	up_write(&crypto_alg_sem);

	list_for_each_entry_safe(inst, n, &tmpl->instances, list) {
		BUG_ON(atomic_read(&inst->alg.cra_refcnt) != 1);
		list_del_init(&inst->list);
		crypto_free_instance(inst);
	}
	crypto_remove_final(&users);
}
EXPORT_SYMBOL(crypto_unregister_template);

} // extern "C"

namespace {

struct crypto_template *__crypto_lookup_template(const char *name)
{
	struct crypto_template *q, *tmpl = nullptr;

	down_read(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_template_list, list) {
		if (strcmp(q->name, name))
			continue;
		if (unlikely(!crypto_tmpl_get(q)))
			continue;
		tmpl = q;
		break;
	}
	up_read(&crypto_alg_sem);
	return tmpl;
}

} // namespace

extern "C" {

struct crypto_template *crypto_lookup_template(const char *name)
{
	struct crypto_template *tmpl = __crypto_lookup_template(name);
	if (tmpl)
		return tmpl;
	request_module("crypto-%s", name);
	return __crypto_lookup_template(name);
}
EXPORT_SYMBOL(crypto_lookup_template);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	struct crypto_larval *larval;
	int err;

	if (crypto_alg_listed(&inst->alg))
		return -EEXIST;

	err = crypto_check_alg(&inst->alg);
	if (err)
		return err;

	inst->alg.cra_module = tmpl->module;
	inst->alg.cra_flags |= CRA_INSTANCE;

	/* Held until the verdict is in: a failed test removes the instance meanwhile. */
	if (!crypto_mod_get(&inst->alg))
		return -EAGAIN;

	down_write(&crypto_alg_sem);
	larval = __crypto_register_alg(&inst->alg);
	if (!IS_ERR(larval)) {
		list_add(&inst->list, &tmpl->instances);
		inst->tmpl = tmpl;
	}
	up_write(&crypto_alg_sem);

	err = (int)PTR_ERR_OR_ZERO(larval);
	if (IS_ERR(larval))
		goto err;

	crypto_wait_for_test(larval);

	/* An instance that failed its test goes at once; lookups rebuild it. */
	if (!(inst->alg.cra_flags & CRA_TESTED))
		crypto_unregister_instance(inst);
	err = 0;

err:
	crypto_mod_put(&inst->alg);
	return err;
}
EXPORT_SYMBOL(crypto_register_instance);

int crypto_unregister_instance(struct crypto_instance *inst)
{
	LIST_HEAD(list);

	down_write(&crypto_alg_sem);
	crypto_remove_spawns(&inst->alg, &list, nullptr);
	crypto_remove_instance(inst, &list);
	up_write(&crypto_alg_sem);

	crypto_remove_final(&list);
	return 0;
}
EXPORT_SYMBOL(crypto_unregister_instance);

int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg)
{
	if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
	    CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) >=
	    CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	return 0;
}
EXPORT_SYMBOL(crypto_inst_setname);

void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head)
{
	struct crypto_instance *inst;
	char *p;
	int err;

	p = static_cast<char *>(kzalloc(head + sizeof(*inst) + sizeof(struct crypto_spawn), GFP_KERNEL));
	if (!p)
		return ERR_PTR(-ENOMEM);

	inst = reinterpret_cast<struct crypto_instance *>(p + head);
	INIT_LIST_HEAD(&inst->list);

	err = crypto_inst_setname(inst, name, alg);
	if (err) {
		kfree(p);
		return ERR_PTR(err);
	}
	return p;
}
EXPORT_SYMBOL(crypto_alloc_instance2);

struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg)
{
	struct crypto_instance *inst;
	struct crypto_spawn *spawn;
	int err;

	inst = static_cast<struct crypto_instance *>(crypto_alloc_instance2(name, alg, 0));
	if (IS_ERR(inst))
		return inst;

	spawn = static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst));
	err = crypto_init_spawn(spawn, alg, inst, CRA_TYPE_MASK | CRA_ASYNC);
	if (err) {
		kfree(inst);
		return static_cast<struct crypto_instance *>(ERR_PTR(err));
	}
	return inst;
}
EXPORT_SYMBOL(crypto_alloc_instance);

/* ---- spawns ---- */

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst,
		      u32 mask)
{
	int err = -EAGAIN;

	spawn->inst = inst;
	spawn->mask = mask;

	down_write(&crypto_alg_sem);
	if (!crypto_is_moribund(alg)) {
		list_add(&spawn->list, &alg->cra_users);
		spawn->alg = alg;
		err = 0;
	}
	up_write(&crypto_alg_sem);
	return err;
}
EXPORT_SYMBOL(crypto_init_spawn);

int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst,
		       const struct crypto_type *frontend)
{
	if ((alg->cra_flags ^ frontend->type) & frontend->maskset)
		return -EINVAL;
	spawn->frontend = frontend;
	return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}
EXPORT_SYMBOL(crypto_init_spawn2);

int crypto_grab_spawn(struct crypto_spawn *spawn, const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type, mask);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);

	int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
	crypto_mod_put(alg);
	return err;
}
EXPORT_SYMBOL(crypto_grab_spawn);

/*
 * The spawn's state is read under the lock: a removal may cut it (and move
 * its link onto a list of its own stack) between an unlocked look and the
 * lock, and unlinking it then would write through stale links.
 */
void crypto_drop_spawn(struct crypto_spawn *spawn)
{
	down_write(&crypto_alg_sem);
	if (spawn->alg) {
		list_del(&spawn->list);
		spawn->alg = nullptr;
	}
	up_write(&crypto_alg_sem);
}
EXPORT_SYMBOL(crypto_drop_spawn);

} // extern "C"

namespace {

struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg;
	struct crypto_alg *alg2;

	down_read(&crypto_alg_sem);
	alg = spawn->alg;
	alg2 = alg;
	if (alg2)
		alg2 = crypto_mod_get(alg2);
	up_read(&crypto_alg_sem);

	/*
	 * An algorithm whose module is going is marked dying, but only while
	 * the spawn still holds it: with no reference taken, a removal in the
	 * unlocked moment cuts the spawn and the module may free the record.
	 */
	if (!alg2) {
		if (alg) {
			down_write(&crypto_alg_sem);
			if (spawn->alg == alg)
				alg->cra_flags |= CRA_DYING;
			up_write(&crypto_alg_sem);
		}
		return static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
	}
	return alg;
}

} // namespace

extern "C" {

struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
	struct crypto_alg *alg;
	struct crypto_tfm *tfm;

	alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return reinterpret_cast<struct crypto_tfm *>(alg);

	tfm = static_cast<struct crypto_tfm *>(ERR_PTR(-EINVAL));
	if (unlikely((alg->cra_flags ^ type) & mask))
		goto out_put_alg;

	tfm = __crypto_alloc_tfm(alg, type, mask);
	if (IS_ERR(tfm))
		goto out_put_alg;
	return tfm;

out_put_alg:
	crypto_mod_put(alg);
	return tfm;
}
EXPORT_SYMBOL(crypto_spawn_tfm);

void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return alg;

	void *tfm = crypto_create_tfm(alg, spawn->frontend);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}
EXPORT_SYMBOL(crypto_spawn_tfm2);

/* ---- notifier ---- */

int crypto_register_notifier(struct notifier_block *nb)
{
	return srcu_notifier_chain_register(&crypto_chain, nb);
}
EXPORT_SYMBOL(crypto_register_notifier);

int crypto_unregister_notifier(struct notifier_block *nb)
{
	return srcu_notifier_chain_unregister(&crypto_chain, nb);
}
EXPORT_SYMBOL(crypto_unregister_notifier);

/* ---- template parameters ---- */

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
	struct rtattr *rta = tb[0];
	if (!rta)
		return static_cast<struct crypto_attr_type *>(ERR_PTR(-ENOENT));
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_type))
		return static_cast<struct crypto_attr_type *>(ERR_PTR(-EINVAL));
	if (rta->rta_type != CRYPTOA_TYPE)
		return static_cast<struct crypto_attr_type *>(ERR_PTR(-EINVAL));
	return static_cast<struct crypto_attr_type *>(RTA_DATA(rta));
}
EXPORT_SYMBOL(crypto_get_attr_type);

int crypto_check_attr_type(struct rtattr **tb, u32 type)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL(crypto_check_attr_type);

const char *crypto_attr_alg_name(struct rtattr *rta)
{
	if (!rta)
		return static_cast<const char *>(ERR_PTR(-ENOENT));
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_alg))
		return static_cast<const char *>(ERR_PTR(-EINVAL));
	if (rta->rta_type != CRYPTOA_ALG)
		return static_cast<const char *>(ERR_PTR(-EINVAL));

	auto *alga = static_cast<struct crypto_attr_alg *>(RTA_DATA(rta));
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
	return alga->name;
}
EXPORT_SYMBOL(crypto_attr_alg_name);

struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend, u32 type,
				    u32 mask)
{
	const char *name = crypto_attr_alg_name(rta);
	if (IS_ERR(name))
		return static_cast<struct crypto_alg *>(ERR_PTR(PTR_ERR(name)));
	return crypto_find_alg(name, frontend, type, mask);
}
EXPORT_SYMBOL(crypto_attr_alg2);

int crypto_attr_u32(struct rtattr *rta, u32 *num)
{
	if (!rta)
		return -ENOENT;
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_u32))
		return -EINVAL;
	if (rta->rta_type != CRYPTOA_U32)
		return -EINVAL;
	*num = static_cast<struct crypto_attr_u32 *>(RTA_DATA(rta))->num;
	return 0;
}
EXPORT_SYMBOL(crypto_attr_u32);

int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}
EXPORT_SYMBOL(crypto_type_has_alg);

unsigned int crypto_alg_extsize(struct crypto_alg *alg)
{
	return alg->cra_ctxsize + (alg->cra_alignmask & ~(8 - 1));
}
EXPORT_SYMBOL(crypto_alg_extsize);

/* ---- request queue ---- */

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
	INIT_LIST_HEAD(&queue->list);
	queue->backlog = &queue->list;
	queue->qlen = 0;
	queue->max_qlen = max_qlen;
}
EXPORT_SYMBOL(crypto_init_queue);

int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
	int err = -EINPROGRESS;

	if (unlikely(queue->qlen >= queue->max_qlen)) {
		err = -EBUSY;
		if (!(request->flags & CRT_REQ_MAY_BACKLOG))
			return err;
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}

	queue->qlen++;
	list_add_tail(&request->list, &queue->list);
	return err;
}
EXPORT_SYMBOL(crypto_enqueue_request);

struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
	if (unlikely(!queue->qlen))
		return nullptr;

	queue->qlen--;
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;

	struct list_head *request = queue->list.next;
	list_del(request);
	return list_entry(request, struct crypto_async_request, list);
}
EXPORT_SYMBOL(crypto_dequeue_request);

int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm)
{
	struct crypto_async_request *req;
	list_for_each_entry(req, &queue->list, list) {
		if (req->tfm == tfm)
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(crypto_tfm_in_queue);

/* ---- byte helpers ---- */

void crypto_inc(u8 *a, unsigned int size)
{
	u8 *p = a + size;

	/* Whole big-endian words from the end while the carry runs. */
	for (; size >= 4; size -= 4) {
		p -= 4;
		u32 w = (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
		w++;
		p[0] = (u8)(w >> 24);
		p[1] = (u8)(w >> 16);
		p[2] = (u8)(w >> 8);
		p[3] = (u8)w;
		if (w)
			return;
	}
	while (size--) {
		if (++*--p)
			break;
	}
}
EXPORT_SYMBOL(crypto_inc);

void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
	for (; size >= 4; size -= 4, dst += 4, src += 4) {
		u32 a, b;
		__builtin_memcpy(&a, dst, 4);
		__builtin_memcpy(&b, src, 4);
		a ^= b;
		__builtin_memcpy(dst, &a, 4);
	}
	while (size--)
		*dst++ ^= *src++;
}
EXPORT_SYMBOL(crypto_xor);

} // extern "C"

namespace {

/* The first crypto initcall of the "device" level: /proc/crypto. */
int __init crypto_algapi_init()
{
	crypto_init_proc();
	return 0;
}

} // namespace

device_initcall(crypto_algapi_init);

extern "C" void crypto_algapi_exit(void);
void crypto_algapi_exit(void) { crypto_exit_proc(); }
