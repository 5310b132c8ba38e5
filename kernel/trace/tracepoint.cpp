/*
 * Tracepoint probes: attaching and detaching builds a new probe array,
 * publishes it with a release store and frees the old one after a
 * scheduler grace period, so instrumented sites never take a lock.
 * Modules that define tracepoints are tracked while they are loaded, and
 * clients of the tracepoint module notifier told of them.
 */
#include <varno/tracepoint.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>

namespace {

constinit DEFINE_MUTEX(tracepoints_mutex);

struct tp_probes {
	struct rcu_head rcu;
	struct tracepoint_func probes[];
};

struct tracepoint_func *allocate_probes(int count)
{
	struct tp_probes *p = static_cast<struct tp_probes *>(
		kmalloc(sizeof(struct tp_probes) + (size_t)count * sizeof(struct tracepoint_func), GFP_KERNEL));

	return p ? p->probes : nullptr;
}

void rcu_free_old_probes(struct rcu_head *head)
{
	kfree(container_of(head, struct tp_probes, rcu));
}

void release_probes(struct tracepoint_func *old)
{
	if (old)
		call_rcu_sched(&container_of(old, struct tp_probes, probes[0])->rcu, rcu_free_old_probes);
}

inline bool same_probe(const struct tracepoint_func *a, const struct tracepoint_func *b)
{
	return a->func == b->func && a->data == b->data;
}

/* The new array with tp_func in its place, or an error pointer. */
struct tracepoint_func *func_add(struct tracepoint_func *old, struct tracepoint_func *tp_func, int prio)
{
	struct tracepoint_func *n;
	int nr_probes = 0, pos = -1;

	if (WARN_ON(!tp_func->func))
		return static_cast<struct tracepoint_func *>(ERR_PTR(-EINVAL));
	if (old) {
		for (nr_probes = 0; old[nr_probes].func; nr_probes++) {
			if (pos < 0 && old[nr_probes].prio < prio)
				pos = nr_probes;
			if (same_probe(&old[nr_probes], tp_func))
				return static_cast<struct tracepoint_func *>(ERR_PTR(-EEXIST));
		}
	}
	if (pos < 0)
		pos = nr_probes;
	n = allocate_probes(nr_probes + 2);
	if (!n)
		return static_cast<struct tracepoint_func *>(ERR_PTR(-ENOMEM));
	for (int i = 0; i < pos; i++)
		n[i] = old[i];
	n[pos] = *tp_func;
	for (int i = pos; i < nr_probes; i++)
		n[i + 1] = old[i];
	n[nr_probes + 1].func = nullptr;
	return n;
}

/* The new array without tp_func (null when nothing is left), or an error pointer. */
struct tracepoint_func *func_remove(struct tracepoint_func *old, struct tracepoint_func *tp_func)
{
	int nr_probes = 0, nr_del = 0;

	if (!old)
		return static_cast<struct tracepoint_func *>(ERR_PTR(-ENOENT));
	if (tp_func->func) {
		for (nr_probes = 0; old[nr_probes].func; nr_probes++)
			if (same_probe(&old[nr_probes], tp_func))
				nr_del++;
	}
	if (!tp_func->func || nr_probes - nr_del == 0)
		return nullptr;
	struct tracepoint_func *n = allocate_probes(nr_probes - nr_del + 1);
	if (!n)
		return static_cast<struct tracepoint_func *>(ERR_PTR(-ENOMEM));
	int j = 0;
	for (int i = 0; old[i].func; i++)
		if (!same_probe(&old[i], tp_func))
			n[j++] = old[i];
	n[j].func = nullptr;
	return n;
}

} // namespace

namespace {

/* The probe into the tracepoint's array by priority; under tracepoints_mutex. */
int tracepoint_add_func(struct tracepoint *tp, struct tracepoint_func *func, int prio)
{
	const bool first = !static_key_enabled(&tp->key);
	if (tp->regfunc && first)
		tp->regfunc();
	struct tracepoint_func *old = tp->funcs;
	struct tracepoint_func *n = func_add(old, func, prio);
	if (IS_ERR(n)) {
		WARN_ON_ONCE(PTR_ERR(n) != -EEXIST);
		/* No probe came: the hook's count (message walks, syscall flags) goes back. */
		if (tp->regfunc && tp->unregfunc && first)
			tp->unregfunc();
		return (int)PTR_ERR(n);
	}
	__atomic_store_n(&tp->funcs, n, __ATOMIC_RELEASE);
	if (!static_key_enabled(&tp->key))
		static_key_slow_inc(&tp->key);
	release_probes(old);
	return 0;
}

/* The probe out of the tracepoint's array; the last one switches the tracepoint off. Under tracepoints_mutex. */
int tracepoint_remove_func(struct tracepoint *tp, struct tracepoint_func *func)
{
	struct tracepoint_func *old = tp->funcs;
	struct tracepoint_func *n = func_remove(old, func);

	if (IS_ERR(n)) {
		WARN_ON_ONCE(1);
		return (int)PTR_ERR(n);
	}
	if (!n) {
		if (tp->unregfunc && static_key_enabled(&tp->key))
			tp->unregfunc();
		if (static_key_enabled(&tp->key))
			static_key_slow_dec(&tp->key);
	}
	__atomic_store_n(&tp->funcs, n, __ATOMIC_RELEASE);
	release_probes(old);
	return 0;
}

} // namespace

extern "C" int tracepoint_probe_register_prio(struct tracepoint *tp, void *probe, void *data, int prio)
{
	struct tracepoint_func tp_func = { probe, data, prio };
	MutexGuard guard(tracepoints_mutex);

	return tracepoint_add_func(tp, &tp_func, prio);
}
EXPORT_SYMBOL_GPL(tracepoint_probe_register_prio);

extern "C" int tracepoint_probe_register(struct tracepoint *tp, void *probe, void *data)
{
	return tracepoint_probe_register_prio(tp, probe, data, TRACEPOINT_DEFAULT_PRIO);
}
EXPORT_SYMBOL_GPL(tracepoint_probe_register);

extern "C" int tracepoint_probe_unregister(struct tracepoint *tp, void *probe, void *data)
{
	struct tracepoint_func tp_func = { probe, data, 0 };
	MutexGuard guard(tracepoints_mutex);

	return tracepoint_remove_func(tp, &tp_func);
}
EXPORT_SYMBOL_GPL(tracepoint_probe_unregister);

extern "C" struct tracepoint *const __start___tracepoints_ptrs[];
extern "C" struct tracepoint *const __stop___tracepoints_ptrs[];

extern "C" void for_each_kernel_tracepoint(void (*fct)(struct tracepoint *tp, void *priv), void *priv)
{
	for (struct tracepoint *const *iter = __start___tracepoints_ptrs; iter < __stop___tracepoints_ptrs; iter++)
		fct(*iter, priv);
}
EXPORT_SYMBOL_GPL(for_each_kernel_tracepoint);

/* --- tracepoints of modules --- */

namespace {

struct tp_module {
	struct list_head list;
	struct module *mod;
};

constinit DEFINE_MUTEX(tracepoint_module_list_mutex);
constinit LIST_HEAD(tracepoint_module_list);
constinit BLOCKING_NOTIFIER_HEAD(tracepoint_notify_list);

int tracepoint_module_coming(struct module *mod)
{
	if (!mod->num_tracepoints)
		return 0;
	auto *tp_mod = static_cast<struct tp_module *>(kmalloc(sizeof(struct tp_module), GFP_KERNEL));
	if (!tp_mod)
		return -ENOMEM;
	tp_mod->mod = mod;
	MutexGuard guard(tracepoint_module_list_mutex);
	list_add_tail(&tp_mod->list, &tracepoint_module_list);
	blocking_notifier_call_chain(&tracepoint_notify_list, MODULE_STATE_COMING, tp_mod);
	return 0;
}

void tracepoint_module_going(struct module *mod)
{
	struct tp_module *tp_mod;

	if (!mod->num_tracepoints)
		return;
	MutexGuard guard(tracepoint_module_list_mutex);
	list_for_each_entry(tp_mod, &tracepoint_module_list, list) {
		if (tp_mod->mod != mod)
			continue;
		blocking_notifier_call_chain(&tracepoint_notify_list, MODULE_STATE_GOING, tp_mod);
		list_del(&tp_mod->list);
		kfree(tp_mod);
		/* Their users detach before the module goes: a probe left now would run freed code's data. */
		for (unsigned int i = 0; i < mod->num_tracepoints; i++) {
			auto *tp = static_cast<struct tracepoint *>(mod->tracepoints_ptrs[i]);

			WARN_ON_ONCE(__atomic_load_n(&tp->funcs, __ATOMIC_ACQUIRE));
		}
		break;
	}
}

int tracepoint_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	struct module *mod = static_cast<struct module *>(data);

	if (val == MODULE_STATE_COMING)
		return notifier_from_errno(tracepoint_module_coming(mod));
	if (val == MODULE_STATE_GOING)
		tracepoint_module_going(mod);
	return NOTIFIER_RESULT_OK;
}

constinit struct notifier_block tracepoint_module_nb = {
	.notifier_call = tracepoint_module_notify,
	.priority = 0,
};

int __init init_tracepoints(void)
{
	int ret = register_module_notifier(&tracepoint_module_nb);

	if (ret)
		pr_warn("Failed to register tracepoint module enter notifier\n");
	return ret;
}
postcore_initcall(init_tracepoints);

} // namespace

extern "C" int register_tracepoint_module_notifier(struct notifier_block *nb)
{
	struct tp_module *tp_mod;
	MutexGuard guard(tracepoint_module_list_mutex);
	int ret = blocking_notifier_chain_register(&tracepoint_notify_list, nb);

	if (ret)
		return ret;
	list_for_each_entry(tp_mod, &tracepoint_module_list, list)
		nb->notifier_call(nb, MODULE_STATE_COMING, tp_mod);
	return 0;
}
EXPORT_SYMBOL_GPL(register_tracepoint_module_notifier);

extern "C" int unregister_tracepoint_module_notifier(struct notifier_block *nb)
{
	struct tp_module *tp_mod;
	MutexGuard guard(tracepoint_module_list_mutex);
	int ret = blocking_notifier_chain_unregister(&tracepoint_notify_list, nb);

	if (ret)
		return ret;
	list_for_each_entry(tp_mod, &tracepoint_module_list, list)
		nb->notifier_call(nb, MODULE_STATE_GOING, tp_mod);
	return 0;
}
EXPORT_SYMBOL_GPL(unregister_tracepoint_module_notifier);
