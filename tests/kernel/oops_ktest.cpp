/*
 * Oops reports that end the machine by design: each suite runs only when
 * named on the command line (ktest=oops_die or ktest=oops_bug), and its boot
 * test reads the report from the serial log.
 */
#include <varno/ktest.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <asm/kdebug.h>
#include <asm/ptrace.h>

namespace {

/* A kernel-mode frame at the caller's own code and stack. */
noinline struct pt_regs here_regs(void)
{
	struct pt_regs regs = {};
	regs.cs = 0x10;
	regs.ss = 0x18;
	regs.ip = (unsigned long)__builtin_return_address(0);
	regs.sp = (unsigned long)__builtin_frame_address(0);
	regs.flags = 0x2;
	return regs;
}

/*
 * A nested oops on the reporting processor goes ahead instead of waiting for
 * itself; a report a die notifier does not stop numbers its header. The last
 * report kills the only task, which ends the system.
 */
void die_reports(struct ktest *t)
{
	if (!ktest_named("oops_die"))
		KTEST_SKIP(t, "ends the machine: runs only as ktest=oops_die");

	/* Two nested reports one after the other inside an outer one. */
	unsigned long outer = oops_begin();
	unsigned long inner = oops_begin();
	oops_end(inner, nullptr, 0);
	inner = oops_begin();
	oops_end(inner, nullptr, 0);
	oops_end(outer, nullptr, 0);

	struct pt_regs regs = here_regs();
	unsigned long flags = oops_begin();
	KTEST_EXPECT_EQ(t, __die("ktest oops", &regs, 0x10004), 0);
	oops_end(flags, &regs, 0);

	printk(KERN_INFO "ktest: oops_die reached die\n");
	die("ktest oops", &regs, 5);
	KTEST_EXPECT(t, false); /* not reached */
}

void bug_traps(struct ktest *t)
{
	if (!ktest_named("oops_bug"))
		KTEST_SKIP(t, "ends the machine: runs only as ktest=oops_bug");
	printk(KERN_INFO "ktest: oops_bug reached BUG\n");
	BUG();
}

} // namespace

KTEST_SUITE(oops_die, KTEST_CASE(die_reports));
KTEST_SUITE(oops_bug, KTEST_CASE(bug_traps));
