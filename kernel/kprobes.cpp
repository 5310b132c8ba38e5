/*
 * The kprobe registry: probes keyed by the address they probe, with an
 * aggregate probe when several share one address, enabling, disabling,
 * and two-phase removal (unlink, wait until no CPU can still be in a
 * handler, release). What a hit does is the architecture's part.
 *
 * The image's text and the text of loaded modules can be probed. A probe
 * does not hold its module: when the module's text goes (its init text
 * once it runs, all of it when it is removed) the probe is marked gone and
 * stays registered until its owner removes it.
 */
#include <varno/kprobes.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/cpumask.h>
#include <varno/ftrace.h>
#include <varno/string.h>
#include <varno/debugfs.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/seq_file.h>
#include <varno/uaccess.h>
#include <asm/text-patching.h>

namespace {

constexpr int KPROBE_HASH_BITS = 6;
constexpr int KPROBE_TABLE_SIZE = 1 << KPROBE_HASH_BITS;

constinit struct hlist_head kprobe_table[KPROBE_TABLE_SIZE];
constinit DEFINE_MUTEX(kprobe_mutex);
constinit bool kprobes_all_disarmed;
DEFINE_PER_CPU(struct kprobe *, kprobe_instance);

struct kprobe_blacklist_entry {
	struct list_head list;
	unsigned long start_addr;
	unsigned long end_addr;
};
constinit LIST_HEAD(kprobe_blacklist);
/* The image's NOKPROBE_SYMBOL table: one function address per entry. */
extern "C" unsigned long __start_kprobe_blacklist[], __stop_kprobe_blacklist[];

inline unsigned hash_ptr_kprobe(const void *addr)
{
	return (unsigned)(((u64)(unsigned long)addr * 0x61C8864680B583EBULL) >> (64 - KPROBE_HASH_BITS));
}

int aggr_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct kprobe *kp;

	list_for_each_entry_rcu(kp, &p->list, list) {
		if (kp->pre_handler && !kprobe_disabled(kp)) {
			__this_cpu_write(kprobe_instance, kp);
			if (kp->pre_handler(kp, regs))
				return 1;
		}
		__this_cpu_write(kprobe_instance, static_cast<struct kprobe *>(nullptr));
	}
	return 0;
}

void aggr_post_handler(struct kprobe *p, struct pt_regs *regs, unsigned long flags)
{
	struct kprobe *kp;

	list_for_each_entry_rcu(kp, &p->list, list) {
		if (kp->post_handler && !kprobe_disabled(kp)) {
			__this_cpu_write(kprobe_instance, kp);
			kp->post_handler(kp, regs, flags);
			__this_cpu_write(kprobe_instance, static_cast<struct kprobe *>(nullptr));
		}
	}
}

int aggr_fault_handler(struct kprobe *p, struct pt_regs *regs, int trapnr)
{
	struct kprobe *cur = __this_cpu_read(kprobe_instance);

	/* The member whose handler faulted decides. */
	if (cur && cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
		return 1;
	return 0;
}

int aggr_break_handler(struct kprobe *p, struct pt_regs *regs)
{
	struct kprobe *cur = __this_cpu_read(kprobe_instance);

	if (cur && cur->break_handler && cur->break_handler(cur, regs))
		return 1;
	__this_cpu_write(kprobe_instance, static_cast<struct kprobe *>(nullptr));
	return 0;
}

inline bool kprobe_aggrprobe(const struct kprobe *p)
{
	return p->pre_handler == aggr_pre_handler;
}

/* A disabled aggregate without members cannot exist; reaching one is a bug. */
inline bool kprobe_unused(const struct kprobe *p)
{
	return kprobe_aggrprobe(p) && kprobe_disabled(p) && list_empty(&p->list);
}

/* The registered probe p, or the aggregate it is a member of; null when p is not registered. */
struct kprobe *__get_valid_kprobe(struct kprobe *p)
{
	struct kprobe *ap = get_kprobe(p->addr), *list_p;

	if (!ap)
		return nullptr;
	if (p != ap) {
		list_for_each_entry_rcu(list_p, &ap->list, list)
			if (list_p == p)
				goto valid;
		return nullptr;
	}
valid:
	return ap;
}

/*
 * A probe on a function-entry site is carried by the function tracer: a
 * breakpoint there would clash with the tracer's own patching of the site.
 * The client does not claim the right to redirect (FTRACE_OPS_FL_IPMODIFY):
 * a running redirecting client may not change its filter here, and each
 * probe armed or disarmed changes it. Handlers still may move the
 * instruction pointer through the saved registers.
 */
constinit struct ftrace_ops kprobe_ftrace_ops = {
	.func = kprobe_ftrace_handler,
	.flags = FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_RECURSION_SAFE,
};
constinit int kprobe_ftrace_enabled;

inline bool kprobe_ftrace(const struct kprobe *p)
{
	return p->flags & KPROBE_FLAG_FTRACE;
}

/* Under kprobe_mutex. The client is stopped while its filter changes. */
void arm_kprobe_ftrace(struct kprobe *p)
{
	if (kprobe_ftrace_enabled)
		unregister_ftrace_function(&kprobe_ftrace_ops);
	int ret = ftrace_set_filter_ip(&kprobe_ftrace_ops, (unsigned long)p->addr, 0, 0);
	if (ret)
		pr_warn("Failed to arm kprobe-ftrace at %p (%d)\n", p->addr, ret);
	else
		kprobe_ftrace_enabled++;
	if (kprobe_ftrace_enabled) {
		ret = register_ftrace_function(&kprobe_ftrace_ops);
		if (ret)
			pr_warn("Failed to init kprobe-ftrace (%d)\n", ret);
	}
}

void disarm_kprobe_ftrace(struct kprobe *p)
{
	if (!kprobe_ftrace_enabled)
		return;
	int ret = unregister_ftrace_function(&kprobe_ftrace_ops);
	if (ret)
		pr_warn("Failed to init kprobe-ftrace (%d)\n", ret);
	kprobe_ftrace_enabled--;
	ret = ftrace_set_filter_ip(&kprobe_ftrace_ops, (unsigned long)p->addr, 1, 0);
	if (ret)
		pr_warn("Failed to disarm kprobe-ftrace at %p (%d)\n", p->addr, ret);
	if (kprobe_ftrace_enabled) {
		ret = register_ftrace_function(&kprobe_ftrace_ops);
		if (ret)
			pr_warn("Failed to init kprobe-ftrace (%d)\n", ret);
	}
}

void arm_kprobe(struct kprobe *kp)
{
	if (kprobe_ftrace(kp)) {
		arm_kprobe_ftrace(kp);
		return;
	}
	MutexGuard guard(text_mutex);
	arch_arm_kprobe(kp);
}

void disarm_kprobe(struct kprobe *kp)
{
	if (kprobe_ftrace(kp)) {
		disarm_kprobe_ftrace(kp);
		return;
	}
	MutexGuard guard(text_mutex);
	arch_disarm_kprobe(kp);
}

/* The aggregate's post and break handlers are there only while some member has one. */
void update_aggr_handlers(struct kprobe *ap)
{
	struct kprobe *kp;
	bool post = false, brk = false;

	list_for_each_entry(kp, &ap->list, list) {
		post |= kp->post_handler != nullptr;
		brk |= kp->break_handler != nullptr;
	}
	ap->post_handler = post ? aggr_post_handler : nullptr;
	ap->break_handler = brk ? aggr_break_handler : nullptr;
}

int add_new_kprobe(struct kprobe *ap, struct kprobe *p)
{
	if (p->break_handler) {
		if (ap->break_handler)
			return -EEXIST;
		/* The one member with a break handler is the last. */
		list_add_tail_rcu(&p->list, &ap->list);
	} else {
		list_add_rcu(&p->list, &ap->list);
	}
	update_aggr_handlers(ap);
	return 0;
}

/* The aggregate takes over p's chain slot, copy and breakpoint; p becomes its first member. */
void init_aggr_kprobe(struct kprobe *ap, struct kprobe *p)
{
	ap->addr = p->addr;
	ap->flags = p->flags & ~KPROBE_FLAG_OPTIMIZED;
	ap->opcode = p->opcode;
	ap->ainsn = p->ainsn;
	ap->pre_handler = aggr_pre_handler;
	ap->fault_handler = aggr_fault_handler;
	INIT_LIST_HEAD(&ap->list);
	INIT_HLIST_NODE(&ap->hlist);
	list_add_rcu(&p->list, &ap->list);
	update_aggr_handlers(ap);
	hlist_replace_rcu(&p->hlist, &ap->hlist);
}

int register_aggr_kprobe(struct kprobe *orig_p, struct kprobe *p)
{
	struct kprobe *ap = orig_p;
	int ret;

	if (!kprobe_aggrprobe(orig_p)) {
		ap = static_cast<struct kprobe *>(kzalloc(sizeof(struct kprobe), GFP_KERNEL));
		if (!ap)
			return -ENOMEM;
		init_aggr_kprobe(ap, orig_p);
	} else if (kprobe_unused(ap)) {
		pr_err("Error: There should be no unused kprobe here.\n");
		return -EINVAL;
	}
	/* The address is live text again (a module came back there): the copy is made anew. */
	if (kprobe_gone(ap)) {
		if (kprobe_ftrace(ap)) {
			ret = arch_prepare_kprobe_ftrace(ap);
		} else {
			MutexGuard text_guard(text_mutex);
			ret = arch_prepare_kprobe(ap);
		}
		if (ret)
			return ret;
		ap->flags = (ap->flags & ~KPROBE_FLAG_GONE) | KPROBE_FLAG_DISABLED;
	}
	p->opcode = ap->opcode;
	p->ainsn = ap->ainsn;
	ret = add_new_kprobe(ap, p);
	if (ret)
		return ret;
	/* An enabled member enables a disabled aggregate. */
	if (kprobe_disabled(ap) && !kprobe_disabled(p)) {
		ap->flags &= ~KPROBE_FLAG_DISABLED;
		if (!kprobes_all_disarmed)
			arm_kprobe(ap);
	}
	return 0;
}

kprobe_opcode_t *kprobe_addr(struct kprobe *p)
{
	kprobe_opcode_t *addr = p->addr;

	if ((p->symbol_name && addr) || (!p->symbol_name && !addr))
		return static_cast<kprobe_opcode_t *>(ERR_PTR(-EINVAL));
	if (p->symbol_name) {
		unsigned long a = kallsyms_lookup_name(p->symbol_name);

		if (!a)
			return static_cast<kprobe_opcode_t *>(ERR_PTR(-ENOENT));
		addr = reinterpret_cast<kprobe_opcode_t *>(a);
	}
	addr += p->offset;
	if (!addr)
		return static_cast<kprobe_opcode_t *>(ERR_PTR(-EINVAL));
	return addr;
}

/* Disarms p when no member wants it armed; returns the probe owning the address. */
struct kprobe *__disable_kprobe(struct kprobe *p)
{
	struct kprobe *orig_p = __get_valid_kprobe(p), *kp;

	if (!orig_p)
		return nullptr;
	if (!kprobe_disabled(p)) {
		if (p != orig_p)
			p->flags |= KPROBE_FLAG_DISABLED;
		bool all = true;
		if (p != orig_p) {
			list_for_each_entry(kp, &orig_p->list, list)
				if (!kprobe_disabled(kp))
					all = false;
		}
		if (p == orig_p || all) {
			if (!kprobes_all_disarmed && !kprobe_disabled(orig_p))
				disarm_kprobe(orig_p);
			orig_p->flags |= KPROBE_FLAG_DISABLED;
		}
	}
	return orig_p;
}

/*
 * First phase: unlink p. Gives in *victim what the second phase releases:
 * p itself, the aggregate p was the last member of, or nothing.
 */
int __unregister_kprobe_top(struct kprobe *p, struct kprobe **victim)
{
	struct kprobe *ap = __disable_kprobe(p), *list_p;

	*victim = nullptr;
	if (!ap)
		return -EINVAL;
	if (ap == p) {
		hlist_del_rcu(&ap->hlist);
		*victim = p;
		return 0;
	}
	list_del_rcu(&p->list);
	if (list_empty(&ap->list)) {
		hlist_del_rcu(&ap->hlist);
		*victim = ap;
		return 0;
	}
	update_aggr_handlers(ap);
	bool any = false;
	list_for_each_entry(list_p, &ap->list, list)
		any |= !kprobe_disabled(list_p);
	if (any && kprobe_disabled(ap)) {
		ap->flags &= ~KPROBE_FLAG_DISABLED;
		if (!kprobes_all_disarmed)
			arm_kprobe(ap);
	}
	return 0;
}

} // namespace

struct kprobe *get_kprobe(void *addr)
{
	struct hlist_head *head = &kprobe_table[hash_ptr_kprobe(addr)];
	struct kprobe *p;

	hlist_for_each_entry_rcu(p, head, hlist)
		if (p->addr == addr)
			return p;
	return nullptr;
}

bool within_kprobe_blacklist(unsigned long addr)
{
	struct kprobe_blacklist_entry *ent;

	if (arch_within_kprobe_blacklist(addr))
		return true;
	list_for_each_entry(ent, &kprobe_blacklist, list)
		if (addr >= ent->start_addr && addr < ent->end_addr)
			return true;
	return false;
}

void kprobes_inc_nmissed_count(struct kprobe *p)
{
	struct kprobe *kp;

	if (!kprobe_aggrprobe(p)) {
		p->nmissed++;
	} else {
		list_for_each_entry_rcu(kp, &p->list, list)
			kp->nmissed++;
	}
}

void dump_kprobe(struct kprobe *kp)
{
	pr_warn("Dumping kprobe:\n");
	pr_warn("Name: %s\nAddress: %p\nOffset: %x\n", kp->symbol_name, kp->addr, kp->offset);
}

namespace {
int check_kprobe_address_safe(struct kprobe *p, struct module **probed_mod);
int __register_kprobe(struct kprobe *p);

/*
 * Is p registered where it is now? Asked before its address is resolved
 * again: an offset would be added a second time and the probe looked for
 * at another address, while its links and flags still serve the registry.
 */
bool kprobe_registered_at_addr(struct kprobe *p)
{
	if (!p->addr)
		return false;
	MutexGuard guard(kprobe_mutex);
	return __get_valid_kprobe(p) != nullptr;
}

} // namespace

extern "C" int register_kprobe(struct kprobe *p)
{
	if (kprobe_registered_at_addr(p))
		return -EINVAL;
	kprobe_opcode_t *addr = kprobe_addr(p);
	int ret;

	if (IS_ERR(addr))
		return (int)PTR_ERR(addr);
	p->addr = addr;
	{
		MutexGuard guard(kprobe_mutex);
		if (__get_valid_kprobe(p))
			return -EINVAL;
	}
	p->flags &= KPROBE_FLAG_DISABLED;
	p->nmissed = 0;
	INIT_LIST_HEAD(&p->list);
	struct module *mod = nullptr;
	ret = check_kprobe_address_safe(p, &mod);
	if (ret)
		return ret;
	ret = __register_kprobe(p);
	/* The probe does not pin its module: only its registration did. */
	module_put(mod);
	return ret;
}
EXPORT_SYMBOL_GPL(register_kprobe);

namespace {

/*
 * Image text, or the text of a module, which is held (*probed_mod) while
 * the probe is set up; init text only while the module still initialises.
 */
int check_kprobe_address_safe(struct kprobe *p, struct module **probed_mod)
{
	unsigned long addr = (unsigned long)p->addr;
	int ret = 0;

	*probed_mod = nullptr;
	preempt_disable();
	if (within_kprobe_blacklist(addr)) {
		ret = -EINVAL;
	} else if (!core_kernel_text(addr)) {
		struct module *mod = __module_text_address(addr);

		if (!mod)
			ret = -EINVAL;
		else if (!try_module_get(mod))
			ret = -ENOENT;
		else if (within_module_init(addr, mod) && mod->state != MODULE_STATE_COMING) {
			module_put(mod);
			ret = -ENOENT;
		} else {
			*probed_mod = mod;
		}
	}
	preempt_enable();
	return ret;
}

int __register_kprobe(struct kprobe *p)
{
	kprobe_opcode_t *addr = p->addr;
	struct kprobe *old_p;
	int ret;

	/* On a function-entry site only its first byte, and then through the function tracer. */
	unsigned long site = ftrace_location((unsigned long)addr);
	if (site) {
		if (site != (unsigned long)addr)
			return -EILSEQ;
		p->flags |= KPROBE_FLAG_FTRACE;
	}
	MutexGuard guard(kprobe_mutex);
	old_p = get_kprobe(addr);
	if (old_p)
		return register_aggr_kprobe(old_p, p);
	if (kprobe_ftrace(p)) {
		ret = arch_prepare_kprobe_ftrace(p);
	} else {
		MutexGuard text_guard(text_mutex);
		ret = arch_prepare_kprobe(p);
	}
	if (ret)
		return ret;
	INIT_HLIST_NODE(&p->hlist);
	hlist_add_head_rcu(&p->hlist, &kprobe_table[hash_ptr_kprobe(p->addr)]);
	if (!kprobes_all_disarmed && !kprobe_disabled(p))
		arm_kprobe(p);
	return 0;
}

/*
 * The probed text is going: the probe (and every member of an aggregate)
 * is gone. A breakpoint stays where it is, on text about to be freed; a
 * probe carried by the function tracer leaves the tracer's filter, which
 * must not keep the address of text that may be reused.
 */
void kill_kprobe(struct kprobe *p)
{
	struct kprobe *kp;

	if (kprobe_ftrace(p) && !kprobe_disabled(p) && !kprobes_all_disarmed)
		disarm_kprobe_ftrace(p);
	p->flags |= KPROBE_FLAG_GONE;
	if (kprobe_aggrprobe(p)) {
		list_for_each_entry(kp, &p->list, list)
			kp->flags |= KPROBE_FLAG_GONE;
		p->post_handler = nullptr;
		p->break_handler = nullptr;
	}
	arch_remove_kprobe(p);
}

/* Init text is freed once the module is live; all of its text when it goes. */
int kprobes_module_callback(struct notifier_block *, unsigned long val, void *data)
{
	struct module *mod = static_cast<struct module *>(data);
	struct kprobe *p;

	if (val != MODULE_STATE_GOING && val != MODULE_STATE_LIVE)
		return NOTIFIER_RESULT_DONE;
	bool going = val == MODULE_STATE_GOING;
	MutexGuard guard(kprobe_mutex);
	for (auto &head : kprobe_table) {
		hlist_for_each_entry(p, &head, hlist) {
			unsigned long addr = (unsigned long)p->addr;

			if (kprobe_gone(p))
				continue;
			if (within_module_init(addr, mod) || (going && within_module_core(addr, mod)))
				kill_kprobe(p);
		}
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block kprobe_module_nb = {
	.notifier_call = kprobes_module_callback,
	.priority = 0,
};

} // namespace

extern "C" int register_kprobes(struct kprobe **kps, int num)
{
	if (num <= 0)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		int ret = register_kprobe(kps[i]);

		if (ret < 0) {
			if (i > 0)
				unregister_kprobes(kps, i);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(register_kprobes);

extern "C" void unregister_kprobes(struct kprobe **kps, int num)
{
	for (int i = 0; i < num; i++) {
		struct kprobe *victim;

		{
			MutexGuard guard(kprobe_mutex);
			if (__unregister_kprobe_top(kps[i], &victim) < 0)
				continue;
		}
		/* No CPU can still run a handler of the probe or step its copy. */
		synchronize_sched();
		if (!victim)
			continue;
		arch_remove_kprobe(victim);
		if (victim != kps[i]) {
			kps[i]->ainsn.insn = nullptr;
			kfree(victim);
		}
	}
}
EXPORT_SYMBOL_GPL(unregister_kprobes);

extern "C" void unregister_kprobe(struct kprobe *p)
{
	unregister_kprobes(&p, 1);
}
EXPORT_SYMBOL_GPL(unregister_kprobe);

/* --- jprobes: the probed function's arguments handed to an entry of the same prototype --- */

extern "C" int register_jprobes(struct jprobe **jps, int num)
{
	if (num <= 0)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		struct jprobe *jp = jps[i];
		unsigned long offset = 0;
		int ret;

		/* The entry must be a function's first instruction. */
		unsigned long addr = arch_deref_entry_point(jp->entry);
		if (!kallsyms_lookup_size_offset(addr, nullptr, &offset) || offset)
			ret = -EINVAL;
		else {
			jp->kp.pre_handler = setjmp_pre_handler;
			jp->kp.break_handler = longjmp_break_handler;
			ret = register_kprobe(&jp->kp);
		}
		if (ret < 0) {
			if (i > 0)
				unregister_jprobes(jps, i);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(register_jprobes);

extern "C" int register_jprobe(struct jprobe *jp)
{
	return register_jprobes(&jp, 1);
}
EXPORT_SYMBOL_GPL(register_jprobe);

extern "C" void unregister_jprobes(struct jprobe **jps, int num)
{
	for (int i = 0; i < num; i++)
		unregister_kprobe(&jps[i]->kp);
}
EXPORT_SYMBOL_GPL(unregister_jprobes);

extern "C" void unregister_jprobe(struct jprobe *jp)
{
	unregister_jprobes(&jp, 1);
}
EXPORT_SYMBOL_GPL(unregister_jprobe);

extern "C" int disable_kprobe(struct kprobe *kp)
{
	MutexGuard guard(kprobe_mutex);
	return __disable_kprobe(kp) ? 0 : -EINVAL;
}
EXPORT_SYMBOL_GPL(disable_kprobe);

extern "C" int enable_kprobe(struct kprobe *kp)
{
	MutexGuard guard(kprobe_mutex);
	struct kprobe *p = __get_valid_kprobe(kp);

	if (!p || (kp->flags & KPROBE_FLAG_GONE))
		return -EINVAL;
	if (p != kp)
		kp->flags &= ~KPROBE_FLAG_DISABLED;
	if (!kprobes_all_disarmed && kprobe_disabled(p)) {
		p->flags &= ~KPROBE_FLAG_DISABLED;
		arm_kprobe(p);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(enable_kprobe);

/* --- return probes --- */

namespace {

struct alignas(64) kretprobe_table_lock {
	raw_spinlock_t lock;
};

constinit struct hlist_head kretprobe_inst_table[KPROBE_TABLE_SIZE];
struct kretprobe_table_lock kretprobe_table_locks[KPROBE_TABLE_SIZE];
constinit bool kprobes_initialized;

/* The context switch returns on another task's stack. */
struct kretprobe_blackpoint {
	const char *name;
	void *addr;
};
constinit struct kretprobe_blackpoint kretprobe_blacklist[] = { { "__switch_to", nullptr }, { nullptr, nullptr } };

inline unsigned hash_task(const struct task_struct *tsk)
{
	return hash_ptr_kprobe(tsk);
}

void kretprobe_table_lock(unsigned long hash, unsigned long *flags)
{
	raw_spin_lock_irqsave(&kretprobe_table_locks[hash].lock, *flags);
}

void kretprobe_table_unlock(unsigned long hash, unsigned long *flags)
{
	raw_spin_unlock_irqrestore(&kretprobe_table_locks[hash].lock, *flags);
}

int pre_handler_kretprobe(struct kprobe *p, struct pt_regs *regs)
{
	struct kretprobe *rp = container_of(p, struct kretprobe, kp);
	struct kretprobe_instance *ri = nullptr;
	unsigned long hash, flags = 0;

	/* The pool's lock cannot be taken in an NMI. */
	if (in_nmi()) {
		rp->nmissed++;
		return 0;
	}
	hash = hash_task(current);
	raw_spin_lock_irqsave(&rp->lock, flags);
	if (!hlist_empty(&rp->free_instances)) {
		ri = hlist_entry(rp->free_instances.first, struct kretprobe_instance, hlist);
		hlist_del(&ri->hlist);
	}
	raw_spin_unlock_irqrestore(&rp->lock, flags);
	if (!ri) {
		rp->nmissed++;
		return 0;
	}
	ri->rp = rp;
	ri->task = current;
	if (rp->entry_handler && rp->entry_handler(ri, regs)) {
		raw_spin_lock_irqsave(&rp->lock, flags);
		hlist_add_head(&ri->hlist, &rp->free_instances);
		raw_spin_unlock_irqrestore(&rp->lock, flags);
		return 0;
	}
	arch_prepare_kretprobe(ri, regs);
	INIT_HLIST_NODE(&ri->hlist);
	kretprobe_table_lock(hash, &flags);
	hlist_add_head(&ri->hlist, &kretprobe_inst_table[hash]);
	kretprobe_table_unlock(hash, &flags);
	return 0;
}

void free_rp_inst(struct kretprobe *rp)
{
	struct kretprobe_instance *ri;
	struct hlist_node *next;

	hlist_for_each_entry_safe(ri, next, &rp->free_instances, hlist) {
		hlist_del(&ri->hlist);
		kfree(ri);
	}
}

/* Pending instances outlive their probe: the trampoline frees them on return. */
void cleanup_rp_inst(struct kretprobe *rp)
{
	unsigned long flags;
	struct kretprobe_instance *ri;

	for (unsigned hash = 0; hash < KPROBE_TABLE_SIZE; hash++) {
		kretprobe_table_lock(hash, &flags);
		hlist_for_each_entry(ri, &kretprobe_inst_table[hash], hlist)
			if (ri->rp == rp)
				ri->rp = nullptr;
		kretprobe_table_unlock(hash, &flags);
	}
	free_rp_inst(rp);
}

} // namespace

void kretprobe_hash_lock(struct task_struct *tsk, struct hlist_head **head, unsigned long *flags)
{
	unsigned long hash = hash_task(tsk);

	*head = &kretprobe_inst_table[hash];
	raw_spin_lock_irqsave_inline(&kretprobe_table_locks[hash].lock, *flags);
}

void kretprobe_hash_unlock(struct task_struct *tsk, unsigned long *flags)
{
	raw_spin_unlock_irqrestore_inline(&kretprobe_table_locks[hash_task(tsk)].lock, *flags);
}

void recycle_rp_inst(struct kretprobe_instance *ri, struct hlist_head *head)
{
	struct kretprobe *rp = ri->rp;

	hlist_del(&ri->hlist);
	INIT_HLIST_NODE(&ri->hlist);
	if (rp) {
		unsigned long flags;

		raw_spin_lock_irqsave(&rp->lock, flags);
		hlist_add_head(&ri->hlist, &rp->free_instances);
		raw_spin_unlock_irqrestore(&rp->lock, flags);
	} else {
		hlist_add_head(&ri->hlist, head);
	}
}

void kprobe_flush_task(struct task_struct *tk)
{
	struct kretprobe_instance *ri;
	struct hlist_head *head, empty_rp;
	struct hlist_node *tmp;
	unsigned long flags;

	if (!READ_ONCE(kprobes_initialized))
		return;
	INIT_HLIST_HEAD(&empty_rp);
	kretprobe_hash_lock(tk, &head, &flags);
	kprobe_busy_begin();
	hlist_for_each_entry_safe(ri, tmp, head, hlist)
		if (ri->task == tk)
			recycle_rp_inst(ri, &empty_rp);
	kprobe_busy_end();
	kretprobe_hash_unlock(tk, &flags);
	hlist_for_each_entry_safe(ri, tmp, &empty_rp, hlist) {
		hlist_del(&ri->hlist);
		kfree(ri);
	}
}

extern "C" int register_kretprobe(struct kretprobe *rp)
{
	/* A registered probe's pool, lock and handlers are in use: nothing of them may be set up again. */
	if (kprobe_registered_at_addr(&rp->kp))
		return -EINVAL;
	kprobe_opcode_t *addr = kprobe_addr(&rp->kp);
	int ret;

	if (IS_ERR(addr))
		return (int)PTR_ERR(addr);
	for (int i = 0; kretprobe_blacklist[i].name; i++)
		if (kretprobe_blacklist[i].addr == addr)
			return -EINVAL;
	rp->kp.pre_handler = pre_handler_kretprobe;
	rp->kp.post_handler = nullptr;
	rp->kp.fault_handler = nullptr;
	rp->kp.break_handler = nullptr;
	if (rp->maxactive <= 0) {
		int n = 2 * (int)num_possible_cpus();
		rp->maxactive = n > 10 ? n : 10;
	}
	raw_spin_lock_init(&rp->lock);
	INIT_HLIST_HEAD(&rp->free_instances);
	for (int i = 0; i < rp->maxactive; i++) {
		auto *inst = static_cast<struct kretprobe_instance *>(
			kmalloc(sizeof(struct kretprobe_instance) + rp->data_size, GFP_KERNEL));
		if (!inst) {
			free_rp_inst(rp);
			return -ENOMEM;
		}
		INIT_HLIST_NODE(&inst->hlist);
		hlist_add_head(&inst->hlist, &rp->free_instances);
	}
	rp->nmissed = 0;
	ret = register_kprobe(&rp->kp);
	if (ret != 0)
		free_rp_inst(rp);
	return ret;
}
EXPORT_SYMBOL_GPL(register_kretprobe);

extern "C" int register_kretprobes(struct kretprobe **rps, int num)
{
	if (num <= 0)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		int ret = register_kretprobe(rps[i]);

		if (ret < 0) {
			if (i > 0)
				unregister_kretprobes(rps, i);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(register_kretprobes);

extern "C" void unregister_kretprobes(struct kretprobe **rps, int num)
{
	for (int i = 0; i < num; i++) {
		bool registered;
		{
			MutexGuard guard(kprobe_mutex);
			registered = __get_valid_kprobe(&rps[i]->kp) != nullptr;
		}
		if (!registered)
			continue;
		/* Unlinks, waits a grace period and releases the copy. */
		unregister_kprobe(&rps[i]->kp);
		cleanup_rp_inst(rps[i]);
	}
}
EXPORT_SYMBOL_GPL(unregister_kretprobes);

extern "C" void unregister_kretprobe(struct kretprobe *rp)
{
	unregister_kretprobes(&rp, 1);
}
EXPORT_SYMBOL_GPL(unregister_kretprobe);

namespace {

/*
 * The return-probe blacklist is resolved by name in one walk of the symbol
 * table: a set of the wanted names' first two characters (hashed into 1,024
 * bits) turns the others away before their names are expanded or compared,
 * and the walk stops once every name is found. The first symbol of a name
 * wins, as in kallsyms_lookup_name().
 */
constexpr unsigned int BLACKLIST_START_BITS = 1024;

struct blacklist_lookup {
	size_t left;
	u64 starts[BLACKLIST_START_BITS / 64];
};

inline unsigned int start_hash(char c0, char c1)
{
	return ((unsigned int)(u8)c0 * 32 + (u8)c1) % BLACKLIST_START_BITS;
}

inline unsigned int name_start(const char *name)
{
	return start_hash(name[0], name[1]);
}

/* The symbol walk asks this before it expands a name. */
bool __init start_wanted(void *data, char c0, char c1)
{
	const auto *look = static_cast<const struct blacklist_lookup *>(data);
	unsigned int h = start_hash(c0, c1);

	return c0 && (look->starts[h / 64] & (1ULL << (h % 64)));
}

void __init add_start(struct blacklist_lookup *look, const char *name)
{
	unsigned int h = name_start(name);

	look->starts[h / 64] |= 1ULL << (h % 64);
}

int __init note_blacklisted(void *data, const char *name, struct module *, unsigned long addr)
{
	auto *look = static_cast<struct blacklist_lookup *>(data);

	if (!name[0])
		return 0;
	unsigned int h = name_start(name);
	if (!(look->starts[h / 64] & (1ULL << (h % 64))))
		return 0;
	for (int i = 0; kretprobe_blacklist[i].name; i++) {
		if (!kretprobe_blacklist[i].addr && strcmp(kretprobe_blacklist[i].name, name) == 0) {
			kretprobe_blacklist[i].addr = reinterpret_cast<void *>(addr);
			look->left--;
		}
	}
	return look->left == 0;
}

/* Every function of the image's NOKPROBE_SYMBOL table, whole: 0, or -ENOMEM. */
int __init populate_kprobe_blacklist(unsigned long *start, unsigned long *end)
{
	for (unsigned long *iter = start; iter < end; iter++) {
		unsigned long addr = *iter, size, offset;

		if (!kernel_text_address(addr) || !kallsyms_lookup_size_offset(addr, &size, &offset)) {
			pr_err("Failed to find blacklist at %p\n", (void *)addr);
			continue;
		}
		auto *ent = static_cast<struct kprobe_blacklist_entry *>(kmalloc(sizeof(struct kprobe_blacklist_entry), GFP_KERNEL));
		if (!ent)
			return -ENOMEM;
		ent->start_addr = addr;
		ent->end_addr = addr + size;
		list_add_tail(&ent->list, &kprobe_blacklist);
	}
	return 0;
}

int __init init_kprobes(void)
{
	struct blacklist_lookup look = {};

	int err = populate_kprobe_blacklist(__start_kprobe_blacklist, __stop_kprobe_blacklist);
	if (err) {
		pr_err("kprobes: failed to populate blacklist: %d\n", err);
		pr_err("Please take care of using kprobes.\n");
	}
	for (int i = 0; kretprobe_blacklist[i].name; i++) {
		kretprobe_blacklist[i].addr = nullptr;
		add_start(&look, kretprobe_blacklist[i].name);
		look.left++;
	}
	if (look.left) {
		/* The walk goes on into the modules' symbols (none yet at start-up). */
		MutexGuard guard(module_mutex);
		kallsyms_on_each_symbol_starting(start_wanted, note_blacklisted, &look);
	}
	for (auto &lock : kretprobe_table_locks)
		raw_spin_lock_init(&lock.lock);
	for (int i = 0; kretprobe_blacklist[i].name; i++) {
		if (!kretprobe_blacklist[i].addr)
			pr_err("kretprobe: lookup failed: %s\n", kretprobe_blacklist[i].name);
	}
	int ret = register_module_notifier(&kprobe_module_nb);
	if (ret)
		return ret;
	WRITE_ONCE(kprobes_initialized, true);
	return 0;
}
device_initcall(init_kprobes);

} // namespace

/* --- the global switch and the debugfs files --- */

namespace {

void arm_all_kprobes(void)
{
	struct kprobe *p;

	MutexGuard guard(kprobe_mutex);
	if (!kprobes_all_disarmed)
		return;
	kprobes_all_disarmed = false;
	for (auto &head : kprobe_table)
		hlist_for_each_entry(p, &head, hlist)
			if (!kprobe_disabled(p))
				arm_kprobe(p);
	pr_info("Kprobes globally enabled\n");
}

/* Disabled flags stay: arming again restores exactly the probes that were enabled. */
void disarm_all_kprobes(void)
{
	struct kprobe *p;

	MutexGuard guard(kprobe_mutex);
	if (kprobes_all_disarmed)
		return;
	kprobes_all_disarmed = true;
	pr_info("Kprobes globally disabled\n");
	for (auto &head : kprobe_table)
		hlist_for_each_entry(p, &head, hlist)
			if (!kprobe_disabled(p))
				disarm_kprobe(p);
}

const char *kprobe_kind(const struct kprobe *p)
{
	if (p->pre_handler == pre_handler_kretprobe)
		return "r";
	if (p->pre_handler == setjmp_pre_handler)
		return "j";
	return "k";
}

/* One line: the probe p, its flags from pp (its aggregate, or itself). */
void report_probe(struct seq_file *m, struct kprobe *p, struct kprobe *pp)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned long size, offset = 0;
	char *modname = nullptr;
	const char *sym = kallsyms_lookup((unsigned long)p->addr, &size, &offset, &modname, namebuf);

	if (sym)
		seq_printf(m, "%p  %s  %s+0x%x  %s ", p->addr, kprobe_kind(p), sym, (unsigned int)offset,
			   modname ? modname : " ");
	else
		seq_printf(m, "%p  %s  %p ", p->addr, kprobe_kind(p), p->addr);
	seq_printf(m, "%s%s%s%s\n", kprobe_gone(p) ? "[GONE]" : "",
		   (p->flags & KPROBE_FLAG_DISABLED) && !kprobe_gone(p) ? "[DISABLED]" : "",
		   (pp->flags & KPROBE_FLAG_OPTIMIZED) ? "[OPTIMIZED]" : "", kprobe_ftrace(pp) ? "[FTRACE]" : "");
}

int kprobes_list_show(struct seq_file *m, void *)
{
	struct kprobe *p, *kp;

	for (auto &head : kprobe_table) {
		preempt_disable();
		hlist_for_each_entry_rcu(p, &head, hlist) {
			if (kprobe_aggrprobe(p)) {
				list_for_each_entry_rcu(kp, &p->list, list)
					report_probe(m, kp, p);
			} else {
				report_probe(m, p, p);
			}
		}
		preempt_enable();
	}
	return 0;
}

int kprobes_list_open(struct inode *, struct file *filp) { return single_open(filp, kprobes_list_show, nullptr); }

constinit const struct file_operations debugfs_kprobes_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kprobes_list_open,
	.release = single_release,
};

int kprobe_blacklist_show(struct seq_file *m, void *)
{
	struct kprobe_blacklist_entry *ent;

	list_for_each_entry(ent, &kprobe_blacklist, list)
		seq_printf(m, "0x%p-0x%p\t%ps\n", (void *)ent->start_addr, (void *)ent->end_addr,
			   (void *)ent->start_addr);
	return 0;
}

int kprobe_blacklist_open(struct inode *, struct file *filp)
{
	return single_open(filp, kprobe_blacklist_show, nullptr);
}

constinit const struct file_operations debugfs_kprobe_blacklist_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kprobe_blacklist_open,
	.release = single_release,
};

ssize_t read_enabled_file_bool(struct file *, char __user *user_buf, size_t count, loff_t *ppos)
{
	char buf[3] = { READ_ONCE(kprobes_all_disarmed) ? '0' : '1', '\n', 0 };

	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t write_enabled_file_bool(struct file *, const char __user *user_buf, size_t count, loff_t *)
{
	char buf[32];
	size_t buf_size = min(count, sizeof(buf) - 1);

	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	buf[buf_size] = '\0';
	switch (buf[0]) {
	case 'y': case 'Y': case '1':
		arm_all_kprobes();
		break;
	case 'n': case 'N': case '0':
		disarm_all_kprobes();
		break;
	default:
		return -EINVAL;
	}
	return (ssize_t)count;
}

constinit const struct file_operations fops_kp = {
	.llseek = default_llseek,
	.read = read_enabled_file_bool,
	.write = write_enabled_file_bool,
};

int __init debugfs_kprobe_init(void)
{
	struct dentry *dir = debugfs_create_dir("kprobes", nullptr);

	if (!dir)
		return -ENOMEM;
	if (!debugfs_create_file("list", 0444, dir, nullptr, &debugfs_kprobes_operations) ||
	    !debugfs_create_file("enabled", 0600, dir, nullptr, &fops_kp) ||
	    !debugfs_create_file("blacklist", 0444, dir, nullptr, &debugfs_kprobe_blacklist_ops)) {
		debugfs_remove_recursive(dir);
		return -ENOMEM;
	}
	return 0;
}
late_initcall(debugfs_kprobe_init);

} // namespace

/* On the way of a probe hit: never probed. */
NOKPROBE_SYMBOL(get_kprobe);
NOKPROBE_SYMBOL(kprobes_inc_nmissed_count);
NOKPROBE_SYMBOL(dump_kprobe);
NOKPROBE_SYMBOL(within_kprobe_blacklist);
NOKPROBE_SYMBOL(kretprobe_hash_lock);
NOKPROBE_SYMBOL(kretprobe_hash_unlock);
NOKPROBE_SYMBOL(recycle_rp_inst);
NOKPROBE_SYMBOL(aggr_pre_handler);
NOKPROBE_SYMBOL(aggr_post_handler);
NOKPROBE_SYMBOL(aggr_fault_handler);
NOKPROBE_SYMBOL(aggr_break_handler);
NOKPROBE_SYMBOL(pre_handler_kretprobe);
NOKPROBE_SYMBOL(cleanup_rp_inst);
NOKPROBE_SYMBOL(kretprobe_table_lock);
NOKPROBE_SYMBOL(kretprobe_table_unlock);
NOKPROBE_SYMBOL(kprobe_flush_task);
