/* The taint mask and its letters, warning reports and the oops bracket. */
#include <gtest/gtest.h>
#include <csetjmp>
#include <string>
#include <vector>
#include "panic/panic_host.h"

namespace {

// Checks the taint mask, the warning reports and the oops_enter and oops_exit bracket through the
// fakes' log and event list. The tests share one fixture that resets the kernel globals, and loops
// reset again where a case would leave log text or events behind for the next. A warning normally
// returns, so its finished report can be split into lines and compared; the one that panics is
// left by a longjmp from the faked restart.
std::vector<std::string> log_lines()
{
	std::vector<std::string> lines;
	std::string log = fake_log();
	size_t start = 0;
	// Empty lines inside the log are kept, and a final newline adds no extra line.
	for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1)
		lines.push_back(log.substr(start, nl - start));
	if (start < log.size())
		lines.push_back(log.substr(start));
	return lines;
}

// An octal escape takes at most three digits, so this is the byte 1 followed by the character 4.
const std::string WARN_LVL = "\0014";

class PanicState : public ::testing::Test {
protected:
	void SetUp() override { reset_kernel_state(); }
};

using Taint = PanicState;

TEST_F(Taint, PrintTaintedShowsOneLetterPerBitInBitOrder)
{
	struct Case {
		std::vector<unsigned> bits;
		// Column n of the letters belongs to bit n: bits 0 and 9 give P, eight blanks, then W.
		// While bit 0 is clear, a tainted system shows G in column 0, as in the row for bit 20.
		const char *text;
	} cases[] = {
		{ {}, "Not tainted" },
		{ { 0, 9 }, "Tainted: P        W      " },
		{ { 1 }, "Tainted: GF              " },
		{ { 7, 15 }, "Tainted: G      D       K" },
		{ { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 }, "Tainted: PFSRMBUDAWCIOELK" },
		/* A bit without a letter still makes the system tainted. */
		{ { 20 }, "Tainted: G               " },
	};
	for (const Case &c : cases) {
		tainted_mask = 0;
		unsigned long mask = 0;
		for (unsigned b : c.bits) {
			add_taint(b, LOCKDEP_STILL_OK);
			mask |= 1UL << b;
		}
		SCOPED_TRACE(c.text);
		EXPECT_STREQ(print_tainted(), c.text);
		EXPECT_EQ(get_taint(), mask);
		for (unsigned b = 0; b < 64; b++)
			EXPECT_EQ(test_taint(b) != 0, ((mask >> b) & 1) != 0) << "bit " << b;
	}
}

TEST_F(Taint, NumbersBeyondTheMaskChangeNothing)
{
	/* Bug records carry 8-bit taint numbers; the mask has 64 bits. */
	for (unsigned flag : { 64u, 100u, 255u }) {
		add_taint(flag, LOCKDEP_STILL_OK);
		EXPECT_EQ(test_taint(flag), 0);
	}
	// A shift that wrapped modulo 64 would turn 64, 100 and 255 into bits 0, 36 and 63, and the
	// mask would show it.
	EXPECT_EQ(get_taint(), 0u);
	EXPECT_STREQ(print_tainted(), "Not tainted");
}

TEST_F(Taint, UnreliableLockStateSwitchesLockDebuggingOff)
{
	const std::string msg = WARN_LVL + "Disabling lock debugging due to kernel taint\n";
	struct Case {
		int lockdep_ok;
		int debug_locks_on;
		bool message;
		const char *events;
	} cases[] = {
		{ LOCKDEP_STILL_OK, 1, false, "" },
		{ LOCKDEP_NOW_UNRELIABLE, 1, true, "debug_locks_off" },
		{ LOCKDEP_NOW_UNRELIABLE, 0, false, "debug_locks_off" },
	};
	for (const Case &c : cases) {
		reset_kernel_state();
		// With debug_locks already 0, the fake debug_locks_off still records its event but returns
		// 0, so the third row expects the event without the message.
		fake_set_debug_locks(c.debug_locks_on);
		add_taint(TAINT_DIE, c.lockdep_ok);
		EXPECT_EQ(std::string(fake_log()), c.message ? msg : "");
		EXPECT_STREQ(fake_events(), c.events);
		EXPECT_TRUE(test_taint(TAINT_DIE));
	}
}

using Warn = PanicState;

TEST_F(Warn, ReportLayoutAndTaint)
{
	static pt_regs regs;
	struct Case {
		const char *name;
		void (*fire)();
		const char *where;           /* text after "WARNING: CPU: 3 PID: 0 at " */
		const char *message;         /* nullptr: no message line */
		unsigned taint;
		const char *events;
	} cases[] = {
		{ "formatted", [] { warn_slowpath_fmt("drivers/x.c", 42, "value %d\n", 7); },
		  "drivers/x.c:42 ", "value 7", TAINT_WARN,
		  "disable_trace_on_warning,print_modules,dump_stack" },
		{ "no message", [] { warn_slowpath_null("kernel/y.c", 7); }, "kernel/y.c:7 ", nullptr,
		  TAINT_WARN, "disable_trace_on_warning,print_modules,dump_stack" },
		{ "own taint", [] { warn_slowpath_fmt_taint("arch/z.c", 1, TAINT_FIRMWARE_WORKAROUND, "fw\n"); },
		  "arch/z.c:1 ", "fw", TAINT_FIRMWARE_WORKAROUND,
		  "disable_trace_on_warning,print_modules,dump_stack" },
		{ "no file, registers", [] { __warn(nullptr, 0, (void *)0x1234, TAINT_WARN, &regs, nullptr); },
		  "0x", nullptr, TAINT_WARN, "disable_trace_on_warning,print_modules,show_regs" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset_kernel_state();
		fake_set_cpu(3);
		c.fire();

		std::vector<std::string> lines = log_lines();
		// The module list, stack and registers come from fakes that leave events, not text. What
		// remains is the cut line, the WARNING line, the optional message and the end marker.
		size_t expect = c.message ? 4 : 3;
		ASSERT_EQ(lines.size(), expect) << fake_log();
		EXPECT_EQ(lines[0], WARN_LVL + "------------[ cut here ]------------");
		std::string head = WARN_LVL + "WARNING: CPU: 3 PID: 0 at " + c.where;
		EXPECT_EQ(lines[1].substr(0, head.size()), head);
		if (c.message)
			EXPECT_EQ(lines[2], c.message);
		EXPECT_EQ(lines.back(), WARN_LVL + "---[ end trace 0000000000000001 ]---");
		EXPECT_EQ(get_taint(), 1UL << c.taint);
		EXPECT_STREQ(fake_events(), c.events);
	}
}

TEST_F(Warn, PanicOnWarnPanicsOnceAndClearsTheSetting)
{
	static jmp_buf restarted;
	panic_on_warn = 1;
	panic_timeout = -1;
	fake_on_restart = [] { longjmp(restarted, 1); };
	if (setjmp(restarted) == 0) {
		warn_slowpath_fmt("drivers/x.c", 5, "bad\n");
		FAIL() << "the warning returned";
	}
	EXPECT_EQ(panic_on_warn, 0);
	std::string log = fake_log();
	// The warning's own text must stand directly before the panic line. Two newlines end that
	// line: one from the message passed to panic and one that panic adds.
	EXPECT_NE(log.find("bad\n\0010Kernel panic - not syncing: panic_on_warn set ...\n\n"),
		  std::string::npos) << log;
	/* The panic came before the rest of the warning report. */
	EXPECT_EQ(log.find("end trace"), std::string::npos);
}

using Oops = PanicState;

TEST_F(Oops, EndMarkerCountsFromTheBootValue)
{
	// The reset leaves oops_id at 0, and a marker raises it before printing, so the first one
	// shows 1 without this call. After it, the count starts from 1 and the markers show 2 and 3.
	init_oops_id();
	print_oops_end_marker();
	print_oops_end_marker();
	EXPECT_EQ(std::string(fake_log()), WARN_LVL + "---[ end trace 0000000000000002 ]---\n" +
						     WARN_LVL + "---[ end trace 0000000000000003 ]---\n");
}

TEST_F(Oops, BracketWithoutPause)
{
	oops_enter();
	EXPECT_TRUE(oops_may_print());
	oops_exit();
	EXPECT_STREQ(fake_events(), "tracing_off,debug_locks_off,kmsg_dump 2");
	EXPECT_EQ(std::string(fake_log()), WARN_LVL + "---[ end trace 0000000000000001 ]---\n");
	EXPECT_EQ(fake_delay_us(), 0u);
}

TEST_F(Oops, PauseHoldsOthersBackAndCountsDownOnExit)
{
	pause_on_oops = 2;
	oops_enter();
	/* This processor took the flag: others may not print now. */
	EXPECT_FALSE(oops_may_print());
	EXPECT_EQ(fake_delay_us(), 0u);

	oops_exit();
	EXPECT_TRUE(oops_may_print());
	EXPECT_EQ(fake_delay_us(), 2u * 1000 * 1000);
	// One touch per millisecond waited: 2 s are 2,000,000 us and 2000 touches. The wait belongs to
	// oops_exit, as the delay was still 0 after oops_enter.
	EXPECT_EQ(fake_nmi_touches(), 2000u);
	EXPECT_STREQ(fake_events(), "tracing_off,debug_locks_off,kmsg_dump 2");
}

/*
 * A pause of zero or less is no pause: a count started below zero would
 * never reach zero, and every later oops would be held back for good. The
 * checks stop at the first sign of that, before the endless count.
 */
TEST_F(Oops, NegativePauseIsNoPause)
{
	for (int pause : { -1, -1000, INT_MIN }) {
		SCOPED_TRACE(pause);
		reset_kernel_state();
		pause_on_oops = pause;
		oops_enter();
		ASSERT_TRUE(oops_may_print());
		oops_exit();
		EXPECT_TRUE(oops_may_print());
		EXPECT_EQ(fake_delay_us(), 0u);
		EXPECT_EQ(fake_nmi_touches(), 0u);
	}
}

TEST_F(Oops, BootOption)
{
	struct Case {
		const char *value; /* nullptr: bare "oops" */
		int ret;
		int panic_on_oops;
	} cases[] = {
		{ "panic", 0, 1 },
		{ "nopanic", 0, 0 },
		{ "", 0, 0 },
		{ nullptr, -22, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value ? c.value : "(none)");
		panic_on_oops = 0;
		// oops_setup takes a writable string, so the literal is copied. A std::string must not be
		// built from a null pointer, hence the fallback; the call below still passes null for that
		// row.
		std::string v = c.value ? c.value : "";
		EXPECT_EQ(oops_setup(c.value ? v.data() : nullptr), c.ret);
		EXPECT_EQ(panic_on_oops, c.panic_on_oops);
	}
}

} // namespace
