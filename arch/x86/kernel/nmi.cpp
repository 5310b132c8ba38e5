/*
 * NMI dispatch.
 *
 * An NMI may arrive while its own handler runs (the processor re-enables
 * NMIs at the first iret, which an exception inside the handler executes).
 * Such an NMI is not run nested: it is latched, and the running handler goes
 * round once more when it finishes, however many arrived meanwhile.
 *
 * Sources are asked by list: the processor-local handlers first on every NMI,
 * then the chipset's status port (PCI SERR, I/O channel check), and what no
 * one claims is reported as unknown -- unless it is the expected second half
 * of a back-to-back pair that a handler already served.
 */
#include <varno/trace_hwlat.h>
#include <asm/reboot.h>
#include <asm/nmi.h>
#include <asm/hardirq.h>
#include <asm/kdebug.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/x86_init.h>
#ifndef __VARNO_HOST_TEST
#include <asm/kdebugfs.h>
#include <asm/special_insns.h>
#include <varno/debugfs.h>
#endif
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/nmi.h>
#include <varno/trace_events_nmi.h>
#include <varno/kprobes.h>

namespace {

/*
 * The raw scheduler clock: in NMI context no tick can come to move the
 * filtered per-CPU clock (local_clock) on, which may hold still there.
 */
inline u64 nmi_clock(void)
{
	return sched_clock();
}

struct nmi_desc {
	spinlock_t lock;
	struct list_head head;
};

constinit struct nmi_desc nmi_desc[NMI_MAX] = {
	{ __SPIN_LOCK_UNLOCKED(nmi_desc[0].lock), LIST_HEAD_INIT(nmi_desc[0].head) },
	{ __SPIN_LOCK_UNLOCKED(nmi_desc[1].lock), LIST_HEAD_INIT(nmi_desc[1].head) },
	{ __SPIN_LOCK_UNLOCKED(nmi_desc[2].lock), LIST_HEAD_INIT(nmi_desc[2].head) },
	{ __SPIN_LOCK_UNLOCKED(nmi_desc[3].lock), LIST_HEAD_INIT(nmi_desc[3].head) },
};

constinit DEFINE_RAW_SPINLOCK(nmi_reason_lock);

/* Only one owner may serve the unknown, SERR and I/O-check sources. */
inline bool single_owner_list(unsigned int type)
{
	return type == NMI_UNKNOWN || type == NMI_SERR || type == NMI_IO_CHECK;
}

#ifdef __VARNO_HOST_TEST
/* Host tests model CR2 as a variable the handlers may change. */
extern "C" unsigned long host_cr2;
inline unsigned long nmi_read_cr2(void) { return host_cr2; }
inline void nmi_write_cr2(unsigned long val) { host_cr2 = val; }
#else
inline unsigned long nmi_read_cr2(void) { return read_cr2(); }
inline void nmi_write_cr2(unsigned long val)
{
	asm volatile("mov %0, %%cr2" : : "r"(val) : "memory");
}
#endif

/* STAND-IN until EDAC drivers exist: none ever claims PCI SERR NMIs. */
inline bool edac_handler_set_standin(void)
{
	return false;
}

void nmi_enter_context(void)
{
	printk_nmi_enter();
	preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
#ifndef __VARNO_HOST_TEST
	rcu_nmi_enter();
#endif
	inc_irq_stat(__nmi_count);
}

void nmi_exit_context(void)
{
#ifndef __VARNO_HOST_TEST
	rcu_nmi_exit();
#endif
	preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
	printk_nmi_exit();
}

void nmi_max_handler(struct irq_work *w)
{
	struct nmiaction *a = container_of(w, struct nmiaction, irq_work);
	u64 whole_msecs = READ_ONCE(a->max_duration);
	int remainder_ns, decimal_msecs;

	remainder_ns = (int)(whole_msecs % 1000000);
	whole_msecs /= 1000000;
	decimal_msecs = remainder_ns / 1000;

	printk_ratelimited(KERN_INFO "INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n",
			   (void *)a->handler, (long long)whole_msecs, decimal_msecs);
}

void pci_serr_error(unsigned char reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_SERR, regs))
		return;

	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());

	if (edac_handler_set_standin())
		return;

	if (panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");

	pr_emerg("Dazed and confused, but trying to continue\n");

	/* Clear and disable the PCI SERR error line. */
	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_SERR;
	outb(reason, NMI_REASON_PORT);
}

void io_check_error(unsigned char reason, struct pt_regs *regs)
{
	unsigned long i;

	if (nmi_handle(NMI_IO_CHECK, regs))
		return;

	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	show_regs(regs);

	if (panic_on_io_nmi) {
		nmi_panic(regs, "NMI IOCK error: Not continuing");
		/* Reached only when a panic is already under way elsewhere. */
		return;
	}

	/* Hold the line off for about two seconds, then let it report again. */
	reason = (reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);

	i = 20000;
	while (--i) {
		touch_nmi_watchdog();
		udelay(100);
	}

	reason &= ~NMI_REASON_CLEAR_IOCHK;
	outb(reason, NMI_REASON_PORT);
}

void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
	int handled;

	handled = nmi_handle(NMI_UNKNOWN, regs);
	if (handled) {
		__this_cpu_add(nmi_stats.unknown, handled);
		return;
	}

	__this_cpu_add(nmi_stats.unknown, 1);

	pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	pr_emerg("Do you have a strange power saving mode enabled?\n");
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");

	pr_emerg("Dazed and confused, but trying to continue\n");
}

DEFINE_PER_CPU(enum nmi_states, nmi_state);
DEFINE_PER_CPU(unsigned long, nmi_cr2);
DEFINE_PER_CPU(int, update_debug_stack);
DEFINE_PER_CPU(unsigned long, last_nmi_rip);
DEFINE_PER_CPU(bool, swallow_nmi);

} // namespace

DEFINE_PER_CPU(struct nmi_stats, nmi_stats);

/* The first three are also sysctls; nmi_longest_ns is tuned through debugfs. */
constinit int unknown_nmi_panic;
constinit int panic_on_unrecovered_nmi;
constinit int panic_on_io_nmi;
constinit u64 nmi_longest_ns = 1000000; /* 1 ms */
constinit int ignore_nmis;

extern "C" {

DEFINE_TRACE(nmi_handler);

int nmi_handle(unsigned int type, struct pt_regs *regs)
{
	struct nmi_desc *desc = &nmi_desc[type];
	struct nmiaction *a;
	int handled = 0;

	rcu_read_lock();

	/*
	 * Every handler runs, whatever the earlier ones returned: several sources
	 * may have raised this one NMI and each must be served.
	 */
	list_for_each_entry_rcu(a, &desc->head, list) {
		u64 before, delta;
		int thishandled;

		before = nmi_clock();
		thishandled = a->handler(type, regs);
		handled += thishandled;
		delta = nmi_clock() - before;
		/* The recorded time is kept to 32 bits, as the event's readers expect it. */
		trace_nmi_handler(reinterpret_cast<void *>(a->handler), (s64)(int)delta, thishandled);

		if (delta < nmi_longest_ns || delta < a->max_duration)
			continue;

		a->max_duration = delta;
		irq_work_queue(&a->irq_work);
	}

	rcu_read_unlock();

	return handled;
}

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
	struct nmi_desc *desc;

	if (type >= NMI_MAX || !action->handler)
		return -EINVAL;
	desc = &nmi_desc[type];

	init_irq_work(&action->irq_work, nmi_max_handler);

	SpinLockIrqSave guard(desc->lock);

	WARN_ON_ONCE(single_owner_list(type) && !list_empty(&desc->head));

	if (action->flags & NMI_FLAG_FIRST)
		list_add_rcu(&action->list, &desc->head);
	else
		list_add_tail_rcu(&action->list, &desc->head);
	return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
	struct nmi_desc *desc;
	struct nmiaction *n;

	if (type >= NMI_MAX)
		return;
	desc = &nmi_desc[type];

	{
		SpinLockIrqSave guard(desc->lock);
		list_for_each_entry_rcu(n, &desc->head, list) {
			if (!strcmp(n->name, name)) {
				WARN(in_nmi(), "Trying to free NMI (%s) from NMI context!\n", n->name);
				list_del_rcu(&n->list);
				break;
			}
		}
	}
	synchronize_rcu();
}

void default_do_nmi(struct pt_regs *regs)
{
	unsigned char reason = 0;
	int handled;
	bool b2b = false;

	/*
	 * Two NMIs at the same instruction are back to back: when the first was
	 * claimed by more than one source, the second may be one of those already
	 * served and is swallowed below rather than reported as unknown.
	 */
	if (regs->ip == __this_cpu_read(last_nmi_rip))
		b2b = true;
	else
		__this_cpu_write(swallow_nmi, false);

	__this_cpu_write(last_nmi_rip, regs->ip);

	handled = nmi_handle(NMI_LOCAL, regs);
	__this_cpu_add(nmi_stats.normal, handled);
	if (handled) {
		if (handled > 1)
			__this_cpu_write(swallow_nmi, true);
		return;
	}

	/*
	 * The status port is shared by all processors: one reads and clears it at
	 * a time. A crash on another processor may be waiting for this one to stop,
	 * so the wait serves that request instead of spinning blind (explicit
	 * calls: the lock is only tried).
	 */
	while (!raw_spin_trylock(&nmi_reason_lock)) {
		run_crash_ipi_callback(regs);
		cpu_relax();
	}

	reason = x86_platform.get_nmi_reason();

	if (reason & NMI_REASON_MASK) {
		if (reason & NMI_REASON_SERR)
			pci_serr_error(reason, regs);
		else if (reason & NMI_REASON_IOCHK)
			io_check_error(reason, regs);

		__this_cpu_add(nmi_stats.external, 1);
		raw_spin_unlock(&nmi_reason_lock);
		return;
	}
	raw_spin_unlock(&nmi_reason_lock);

	if (b2b && __this_cpu_read(swallow_nmi))
		__this_cpu_add(nmi_stats.swallow, 1);
	else
		unknown_nmi_error(reason, regs);
}

void do_nmi(struct pt_regs *regs, long error_code)
{
	if (this_cpu_read(nmi_state) != NMI_NOT_RUNNING) {
		this_cpu_write(nmi_state, NMI_LATCHED);
		return;
	}
	this_cpu_write(nmi_state, NMI_EXECUTING);
	this_cpu_write(nmi_cr2, nmi_read_cr2());

nmi_restart:
	/* Breakpoints inside the handler must not reuse the debug stack it interrupted. */
	if (is_debug_stack(regs->sp)) {
		debug_stack_set_zero();
		this_cpu_write(update_debug_stack, 1);
	}

	nmi_enter_context();
	if (unlikely(READ_ONCE(trace_hwlat_callback_enabled)))
		trace_hwlat_callback(true);

	if (!ignore_nmis)
		default_do_nmi(regs);

	if (unlikely(READ_ONCE(trace_hwlat_callback_enabled)))
		trace_hwlat_callback(false);
	nmi_exit_context();

	if (unlikely(this_cpu_read(update_debug_stack))) {
		debug_stack_reset();
		this_cpu_write(update_debug_stack, 0);
	}

	/* A page fault inside the handler must not clobber the CR2 of the code it interrupted. */
	if (unlikely(this_cpu_read(nmi_cr2) != nmi_read_cr2()))
		nmi_write_cr2(this_cpu_read(nmi_cr2));

	/* Latched means one more NMI arrived: going from 2 to 1 runs the handler again. */
	this_cpu_write(nmi_state, (enum nmi_states)(this_cpu_read(nmi_state) - 1));
	if (this_cpu_read(nmi_state) != NMI_NOT_RUNNING)
		goto nmi_restart;
}

void stop_nmi(void)
{
	ignore_nmis++;
}

void restart_nmi(void)
{
	ignore_nmis--;
}

/* Idle code: the next NMI here is not the second half of a back-to-back pair. */
void local_touch_nmi(void)
{
	__this_cpu_write(last_nmi_rip, 0);
}

} // extern "C"

#ifndef __VARNO_HOST_TEST
static int __init nmi_warning_debugfs(void)
{
	debugfs_create_u64("nmi_longest_ns", 0644, arch_debugfs_dir, &nmi_longest_ns);
	return 0;
}
fs_initcall(nmi_warning_debugfs);
#endif

static int __init setup_unknown_nmi_panic(char *str)
{
	unknown_nmi_panic = 1;
	return 1;
}
__setup("unknown_nmi_panic", setup_unknown_nmi_panic);

/* The NMI path: a breakpoint there would end the NMI at its iret. */
NOKPROBE_SYMBOL(do_nmi);
NOKPROBE_SYMBOL(default_do_nmi);
NOKPROBE_SYMBOL(nmi_handle);
