/*
 * The NMI dispatcher over host fakes: crafted register frames go in through
 * do_nmi as the NMI entry would pass them, handlers on the lists record what
 * they see, and the status port 0x61 is a modelled register.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <string>

#include "nmi_env.h"
#include "common/printk_host.h"

#include <varno/errno.h>
#include <varno/irq_work.h>
#include <varno/preempt.h>
#include <asm/hardirq.h>
#include <asm/nmi.h>
#include <asm/ptrace.h>
#include <asm/x86_init.h>

// Sends made-up register frames through do_nmi, or straight through nmi_handle, to two recording
// handlers, and inspects what the dispatcher did to the handlers, counters, log and faked
// hardware. A Recorder both steers its handler (result, nested NMIs, run time) and keeps what that
// handler saw. The dispatcher remembers the last instruction pointer, so two NMIs with the same ip
// count as back to back; tests change regs.ip whenever they want an unrelated one. Its statistics
// keep growing across tests, so they are compared with values saved in SetUp.
extern "C" unsigned long host_cr2;

namespace {

struct Recorder {
	int calls = 0;
	int result = 0;
	int nested_to_send = 0;
	u64 run_ns = 0;
	bool saw_nmi = false;
	bool saw_printk_nmi = false;
	int saw_debug_switches = 0;
	std::string *order = nullptr;
	char tag = '?';
};

// Globals, because a handler is a plain function pointer and gets no argument that could lead it
// to its recorder.
Recorder rec_a, rec_b;

int run(Recorder &r, struct pt_regs *regs)
{
	r.calls++;
	// The saw_ fields are overwritten on each call, so after a repeated run they describe the last
	// one.
	r.saw_nmi = in_nmi() != 0;
	r.saw_printk_nmi = nmi_env().printk_nmi_depth == 1;
	r.saw_debug_switches = nmi_env().debug_idt_switches;
	if (r.order)
		*r.order += r.tag;
	// An NMI arriving inside the handler. The count drops before the call, so the repeated run
	// finds zero and sends no more.
	while (r.nested_to_send > 0) {
		r.nested_to_send--;
		do_nmi(regs, 0);
	}
	// Moves the fake clock, which is how nmi_handle comes to measure a long run without any real
	// waiting.
	nmi_env().clock_ns += r.run_ns;
	return r.result;
}

int handler_a(unsigned int, struct pt_regs *regs) { return run(rec_a, regs); }
int handler_b(unsigned int, struct pt_regs *regs) { return run(rec_b, regs); }

bool log_has(const std::string &text)
{
	auto lines = host_log_texts();
	return std::any_of(lines.begin(), lines.end(),
			   [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

class NmiTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		nmi_env_reset();
		host_log_reset();
		rec_a = Recorder{};
		rec_b = Recorder{};
		rec_a.tag = 'a';
		rec_b.tag = 'b';
		// Assigning a fresh action also resets its flags and its recorded maximum duration.
		action_a = { .handler = handler_a, .name = "a" };
		action_b = { .handler = handler_b, .name = "b" };
		unknown_nmi_panic = 0;
		panic_on_unrecovered_nmi = 0;
		panic_on_io_nmi = 0;
		// Forgets the last instruction pointer, so the first NMI of a test is not taken as back to
		// back with the previous test's.
		local_touch_nmi();
		normal0 = nmi_stats.normal;
		unknown0 = nmi_stats.unknown;
		external0 = nmi_stats.external;
		swallow0 = nmi_stats.swallow;
	}
	void TearDown() override
	{
		// The actions are members of the fixture and die with it, so they must leave the lists
		// first. A name that is not on a list is simply not found.
		for (unsigned int type = 0; type < NMI_MAX; type++) {
			unregister_nmi_handler(type, "a");
			unregister_nmi_handler(type, "b");
		}
		// Each do_nmi must leave the context it entered, including the runs that were ignored or
		// nested.
		EXPECT_EQ(preempt_count(), 0);
		EXPECT_EQ(nmi_env().printk_nmi_depth, 0);
	}

	struct pt_regs regs_at(unsigned long ip)
	{
		struct pt_regs r = {};
		r.ip = ip;
		// The low two bits are the privilege level; zero marks the interrupted code as kernel
		// code.
		r.cs = 0x10;
		return r;
	}

	struct nmiaction action_a {}, action_b {};
	unsigned int normal0 = 0, unknown0 = 0, external0 = 0, swallow0 = 0;
};

TEST_F(NmiTest, ListsRunEveryHandlerFirstFlagAhead)
{
	struct nmiaction none = { .name = "none" };
	// An action without a handler is refused.
	EXPECT_EQ(__register_nmi_handler(NMI_LOCAL, &none), -EINVAL);

	std::string order;
	rec_a.order = rec_b.order = &order;
	rec_a.result = 1;
	rec_b.result = 2;
	// Registered second but placed at the head, hence the order "ba".
	action_b.flags = NMI_FLAG_FIRST;
	ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &action_a), 0);
	ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &action_b), 0);

	struct pt_regs regs = regs_at(0x1000);
	// The result is the sum over all handlers, 1 + 2; a handler that claims the NMI does not stop
	// the later ones.
	EXPECT_EQ(nmi_handle(NMI_LOCAL, &regs), 3);
	EXPECT_EQ(order, "ba");

	unregister_nmi_handler(NMI_LOCAL, "nobody");
	EXPECT_EQ(nmi_handle(NMI_LOCAL, &regs), 3);
	unregister_nmi_handler(NMI_LOCAL, "b");
	EXPECT_EQ(nmi_handle(NMI_LOCAL, &regs), 1);
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(NmiTest, SecondOwnerOfSingleOwnerListWarnsButIsAdded)
{
	ASSERT_EQ(__register_nmi_handler(NMI_SERR, &action_a), 0);
	EXPECT_TRUE(host_warnings().empty());
	rec_b.result = 1;
	ASSERT_EQ(__register_nmi_handler(NMI_SERR, &action_b), 0);
	// The warning does not refuse the registration: both handlers run below.
	EXPECT_EQ(host_warnings().size(), 1u);
	struct pt_regs regs = regs_at(0x1000);
	EXPECT_EQ(nmi_handle(NMI_SERR, &regs), 1);
	EXPECT_EQ(rec_a.calls, 1);
	EXPECT_EQ(rec_b.calls, 1);
}

TEST_F(NmiTest, DispatchRunsInNmiContextAndCounts)
{
	rec_a.result = 1;
	ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &action_a), 0);
	// The per-processor count goes up even for ignored NMIs, while nmi_stats.normal grows by what
	// the handlers returned.
	unsigned int count0 = irq_stat.__nmi_count;
	struct pt_regs regs = regs_at(0x2000);

	do_nmi(&regs, 0);
	EXPECT_EQ(rec_a.calls, 1);
	EXPECT_TRUE(rec_a.saw_nmi);
	EXPECT_TRUE(rec_a.saw_printk_nmi);
	EXPECT_EQ(nmi_stats.normal, normal0 + 1);
	EXPECT_EQ(irq_stat.__nmi_count, count0 + 1);

	/* Ignored NMIs are counted but not dispatched. */
	stop_nmi();
	do_nmi(&regs, 0);
	restart_nmi();
	EXPECT_EQ(rec_a.calls, 1);
	EXPECT_EQ(irq_stat.__nmi_count, count0 + 2);
}

TEST_F(NmiTest, NmisDuringTheHandlerRunItOnceMore)
{
	rec_a.result = 1;
	ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &action_a), 0);
	// Arrivals during a run are latched, not queued: one or four of them cause a single repeat, so
	// the handler runs twice either way.
	for (int arrivals : { 1, 4 }) {
		struct pt_regs regs = regs_at(0x3000 + arrivals);
		rec_a.calls = 0;
		rec_a.nested_to_send = arrivals;
		do_nmi(&regs, 0);
		EXPECT_EQ(rec_a.calls, 2) << arrivals << " arrivals";
	}
}

TEST_F(NmiTest, InterruptedDebugStackIsLeftAloneWhileTheHandlerRuns)
{
	rec_a.result = 1;
	ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &action_a), 0);
	struct pt_regs regs = regs_at(0x3800);

	do_nmi(&regs, 0);
	EXPECT_EQ(rec_a.saw_debug_switches, 0);

	// The fake answers for any address, so the interrupted stack now looks like the debug stack.
	nmi_env().on_debug_stack = true;
	regs.ip = 0x3900;
	rec_a.nested_to_send = 1; /* the restart switches again */
	do_nmi(&regs, 0);
	// One call from the first do_nmi, then two from this one because of the nested NMI.
	EXPECT_EQ(rec_a.calls, 3);
	// Seen by the repeated run: 1 and not 2 means the first switch was undone before the restart
	// made its own.
	EXPECT_EQ(rec_a.saw_debug_switches, 1);
	EXPECT_EQ(nmi_env().debug_idt_switches, 0);
}

TEST_F(NmiTest, Cr2OfTheInterruptedCodeIsRestored)
{
	struct nmiaction writer = { .handler = [](unsigned int, struct pt_regs *) {
					    host_cr2 = 0xdead0000;
					    return 1;
				    },
				    .name = "a" };
	ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &writer), 0);
	// Set before the NMI; the handler overwrites it as a page fault would, and do_nmi must put the
	// old value back.
	host_cr2 = 0x1234000;
	struct pt_regs regs = regs_at(0x4000);
	do_nmi(&regs, 0);
	EXPECT_EQ(host_cr2, 0x1234000u);
	unregister_nmi_handler(NMI_LOCAL, "a"); /* before the action goes out of scope */
}

TEST_F(NmiTest, SecondHalfOfAServedPairIsSwallowed)
{
	// Two claims in one NMI suggest that a second one was merged or is still on its way, which is
	// what arms the swallowing.
	rec_a.result = rec_b.result = 1;
	ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &action_a), 0);
	ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &action_b), 0);
	struct pt_regs regs = regs_at(0x5000);

	do_nmi(&regs, 0);
	EXPECT_EQ(nmi_stats.normal, normal0 + 2);
	rec_a.result = rec_b.result = 0;
	// Same ip and no claim: it counts as the late half of the pair and vanishes without a report.
	do_nmi(&regs, 0);
	EXPECT_EQ(nmi_stats.swallow, swallow0 + 1);
	EXPECT_EQ(nmi_stats.unknown, unknown0);
	EXPECT_FALSE(log_has("Uhhuh"));

	/* Claimed by one source only, the next pair is not swallowed. */
	rec_a.result = 1;
	// A new ip ends the back-to-back run and disarms the swallowing left from the first pair.
	regs.ip = 0x5100;
	do_nmi(&regs, 0);
	rec_a.result = 0;
	do_nmi(&regs, 0);
	EXPECT_EQ(nmi_stats.swallow, swallow0 + 1);
	// One claim did not arm it again, so the unclaimed follower at the same ip is reported as
	// unknown.
	EXPECT_EQ(nmi_stats.unknown, unknown0 + 1);
	EXPECT_TRUE(log_has("Uhhuh"));
}

TEST_F(NmiTest, UnclaimedNmiIsReported)
{
	struct pt_regs regs = regs_at(0x6000);
	// SERR is bit 0x80 and IOCHK is bit 0x40; the log prints the reason in hex.
	nmi_env().port61 = 0x20; /* neither SERR nor IOCHK */
	do_nmi(&regs, 0);
	EXPECT_EQ(nmi_stats.unknown, unknown0 + 1);
	EXPECT_TRUE(log_has("Uhhuh. NMI received for unknown reason 20 on CPU 0."));
	EXPECT_TRUE(log_has("Do you have a strange power saving mode enabled?"));
	EXPECT_TRUE(log_has("Dazed and confused, but trying to continue"));
	EXPECT_TRUE(nmi_env().panics.empty());
	EXPECT_TRUE(nmi_env().port61_writes.empty());

	/* A handler on the unknown list takes it silently. */
	host_log_reset();
	rec_a.result = 2;
	ASSERT_EQ(__register_nmi_handler(NMI_UNKNOWN, &action_a), 0);
	regs.ip = 0x6100;
	do_nmi(&regs, 0);
	// One from the report above plus 2, the handler's result, which is added to the counter as it
	// is.
	EXPECT_EQ(nmi_stats.unknown, unknown0 + 3);
	EXPECT_FALSE(log_has("Uhhuh"));
}

TEST_F(NmiTest, UnclaimedNmiPanicsWhenConfigured)
{
	// Either setting alone is enough, so they are switched on one at a time.
	int *settings[] = { &unknown_nmi_panic, &panic_on_unrecovered_nmi };
	unsigned long ip = 0x7000;
	for (int *setting : settings) {
		nmi_env().panics.clear();
		*setting = 1;
		struct pt_regs regs = regs_at(ip += 0x10);
		do_nmi(&regs, 0);
		*setting = 0;
		// The fake nmi_panic records the message and returns, so the test goes on where a real
		// kernel would stop.
		ASSERT_EQ(nmi_env().panics.size(), 1u);
		EXPECT_EQ(nmi_env().panics[0], "NMI: Not continuing");
	}
}

TEST_F(NmiTest, PciSystemErrorIsClearedAndDisabled)
{
	struct pt_regs regs = regs_at(0x8000);
	// 0xc3 has both error bits set, 0x80 and 0x40, over low bits of 3.
	nmi_env().port61 = 0xc3; /* SERR wins over IOCHK */
	do_nmi(&regs, 0);
	EXPECT_EQ(nmi_stats.external, external0 + 1);
	EXPECT_TRUE(log_has("NMI: PCI system error (SERR) for reason c3 on CPU 0."));
	EXPECT_TRUE(log_has("Dazed and confused, but trying to continue"));
	EXPECT_FALSE(log_has("IOCK"));
	// The low four bits are kept and the SERR disable bit is added: 3 | 4 = 7.
	EXPECT_EQ(nmi_env().port61_writes, std::vector<u8>{ 0x07 });

	/* A handler for the source takes it before any report. */
	host_log_reset();
	nmi_env().port61_writes.clear();
	rec_a.result = 1;
	ASSERT_EQ(__register_nmi_handler(NMI_SERR, &action_a), 0);
	regs.ip = 0x8100;
	do_nmi(&regs, 0);
	EXPECT_EQ(rec_a.calls, 1);
	EXPECT_FALSE(log_has("SERR"));
	EXPECT_TRUE(nmi_env().port61_writes.empty());
	unregister_nmi_handler(NMI_SERR, "a");

	// With the handler gone, the same reason goes through the report again and now ends in a
	// panic. SetUp clears the setting for the next test.
	panic_on_unrecovered_nmi = 1;
	regs.ip = 0x8200;
	do_nmi(&regs, 0);
	ASSERT_EQ(nmi_env().panics.size(), 1u);
	EXPECT_EQ(nmi_env().panics[0], "NMI: Not continuing");
}

/* The platform says why an NMI came: a platform without the PC's port gives its own reason. */
TEST_F(NmiTest, PlatformHookGivesTheReason)
{
	struct pt_regs regs = regs_at(0x8800);
	// The environment reset does not cover this hook, so the test saves it and puts it back before
	// any expectation.
	unsigned char (*const pc)(void) = x86_platform.get_nmi_reason;

	nmi_env().port61 = 0x00; /* the PC port would say: nothing */
	x86_platform.get_nmi_reason = [] { return (unsigned char)0x80; };
	do_nmi(&regs, 0);
	x86_platform.get_nmi_reason = pc;
	EXPECT_EQ(nmi_stats.external, external0 + 1);
	EXPECT_TRUE(log_has("NMI: PCI system error (SERR) for reason 80 on CPU 0."));
}

TEST_F(NmiTest, IoCheckIsHeldOffForTwoSeconds)
{
	struct pt_regs regs = regs_at(0x9000);
	// IOCHK alone (0x40) over low bits of 3.
	nmi_env().port61 = 0x43;
	do_nmi(&regs, 0);
	EXPECT_EQ(nmi_stats.external, external0 + 1);
	EXPECT_TRUE(log_has("NMI: IOCK error (debug interrupt?) for reason 43 on CPU 0."));
	EXPECT_EQ(nmi_env().show_regs_calls, 1);
	// First 3 | 8 = 0x0b turns the line off, then 0x03 turns it on again after the wait.
	EXPECT_EQ(nmi_env().port61_writes, (std::vector<u8>{ 0x0b, 0x03 }));
	// The wait counts down from 20000 and tests after decrementing, which gives 19999 steps of 100
	// microseconds, just under two seconds. The watchdog is touched at each step so that it does
	// not fire meanwhile.
	EXPECT_EQ(nmi_env().watchdog_touches, 19999);
	EXPECT_EQ(nmi_env().udelay_total, 19999u * 100);

	nmi_env().port61_writes.clear();
	panic_on_io_nmi = 1;
	regs.ip = 0x9100;
	do_nmi(&regs, 0);
	ASSERT_EQ(nmi_env().panics.size(), 1u);
	EXPECT_EQ(nmi_env().panics[0], "NMI IOCK error: Not continuing");
	// When nmi_panic returns, the error path leaves at once, without touching the line or waiting.
	EXPECT_TRUE(nmi_env().port61_writes.empty());
}

TEST_F(NmiTest, SlowHandlerIsReportedOncePerNewMaximum)
{
	rec_a.result = 1;
	ASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &action_a), 0);
	struct pt_regs regs = regs_at(0xa000);

	rec_a.run_ns = 1500000;
	do_nmi(&regs, 0);
	// Printing is left to irq work, outside the NMI. The fake queue only stores the item, so the
	// test calls its function by hand.
	ASSERT_EQ(nmi_env().queued_work.size(), 1u);
	EXPECT_EQ(action_a.max_duration, 1500000u);
	struct irq_work *work = nmi_env().queued_work[0];
	work->func(work);
	EXPECT_TRUE(log_has("took too long to run: 1.500 msecs"));
	EXPECT_TRUE(log_has("INFO: NMI handler ("));

	// Still above the threshold of one millisecond but below the recorded 1.5, so nothing new is
	// queued.
	rec_a.run_ns = 1200000;
	regs.ip = 0xa100;
	do_nmi(&regs, 0);
	EXPECT_EQ(nmi_env().queued_work.size(), 1u);
	EXPECT_EQ(action_a.max_duration, 1500000u);

	/* Faster than the threshold is never reported, however new a maximum. */
	action_a.max_duration = 0;
	// One nanosecond below the threshold. With the maximum back at zero, only the threshold can
	// hold the report back.
	rec_a.run_ns = 999999;
	regs.ip = 0xa200;
	do_nmi(&regs, 0);
	EXPECT_EQ(nmi_env().queued_work.size(), 1u);
}

} // namespace
