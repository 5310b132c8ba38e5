/*
 * The 2-level event-channel ABI: one pending and one mask bit per port in
 * the shared-info page, a per-vCPU selector of words that may hold pending
 * ports, and the upcall that dispatches them. The hypervisor writes the same
 * words concurrently, so every update is a locked atomic operation.
 */
#include "events_internal.h"
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/irqdesc.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include <asm/irq_regs.h>
#include <asm/hardirq.h>
#include <asm/idle.h>
#include <asm/ptrace.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <varno/spinlock.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen:events: " fmt

constexpr unsigned int BITS_PER_EVTCHN_WORD = 64;
constexpr unsigned int EVTCHN_2L_NR_CHANNELS = 64 * BITS_PER_EVTCHN_WORD;
typedef unsigned long xen_ulong_t;

DEFINE_PER_CPU(xen_ulong_t[64], cpu_evtchn_mask);
DEFINE_PER_CPU(unsigned int, current_word_idx);
DEFINE_PER_CPU(unsigned int, current_bit_idx);
DEFINE_PER_CPU(unsigned int, xed_nesting_count);

static inline void sync_set(unsigned int bit, xen_ulong_t *words)
{
	AtomicRef(words[bit / 64]).fetch_or(1UL << (bit % 64), MemoryOrder::SeqCst);
}
static inline void sync_clear(unsigned int bit, xen_ulong_t *words)
{
	AtomicRef(words[bit / 64]).fetch_and(~(1UL << (bit % 64)), MemoryOrder::SeqCst);
}
static inline bool sync_test_and_set(unsigned int bit, xen_ulong_t *words)
{
	return AtomicRef(words[bit / 64]).fetch_or(1UL << (bit % 64), MemoryOrder::SeqCst) &
	       (1UL << (bit % 64));
}
static inline bool sync_test(unsigned int bit, const xen_ulong_t *words)
{
	return (READ_ONCE(words[bit / 64]) >> (bit % 64)) & 1;
}

extern "C" unsigned int evtchn_2l_max_channels(void)
{
	return EVTCHN_2L_NR_CHANNELS;
}

/*
 * Ports beyond the 4096 this ABI has never reach the bit arrays: the core
 * refuses them before binding, and these checks keep a stray caller from
 * writing past the shared page.
 */
static inline bool port_ok(evtchn_port_t port)
{
	return !WARN_ON_ONCE(port >= EVTCHN_2L_NR_CHANNELS);
}

static void evtchn_2l_bind_to_cpu(struct irq_info *info, unsigned int cpu)
{
	if (!port_ok(info->evtchn))
		return;
	sync_clear(info->evtchn, per_cpu(cpu_evtchn_mask, info->cpu));
	sync_set(info->evtchn, per_cpu(cpu_evtchn_mask, cpu));
}

static void evtchn_2l_clear_pending(evtchn_port_t port)
{
	if (port_ok(port))
		sync_clear(port, HYPERVISOR_shared_info->evtchn_pending);
}

static void evtchn_2l_set_pending(evtchn_port_t port)
{
	if (port_ok(port))
		sync_set(port, HYPERVISOR_shared_info->evtchn_pending);
}

static bool evtchn_2l_is_pending(evtchn_port_t port)
{
	return port_ok(port) && sync_test(port, HYPERVISOR_shared_info->evtchn_pending);
}

static bool evtchn_2l_test_and_set_mask(evtchn_port_t port)
{
	return port_ok(port) && sync_test_and_set(port, HYPERVISOR_shared_info->evtchn_mask);
}

static void evtchn_2l_mask(evtchn_port_t port)
{
	if (port_ok(port))
		sync_set(port, HYPERVISOR_shared_info->evtchn_mask);
}

static void evtchn_2l_unmask(evtchn_port_t port)
{
	if (!port_ok(port))
		return;

	struct shared_info *s = HYPERVISOR_shared_info;
	PreemptGuard pg;
	unsigned int cpu = smp_processor_id();
	BUG_ON(!irqs_disabled());

	bool do_hypercall = false;
	if (unlikely(cpu != cpu_from_evtchn(port))) {
		do_hypercall = true;
	} else {
		/* Clear the mask first, then look: an event raised in between is not lost. */
		sync_clear(port, s->evtchn_mask);
		bool evtchn_pending = sync_test(port, s->evtchn_pending);
		if (unlikely(evtchn_pending && xen_hvm_domain())) {
			sync_set(port, s->evtchn_mask);
			do_hypercall = true;
		} else if (evtchn_pending) {
			struct vcpu_info *vcpu_info = __this_cpu_read(xen_vcpu);
			if (!sync_test_and_set(port / BITS_PER_EVTCHN_WORD, &vcpu_info->evtchn_pending_sel))
				WRITE_ONCE(vcpu_info->evtchn_upcall_pending, (u8)1);
		}
	}

	if (do_hypercall) {
		struct evtchn_unmask unmask = { .port = port };
		(void)xen_evtchn_op(EVTCHNOP_unmask, &unmask);
	}
}

static inline xen_ulong_t active_evtchns(unsigned int cpu, struct shared_info *sh, unsigned int idx)
{
	return READ_ONCE(sh->evtchn_pending[idx]) & per_cpu(cpu_evtchn_mask, cpu)[idx] &
	       ~READ_ONCE(sh->evtchn_mask[idx]);
}

static void run_port(evtchn_port_t port)
{
	int irq = get_evtchn_to_irq(port);
	if (irq != -1)
		generic_handle_irq((unsigned int)irq);
}

static inline xen_ulong_t mask_from(unsigned int bit)
{
	return bit >= 64 ? 0 : ~0UL << bit;
}

static void evtchn_2l_handle_events(unsigned int cpu)
{
	struct shared_info *s = HYPERVISOR_shared_info;
	struct vcpu_info *vcpu_info = __this_cpu_read(xen_vcpu);

	/* The timer is served first, whatever the scan cursor says. */
	int irq = irq_from_virq(cpu, VIRQ_TIMER);
	if (irq != -1) {
		evtchn_port_t evtchn = evtchn_from_irq((unsigned int)irq);
		unsigned int word_idx = evtchn / BITS_PER_EVTCHN_WORD;
		unsigned int bit_idx = evtchn % BITS_PER_EVTCHN_WORD;
		if (evtchn != 0 && word_idx < 64 && (active_evtchns(cpu, s, word_idx) & (1UL << bit_idx)))
			generic_handle_irq((unsigned int)irq);
	}

	/* The exchange orders the upcall flag's clearing before the selector is read. */
	xen_ulong_t pending_words =
		AtomicRef(vcpu_info->evtchn_pending_sel).exchange(0UL, MemoryOrder::SeqCst);

	unsigned int start_word_idx = __this_cpu_read(current_word_idx);
	unsigned int start_bit_idx = __this_cpu_read(current_bit_idx);
	unsigned int word_idx = start_word_idx;

	for (unsigned int i = 0; pending_words != 0; i++) {
		xen_ulong_t words = pending_words & mask_from(word_idx);
		if (words == 0) {
			word_idx = 0;
			continue;
		}
		word_idx = (unsigned int)__builtin_ctzl(words);

		xen_ulong_t pending_bits = active_evtchns(cpu, s, word_idx);
		unsigned int bit_idx = (i == 0 && word_idx == start_word_idx) ? start_bit_idx : 0;

		do {
			xen_ulong_t bits = pending_bits & mask_from(bit_idx);
			if (bits == 0)
				break;
			bit_idx = (unsigned int)__builtin_ctzl(bits);
			run_port(word_idx * BITS_PER_EVTCHN_WORD + bit_idx);

			bit_idx = (bit_idx + 1) % BITS_PER_EVTCHN_WORD;
			__this_cpu_write(current_word_idx,
					 bit_idx ? word_idx : (word_idx + 1) % BITS_PER_EVTCHN_WORD);
			__this_cpu_write(current_bit_idx, bit_idx);
		} while (bit_idx != 0);

		/* The starting word is visited again, whole, before the scan ends. */
		if (i != 0 || word_idx != start_word_idx)
			pending_words &= ~(1UL << word_idx);

		word_idx = (word_idx + 1) % BITS_PER_EVTCHN_WORD;
	}
}

static void evtchn_2l_resume(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		for (unsigned int w = 0; w < 64; w++)
			per_cpu(cpu_evtchn_mask, cpu)[w] = 0;
}

extern "C" const struct evtchn_ops evtchn_ops_2l = {
	.max_channels = evtchn_2l_max_channels,
	.nr_channels = evtchn_2l_max_channels,
	.setup = nullptr,
	.bind_to_cpu = evtchn_2l_bind_to_cpu,
	.clear_pending = evtchn_2l_clear_pending,
	.set_pending = evtchn_2l_set_pending,
	.is_pending = evtchn_2l_is_pending,
	.test_and_set_mask = evtchn_2l_test_and_set_mask,
	.mask = evtchn_2l_mask,
	.unmask = evtchn_2l_unmask,
	.handle_events = evtchn_2l_handle_events,
	.resume = evtchn_2l_resume,
};

extern "C" void xen_evtchn_2l_init(void)
{
	pr_info("Using 2-level ABI\n");
	evtchn_ops = &evtchn_ops_2l;
}

static void __xen_evtchn_do_upcall(void)
{
	PreemptGuard pg;
	unsigned int cpu = smp_processor_id();
	struct vcpu_info *vcpu_info = __this_cpu_read(xen_vcpu);
	unsigned int count;

	do {
		WRITE_ONCE(vcpu_info->evtchn_upcall_pending, (u8)0);

		/* A nested entry only asks the outer one to loop again. */
		unsigned int nesting = __this_cpu_read(xed_nesting_count);
		__this_cpu_write(xed_nesting_count, nesting + 1);
		if (nesting != 0)
			return;

		evtchn_ops->handle_events(cpu);

		BUG_ON(!irqs_disabled());

		count = __this_cpu_read(xed_nesting_count);
		__this_cpu_write(xed_nesting_count, 0u);
	} while (count != 1 || READ_ONCE(vcpu_info->evtchn_upcall_pending));
}

extern "C" void xen_evtchn_do_upcall(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	exit_idle();
	inc_irq_stat(irq_hv_callback_count);
	__xen_evtchn_do_upcall();
	irq_exit();
	set_irq_regs(old_regs);
}

extern "C" void xen_hvm_evtchn_do_upcall(void)
{
	__xen_evtchn_do_upcall();
}
EXPORT_SYMBOL_GPL(xen_hvm_evtchn_do_upcall);

static void dump_words(const xen_ulong_t *words)
{
	for (int i = 63; i >= 0; i--)
		pr_cont("%0*lx%s", 16, words[i], i % 8 == 0 ? "\n   " : " ");
}

static DEFINE_RAW_SPINLOCK(debug_lock);

extern "C" irqreturn_t xen_debug_interrupt(int irq, void *dev_id)
{
	struct shared_info *sh = HYPERVISOR_shared_info;
	int cpu = smp_processor_id();
	xen_ulong_t *cpu_evtchn = per_cpu(cpu_evtchn_mask, cpu);
	xen_ulong_t words[64];
	unsigned long flags;
	int i;

	raw_spin_lock_irqsave(&debug_lock, flags);

	printk("\nvcpu %d\n  ", cpu);
	for_each_online_cpu(i) {
		struct vcpu_info *v = per_cpu(xen_vcpu, i);
		int masked = v->evtchn_upcall_mask;
		if (i == cpu && in_interrupt() && get_irq_regs())
			masked = !(get_irq_regs()->flags & X86_EFLAGS_IF);
		pr_cont("%d: masked=%d pending=%d event_sel %0*lx\n  ", i, masked,
			(int)v->evtchn_upcall_pending, 16, v->evtchn_pending_sel);
	}

	pr_cont("\npending:\n   ");
	dump_words(sh->evtchn_pending);
	pr_cont("\nglobal mask:\n   ");
	dump_words(sh->evtchn_mask);
	pr_cont("\nglobally unmasked:\n   ");
	for (i = 0; i < 64; i++)
		words[i] = sh->evtchn_pending[i] & ~sh->evtchn_mask[i];
	dump_words(words);
	pr_cont("\nlocal cpu%d mask:\n   ", cpu);
	dump_words(cpu_evtchn);
	pr_cont("\nlocally unmasked:\n   ");
	for (i = 0; i < 64; i++)
		words[i] = sh->evtchn_pending[i] & ~sh->evtchn_mask[i] & cpu_evtchn[i];
	dump_words(words);

	pr_cont("\npending list:\n");
	struct vcpu_info *v = per_cpu(xen_vcpu, cpu);
	for (i = 0; i < (int)EVTCHN_2L_NR_CHANNELS; i++) {
		if (!sync_test((unsigned int)i, sh->evtchn_pending))
			continue;
		unsigned int word_idx = (unsigned int)i / BITS_PER_EVTCHN_WORD;
		pr_cont("  %d: event %d -> irq %d%s%s%s\n", cpu_from_evtchn((unsigned int)i), i,
			get_evtchn_to_irq((unsigned int)i),
			sync_test(word_idx, &v->evtchn_pending_sel) ? "" : " l2-clear",
			!sync_test((unsigned int)i, sh->evtchn_mask) ? "" : " globally-masked",
			sync_test((unsigned int)i, cpu_evtchn) ? "" : " locally-masked");
	}

	raw_spin_unlock_irqrestore(&debug_lock, flags);
	return IRQ_HANDLED;
}

extern "C" void xen_callback_vector(void)
{
	if (!xen_have_vector_callback)
		return;
	/* Delivery type 2 (a vector) in the top byte, vector 0xf3. */
	int rc = xen_set_callback_via(0x02000000000000f3ULL);
	if (rc) {
		pr_err("Request for Xen HVM callback vector failed\n");
		xen_have_vector_callback = 0;
		return;
	}
	pr_info("Xen HVM callback vector for event delivery is enabled\n");
	/* After a resume the gate is there already. */
	if (test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors))
		return;
	alloc_intr_gate(HYPERVISOR_CALLBACK_VECTOR, (const void *)xen_hvm_callback_vector);
	set_trace_intr_gate(HYPERVISOR_CALLBACK_VECTOR, (const void *)xen_hvm_callback_vector);
}
