/*
 * Module lifecycle: the module list and states, references, the notifier
 * chain, the address tree and the lookups built on it, and unloading.
 */
#include <varno/module.h>
#include <varno/module_attrs.h>
#include <varno/atomic.h>
#include <varno/async.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/ftrace.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/livepatch.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/cpumask.h>
#include <varno/cpu.h>
#include <varno/dynamic_debug.h>
#include <varno/moduleparam.h>
#include "module_internal.h"
#include <varno/trace_events_module.h>

// Keeps modules reachable by name and by address, counts their users and takes them down again.
// Lookups walk the modules list or the address tree, several of them with preemption off and no
// mutex, while free_module unlinks a module from both and waits in synchronize_sched before
// freeing its memory. The state field steers them: GOING makes try_module_get fail, and UNFORMED
// hides a module from most lookups. delete_module drives the unload: it drops the base reference,
// sets GOING, runs the exit function and the notifiers, then calls free_module.
DEFINE_TRACE(module_load);
DEFINE_TRACE(module_free);
DEFINE_TRACE(module_get);
DEFINE_TRACE(module_put);
DEFINE_TRACE(module_request);
EXPORT_SYMBOL(__tracepoint_module_get);

// free_module unlinks entries under module_mutex with list_del_rcu, so a walker with preemption
// off can still step on from an entry that is being removed.
LIST_HEAD(modules);
DEFINE_MUTEX(module_mutex);
DECLARE_WAIT_QUEUE_HEAD(module_wq);
int modules_disabled;
char last_unloaded_module[MODULE_NAME_LEN + 1];
BLOCKING_NOTIFIER_HEAD(module_notify_list);

/* ---- references ---- */

bool try_module_get(struct module *mod)
{
	// Null stands for code that belongs to no module, so there is nothing to pin and the call
	// succeeds.
	if (!mod)
		return true;
	bool ret = false;
	preempt_disable();
	if (__atomic_load_n(&mod->state, __ATOMIC_RELAXED) != MODULE_STATE_GOING) {
		int c = atomic_read(&mod->refcnt);
		// Increments only a non-zero count. Zero means unloading has taken the base reference, and
		// raising it again would revive a module about to be freed. A lost race reloads the count
		// and tries again.
		while (c != 0) {
			int seen = atomic_cmpxchg(&mod->refcnt, c, c + 1);
			if (seen == c) {
				ret = true;
				trace_module_get(mod, _RET_IP_);
				break;
			}
			c = seen;
		}
	}
	preempt_enable();
	return ret;
}
EXPORT_SYMBOL(try_module_get);

// Does not look at the state or at a zero count, so the caller must already hold a reference;
// otherwise use try_module_get.
void __module_get(struct module *mod)
{
	if (!mod)
		return;
	preempt_disable();
	atomic_inc(&mod->refcnt);
	trace_module_get(mod, _RET_IP_);
	preempt_enable();
}
EXPORT_SYMBOL(__module_get);

void module_put(struct module *mod)
{
	if (!mod)
		return;
	preempt_disable();
	int c = atomic_read(&mod->refcnt);
	for (;;) {
		// The count stays at zero instead of going negative, so an extra put warns without
		// changing it.
		if (c <= 0) {
			WARN(1, "module %s: reference count dropped below zero\n", mod->name);
			break;
		}
		int seen = atomic_cmpxchg(&mod->refcnt, c, c - 1);
		if (seen == c) {
			trace_module_put(mod, _RET_IP_);
			break;
		}
		c = seen;
	}
	preempt_enable();
}
EXPORT_SYMBOL(module_put);

// Leaves out the base reference: a count of 3 reports 2 users. Once unloading has taken the base
// and the count is 0, the result is -1.
int module_refcount(struct module *mod)
{
	return atomic_read(&mod->refcnt) - 1;
}
EXPORT_SYMBOL(module_refcount);

// Does not return. The put and the exit both run here, in built-in code, so the module's thread
// need not return into module text after giving up its reference.
void __module_put_and_exit(struct module *mod, long code)
{
	module_put(mod);
	do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_exit);

int register_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&module_notify_list, nb);
}
EXPORT_SYMBOL(register_module_notifier);

int unregister_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&module_notify_list, nb);
}
EXPORT_SYMBOL(unregister_module_notifier);

/* ---- lookups by name ---- */

struct module *find_module_all(const char *name, size_t len, bool even_unformed)
{
	struct module *mod;

	list_for_each_entry_rcu(mod, &modules, list) {
		// Unformed modules are either not yet set up or already being freed; only callers that ask
		// for them see them.
		if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
			continue;
		// The lengths must agree, so name need not end at len: "abc_x" with len 3 finds "abc" and
		// not "abcd".
		if (strlen(mod->name) == len && !memcmp(mod->name, name, len))
			return mod;
	}
	return nullptr;
}

struct module *find_module(const char *name)
{
	return find_module_all(name, strlen(name), false);
}
EXPORT_SYMBOL(find_module);

/* ---- the address tree ----
 *
 * Two copies of a tree of regions ordered by base, behind a sequence count:
 * a writer changes copy 0 while readers use copy 1, then the other way round,
 * so lookups never block and never see a half-changed tree.
 */
namespace {

// n is node[idx] of its mod_tree_node, so stepping back idx elements gives node[0], from which the
// container is found.
struct mod_tree_node *to_mtn(const struct rb_node *n, int idx)
{
	return container_of(const_cast<struct rb_node *>(n) - idx, struct mod_tree_node, node[0]);
}

struct ModTree {
	seqcount_t seq;
	struct rb_root root[2];
	unsigned long addr_min;
	unsigned long addr_max;
};
// The bounds start inverted, lowest at the maximum and highest at 0, so __module_address rejects
// every address until the first module widens them.
constinit ModTree mod_tree = { SEQCNT_ZERO(mod_tree.seq), { RB_ROOT, RB_ROOT }, ~0UL, 0 };

// A module has two tree nodes, one in each layout. Comparing the node's address with
// init_layout.mtn tells which region it stands for.
unsigned long node_base(const struct rb_node *n, int idx)
{
	const auto *mtn = to_mtn(n, idx);
	const struct module *mod = mtn->mod;
	return (unsigned long)(&mtn->mod->init_layout.mtn == mtn ? mod->init_layout.base
								  : mod->core_layout.base);
}

unsigned long node_size(const struct rb_node *n, int idx)
{
	const auto *mtn = to_mtn(n, idx);
	const struct module *mod = mtn->mod;
	return &mod->init_layout.mtn == mtn ? mod->init_layout.size : mod->core_layout.size;
}

void tree_insert_one(struct mod_tree_node *mtn, int idx)
{
	struct rb_node **link = &mod_tree.root[idx].rb_node, *parent = nullptr;
	unsigned long base = node_base(&mtn->node[idx], idx);

	// Regions must not overlap, since tree_find relies on base order alone to choose a side.
	while (*link) {
		parent = *link;
		if (base < node_base(parent, idx))
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	rb_link_node(&mtn->node[idx], parent, link);
	rb_insert_color(&mtn->node[idx], &mod_tree.root[idx]);
}

// The sequence count does not keep writers apart; callers must serialize insertions and removals.
// free_module removes under module_mutex.
void tree_insert(struct mod_tree_node *mtn)
{
	raw_write_seqcount_begin(&mod_tree.seq);
	tree_insert_one(mtn, 0);
	raw_write_seqcount_end(&mod_tree.seq);
	tree_insert_one(mtn, 1);
}

void tree_remove(struct mod_tree_node *mtn)
{
	raw_write_seqcount_begin(&mod_tree.seq);
	rb_erase(&mtn->node[0], &mod_tree.root[0]);
	raw_write_seqcount_end(&mod_tree.seq);
	rb_erase(&mtn->node[1], &mod_tree.root[1]);
}

struct module *tree_find(unsigned long addr)
{
	struct module *found;
	unsigned seq;

	do {
		seq = __atomic_load_n(&mod_tree.seq.sequence, __ATOMIC_ACQUIRE);
		// An even count selects copy 0, an odd one copy 1. A reader that starts at 4 on copy 0
		// while a writer moves the count to 5 sees the change at the end and retries on copy 1.
		int idx = seq & 1;
		found = nullptr;
		struct rb_node *n = __atomic_load_n(&mod_tree.root[idx].rb_node, __ATOMIC_ACQUIRE);
		while (n) {
			unsigned long base = node_base(n, idx);
			if (addr < base)
				n = __atomic_load_n(&n->rb_left, __ATOMIC_ACQUIRE);
			else if (addr >= base + node_size(n, idx))
				n = __atomic_load_n(&n->rb_right, __ATOMIC_ACQUIRE);
			else {
				found = to_mtn(n, idx)->mod;
				break;
			}
		}
		smp_rmb();
	} while (__atomic_load_n(&mod_tree.seq.sequence, __ATOMIC_RELAXED) != seq);
	return found;
}

} // namespace

void mod_tree_insert(struct module *mod)
{
	// The back pointers come first, because insertion reads each region's base through them.
	mod->core_layout.mtn.mod = mod;
	mod->init_layout.mtn.mod = mod;
	tree_insert(&mod->core_layout.mtn);
	if (mod->init_layout.size)
		tree_insert(&mod->init_layout.mtn);
}

// An init region that has been removed must have its size set to 0 before mod_tree_remove runs, or
// the same node would be erased twice.
void mod_tree_remove_init(struct module *mod)
{
	if (mod->init_layout.size)
		tree_remove(&mod->init_layout.mtn);
}

void mod_tree_remove(struct module *mod)
{
	tree_remove(&mod->core_layout.mtn);
	mod_tree_remove_init(mod);
}

// The bounds only widen; removing a module leaves them as they are. They are a quick filter, and
// the tree gives the exact answer.
void mod_update_bounds(struct module *mod)
{
	auto widen = [](const struct module_layout *l) {
		unsigned long lo = (unsigned long)l->base, hi = lo + l->size;
		if (lo < mod_tree.addr_min)
			__atomic_store_n(&mod_tree.addr_min, lo, __ATOMIC_RELAXED);
		if (hi > mod_tree.addr_max)
			__atomic_store_n(&mod_tree.addr_max, hi, __ATOMIC_RELAXED);
	};
	widen(&mod->core_layout);
	if (mod->init_layout.size)
		widen(&mod->init_layout);
}

// Call with preemption off and keep it off while using the result, as is_module_address does;
// otherwise the module may be freed meanwhile.
struct module *__module_address(unsigned long addr)
{
	if (addr < __atomic_load_n(&mod_tree.addr_min, __ATOMIC_RELAXED) ||
	    addr > __atomic_load_n(&mod_tree.addr_max, __ATOMIC_RELAXED))
		return nullptr;
	struct module *mod = tree_find(addr);
	if (mod) {
		BUG_ON(!within_module(addr, mod));
		if (mod->state == MODULE_STATE_UNFORMED)
			mod = nullptr;
	}
	return mod;
}
EXPORT_SYMBOL_GPL(__module_address);

struct module *__module_text_address(unsigned long addr)
{
	struct module *mod = __module_address(addr);
	if (mod) {
		// The subtraction is unsigned, so an address below a base wraps to a huge offset and fails
		// the comparison. The address is rejected only if it is in neither text part.
		if (addr - (unsigned long)mod->init_layout.base >= mod->init_layout.text_size &&
		    addr - (unsigned long)mod->core_layout.base >= mod->core_layout.text_size)
			mod = nullptr;
	}
	return mod;
}
EXPORT_SYMBOL_GPL(__module_text_address);

bool is_module_address(unsigned long addr)
{
	preempt_disable();
	bool ret = __module_address(addr) != nullptr;
	preempt_enable();
	return ret;
}

bool is_module_text_address(unsigned long addr)
{
	preempt_disable();
	bool ret = __module_text_address(addr) != nullptr;
	preempt_enable();
	return ret;
}

const struct exception_table_entry *search_module_extables(unsigned long addr)
{
	const struct exception_table_entry *e = nullptr;
	struct module *mod;

	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		// An empty table is skipped because search_extable takes a pointer to the last entry,
		// which num_exentries - 1 could not give.
		if (mod->state == MODULE_STATE_UNFORMED || !mod->num_exentries)
			continue;
		e = search_extable(mod->extable, mod->extable + mod->num_exentries - 1, addr);
		if (e)
			break;
	}
	preempt_enable();
	return e;
}

bool __is_module_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	struct module *mod;
	unsigned int cpu;
	bool ret = false;

	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED || !mod->percpu_size)
			continue;
		for_each_possible_cpu(cpu) {
			unsigned long start = (unsigned long)per_cpu_ptr(mod->percpu, cpu);
			// One unsigned comparison checks both ends. A hit on any processor's copy is
			// translated to the same offset in the boot processor's copy.
			if (addr - start < mod->percpu_size) {
				if (can_addr)
					*can_addr = (unsigned long)per_cpu_ptr(mod->percpu, __boot_cpu_id) +
						    (addr - start);
				ret = true;
				goto out;
			}
		}
	}
out:
	preempt_enable();
	return ret;
}

bool is_module_percpu_address(unsigned long addr)
{
	return __is_module_percpu_address(addr, nullptr);
}

/* ---- unloading ---- */

int module_unload_init(struct module *mod)
{
	/* The base, and one more for the loader until the module is live. */
	atomic_set(&mod->refcnt, 1);
	INIT_LIST_HEAD(&mod->source_list);
	INIT_LIST_HEAD(&mod->target_list);
	atomic_inc(&mod->refcnt);
	return 0;
}

namespace {

/* Takes the base away; returns the users that remain (0: none). */
int try_release_module_ref(struct module *mod)
{
	// With a count of 1 the base was the last reference and the result is 0. With 3, it drops to
	// 2, is put back to 3, and the result is 2.
	int ret = atomic_sub_return(1, &mod->refcnt);
	BUG_ON(ret < 0);
	if (ret) {
		/* Give the base back unless the count reached zero meanwhile. */
		int c = atomic_read(&mod->refcnt);
		while (c != 0) {
			int seen = atomic_cmpxchg(&mod->refcnt, c, c + 1);
			if (seen == c)
				break;
			c = seen;
		}
		if (c == 0)
			ret = 0;
	}
	return ret;
}

// Call with module_mutex held. Without MODULE_FORCE_REMOVE, remaining users stop the removal and
// the state is left unchanged.
int try_stop_module(struct module *mod, unsigned int flags, bool *forced)
{
	if (try_release_module_ref(mod)) {
		if (!(flags & MODULE_FORCE_REMOVE))
			return -EAGAIN;
		add_taint(TAINT_FORCED_RMMOD, 1);
		*forced = true;
	}
	mod->state = MODULE_STATE_GOING;
	return 0;
}

} // namespace

void free_module(struct module *mod)
{
	trace_module_free(mod);
	mod_sysfs_teardown(mod);

	mutex_lock(&module_mutex);
	// From here lookups that skip unformed modules no longer return it, though it stays listed
	// while its parts are taken down and its name remains taken.
	mod->state = MODULE_STATE_UNFORMED;
	mutex_unlock(&module_mutex);

	if (mod->num_debug)
		ddebug_remove_module(mod->name);
	ftrace_release_mod(mod);
	module_arch_cleanup(mod);
	module_unload_free(mod);
	if (mod->kp)
		destroy_params(mod->kp, mod->num_kp);
	free_module_elf(mod);

	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	mod_tree_remove(mod);
	module_bug_cleanup(mod);
	// Walkers with preemption off may still hold the module from the list or the tree. Nothing
	// they could reach may be freed before this wait ends.
	synchronize_sched();
	mutex_unlock(&module_mutex);

	if (mod->init_layout.base) {
		module_lift_protection(&mod->init_layout);
		module_memfree(mod->init_layout.base);
	}
	kfree(mod->args);
	kfree(mod->version);
	kfree(mod->srcversion);
	if (mod->percpu)
		free_percpu(mod->percpu);
	// The core region goes last, after the final read through mod.
	void *core = mod->core_layout.base;
	module_lift_protection(&mod->core_layout);
	module_memfree(core);
}

SYSCALL_DEFINE2(delete_module, const char __user *, name_user, unsigned int, flags)
{
	char name[MODULE_NAME_LEN];
	struct module *mod;
	bool forced = false;
	int ret;

	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	long n = strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1);
	if (n < 0)
		return -EFAULT;
	// A name that fills the limit is copied without its terminator; this supplies it.
	name[MODULE_NAME_LEN - 1] = '\0';

	if (mutex_lock_interruptible(&module_mutex) != 0)
		return -EINTR;
	mod = find_module(name);
	if (!mod) {
		ret = -ENOENT;
		goto out;
	}
	// Checked before the flags are looked at, so forcing does not get past it.
	if (!list_empty(&mod->source_list)) {
		ret = -EAGAIN;
		goto out;
	}
	if (mod->state != MODULE_STATE_LIVE) {
		pr_debug("%s already dying\n", mod->name);
		ret = -EBUSY;
		goto out;
	}
	// A module with an init function but no exit function cannot undo its setup, so only a forced
	// removal goes on. One with neither is removed normally.
	if (mod->init && !mod->exit) {
		if (!(flags & MODULE_FORCE_REMOVE)) {
			ret = -EBUSY;
			goto out;
		}
		add_taint(TAINT_FORCED_RMMOD, 1);
	}
	ret = try_stop_module(mod, flags, &forced);
	if (ret != 0)
		goto out;
	// The exit function and the notifiers run without the mutex. GOING holds the place: a second
	// delete_module gets -EBUSY and try_module_get fails.
	mutex_unlock(&module_mutex);

	if (mod->exit)
		mod->exit();
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
	klp_module_going(mod);
	// Asynchronous work may still be running module code, so it must finish before the memory is
	// freed.
	async_synchronize_full();

	// Copied before free_module, after which mod must not be read.
	strscpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
	free_module(mod);
	/* A load of this name may be waiting for the unformed module to leave the list. */
	wake_up_all(&module_wq);
	return 0;
out:
	mutex_unlock(&module_mutex);
	return ret;
}
