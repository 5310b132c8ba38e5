/*
 * Asynchronous page faults of a KVM guest. QEMU's TCG offers no KVM, so
 * start-up must leave the page-fault gate and the host's shared area
 * alone; the fault logic runs on a made-up shared area and CR2: early
 * wake-ups, sleeping and halting waiters, a waiter that must not leave
 * while its waker still holds its node, a sleeper whose processor goes
 * down before its page arrives, and waking a CPU's sleepers.
 */
#include <varno/ktest.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/irqflags.h>
#include <varno/kthread.h>
#include <varno/migrate_disable.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <asm/desc.h>
#include <asm/kvm_para.h>
#include <asm/smp.h>
#include <asm/special_insns.h>
#include <asm/traps.h>
#include <asm/x86_init.h>
#include "../../arch/x86/kernel/kvm_internal.h"

DECLARE_PER_CPU(struct kvm_vcpu_pv_apf_data, apf_reason);

namespace {

void kvm_apf_absent_on_tcg(struct ktest *t)
{
	if (kvm_para_available())
		KTEST_SKIP(t, "runs where KVM is absent");
	KTEST_EXPECT(t, x86_init.irqs.trap_init != kvm_apf_trap_init);
	KTEST_EXPECT_EQ(t, gate_offset(&idt_table[X86_TRAP_PF]), (unsigned long)page_fault);
	KTEST_EXPECT_EQ(t, gate_offset(&trace_idt_table[X86_TRAP_PF]), (unsigned long)trace_page_fault);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, per_cpu(apf_reason, cpu).enabled, 0);
}

void kvm_apf_reason(struct ktest *t)
{
	struct {
		u32 enabled, reason, got, left;
	} const table[] = {
		{ 1, KVM_PV_REASON_PAGE_READY, KVM_PV_REASON_PAGE_READY, 0 },
		{ 1, KVM_PV_REASON_PAGE_NOT_PRESENT, KVM_PV_REASON_PAGE_NOT_PRESENT, 0 },
		{ 1, 0, 0, 0 },
		/* Not registered: the word is not the host's, left as it is. */
		{ 0, KVM_PV_REASON_PAGE_READY, 0, KVM_PV_REASON_PAGE_READY },
	};
	preempt_disable();
	struct kvm_vcpu_pv_apf_data saved = *this_cpu_ptr(&apf_reason);
	for (const auto &row : table) {
		this_cpu_ptr(&apf_reason)->enabled = row.enabled;
		this_cpu_ptr(&apf_reason)->reason = row.reason;
		KTEST_EXPECT_EQ(t, kvm_read_and_reset_pf_reason(), row.got);
		KTEST_EXPECT_EQ(t, this_cpu_ptr(&apf_reason)->reason, row.left);
	}
	*this_cpu_ptr(&apf_reason) = saved;
	preempt_enable();
}

void write_cr2(unsigned long v)
{
	asm volatile("mov %0, %%cr2" : : "r"(v) : "memory");
}

/* One host event through the fault entry: reason in the shared area, token in CR2. */
void host_event(u32 reason, u32 token)
{
	unsigned long flags;
	local_irq_save(flags);
	struct kvm_vcpu_pv_apf_data saved = *this_cpu_ptr(&apf_reason);
	unsigned long cr2 = read_cr2();
	this_cpu_ptr(&apf_reason)->enabled = 1;
	this_cpu_ptr(&apf_reason)->reason = reason;
	write_cr2(token);
	do_async_page_fault(nullptr, 0);
	write_cr2(cr2);
	*this_cpu_ptr(&apf_reason) = saved;
	local_irq_restore(flags);
}

void kvm_apf_ready_before_fault(struct ktest *t)
{
	const u32 token = 0x5a5a0001;

	/* Page ready with nobody waiting: a mark is left for the fault. */
	host_event(KVM_PV_REASON_PAGE_READY, token);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(token), 1);
	/* The fault finds it and returns at once (a hang here is the failure). */
	host_event(KVM_PV_REASON_PAGE_NOT_PRESENT, token);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(token), 0);

	/* Tokens sharing nothing do not meet. */
	host_event(KVM_PV_REASON_PAGE_READY, token + 1);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(token), 0);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(token + 1), 1);
	host_event(KVM_PV_REASON_PAGE_NOT_PRESENT, token + 1);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(token + 1), 0);
}

/* How a waiter faults: asleep in a plain task, or halting its CPU. */
enum waiter_kind {
	SLEEPS,
	HALTS_ATOMIC, /* preemption disabled */
	HALTS_RCU,    /* inside an RCU read-side section, preemptible */
};

struct waiter {
	u32 token;
	enum waiter_kind kind;
	struct completion done;
};

/* A task faulting on a page the host is still bringing in. */
int waiter_fn(void *arg)
{
	auto *w = (struct waiter *)arg;
	if (w->kind == HALTS_ATOMIC) {
		preempt_disable();
		preempt_disable();
	} else if (w->kind == HALTS_RCU) {
		rcu_read_lock();
	}
	local_irq_disable();
	kvm_async_pf_task_wait(w->token);
	local_irq_enable();
	if (w->kind == HALTS_ATOMIC) {
		preempt_enable();
		preempt_enable();
	} else if (w->kind == HALTS_RCU) {
		rcu_read_unlock();
	}
	complete(&w->done);
	return 0;
}

/* Waits (up to about two seconds) until the waiter is queued. */
bool queued_soon(u32 token)
{
	for (int i = 0; i < 200; i++) {
		if (kvm_apf_queued(token))
			return true;
		msleep(10);
	}
	return false;
}

void start_waiter(struct waiter *w, unsigned int cpu)
{
	init_completion(&w->done);
	struct task_struct *k = kthread_create_on_cpu(waiter_fn, w, cpu, "apf_waiter/%u");
	wake_up_process(k);
}

/* Another online CPU than the caller's, nr_cpu_ids when there is none. */
unsigned int other_cpu(unsigned int self)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != self)
			return cpu;
	return nr_cpu_ids;
}

void kvm_apf_wake_one(struct ktest *t)
{
	/*
	 * The test stays off the waiter's CPU: a halting waiter keeps it. Alone,
	 * only a waiter that sleeps can share the CPU with the test.
	 */
	migrate_disable();
	unsigned int self = raw_smp_processor_id(), other = other_cpu(self);
	bool alone = other >= nr_cpu_ids;

	/* A waiter that may sleep is woken through its queue, one that may not by an IPI. */
	static const struct {
		enum waiter_kind kind;
		u32 token;
	} table[] = {
		{ SLEEPS, 0x6b6b0001u },
		{ HALTS_ATOMIC, 0x6b6b0002u },
		{ HALTS_RCU, 0x6b6b0003u },
	};
	for (const auto &row : table) {
		if (row.kind != SLEEPS && alone)
			break;
		struct waiter w = { row.token, row.kind, {} };
		start_waiter(&w, alone ? self : other);
		/* Not queued yet: the wake-up below leaves the mark its fault will find. */
		if (!queued_soon(w.token))
			ktest_fail(t, __FILE__, __LINE__, "waiter (kind %d) never queued", row.kind);
		KTEST_EXPECT(t, !completion_done(&w.done));
		host_event(KVM_PV_REASON_PAGE_READY, w.token);
		KTEST_EXPECT(t, wait_for_completion_timeout(&w.done, 5 * HZ) != 0);
		KTEST_EXPECT_EQ(t, kvm_apf_queued(w.token), 0);
	}
	migrate_enable();
}

/*
 * The reschedule operation stood in for while one wake-up is watched: the
 * kick of a halting waiter, sent by its waker on the watched CPU, is held
 * back long enough for the waiter's own timer ticks to end its halt.
 */
struct kick_watch {
	void (*real)(int cpu);
	struct waiter *w;
	int waker;       /* the watched CPU */
	int kicked;      /* where the kick went, -1 before it */
	bool left_early; /* the waiter was gone while its waker still had it in hand */
};
constinit kick_watch kw = {};

void watching_send_reschedule(int cpu)
{
	if ((int)raw_smp_processor_id() == kw.waker && READ_ONCE(kw.kicked) < 0) {
		WRITE_ONCE(kw.kicked, cpu);
		for (int i = 0; i < 100 && !completion_done(&kw.w->done); i++)
			mdelay(1);
		kw.left_early = completion_done(&kw.w->done);
	}
	kw.real(cpu);
}

/*
 * The node a halting waiter queues lives on its stack, and any interrupt
 * ends its halt: it must not return while its waker still reads the node.
 */
void kvm_apf_waiter_outlasts_its_wake(struct ktest *t)
{
	migrate_disable();
	unsigned int self = raw_smp_processor_id(), other = other_cpu(self);
	if (other >= nr_cpu_ids) {
		migrate_enable();
		KTEST_SKIP(t, "needs a second processor");
	}

	struct waiter w = { 0x6b6b0011u, HALTS_ATOMIC, {} };
	start_waiter(&w, other);
	if (!queued_soon(w.token))
		ktest_fail(t, __FILE__, __LINE__, "waiter never queued");

	kw = { smp_ops.smp_send_reschedule, &w, (int)self, -1, false };
	smp_ops.smp_send_reschedule = watching_send_reschedule;
	host_event(KVM_PV_REASON_PAGE_READY, w.token);
	smp_ops.smp_send_reschedule = kw.real;

	KTEST_EXPECT_EQ(t, kw.kicked, (int)other);
	KTEST_EXPECT(t, !kw.left_early);
	KTEST_EXPECT(t, wait_for_completion_timeout(&w.done, 5 * HZ) != 0);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(w.token), 0);
	migrate_enable();
}

/* A sleeper whose processor goes down before the page arrives is woken where it can run. */
void kvm_apf_sleeper_cpu_taken_down(struct ktest *t)
{
	unsigned int victim = other_cpu(0);
	if (victim >= nr_cpu_ids)
		KTEST_SKIP(t, "needs a second processor");

	struct waiter w = { 0x6b6b0021u, SLEEPS, {} };
	start_waiter(&w, victim);
	if (!queued_soon(w.token))
		ktest_fail(t, __FILE__, __LINE__, "waiter never queued");
	int down = cpu_down(victim);
	KTEST_EXPECT_EQ(t, down, 0);
	KTEST_EXPECT(t, !cpu_online((int)victim) || down != 0);

	host_event(KVM_PV_REASON_PAGE_READY, w.token);
	KTEST_EXPECT(t, wait_for_completion_timeout(&w.done, 5 * HZ) != 0);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(w.token), 0);
	if (!down)
		KTEST_EXPECT_EQ(t, cpu_up(victim), 0);
}

void wake_all_here(void *unused)
{
	kvm_async_pf_task_wake(0xffffffffu);
}

void early_wake_here(void *token)
{
	kvm_async_pf_task_wake((u32)(unsigned long)token);
}

void kvm_apf_wake_all(struct ktest *t)
{
	unsigned int a = cpumask_first(cpu_online_mask), b = other_cpu(a);
	if (b >= nr_cpu_ids)
		KTEST_SKIP(t, "needs a second processor");

	struct waiter w = { 0x7c7c0001, SLEEPS, {} };
	const u32 on_a = 0x7c7c0002, on_b = 0x7c7c0003;
	start_waiter(&w, b);
	KTEST_ASSERT(t, queued_soon(w.token));
	/* Early wake-ups leave a mark on each CPU. */
	smp_call_function_single((int)a, early_wake_here, (void *)(unsigned long)on_a, 1);
	smp_call_function_single((int)b, early_wake_here, (void *)(unsigned long)on_b, 1);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(on_a), 1);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(on_b), 1);

	/* Wake-all on b: its waiter and its mark go, a's mark stays. */
	smp_call_function_single((int)b, wake_all_here, nullptr, 1);
	KTEST_EXPECT(t, wait_for_completion_timeout(&w.done, 5 * HZ) != 0);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(w.token), 0);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(on_b), 0);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(on_a), 1);

	/* The fault on that token clears the mark, from whichever CPU. */
	host_event(KVM_PV_REASON_PAGE_NOT_PRESENT, on_a);
	KTEST_EXPECT_EQ(t, kvm_apf_queued(on_a), 0);
}

} // namespace

KTEST_SUITE(kvm_apf, KTEST_CASE(kvm_apf_absent_on_tcg), KTEST_CASE(kvm_apf_reason),
	    KTEST_CASE(kvm_apf_ready_before_fault), KTEST_CASE(kvm_apf_wake_one), KTEST_CASE(kvm_apf_waiter_outlasts_its_wake),
	    KTEST_CASE(kvm_apf_sleeper_cpu_taken_down), KTEST_CASE(kvm_apf_wake_all));
