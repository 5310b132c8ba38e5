/*
 * Notifier chains in the running kernel: a block on the die chain sees the
 * events of real traps (and a block that claims a breakpoint keeps the trap
 * handler from acting on it), and an atomic chain is called from a hard
 * interrupt.
 */
#include <varno/ktest.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/kdebug.h>
#include <varno/notifier.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <asm/apic.h>
#include <asm/apicdef.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include "ktest_faults.h"
#include "ktest_hardirq.h"

namespace {

constexpr long NO_FAULT = -1;
constexpr int SIG_TRAP = 5;
constexpr int SIG_FPE = 8;

/* What the die-chain block saw of the last event it was given. */
struct die_watch {
	struct notifier_block nb;
	int events;
	unsigned long event;
	struct die_args args;
	unsigned long ip;
	bool claim_int3; /* answer a breakpoint with "handled, stop" */
};

constinit die_watch watch;

int watch_die(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *w = reinterpret_cast<die_watch *>(nb);
	auto *args = static_cast<struct die_args *>(data);
	w->events++;
	w->event = event;
	w->args = *args;
	w->ip = args->regs ? args->regs->ip : 0;
	if (event == DIE_INT3 && w->claim_int3)
		return NOTIFIER_RESULT_STOP;
	return NOTIFIER_RESULT_DONE;
}

/*
 * INT3 is a trap: the saved ip is the next instruction, where the fix-up
 * entry also sits. Unclaimed, the handler applies the fix-up (the vector
 * lands in ax); claimed, execution simply goes on and ax is -1. *after
 * gets the address of that next instruction.
 */
long raise_breakpoint(unsigned long *after)
{
	long ret;
	asm volatile("lea 1f(%%rip), %[after]\n\t"
		     "int3\n"
		     "1:\tmov $-1, %%rax\n"
		     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_fault)
		     : "=a"(ret), [after] "=&r"(*after));
	return ret;
}

using ktest_faults::raise_divide_error;

void arm_watch(bool claim_int3)
{
	memset(&watch, 0, sizeof(watch));
	watch.nb.notifier_call = watch_die;
	watch.nb.priority = 100; /* ahead of any other die-chain block */
	watch.claim_int3 = claim_int3;
}

void breakpoint_reaches_the_die_chain(struct ktest *t)
{
	static const struct {
		const char *name;
		bool claim;
		long ret; /* what the raiser returns */
	} cases[] = {
		{ "unclaimed: the trap handler goes on to the fix-up", false, X86_TRAP_BP },
		{ "claimed: the trap handler leaves it", true, NO_FAULT },
	};
	for (const auto &c : cases) {
		arm_watch(c.claim);
		KTEST_ASSERT(t, register_die_notifier(&watch.nb) == 0);
		unsigned long after = 0;
		long ret = raise_breakpoint(&after);
		KTEST_EXPECT_EQ(t, unregister_die_notifier(&watch.nb), 0);

		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: raiser returned %ld", c.name, ret);
		KTEST_EXPECT_EQ(t, watch.events, 1);
		KTEST_EXPECT_EQ(t, watch.event, (unsigned long)DIE_INT3);
		KTEST_EXPECT_STREQ(t, watch.args.str, "int3");
		KTEST_EXPECT_EQ(t, watch.args.trapnr, X86_TRAP_BP);
		KTEST_EXPECT_EQ(t, watch.args.signr, SIG_TRAP);
		KTEST_EXPECT_EQ(t, watch.ip, after);
	}

	/* Removed: a later breakpoint no longer reaches the block. */
	KTEST_EXPECT_EQ(t, unregister_die_notifier(&watch.nb), -2);
	unsigned long after;
	KTEST_EXPECT_EQ(t, raise_breakpoint(&after), (long)X86_TRAP_BP);
	KTEST_EXPECT_EQ(t, watch.events, 1);
}

void divide_error_reaches_the_die_chain(struct ktest *t)
{
	arm_watch(false);
	KTEST_ASSERT(t, register_die_notifier(&watch.nb) == 0);
	long ret = raise_divide_error();
	KTEST_EXPECT_EQ(t, unregister_die_notifier(&watch.nb), 0);

	KTEST_EXPECT_EQ(t, ret, (long)X86_TRAP_DE);
	KTEST_EXPECT_EQ(t, watch.events, 1);
	KTEST_EXPECT_EQ(t, watch.event, (unsigned long)DIE_TRAP);
	KTEST_EXPECT_STREQ(t, watch.args.str, "divide error");
	KTEST_EXPECT_EQ(t, watch.args.trapnr, X86_TRAP_DE);
	KTEST_EXPECT_EQ(t, watch.args.signr, SIG_FPE);
	KTEST_EXPECT_EQ(t, watch.args.err, 0L);
}

/* ---- An atomic chain called from a hard interrupt ---- */

constinit ATOMIC_NOTIFIER_HEAD(irq_chain);

/* A block that notes the context it was called in. */
struct context_block {
	struct notifier_block nb;
	int calls;
	int order; /* 1 for the first block called, 2 for the next */
	bool in_hardirq;
	bool irqs_off;
	unsigned long event;
	void *data;
};
constinit int chain_result;
constinit int chain_calls;
constinit int chain_cookie;

int note_context(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *b = reinterpret_cast<context_block *>(nb);
	b->calls++;
	b->order = ++chain_calls;
	b->in_hardirq = in_irq();
	b->irqs_off = irqs_disabled();
	b->event = event;
	b->data = data;
	return NOTIFIER_RESULT_OK;
}

void call_chain_from_irq(struct irq_work *work)
{
	chain_result = atomic_notifier_call_chain(&irq_chain, 42, &chain_cookie);
}

void atomic_chain_from_hard_interrupt(struct ktest *t)
{
	if (!arch_irq_work_has_interrupt() || !(apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED))
		KTEST_SKIP(t, "no local APIC to raise a self-interrupt");

	context_block low = { { note_context, nullptr, 0 }, 0, 0, false, false, 0, nullptr };
	context_block high = { { note_context, nullptr, 1 }, 0, 0, false, false, 0, nullptr };
	chain_result = -1;
	chain_calls = 0;
	KTEST_ASSERT(t, atomic_notifier_chain_register(&irq_chain, &low.nb) == 0);
	KTEST_ASSERT(t, atomic_notifier_chain_register(&irq_chain, &high.nb) == 0);

	KTEST_EXPECT(t, ktest_hardirq::run(call_chain_from_irq));

	KTEST_EXPECT_EQ(t, chain_result, NOTIFIER_RESULT_OK);
	KTEST_EXPECT_EQ(t, high.order, 1);
	KTEST_EXPECT_EQ(t, low.order, 2);
	const context_block *blocks[] = { &high, &low };
	for (const context_block *b : blocks) {
		KTEST_EXPECT_EQ(t, b->calls, 1);
		KTEST_EXPECT(t, b->in_hardirq);
		KTEST_EXPECT(t, b->irqs_off);
		KTEST_EXPECT_EQ(t, b->event, 42UL);
		KTEST_EXPECT(t, b->data == &chain_cookie);
	}
	/* Back in a task, removal may wait for the grace period. */
	KTEST_EXPECT_EQ(t, atomic_notifier_chain_unregister(&irq_chain, &high.nb), 0);
	KTEST_EXPECT_EQ(t, atomic_notifier_chain_unregister(&irq_chain, &low.nb), 0);
	KTEST_EXPECT(t, !irq_chain.head);
}

} // namespace

KTEST_SUITE(notifier, KTEST_CASE(breakpoint_reaches_the_die_chain),
	    KTEST_CASE(divide_error_reaches_the_die_chain),
	    KTEST_CASE(atomic_chain_from_hard_interrupt));
