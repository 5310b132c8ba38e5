/*
 * NMI dispatch driven from ordinary context: do_nmi is called with a
 * crafted register frame, as the NMI entry would call it, and handlers
 * registered on the lists record what they saw.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/sched/clock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <asm/io.h>
#include <asm/nmi.h>
#include <asm/ptrace.h>
#include <asm/special_insns.h>
#include "ktest_child.h"
#include "ktest_debugfs.h"

namespace {

constexpr int MAX_LOG = 8;
struct HandlerLog {
	int calls;
	char order[MAX_LOG + 1];
	bool saw_nmi_context;
	int nested_to_send; /* NMIs to "arrive" while the first runs */
	int result;         /* what the handler claims */
	u64 spin_ns;
};
HandlerLog g_a, g_b;

struct pt_regs crafted_regs(unsigned long ip)
{
	struct pt_regs regs = {};
	regs.ip = ip;
	regs.cs = 0x10;
	regs.sp = (unsigned long)__builtin_frame_address(0);
	return regs;
}

void note(HandlerLog &log, char tag, struct pt_regs *regs)
{
	if (log.calls < MAX_LOG)
		log.order[log.calls] = tag;
	log.calls++;
	log.saw_nmi_context = in_nmi() != 0;
	while (log.nested_to_send > 0) {
		log.nested_to_send--;
		do_nmi(regs, 0); /* arrives while this one runs: latched, not nested */
	}
	if (log.spin_ns) {
		/* The raw clock: with interrupts off the filtered one may not advance. */
		u64 start = sched_clock();
		while (sched_clock() - start < log.spin_ns)
			cpu_relax();
	}
}

int handler_a(unsigned int type, struct pt_regs *regs)
{
	note(g_a, 'a', regs);
	return g_a.result;
}

int handler_b(unsigned int type, struct pt_regs *regs)
{
	note(g_b, 'b', regs);
	return g_b.result;
}

struct nmiaction g_action_a = { .handler = handler_a, .name = "ktest_a" };
struct nmiaction g_action_b = { .handler = handler_b, .flags = NMI_FLAG_FIRST, .name = "ktest_b" };

void reset_logs()
{
	g_a = {};
	g_b = {};
}

/* Registers the two test actions on a list for the length of a case. */
class [[nodiscard]] Registered {
public:
	explicit Registered(unsigned int type, bool both = true) : type_(type), both_(both)
	{
		reset_logs();
		__register_nmi_handler(type, &g_action_a);
		if (both)
			__register_nmi_handler(type, &g_action_b);
	}
	~Registered()
	{
		unregister_nmi_handler(type_, "ktest_a");
		if (both_)
			unregister_nmi_handler(type_, "ktest_b");
	}
	Registered(const Registered &) = delete;
	Registered &operator=(const Registered &) = delete;

private:
	unsigned int type_;
	bool both_;
};

/* The NMI entry calls do_nmi with interrupts off (an interrupt gate). */
void raise_nmi(struct pt_regs *regs)
{
	unsigned long flags;

	local_irq_save(flags);
	do_nmi(regs, 0);
	local_irq_restore(flags);
}

/* A distinct interrupted address per NMI, so none looks back-to-back by accident. */
unsigned long next_ip()
{
	static unsigned long ip = 0xffffffff81000000UL;
	return ip += 0x10;
}

void registration_rules(struct ktest *t)
{
	struct nmiaction bad = { .name = "ktest_none" };
	KTEST_EXPECT_EQ(t, __register_nmi_handler(NMI_LOCAL, &bad), -EINVAL);

	Registered reg(NMI_LOCAL);
	struct pt_regs regs = crafted_regs(next_ip());
	g_a.result = 1;
	g_b.result = 2;
	/* Every action runs whatever the others returned; the "first" flag puts b ahead. */
	KTEST_EXPECT_EQ(t, nmi_handle(NMI_LOCAL, &regs), 3);
	KTEST_EXPECT_STREQ(t, g_b.order, "b");
	KTEST_EXPECT_EQ(t, g_a.calls, 1);

	/* Unregistering an unknown name changes nothing. */
	unregister_nmi_handler(NMI_LOCAL, "ktest_nobody");
	KTEST_EXPECT_EQ(t, nmi_handle(NMI_LOCAL, &regs), 3);
	unregister_nmi_handler(NMI_LOCAL, "ktest_b");
	KTEST_EXPECT_EQ(t, nmi_handle(NMI_LOCAL, &regs), 1);
	__register_nmi_handler(NMI_LOCAL, &g_action_b);
}

void dispatch_in_nmi_context(struct ktest *t)
{
	Registered reg(NMI_LOCAL, false);
	struct pt_regs regs = crafted_regs(next_ip());
	unsigned int normal = this_cpu_read(nmi_stats.normal);
	int pc = preempt_count();

	g_a.result = 1;
	raise_nmi(&regs);
	KTEST_EXPECT_EQ(t, g_a.calls, 1);
	KTEST_EXPECT(t, g_a.saw_nmi_context);
	KTEST_EXPECT_EQ(t, this_cpu_read(nmi_stats.normal), normal + 1);
	KTEST_EXPECT_EQ(t, preempt_count(), pc);

	/* While NMIs are ignored they are not dispatched. */
	stop_nmi();
	raise_nmi(&regs);
	restart_nmi();
	KTEST_EXPECT_EQ(t, g_a.calls, 1);
}

/* NMIs arriving during the handler make it run once more, however many came. */
void nested_nmis_latch(struct ktest *t)
{
	static const int arrivals[] = { 1, 3 };
	Registered reg(NMI_LOCAL, false);

	for (int n : arrivals) {
		struct pt_regs regs = crafted_regs(next_ip());
		reset_logs();
		g_a.result = 1;
		g_a.nested_to_send = n;
		raise_nmi(&regs);
		KTEST_EXPECT_EQ(t, g_a.calls, 2);
	}
}

/* A page fault inside the handler does not clobber the interrupted code's CR2. */
int cr2_writer(unsigned int type, struct pt_regs *regs)
{
	asm volatile("mov %0, %%cr2" : : "r"(0xdead0000UL));
	return 1;
}

void cr2_preserved(struct ktest *t)
{
	struct nmiaction action = { .handler = cr2_writer, .name = "ktest_cr2" };
	struct pt_regs regs = crafted_regs(next_ip());
	unsigned long before = 0x12345000UL;

	KTEST_ASSERT(t, __register_nmi_handler(NMI_LOCAL, &action) == 0);
	asm volatile("mov %0, %%cr2" : : "r"(before));
	raise_nmi(&regs);
	KTEST_EXPECT_EQ(t, read_cr2(), before);
	unregister_nmi_handler(NMI_LOCAL, "ktest_cr2");
}

bool chipset_reason_pending()
{
	return (inb(NMI_REASON_PORT) & NMI_REASON_MASK) != 0;
}

/*
 * Two sources claimed the first NMI; the second at the same place, claimed by
 * nobody, is taken as the already-served half of the pair.
 */
void back_to_back_swallowed(struct ktest *t)
{
	if (chipset_reason_pending())
		KTEST_SKIP(t, "chipset NMI reason pending");
	Registered reg(NMI_LOCAL);
	struct pt_regs regs = crafted_regs(next_ip());
	unsigned int swallow = this_cpu_read(nmi_stats.swallow);
	unsigned int unknown = this_cpu_read(nmi_stats.unknown);

	g_a.result = 1;
	g_b.result = 1;
	raise_nmi(&regs);
	g_a.result = 0;
	g_b.result = 0;
	raise_nmi(&regs);
	KTEST_EXPECT_EQ(t, this_cpu_read(nmi_stats.swallow), swallow + 1);
	KTEST_EXPECT_EQ(t, this_cpu_read(nmi_stats.unknown), unknown);

	/* After idle touched it, the same address is no longer a pair. */
	struct nmiaction last = { .handler = handler_a, .name = "ktest_unknown" };
	g_a.result = 1;
	unregister_nmi_handler(NMI_LOCAL, "ktest_a");
	KTEST_ASSERT(t, __register_nmi_handler(NMI_UNKNOWN, &last) == 0);
	local_touch_nmi();
	raise_nmi(&regs);
	KTEST_EXPECT_EQ(t, this_cpu_read(nmi_stats.swallow), swallow + 1);
	KTEST_EXPECT_EQ(t, this_cpu_read(nmi_stats.unknown), unknown + 1);
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_unknown");
	__register_nmi_handler(NMI_LOCAL, &g_action_a);
}

/* A slow handler is remembered by its longest run; only a new maximum is reported. */
void slow_handler_reported(struct ktest *t)
{
	/* Its verdict depends on time: a host stall stretches a run past the record. */
	if (!ktest_named("nmi"))
		KTEST_SKIP(t, "timed: runs in its own boot under icount (ktest=nmi)");
	Registered reg(NMI_LOCAL, false);
	struct pt_regs regs = crafted_regs(next_ip());

	g_action_a.max_duration = 0;
	g_a.result = 1;
	g_a.spin_ns = 1500000;
	raise_nmi(&regs);
	u64 longest = g_action_a.max_duration;
	KTEST_EXPECT(t, longest >= 1500000);

	/* Far shorter than the first, so a busy host cannot stretch it past the record. */
	g_a.spin_ns = 100000;
	regs.ip = next_ip();
	raise_nmi(&regs);
	KTEST_EXPECT_EQ(t, g_action_a.max_duration, longest);

	g_a.spin_ns = 0;
	regs.ip = next_ip();
	raise_nmi(&regs);
	KTEST_EXPECT_EQ(t, g_action_a.max_duration, longest);
}

/* The slow-handler threshold is the debugfs file "x86/nmi_longest_ns": runs below it are not recorded. */
void longest_run_threshold_file(struct ktest *t)
{
	if (!ktest_named("nmi"))
		KTEST_SKIP(t, "timed: runs in its own boot under icount (ktest=nmi)");
	struct file *file = ktest_debugfs::open("x86/nmi_longest_ns", O_RDWR);
	if (IS_ERR(file)) {
		ktest_fail(t, __FILE__, __LINE__, "cannot open the file: %ld", PTR_ERR(file));
		return;
	}
	const u64 saved = nmi_longest_ns;
	ktest_user::KernelAccess ka;
	auto write_text = [&](const char *text) {
		loff_t pos = 0;
		return file->f_op->write(file, text, strlen(text), &pos);
	};
	char buf[32] = {};
	loff_t pos = 0;
	KTEST_EXPECT(t, file->f_op->read(file, buf, sizeof(buf) - 1, &pos) > 0);
	KTEST_EXPECT_STREQ(t, buf, "1000000\n");

	static const struct {
		const char *threshold;
		u64 spin_ns;
		bool recorded;
	} cases[] = {
		{ "3000000", 1500000, false },
		{ "1000000", 1500000, true },
	};
	Registered reg(NMI_LOCAL, false);
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.threshold, write_text(c.threshold), (ssize_t)strlen(c.threshold));
		struct pt_regs regs = crafted_regs(next_ip());
		g_action_a.max_duration = 0;
		g_a.result = 1;
		g_a.spin_ns = c.spin_ns;
		raise_nmi(&regs);
		KTEST_CASE_EQ(t, c.threshold, g_action_a.max_duration != 0, c.recorded);
	}
	g_a.spin_ns = 0;
	nmi_longest_ns = saved;
	filp_close(file, nullptr);
}

} // namespace

KTEST_SUITE(nmi, KTEST_CASE(registration_rules), KTEST_CASE(dispatch_in_nmi_context),
	    KTEST_CASE(nested_nmis_latch), KTEST_CASE(cr2_preserved), KTEST_CASE(back_to_back_swallowed),
	    KTEST_CASE(slow_handler_reported), KTEST_CASE(longest_run_threshold_file));
