/*
 * Faulting kernel pages on purpose: a probe's pages have the present bit
 * of their kernel entries cleared ("armed"). An access faults; the fault
 * calls the probe's pre-handler, makes the page present again and lets
 * the instruction run with the trap flag set and interrupts off; the
 * single-step trap calls the post-handler and arms the page again.
 *
 * From the fault to the step, preemption stays disabled and the RCU read
 * section stays entered, so the fault page and probe found at the fault
 * stay valid until the post-handler ran. Only the CPU taking the hit sees
 * the page disarmed in its TLB; an access from another CPU meanwhile is
 * not seen (the tracer takes the other CPUs offline).
 */
#include <varno/mmiotrace.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kdebug.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <asm/hw_breakpoint.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>

#ifndef X86_EFLAGS_TF
#define X86_EFLAGS_TF 0x100UL
#endif

extern "C" {
int kmmio_count;
}

namespace {

constexpr unsigned int KMMIO_PAGE_HASH_BITS = 4;
constexpr unsigned int KMMIO_PAGE_TABLE_SIZE = 1U << KMMIO_PAGE_HASH_BITS;

struct kmmio_fault_page {
	struct list_head list;
	struct kmmio_fault_page *release_next;
	unsigned long addr; /* aligned to its mapping level */
	pteval_t old_presence;
	bool armed;
	int count; /* probes using the page; changed under kmmio_lock */
	bool scheduled_for_release;
};

struct kmmio_delayed_release {
	struct callback_head rcu;
	struct kmmio_fault_page *release_list;
};

struct kmmio_context {
	struct kmmio_fault_page *fpage;
	struct kmmio_probe *probe;
	unsigned long saved_flags;
	unsigned long addr;
	int active;
};

/*
 * Taken in process context and in the single-step trap (preemption and
 * interrupts off): a raw lock, since an ordinary spinlock sleeps here.
 */
DEFINE_RAW_SPINLOCK(kmmio_lock);
constinit struct list_head kmmio_page_table[KMMIO_PAGE_TABLE_SIZE];
LIST_HEAD(kmmio_probes);
DEFINE_PER_CPU(struct kmmio_context, kmmio_ctx);

unsigned long page_level_mask(unsigned int level) { return ~0UL << (9 * level + 3); }
unsigned long page_level_size(unsigned int level) { return 1UL << (9 * level + 3); }

struct list_head *kmmio_page_list(unsigned long addr)
{
	unsigned int l;
	if (!lookup_address(addr, &l))
		return nullptr;
	addr &= page_level_mask(l);
	/* The library's 64-bit golden-ratio hash: the top bits of the product. */
	return &kmmio_page_table[(addr * 0x61c8864680b583ebULL) >> (64 - KMMIO_PAGE_HASH_BITS)];
}

/* The registered probe whose pages include the page at addr; RCU read side. */
struct kmmio_probe *get_kmmio_probe(unsigned long addr, unsigned int level)
{
	struct kmmio_probe *p;
	list_for_each_entry_rcu(p, &kmmio_probes, list) {
		if (addr >= (p->addr & page_level_mask(level)) && addr < p->addr + p->len)
			return p;
	}
	return nullptr;
}

/* The fault page of the page at addr; RCU read side or kmmio_lock. */
struct kmmio_fault_page *get_kmmio_fault_page(unsigned long addr)
{
	unsigned int l;
	if (!lookup_address(addr, &l))
		return nullptr;
	addr &= page_level_mask(l);
	struct list_head *head = kmmio_page_list(addr);
	struct kmmio_fault_page *f;
	list_for_each_entry_rcu(f, head, list) {
		if (f->addr == addr)
			return f;
	}
	return nullptr;
}

void clear_pmd_presence(pmd_t *pmd, bool clear, pmdval_t *old)
{
	pmdval_t v = pmd_val(*pmd);
	if (clear) {
		*old = v & _PAGE_PRESENT;
		v &= ~(pmdval_t)_PAGE_PRESENT;
	} else {
		v |= *old;
	}
	native_set_pmd(pmd, __pmd(v));
}

void clear_pte_presence(pte_t *pte, bool clear, pteval_t *old)
{
	pteval_t v = pte_val(*pte);
	if (clear) {
		*old = v & _PAGE_PRESENT;
		v &= ~(pteval_t)_PAGE_PRESENT;
	} else {
		v |= *old;
	}
	native_set_pte(pte, __pte(v));
}

int clear_page_presence(struct kmmio_fault_page *f, bool clear)
{
	unsigned int level;
	pte_t *pte = lookup_address(f->addr, &level);

	if (!pte) {
		pr_err("mmiotrace: no pte for addr 0x%08lx\n", f->addr);
		return -1;
	}
	switch (level) {
	case PG_LEVEL_2M:
		clear_pmd_presence((pmd_t *)pte, clear, &f->old_presence);
		break;
	case PG_LEVEL_4K:
		clear_pte_presence(pte, clear, &f->old_presence);
		break;
	default:
		pr_err("mmiotrace: unexpected page level 0x%x.\n", level);
		return -1;
	}
	__flush_tlb_single(f->addr);
	return 0;
}

int arm_kmmio_fault_page(struct kmmio_fault_page *f)
{
	if (WARN_ONCE(f->armed, KERN_ERR "mmiotrace: kmmio page already armed.\n"))
		pr_warn("mmiotrace: double-arm: addr 0x%08lx, ref %d, old %d\n", f->addr, f->count,
			!!f->old_presence);
	int ret = clear_page_presence(f, true);
	WARN_ONCE(ret < 0, KERN_ERR "mmiotrace: arming at 0x%08lx failed.\n", f->addr);
	f->armed = true;
	return ret;
}

void disarm_kmmio_fault_page(struct kmmio_fault_page *f)
{
	int ret = clear_page_presence(f, false);
	WARN_ONCE(ret < 0, KERN_ERR "kmmio disarming at 0x%08lx failed.\n", f->addr);
	f->armed = false;
}

/* Under kmmio_lock. */
int add_kmmio_fault_page(unsigned long addr)
{
	struct kmmio_fault_page *f = get_kmmio_fault_page(addr);
	if (f) {
		if (!f->count)
			arm_kmmio_fault_page(f);
		f->count++;
		return 0;
	}
	f = static_cast<struct kmmio_fault_page *>(kzalloc(sizeof(*f), GFP_ATOMIC));
	if (!f)
		return -1;
	f->count = 1;
	f->addr = addr;
	if (arm_kmmio_fault_page(f)) {
		kfree(f);
		return -1;
	}
	list_add_rcu(&f->list, kmmio_page_list(f->addr));
	return 0;
}

/* Under kmmio_lock: a page without users goes on the release list. */
void release_kmmio_fault_page(unsigned long addr, struct kmmio_fault_page **release_list)
{
	struct kmmio_fault_page *f = get_kmmio_fault_page(addr);
	if (!f)
		return;
	f->count--;
	BUG_ON(f->count < 0);
	if (!f->count) {
		disarm_kmmio_fault_page(f);
		if (!f->scheduled_for_release) {
			f->release_next = *release_list;
			*release_list = f;
			f->scheduled_for_release = true;
		}
	}
}

void rcu_free_kmmio_fault_pages(struct callback_head *head)
{
	auto *dr = container_of(head, struct kmmio_delayed_release, rcu);
	struct kmmio_fault_page *f = dr->release_list;
	while (f) {
		struct kmmio_fault_page *next = f->release_next;
		BUG_ON(f->count);
		kfree(f);
		f = next;
	}
	kfree(dr);
}

/* One grace period after the release: no CPU is inside a hit on these pages any more. */
void remove_kmmio_fault_pages(struct callback_head *head)
{
	auto *dr = container_of(head, struct kmmio_delayed_release, rcu);
	struct kmmio_fault_page *f = dr->release_list, **prevp = &dr->release_list;
	unsigned long flags;

	raw_spin_lock_irqsave(&kmmio_lock, flags);
	while (f) {
		if (!f->count) {
			list_del_rcu(&f->list);
			prevp = &f->release_next;
		} else {
			/* Taken up again meanwhile: it stays in the table. */
			*prevp = f->release_next;
			f->release_next = nullptr;
			f->scheduled_for_release = false;
		}
		f = *prevp;
	}
	raw_spin_unlock_irqrestore(&kmmio_lock, flags);
	/* A second grace period: no lookup still sees them. */
	call_rcu(&dr->rcu, rcu_free_kmmio_fault_pages);
}

/* The pages of a probe: the page of its start in steps of the mapping size while below its end. */
template <typename Fn> void for_each_probe_page(struct kmmio_probe *p, Fn fn)
{
	unsigned int l;
	if (!lookup_address(p->addr, &l))
		return;
	unsigned long size = page_level_size(l);
	unsigned long addr = p->addr & page_level_mask(l);
	const unsigned long size_lim = p->len + (p->addr & ~PAGE_MASK);
	for (unsigned long off = 0; off < size_lim; off += size)
		fn(addr + off);
}

int post_kmmio_handler(unsigned long condition, struct pt_regs *regs)
{
	struct kmmio_context *ctx = this_cpu_ptr(&kmmio_ctx);

	if (!ctx->active) {
		pr_warn("mmiotrace: unexpected debug trap on CPU %d.\n", smp_processor_id());
		return 0;
	}
	if (ctx->probe && ctx->probe->post_handler)
		ctx->probe->post_handler(ctx->probe, condition, regs);

	raw_spin_lock(&kmmio_lock);
	if (ctx->fpage->count)
		arm_kmmio_fault_page(ctx->fpage);
	raw_spin_unlock(&kmmio_lock);

	regs->flags &= ~X86_EFLAGS_TF;
	regs->flags |= ctx->saved_flags;
	ctx->active--;
	BUG_ON(ctx->active);
	rcu_read_unlock();
	preempt_enable_no_resched();
	/* Someone else single-steps there too: the trap is theirs as well. */
	return (regs->flags & X86_EFLAGS_TF) ? 0 : 1;
}

} // namespace

int kmmio_handler(struct pt_regs *regs, unsigned long addr)
{
	unsigned int l;
	pte_t *pte = lookup_address(addr, &l);
	if (!pte)
		return -EINVAL;
	unsigned long page_base = addr & page_level_mask(l);

	preempt_disable();
	rcu_read_lock();
	struct kmmio_fault_page *faultpage = get_kmmio_fault_page(page_base);
	if (!faultpage)
		goto no_kmmio;

	{
		struct kmmio_context *ctx = this_cpu_ptr(&kmmio_ctx);
		if (ctx->active) {
			if (page_base == ctx->addr) {
				/* A real fault on the page being stepped: normal handling. */
				pr_debug("mmiotrace: secondary hit for 0x%08lx CPU %d.\n", addr, smp_processor_id());
				if (!faultpage->old_presence)
					pr_info("mmiotrace: unexpected secondary hit for address 0x%08lx on CPU %d.\n",
						addr, smp_processor_id());
			} else {
				pr_emerg("mmiotrace: recursive probe hit on CPU %d, for address 0x%08lx. Ignoring.\n",
					 smp_processor_id(), addr);
				pr_emerg("mmiotrace: previous hit was at 0x%08lx.\n", ctx->addr);
				disarm_kmmio_fault_page(faultpage);
			}
			goto no_kmmio;
		}
		ctx->active++;
		ctx->fpage = faultpage;
		ctx->probe = get_kmmio_probe(page_base, l);
		ctx->saved_flags = regs->flags & (X86_EFLAGS_TF | X86_EFLAGS_IF);
		ctx->addr = page_base;
		if (ctx->probe && ctx->probe->pre_handler)
			ctx->probe->pre_handler(ctx->probe, regs, addr);
		/* Step the access with interrupts off; the trap re-arms the page. */
		regs->flags |= X86_EFLAGS_TF;
		regs->flags &= ~X86_EFLAGS_IF;
		disarm_kmmio_fault_page(ctx->fpage);
		/* Preemption stays disabled and the RCU section entered until post_kmmio_handler. */
		return 1;
	}
no_kmmio:
	rcu_read_unlock();
	preempt_enable_no_resched();
	return 0;
}

int register_kmmio_probe(struct kmmio_probe *p)
{
	unsigned long flags;
	int ret = 0;
	unsigned int l;

	raw_spin_lock_irqsave(&kmmio_lock, flags);
	struct kmmio_probe *q;
	list_for_each_entry(q, &kmmio_probes, list) {
		if (p->addr >= q->addr && p->addr < q->addr + q->len) {
			ret = -EEXIST;
			goto out;
		}
	}
	if (!lookup_address(p->addr, &l)) {
		ret = -EINVAL;
		goto out;
	}
	__atomic_add_fetch(&kmmio_count, 1, __ATOMIC_RELAXED);
	list_add_rcu(&p->list, &kmmio_probes);
	for_each_probe_page(p, [](unsigned long addr) {
		if (add_kmmio_fault_page(addr))
			pr_err("mmiotrace: Unable to set page fault.\n");
	});
out:
	raw_spin_unlock_irqrestore(&kmmio_lock, flags);
	/* The caller's probe structure must stay until unregistered. */
	return ret;
}
EXPORT_SYMBOL(register_kmmio_probe);

void unregister_kmmio_probe(struct kmmio_probe *p)
{
	unsigned long flags;
	unsigned int l;
	struct kmmio_fault_page *release_list = nullptr;

	if (!lookup_address(p->addr, &l))
		return;
	raw_spin_lock_irqsave(&kmmio_lock, flags);
	for_each_probe_page(p, [&release_list](unsigned long addr) { release_kmmio_fault_page(addr, &release_list); });
	list_del_rcu(&p->list);
	__atomic_sub_fetch(&kmmio_count, 1, __ATOMIC_RELAXED);
	raw_spin_unlock_irqrestore(&kmmio_lock, flags);

	if (!release_list)
		return;
	auto *drelease = static_cast<struct kmmio_delayed_release *>(kmalloc(sizeof(struct kmmio_delayed_release), GFP_ATOMIC));
	if (!drelease) {
		pr_crit("mmiotrace: leaking kmmio_fault_page objects.\n");
		return;
	}
	drelease->release_list = release_list;
	call_rcu(&drelease->rcu, remove_kmmio_fault_pages);
}
EXPORT_SYMBOL(unregister_kmmio_probe);

namespace {

int kmmio_die_notifier(struct notifier_block *, unsigned long val, void *args)
{
	auto *arg = static_cast<struct die_args *>(args);
	auto *dr6_p = reinterpret_cast<unsigned long *>(arg->err);

	if (val == DIE_DEBUG && (*dr6_p & DR_STEP) && post_kmmio_handler(*dr6_p, arg->regs) == 1) {
		/* The step was ours: nothing else to report. */
		*dr6_p &= ~(unsigned long)DR_STEP;
		return NOTIFIER_RESULT_STOP;
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block nb_die = { .notifier_call = kmmio_die_notifier };

} // namespace

int kmmio_init(void)
{
	/* Once: pages of an earlier run may still wait in the table for their grace periods. */
	for (auto &head : kmmio_page_table)
		if (!head.next)
			INIT_LIST_HEAD(&head);
	return register_die_notifier(&nb_die);
}

void kmmio_cleanup(void)
{
	unregister_die_notifier(&nb_die);
	/* Pages released last wait for two grace periods, the second queued by the first. */
	rcu_barrier();
	rcu_barrier();
	for (auto &head : kmmio_page_table) {
		WARN_ONCE(!list_empty(&head),
			  KERN_ERR "kmmio_page_table not empty at cleanup, any further tracing will leak memory.\n");
	}
}
