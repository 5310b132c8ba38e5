/*
 * Checks who runs a raised softirq: the raising task as it leaves its bottom-half section,
 * ksoftirqd, or the timer thread ktimer_softirqd. Handlers append their number to a vector and the
 * fakes note wake-ups, so a test raises, leaves a section or interrupt, and compares run order and
 * pending bits. The threads are plain task_structs: making one current through softirq_curr and
 * calling the pass plays its part. The tasklet tests extend the same fixture and check the two
 * lists served by TASKLET_SOFTIRQ and HI_SOFTIRQ.
 */
#include <gtest/gtest.h>

#include "softirq_env.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/printk_host.h"

namespace {

std::vector<unsigned int> ran;
int self_raises_left;

/* One handler per number, so the run order can be read back. */
template <unsigned int N>
void handler(struct softirq_action *)
{
	ran.push_back(N);
}

template <unsigned int N>
void self_raising(struct softirq_action *)
{
	ran.push_back(N);
	// The run is recorded before the raise, so a start value of n gives n + 1 runs.
	if (self_raises_left-- > 0)
		raise_softirq(N);
}

void leaks_preempt_count(struct softirq_action *)
{
	ran.push_back(NET_TX_SOFTIRQ);
	// Returns with the count one higher than on entry, which the softirq loop has to notice and
	// undo.
	preempt_count_add(1);
}

class Softirq : public ::testing::Test {
protected:
	struct task_struct ks_thread = {}, kt_thread = {};

	void SetUp() override
	{
		softirq_env::reset();
		ran.clear();
		// Replaces the tasklet handler that reset() has just installed for HI_SOFTIRQ, so here the
		// number is recorded and no tasklet list is walked.
		open_softirq(HI_SOFTIRQ, handler<HI_SOFTIRQ>);
		open_softirq(TIMER_SOFTIRQ, handler<TIMER_SOFTIRQ>);
		open_softirq(NET_TX_SOFTIRQ, handler<NET_TX_SOFTIRQ>);
		open_softirq(NET_RX_SOFTIRQ, handler<NET_RX_SOFTIRQ>);
		open_softirq(SCHED_SOFTIRQ, handler<SCHED_SOFTIRQ>);
		open_softirq(HRTIMER_SOFTIRQ, handler<HRTIMER_SOFTIRQ>);
	}

	// reset() leaves both thread pointers null, so a test that expects wake-ups has to call this
	// after it.
	void start_threads()
	{
		ksoftirqd = &ks_thread;
		ktimer_softirqd = &kt_thread;
	}

	/* Runs a thread's pass as the thread itself. */
	void run_thread(struct task_struct *thread)
	{
		// The pass works on the bits held by the current task, so the thread must be current
		// before its should-run check. Both threads share the same pass function and differ only
		// in that check.
		softirq_curr = thread;
		if (thread == &ks_thread ? ksoftirqd_should_run(0) : ktimer_softirqd_should_run(0))
			run_ksoftirqd(0);
		softirq_curr = nullptr;
	}

	// The processor-wide mask; which task is to run a bit is kept apart, in each task's
	// softirqs_raised.
	unsigned int pending() { return irq_stat.__softirq_pending; }
};

TEST_F(Softirq, RaisedInSectionRunAtOutermostEnableInNumberOrder)
{
	local_bh_disable();
	local_bh_disable();
	// Raised out of number order on purpose of the check below: the run order must come from the
	// numbers, not from the raises.
	raise_softirq(NET_RX_SOFTIRQ);
	raise_softirq(HRTIMER_SOFTIRQ);
	raise_softirq(HI_SOFTIRQ);
	EXPECT_EQ(pending(), (1U << NET_RX_SOFTIRQ) | (1U << HRTIMER_SOFTIRQ) | 1U);
	EXPECT_TRUE(softirq_env::woken.empty()) << "nothing to wake: the section runs them";
	local_bh_enable();
	EXPECT_TRUE(ran.empty()) << "inner level";
	EXPECT_EQ(softirq_env::migrate_disabled, 1) << "the section keeps the task on its processor";
	local_bh_enable();
	EXPECT_EQ(ran, (std::vector<unsigned int>{ HI_SOFTIRQ, NET_RX_SOFTIRQ, HRTIMER_SOFTIRQ }));
	EXPECT_EQ(pending(), 0U);
	// No task is current in this test, so the nesting count is the one in boot_softirq_task.
	EXPECT_EQ(boot_softirq_task.softirq_nestcnt, 0);
	EXPECT_EQ(softirq_env::migrate_disabled, 0);
	EXPECT_EQ(kstat.softirqs[NET_RX_SOFTIRQ], 1U);
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(Softirq, RaiseOutsideSectionWakesProperThread)
{
	struct Case {
		unsigned int nr;
		bool timer;
	} cases[] = { { TIMER_SOFTIRQ, true }, { HRTIMER_SOFTIRQ, true }, { HI_SOFTIRQ, false },
		      { NET_RX_SOFTIRQ, false }, { SCHED_SOFTIRQ, false } };
	for (const Case &c : cases) {
		SCOPED_TRACE(softirq_to_name[c.nr]);
		// reset() clears the thread pointers but not the task structs, which belong to the
		// fixture; they are emptied by hand and the pointers set again.
		softirq_env::reset();
		ks_thread = {};
		kt_thread = {};
		start_threads();
		raise_softirq(c.nr);
		ASSERT_EQ(softirq_env::woken.size(), 1u);
		EXPECT_EQ(softirq_env::woken[0], c.timer ? &kt_thread : &ks_thread);
		EXPECT_EQ(kt_thread.softirqs_raised, c.timer ? 1U << c.nr : 0U);
		EXPECT_EQ(ks_thread.softirqs_raised, c.timer ? 0U : 1U << c.nr);
		EXPECT_TRUE(ran.empty()) << "never in the raiser outside a section";
	}
}

TEST_F(Softirq, WithoutThreadsOnlyPending)
{
	raise_softirq(NET_TX_SOFTIRQ);
	EXPECT_EQ(pending(), 1U << NET_TX_SOFTIRQ);
	EXPECT_TRUE(softirq_env::woken.empty());
	EXPECT_TRUE(ran.empty()) << "nobody runs them before the threads";
	/* A thread started later takes over the bits of its class. */
	raise_softirq(TIMER_SOFTIRQ);
	start_threads();
	// The set-up functions act on the current task, so each thread is made current for its own
	// call.
	softirq_curr = &ks_thread;
	ksoftirqd_set_sched_params(0);
	softirq_curr = &kt_thread;
	ktimer_softirqd_set_sched_params(0);
	softirq_curr = nullptr;
	EXPECT_TRUE(softirq_env::fifo) << "the timer thread runs real-time";
	EXPECT_EQ(ks_thread.softirqs_raised, 1U << NET_TX_SOFTIRQ);
	EXPECT_EQ(kt_thread.softirqs_raised, 1U << TIMER_SOFTIRQ);
	// The timer thread takes only the bit it holds, leaving NET_TX pending for the other thread.
	run_thread(&kt_thread);
	EXPECT_EQ(ran, std::vector<unsigned int>{ TIMER_SOFTIRQ });
	run_thread(&ks_thread);
	EXPECT_EQ(ran, (std::vector<unsigned int>{ TIMER_SOFTIRQ, NET_TX_SOFTIRQ }));
	EXPECT_EQ(pending(), 0U);
	EXPECT_EQ(softirq_env::rcu_quiescent_states, 2) << "each pass reports a quiescent state";
}

/*
 * The two threads are made one after the other: the first may be set up and
 * asleep while the second is still missing. A raise of the first one's class
 * must reach it, from a task and from a hard interrupt alike.
 */
TEST_F(Softirq, FirstThreadIsGivenItsRaisesBeforeTheSecondExists)
{
	struct Case {
		const char *name;
		unsigned int nr;
		bool from_irq;
	} cases[] = {
		{ "task raise, ksoftirqd only", NET_RX_SOFTIRQ, false },
		{ "interrupt raise, ksoftirqd only", NET_RX_SOFTIRQ, true },
		{ "task raise, ktimersoftd only", TIMER_SOFTIRQ, false },
		{ "interrupt raise, ktimersoftd only", HRTIMER_SOFTIRQ, true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		softirq_env::reset();
		ran.clear();
		ks_thread = {};
		kt_thread = {};
		// The mask decides the class: TIMER_SOFTIRQ and HRTIMER_SOFTIRQ belong to the timer
		// thread, the rest to ksoftirqd.
		const bool timer = (1U << c.nr) & SOFTIRQ_TIMER_MASK;
		struct task_struct *made = timer ? &kt_thread : &ks_thread;
		(timer ? ktimer_softirqd : ksoftirqd) = made;
		softirq_curr = made;
		if (timer)
			ktimer_softirqd_set_sched_params(0);
		else
			ksoftirqd_set_sched_params(0);
		softirq_curr = nullptr;

		if (c.from_irq)
			irq_enter();
		raise_softirq(c.nr);
		if (c.from_irq) {
			irq_exit();
			host_eflags = X86_EFLAGS_IF;
		}
		// Both paths must end alike: the bit is held by the one existing thread, which is woken
		// exactly once, at the raise or at irq_exit.
		EXPECT_EQ(made->softirqs_raised, 1U << c.nr);
		EXPECT_EQ(softirq_env::woken, std::vector<struct task_struct *>{ made });
		run_thread(made);
		EXPECT_EQ(ran, std::vector<unsigned int>{ c.nr });
		EXPECT_EQ(pending(), 0U);
	}
}

TEST_F(Softirq, InterruptBracketTellsRcuAndTheTick)
{
	struct Case {
		const char *name;
		bool idle, resched, nested;
		int tick_enters, nohz_exits;
	} cases[] = {
		{ "busy processor", false, false, false, 0, 0 },
		{ "idle processor", true, false, false, 1, 1 },
		{ "idle, reschedule due", true, true, false, 1, 0 },
		{ "idle, nested interrupt", true, false, true, 1, 1 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		softirq_env::reset();
		softirq_env::idle = c.idle;
		softirq_env::resched = c.resched;
		irq_enter();
		if (c.nested) {
			irq_enter();
			irq_exit();
			EXPECT_EQ(softirq_env::tick_nohz_irq_exits, 0) << "only the outermost exit";
		}
		// Also 1 in the nested row: the inner irq_enter finds the processor already in an
		// interrupt and does not tell the tick again.
		EXPECT_EQ(softirq_env::tick_irq_enters, c.tick_enters);
		irq_exit();
		host_eflags = X86_EFLAGS_IF;
		// With a reschedule due the processor is about to leave idle, so the exit does not call
		// the tick code.
		EXPECT_EQ(softirq_env::tick_nohz_irq_exits, c.nohz_exits);
		// Unlike the tick, read-copy-update is told at every level, so a nested interrupt counts
		// two enters and two exits.
		EXPECT_EQ(softirq_env::rcu_irq_enters, c.nested ? 2 : 1);
		EXPECT_EQ(softirq_env::rcu_irq_exits, softirq_env::rcu_irq_enters);
	}
}

TEST_F(Softirq, HardInterruptRaiseWaitsForIrqExit)
{
	start_threads();
	irq_enter();
	EXPECT_TRUE(in_irq());
	raise_softirq(NET_RX_SOFTIRQ);
	raise_softirq(TIMER_SOFTIRQ);
	EXPECT_TRUE(softirq_env::woken.empty()) << "no wake-up inside the interrupt";
	irq_exit();
	EXPECT_FALSE(in_irq());
	EXPECT_TRUE(ran.empty()) << "not run on the way out of the interrupt";
	// Both wake-ups come from the one irq_exit, ksoftirqd first, whatever the order of the raises.
	EXPECT_EQ(softirq_env::woken,
		  (std::vector<struct task_struct *>{ &ks_thread, &kt_thread }));
	run_thread(&ks_thread);
	run_thread(&kt_thread);
	EXPECT_EQ(ran, (std::vector<unsigned int>{ NET_RX_SOFTIRQ, TIMER_SOFTIRQ }));
	host_eflags = X86_EFLAGS_IF;
}

/*
 * While this processor's real-time queue is throttled the timer thread
 * cannot run: "ksoftirqd/%u" is given the timer softirqs as well, and they
 * run once, in whichever thread comes first.
 */
TEST_F(Softirq, ThrottledTimerThreadSharesTimerSoftirqs)
{
	struct Case {
		const char *name;
		bool throttled, from_irq;
	} cases[] = {
		{ "task raise", false, false },
		{ "task raise, throttled", true, false },
		{ "interrupt raise", false, true },
		{ "interrupt raise, throttled", true, true },
	};
	const unsigned int timers = (1U << TIMER_SOFTIRQ) | (1U << HRTIMER_SOFTIRQ);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		softirq_env::reset();
		ran.clear();
		ks_thread = {};
		kt_thread = {};
		start_threads();
		softirq_env::rt_throttled = c.throttled;
		if (c.from_irq)
			irq_enter();
		raise_softirq(TIMER_SOFTIRQ);
		raise_softirq(HRTIMER_SOFTIRQ);
		raise_softirq(NET_RX_SOFTIRQ);
		if (c.from_irq) {
			irq_exit();
			host_eflags = X86_EFLAGS_IF;
		}
		// Throttling does not take the bits away from the timer thread; they are given to
		// ksoftirqd in addition.
		EXPECT_EQ(kt_thread.softirqs_raised, timers);
		EXPECT_EQ(ks_thread.softirqs_raised, (c.throttled ? timers : 0U) | 1U << NET_RX_SOFTIRQ);
		const auto &w = softirq_env::woken;
		EXPECT_NE(std::find(w.begin(), w.end(), &kt_thread), w.end());
		EXPECT_NE(std::find(w.begin(), w.end(), &ks_thread), w.end());
		// Each raise from a task wakes on its own: three raises reach ksoftirqd while throttled,
		// otherwise only the NET_RX one. The count is left unchecked for interrupts, whose
		// wake-ups wait for irq_exit.
		if (!c.from_irq)
			EXPECT_EQ(std::count(w.begin(), w.end(), &ks_thread), c.throttled ? 3 : 1)
				<< "woken for the timer softirqs only while throttled";

		run_thread(&ks_thread);
		const std::vector<unsigned int> by_ks = c.throttled
			? std::vector<unsigned int>{ TIMER_SOFTIRQ, NET_RX_SOFTIRQ, HRTIMER_SOFTIRQ }
			: std::vector<unsigned int>{ NET_RX_SOFTIRQ };
		EXPECT_EQ(ran, by_ks);
		run_thread(&kt_thread);
		// While throttled, ksoftirqd runs all three and the timer thread finds its bits no longer
		// pending, adding none. Otherwise the split is one and two.
		EXPECT_EQ(ran.size(), 3u) << "each softirq ran once";
		EXPECT_EQ(pending(), 0U);
	}
}

/*
 * ktimersoftd preempted inside the timer-wheel softirq (its lock held) by the
 * real-time task that then uses the period up: the tick raises both timer
 * softirqs again and shares them with ksoftirqd, which must run the
 * high-resolution one (a task's alarm) without waiting for the held lock.
 */
TEST_F(Softirq, SharedTimerSoftirqWhoseLockIsHeldIsLeftToItsHolder)
{
	// A handler is a plain function pointer, so the lambda cannot capture; what it needs is passed
	// through statics, set anew for each run of the test.
	static struct task_struct *ks, *kt;
	static int entries;
	ks = &ks_thread;
	kt = &kt_thread;
	entries = 0;
	open_softirq(TIMER_SOFTIRQ, [](struct softirq_action *) {
		ran.push_back(TIMER_SOFTIRQ);
		// The first entry sees 0 and plays the preemption below; the second sees 1 and returns
		// once it is recorded.
		if (entries++)
			return;
		// From here to the end of the lambda the timer thread is still inside TIMER_SOFTIRQ, so
		// that softirq counts as held.
		softirq_env::rt_throttled = true;
		irq_enter();
		raise_softirq(TIMER_SOFTIRQ);
		raise_softirq(HRTIMER_SOFTIRQ);
		irq_exit();
		host_eflags = X86_EFLAGS_IF;
		// Plays the switch to ksoftirqd in the middle of the handler. It holds both timer bits but
		// may run only the high-resolution one.
		softirq_curr = ks;
		if (ksoftirqd_should_run(0))
			run_ksoftirqd(0);
		softirq_curr = kt;
	});
	start_threads();
	raise_softirq(TIMER_SOFTIRQ);
	run_thread(&kt_thread);
	// The first entry is the timer thread's, the second is ksoftirqd's nested pass, and the third
	// is the timer thread's loop finding its softirq raised again.
	EXPECT_EQ(ran, (std::vector<unsigned int>{ TIMER_SOFTIRQ, HRTIMER_SOFTIRQ, TIMER_SOFTIRQ }))
		<< "ksoftirqd ran the high-resolution timers; ktimersoftd the raised timer wheel";
	EXPECT_EQ(ks_thread.softirqs_raised, 0U);
	EXPECT_EQ(kt_thread.softirqs_raised, 0U);
	EXPECT_EQ(pending(), 0U);
}

TEST_F(Softirq, IrqExitWithoutThreadsLeavesThemPending)
{
	irq_enter();
	raise_softirq(SCHED_SOFTIRQ);
	irq_exit();
	host_eflags = X86_EFLAGS_IF;
	// The bit must survive the exit, since a thread started later takes over what is pending.
	EXPECT_EQ(pending(), 1U << SCHED_SOFTIRQ);
	EXPECT_TRUE(softirq_env::woken.empty());
	EXPECT_TRUE(ran.empty());
}

TEST_F(Softirq, OnlyTheOutermostIrqExitWakes)
{
	start_threads();
	irq_enter();
	irq_enter();
	raise_softirq(SCHED_SOFTIRQ);
	// This exit returns to the outer interrupt, where a wake-up would still be too early.
	irq_exit();
	EXPECT_TRUE(softirq_env::woken.empty());
	irq_exit();
	EXPECT_EQ(softirq_env::woken, std::vector<struct task_struct *>{ &ks_thread });
	host_eflags = X86_EFLAGS_IF;
}

TEST_F(Softirq, RaiserAndThreadHoldingTheSameBitRunItOnce)
{
	start_threads();
	local_bh_disable();
	raise_softirq(NET_RX_SOFTIRQ);
	// The thread is given the bit as well, but is not woken because the section's end will run it.
	EXPECT_EQ(ks_thread.softirqs_raised, 1U << NET_RX_SOFTIRQ);
	EXPECT_TRUE(softirq_env::woken.empty());
	local_bh_enable();
	// The bit is no longer pending by now, so the pass runs no handler and only drops the thread's
	// stale copy.
	run_thread(&ks_thread);
	EXPECT_EQ(ran, std::vector<unsigned int>{ NET_RX_SOFTIRQ });
	EXPECT_EQ(ks_thread.softirqs_raised, 0U);
}

TEST_F(Softirq, SelfRaisingHandlerRunsAgainInTheSameLoop)
{
	open_softirq(NET_RX_SOFTIRQ, self_raising<NET_RX_SOFTIRQ>);
	// 20 raises from the handler plus the one below make 21 runs, and the single SCHED_SOFTIRQ run
	// brings the total to 22.
	self_raises_left = 20;
	local_bh_disable();
	raise_softirq(NET_RX_SOFTIRQ);
	raise_softirq(SCHED_SOFTIRQ);
	local_bh_enable();
	/* No restart limit: all 21 runs happen before the section's enable returns. */
	ASSERT_EQ(ran.size(), 22u);
	for (int i = 0; i < 21; i++)
		EXPECT_EQ(ran[i], (unsigned int)NET_RX_SOFTIRQ) << "lowest raised bit first at every step";
	// SCHED_SOFTIRQ was pending throughout and ran only once the lower number stopped raising
	// itself.
	EXPECT_EQ(ran[21], (unsigned int)SCHED_SOFTIRQ);
	EXPECT_EQ(pending(), 0U);
}

TEST_F(Softirq, InServingSoftirqOnlyInsideHandler)
{
	static bool seen;
	open_softirq(BLOCK_SOFTIRQ, [](struct softirq_action *) { seen = in_serving_softirq(); });
	seen = false;
	EXPECT_FALSE(in_serving_softirq());
	local_bh_disable();
	raise_softirq(BLOCK_SOFTIRQ);
	// Having bottom halves disabled is not the same as serving a softirq, even with one pending.
	EXPECT_FALSE(in_serving_softirq());
	local_bh_enable();
	EXPECT_TRUE(seen);
	EXPECT_FALSE(in_serving_softirq());
}

TEST_F(Softirq, UnbalancedEnableWarnsAndChangesNothing)
{
	local_bh_enable();
	_local_bh_enable();
	EXPECT_EQ(host_warnings().size(), 2u);
	// The count stays at 0; going to -1 would make the next section's disable look like no section
	// at all.
	EXPECT_EQ(boot_softirq_task.softirq_nestcnt, 0);
}

TEST_F(Softirq, PlainEnableDoesNotRunSoftirqs)
{
	local_bh_disable();
	raise_softirq(HI_SOFTIRQ);
	// Leaves the section without running anything; the bit stays with the task until it calls
	// thread_do_softirq.
	_local_bh_enable();
	EXPECT_TRUE(ran.empty());
	EXPECT_EQ(boot_softirq_task.softirqs_raised, 1U);
	thread_do_softirq();
	EXPECT_EQ(ran, std::vector<unsigned int>{ HI_SOFTIRQ });
}

TEST_F(Softirq, HandlerLeakingPreemptCountIsReportedAndRepaired)
{
	open_softirq(NET_TX_SOFTIRQ, leaks_preempt_count);
	local_bh_disable();
	raise_softirq(NET_TX_SOFTIRQ);
	local_bh_enable();
	// The handler was entered at count 1 and left at 2. The loop logs both values and puts back 1,
	// so leaving the section ends at 0.
	EXPECT_EQ(preempt_count(), 0);
	auto log = host_log_texts();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].rfind("softirq: huh, entered softirq 2 NET_TX ", 0), 0u) << log[0];
	EXPECT_NE(log[0].find("with preempt_count 00000001, exited with 00000002?"), std::string::npos)
		<< log[0];
}

TEST_F(Softirq, KsoftRaiseNeedsThreads)
{
	// With no thread to hand the bit to, the call warns and does not even mark it pending.
	__raise_softirq_irqoff_ksoft(NET_RX_SOFTIRQ);
	EXPECT_EQ(pending(), 0U);
	EXPECT_EQ(host_warnings().size(), 1u);
	start_threads();
	local_bh_disable();
	__raise_softirq_irqoff_ksoft(NET_RX_SOFTIRQ);
	EXPECT_EQ(boot_softirq_task.softirqs_raised, 0U) << "handed to the thread, not the raiser";
	EXPECT_EQ(ks_thread.softirqs_raised, 1U << NET_RX_SOFTIRQ);
	// Woken although the raise is inside a section, because the section's end will not run a bit
	// the task does not hold.
	EXPECT_EQ(softirq_env::woken, std::vector<struct task_struct *>{ &ks_thread });
	local_bh_enable();
	EXPECT_TRUE(ran.empty());
}

TEST_F(Softirq, PendingIdleCheckReportsAtMostTenTimes)
{
	// The RCU bit is not reported: the expected text has 08, which is NET_RX_SOFTIRQ, number 3,
	// alone.
	irq_stat.__softirq_pending = (1U << RCU_SOFTIRQ) | (1U << NET_RX_SOFTIRQ);
	for (int i = 0; i < 12; i++)
		softirq_check_pending_idle();
	auto log = host_log_texts();
	ASSERT_EQ(log.size(), 10u);
	EXPECT_EQ(log[0], "NOHZ: local_softirq_pending 08");
}

/*
 * The tasks queued on a local lock behind a busy runner have their own
 * softirqs in hand; behind a runner that is not busy, or with no runner,
 * nothing moves and they are reported.
 */
TEST_F(Softirq, PendingIdleCheckCountsTasksQueuedBehindABusyRunner)
{
	static const struct {
		const char *name;
		bool runner, busy;
		unsigned int left;
	} cases[] = {
		{ "busy runner", true, true, 0 },
		{ "runner not busy", true, false, (1U << NET_RX_SOFTIRQ) | (1U << SCHED_SOFTIRQ) },
		{ "no runner", false, true, (1U << NET_RX_SOFTIRQ) | (1U << SCHED_SOFTIRQ) },
	};
	for (const auto &c : cases) {
		irq_stat.__softirq_pending = (1U << NET_RX_SOFTIRQ) | (1U << SCHED_SOFTIRQ) | (1U << RCU_SOFTIRQ);
		// In the busy row the runner covers NET_RX and the tasks waiting behind it cover SCHED, so
		// nothing is left. The RCU bit appears in no expected value.
		softirq_runners.runner[NET_RX_SOFTIRQ] = c.runner ? &kt_thread : nullptr;
		softirq_env::runner_busy = c.busy;
		softirq_env::waiters_raised = 1U << SCHED_SOFTIRQ;
		EXPECT_EQ(softirq_pending_not_in_hand(), c.left) << c.name;
	}
	// The runner pointer refers to a member of this fixture, which is destroyed after the test.
	softirq_runners.runner[NET_RX_SOFTIRQ] = nullptr;
	irq_stat.__softirq_pending = 0;
}

/* ---- Tasklets ---- */

std::vector<unsigned long> tasklet_runs;
// Null turns rescheduling off; otherwise the callback schedules this tasklet while
// reschedules_left is above zero.
struct tasklet_struct *reschedule_me;
int reschedules_left;

void tasklet_fn(unsigned long data)
{
	tasklet_runs.push_back(data);
	if (reschedule_me && reschedules_left-- > 0)
		tasklet_schedule(reschedule_me);
}

// Runs the real tasklet handlers on two tasklets, whose data values 1 and 2 identify them in
// tasklet_runs.
class Tasklet : public Softirq {
protected:
	struct tasklet_struct a = {}, b = {};

	void SetUp() override
	{
		Softirq::SetUp();
		softirq_init(); /* the tasklet handlers again */
		tasklet_runs.clear();
		reschedule_me = nullptr;
		tasklet_init(&a, tasklet_fn, 1);
		tasklet_init(&b, tasklet_fn, 2);
	}

public:
	/* Runs the tasklet softirqs as a task leaving its section would. */
	void run_softirqs()
	{
		local_bh_disable();
		// Tasklets here are scheduled outside a section and without threads, so their softirq bits
		// are pending but held by no task. The section's end runs only bits its own task holds,
		// hence the copy.
		boot_softirq_task.softirqs_raised |= pending();
		local_bh_enable();
	}
};

TEST_F(Tasklet, ScheduledOnceRunsOnceInQueueOrder)
{
	tasklet_schedule(&b);
	tasklet_schedule(&a);
	// The second schedule finds b already marked and changes nothing, so b keeps its place in
	// front and runs once.
	tasklet_schedule(&b);
	EXPECT_EQ(pending(), 1U << TASKLET_SOFTIRQ);
	EXPECT_EQ(a.state, 1UL << TASKLET_STATE_SCHED);
	run_softirqs();
	EXPECT_EQ(tasklet_runs, (std::vector<unsigned long>{ 2, 1 }));
	EXPECT_EQ(a.state, 0UL);
	EXPECT_EQ(b.state, 0UL);
	EXPECT_EQ(tasklet_vec.head, nullptr);
	// An empty list's tail must point back at its head, or the next append would write into a
	// tasklet that has left the list.
	EXPECT_EQ(tasklet_vec.tail, &tasklet_vec.head);
}

TEST_F(Tasklet, HighPriorityListRunsFirst)
{
	tasklet_schedule(&a);
	tasklet_hi_schedule(&b);
	EXPECT_EQ(pending(), (1U << TASKLET_SOFTIRQ) | (1U << HI_SOFTIRQ));
	run_softirqs();
	EXPECT_EQ(tasklet_runs, (std::vector<unsigned long>{ 2, 1 }));
}

TEST_F(Tasklet, DisabledWhenDueIsRequeuedOnNormalListByEnable)
{
	tasklet_disable(&a);
	tasklet_hi_schedule(&a);
	run_softirqs();
	EXPECT_TRUE(tasklet_runs.empty());
	// The run found the tasklet disabled, took it off the list and swapped the scheduled mark for
	// pending, which tells the later enable to queue it.
	EXPECT_EQ(a.state, 1UL << TASKLET_STATE_PENDING);
	tasklet_enable(&a);
	EXPECT_EQ(pending(), 1U << TASKLET_SOFTIRQ) << "normal list, though it came from the high one";
	EXPECT_EQ(tasklet_vec.head, &a);
	run_softirqs();
	EXPECT_EQ(tasklet_runs, std::vector<unsigned long>{ 1 });
	EXPECT_EQ(a.state, 0UL);
}

TEST_F(Tasklet, EnableOfTaskletNotDueQueuesNothing)
{
	tasklet_disable(&a);
	// Disabling nests: the count goes to 2 and both enables are needed to bring it back to 0.
	tasklet_disable(&a);
	tasklet_enable(&a);
	tasklet_enable(&a);
	EXPECT_EQ(pending(), 0U);
	EXPECT_EQ(atomic_read(&a.count), 0);
}

TEST_F(Tasklet, RescheduledWhileRunningRunsAgainInSameWalk)
{
	reschedule_me = &a;
	// Two reschedules give three runs of a in a row, all before b, because the walk repeats a
	// tasklet marked again during its own run.
	reschedules_left = 2;
	tasklet_schedule(&a);
	tasklet_schedule(&b);
	run_softirqs();
	EXPECT_EQ(tasklet_runs, (std::vector<unsigned long>{ 1, 1, 1, 2 }));
	EXPECT_EQ(tasklet_vec.head, nullptr) << "not re-queued";
	EXPECT_EQ(a.state, 0UL);
}

TEST_F(Tasklet, KillWaitsForScheduledTaskletAndLeavesItUnscheduled)
{
	tasklet_schedule(&a);
	// The hook is a plain function pointer and cannot capture this. run_softirqs is public because
	// the test's derived class could not call a protected member through a Tasklet pointer.
	static Tasklet *self;
	self = this;
	softirq_env::on_msleep = [] { self->run_softirqs(); };
	tasklet_kill(&a);
	EXPECT_EQ(tasklet_runs, std::vector<unsigned long>{ 1 });
	EXPECT_GE(softirq_env::msleeps, 1);
	EXPECT_EQ(a.state, 0UL);
	/* Idle: no sleep at all. */
	softirq_env::msleeps = 0;
	tasklet_kill(&b);
	// b was never scheduled, so the first look already ends the wait.
	EXPECT_EQ(softirq_env::msleeps, 0);
	EXPECT_EQ(b.state, 0UL);
}

TEST_F(Tasklet, KillFromInterruptLogsNoticeAndProceeds)
{
	irq_enter();
	// a is not scheduled, so the call returns without sleeping, which an interrupt could not do.
	tasklet_kill(&a);
	irq_exit();
	host_eflags = X86_EFLAGS_IF;
	auto log = host_log().lines();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].level, 5);
	EXPECT_EQ(log[0].text, "softirq: Attempt to kill tasklet from interrupt");
	EXPECT_EQ(a.state, 0UL);
}

TEST_F(Tasklet, KillImmediateUnlinksAndFixesTail)
{
	struct tasklet_struct c;
	tasklet_init(&c, tasklet_fn, 3);
	tasklet_schedule(&a);
	tasklet_schedule(&b);
	tasklet_schedule(&c);
	/* Host per-CPU data has one copy: processor 1 (offline) sees this list. */
	tasklet_kill_immediate(&c, 1);
	// The list was a, b, c. Removing the last entry moves the tail to b's link, so a later append
	// follows b.
	EXPECT_EQ(tasklet_vec.tail, &b.next);
	tasklet_kill_immediate(&a, 1);
	EXPECT_EQ(tasklet_vec.head, &b);
	// Initialising c again clears its scheduled mark, which sets up the case where there is
	// nothing to unlink.
	tasklet_init(&c, tasklet_fn, 3);
	tasklet_kill_immediate(&c, 1); /* not scheduled: nothing */
	EXPECT_EQ(tasklet_vec.head, &b);
}

TEST_F(Tasklet, TakeoverWithEmptyListsRaisesBoth)
{
	// Both softirqs are raised even when nothing was moved, and interrupts are on again at return.
	EXPECT_EQ(takeover_tasklets(1), 0);
	EXPECT_EQ(pending(), (1U << TASKLET_SOFTIRQ) | (1U << HI_SOFTIRQ));
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(Tasklet, ScheduleWhileLockedLeavesItToTheHolder)
{
	/* A runner holds RUN: the schedule only marks SCHED and the runner reruns it. */
	ASSERT_TRUE(tasklet_trylock(&a));
	tasklet_schedule(&a);
	EXPECT_EQ(tasklet_vec.head, nullptr);
	EXPECT_EQ(a.state, (1UL << TASKLET_STATE_SCHED) | (1UL << TASKLET_STATE_RUN));
	tasklet_unlock(&a);
}

} // namespace
