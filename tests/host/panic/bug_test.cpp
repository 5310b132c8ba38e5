/*
 * Bug records: the lookup, the report of each kind of record, and the
 * assertion and warning macros end to end (a SIGILL handler plays the
 * invalid-opcode trap: it hands the trapping address to report_bug and, for a
 * warning, resumes after the ud2).
 */
#include <gtest/gtest.h>
#include <csetjmp>
#include <csignal>
#include <string>
#include <ucontext.h>
#include "panic/panic_host.h"

namespace {

// An octal escape takes at most three digits, so "\0014" is two characters: the byte 1 and then
// '4'. In CUT_DEFAULT the escape ends before 'd' for the same reason.
const std::string WARN_LVL = "\0014";
const std::string CRIT = "\0012";
const std::string CUT_DEFAULT = "\001d------------[ cut here ]------------\n";

class Bug : public ::testing::Test {
protected:
	void SetUp() override { reset_kernel_state(); }
};

// Sixteen digits, zero-padded, without a 0x prefix: the address 0x1234 becomes "0000000000001234".
std::string hex_addr(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%016lx", (unsigned long)p);
	return buf;
}

TEST_F(Bug, FindBugLooksUpTheTrappingAddress)
{
	struct Case {
		const char *insn;
		bool found;
		unsigned line, flags;
	} cases[] = {
		{ fx_warn9_insn, true, 120, 0x0901 },
		{ fx_bug_insn, true, 77, 0 },
		{ fx_nofile_insn, true, 5, 0 },
		{ fx_norecord_insn, false, 0, 0 },
		{ fx_warn9_insn + 1, false, 0, 0 },
	};
	for (const Case &c : cases) {
		bug_entry *bug = find_bug((unsigned long)c.insn);
		ASSERT_EQ(bug != nullptr, c.found) << (const void *)c.insn;
		if (!bug)
			continue;
		// The displacement counts from the start of the record itself, so adding it to the
		// record's address must give back the looked-up instruction.
		EXPECT_EQ((unsigned long)bug + bug->bug_addr_disp, (unsigned long)c.insn);
		EXPECT_EQ(bug->line, c.line);
		EXPECT_EQ(bug->flags, c.flags);
	}
}

TEST_F(Bug, ReportOfEachKindOfRecord)
{
	// Static storage, so every register reads as zero in the reports.
	static pt_regs regs;
	struct Case {
		const char *name;
		const char *insn;
		bug_trap_type type;
		std::string log; /* exact, or a prefix when it ends in "*" */
		unsigned long taint;
	} cases[] = {
		{ "fatal bug", fx_bug_insn, BUG_TRAP_TYPE_BUG,
		  CUT_DEFAULT + CRIT + "kernel BUG at lib/fixture.c:77!\n", 0 },
		{ "record without file", fx_nofile_insn, BUG_TRAP_TYPE_BUG,
		  CUT_DEFAULT + CRIT + "Kernel BUG at " + hex_addr(fx_nofile_insn) +
			  " [verbose debug info unavailable]\n", 0 },
		{ "no record", fx_norecord_insn, BUG_TRAP_TYPE_BUG,
		  CUT_DEFAULT + CRIT + "Kernel BUG at " + hex_addr(fx_norecord_insn) +
			  " [verbose debug info unavailable]\n", 0 },
		{ "warning, taint 9", fx_warn9_insn, BUG_TRAP_TYPE_WARN,
		  WARN_LVL + "------------[ cut here ]------------\n" + WARN_LVL +
			  "WARNING: CPU: 0 PID: 0 at lib/fixture.c:120 *", 1UL << TAINT_WARN },
		{ "warning, taint 11", fx_warn11_insn, BUG_TRAP_TYPE_WARN,
		  WARN_LVL + "------------[ cut here ]------------\n" + WARN_LVL +
			  "WARNING: CPU: 0 PID: 0 at lib/fixture.c:121 *", 1UL << TAINT_FIRMWARE_WORKAROUND },
		{ "not a trapping instruction", fx_not_ud2, BUG_TRAP_TYPE_NONE, "", 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset_kernel_state();
		EXPECT_EQ(report_bug((unsigned long)c.insn, &regs), c.type);
		std::string log = fake_log();
		// With a trailing '*' only the text before it is compared, because the rest of the line
		// varies. An empty expectation goes to the exact comparison, which also keeps back() off
		// an empty string.
		if (!c.log.empty() && c.log.back() == '*')
			EXPECT_EQ(log.substr(0, c.log.size() - 1), c.log.substr(0, c.log.size() - 1)) << log;
		else
			EXPECT_EQ(log, c.log);
		EXPECT_EQ(get_taint(), c.taint);
		if (c.type == BUG_TRAP_TYPE_WARN)
			EXPECT_NE(std::string(fake_events()).find("show_regs"), std::string::npos);
	}
}

/* The trap: report, then resume after a warning's ud2 or leave a bug's. */
sigjmp_buf after_bug;
// Sites::SetUp zeroes this count but leaves last_trap alone, so last_trap means something only
// after a trap in the same test.
int traps;
bug_trap_type last_trap;

void on_sigill(int, siginfo_t *, void *ctx)
{
	auto *uc = static_cast<ucontext_t *>(ctx);
	pt_regs regs = {};
	regs.ip = uc->uc_mcontext.gregs[REG_RIP];
	regs.sp = uc->uc_mcontext.gregs[REG_RSP];
	traps++;
	last_trap = report_bug(regs.ip, &regs);
	if (last_trap == BUG_TRAP_TYPE_WARN) {
		// The saved RIP still points at the ud2, which is two bytes long. Without the step past
		// it, returning would run the same instruction and trap again without end.
		uc->uc_mcontext.gregs[REG_RIP] += 2;
		return;
	}
	// Reached for any result other than a warning, so the test must have called sigsetjmp on
	// after_bug in a frame that is still active.
	siglongjmp(after_bug, 1);
}

class Sites : public Bug {
protected:
	void SetUp() override
	{
		Bug::SetUp();
		traps = 0;
		struct sigaction sa = {};
		sa.sa_sigaction = on_sigill;
		// Makes the kernel pass the three-argument form, whose last argument is the context
		// on_sigill reads and changes.
		sa.sa_flags = SA_SIGINFO;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGILL, &sa, &old_);
	}
	void TearDown() override { sigaction(SIGILL, &old_, nullptr); }

	std::string warning_head(int line)
	{
		return WARN_LVL + "------------[ cut here ]------------\n" + WARN_LVL +
		       "WARNING: CPU: 0 PID: 0 at " + site_file + ":" + std::to_string(line) + " ";
	}

private:
	struct sigaction old_;
};

TEST_F(Sites, WarnOnTrapsReportsAndContinues)
{
	EXPECT_EQ(site_warn_on(0), 0);
	EXPECT_EQ(traps, 0);
	EXPECT_STREQ(fake_log(), "");

	EXPECT_EQ(site_warn_on(1), 1);
	EXPECT_EQ(traps, 1);
	EXPECT_EQ(last_trap, BUG_TRAP_TYPE_WARN);
	std::string head = warning_head(site_line);
	EXPECT_EQ(std::string(fake_log()).substr(0, head.size()), head) << fake_log();
	EXPECT_STREQ(print_tainted(), "Tainted: G        W      ");
}

TEST_F(Sites, WarnOnOnceReportsOnlyTheFirstTime)
{
	// The result follows the condition even when the report is suppressed, hence 1 from both calls
	// but a single trap.
	EXPECT_EQ(site_warn_on_once(1), 1);
	EXPECT_EQ(site_warn_on_once(1), 1);
	EXPECT_EQ(site_warn_on_once(0), 0);
	EXPECT_EQ(traps, 1);
	std::string log = fake_log();
	EXPECT_EQ(log.find("cut here"), log.rfind("cut here"));
}

TEST_F(Sites, BugOnTrapsAsAFatalBug)
{
	site_bug_on(0);
	EXPECT_EQ(traps, 0);
	// Returns 0 when set and 1 when on_sigill jumps back, which skips the block. The second
	// argument saves the signal mask: SIGILL is blocked while its handler runs, and the jump must
	// unblock it for later traps.
	if (sigsetjmp(after_bug, 1) == 0) {
		site_bug_on(1);
		FAIL() << "BUG_ON(true) continued";
	}
	EXPECT_EQ(last_trap, BUG_TRAP_TYPE_BUG);
	EXPECT_EQ(std::string(fake_log()),
		  CUT_DEFAULT + CRIT + "kernel BUG at " + site_file + ":" + std::to_string(site_line) + "!\n");
	EXPECT_EQ(get_taint(), 0u);
}

TEST_F(Sites, FormattedWarningsCarryTheirMessage)
{
	struct Case {
		const char *name;
		// The lambdas capture nothing, so they convert to plain function pointers with the site's
		// arguments fixed.
		int (*fire)();
		int times;
		const char *message;
		unsigned taint;
	} cases[] = {
		{ "WARN", [] { return site_warn(1, 12); }, 1, "value 12\n", TAINT_WARN },
		{ "WARN_ONCE", [] { return site_warn_once(1); }, 2, "once\n", TAINT_WARN },
		{ "WARN_TAINT", [] { return site_warn_taint(1); }, 1, "fw\n", TAINT_FIRMWARE_WORKAROUND },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset_kernel_state();
		for (int i = 0; i < c.times; i++)
			EXPECT_EQ(c.fire(), 1);
		std::string log = fake_log();
		std::string head = warning_head(site_line);
		EXPECT_EQ(log.substr(0, head.size()), head) << log;
		// The head stops inside the WARNING line. The search starts there to find that line's end,
		// and the message must begin right after it.
		size_t nl = log.find('\n', head.size());
		ASSERT_NE(nl, std::string::npos);
		EXPECT_EQ(log.substr(nl + 1, strlen(c.message)), c.message);
		EXPECT_EQ(log.find("cut here"), log.rfind("cut here"));
		EXPECT_EQ(get_taint(), 1UL << c.taint);
	}
	/* None of these goes through the trap. */
	EXPECT_EQ(traps, 0);
	EXPECT_EQ(site_warn(0, 1), 0);
}

} // namespace
