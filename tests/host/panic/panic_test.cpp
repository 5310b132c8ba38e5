/* The panic sequence, with the neighbouring services faked and recorded. */
#include <gtest/gtest.h>
#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "panic/panic_host.h"

namespace {

// Runs the panic entry points against the fakes and compares the recorded events and log text with
// expected strings. A panic that runs its course does not come back, so a test regains control in
// one of two ways: the faked restart leaves it by longjmp, or the panic runs in a forked child
// that is read through a pipe and then killed. The kernel globals and the fakes are shared, so a
// case resets them first and sets its own values and hooks afterwards. The last test walks
// notifier chains of its own instead of panicking.
const std::string EMERG = "\0010";
jmp_buf restarted;

class Panic : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset_kernel_state();
		fake_on_restart = [] { longjmp(restarted, 1); };
		// The block stays on panic_notifier_list from test to test, because the reset does not
		// touch that list. The helper unregisters it before registering it, so repeated calls do
		// not add it twice.
		fake_register_panic_notifier(0);
	}
};

/* Runs fn, which must end in the restart; false if it came back instead. */
template <typename F> bool ends_in_restart(F fn)
{
	// setjmp gives 0 on the direct call and 1 when the faked restart jumps here, which is valid
	// because this frame is still active while fn runs. The jump runs no destructors, so fn must
	// not hold objects that need them.
	if (setjmp(restarted) == 0) {
		fn();
		return false;
	}
	return true;
}

TEST_F(Panic, SequenceOfServices)
{
	struct Case {
		const char *name;
		bool post_notifiers;
		unsigned long taint;
		int oops_in_progress;
		const char *events;
	} cases[] = {
		{ "crash kernel first", false, 0, 0,
		  "console_verbose,bust_spinlocks 1,dump_stack,printk_nmi_flush_on_panic,__crash_kexec,"
		  "stop_other_cpus 0,notifier 0 boom 3,printk_nmi_flush_on_panic,kmsg_dump 1,bust_spinlocks 0,"
		  "debug_locks_off,console_flush_on_panic,ktest_panic_hook,emergency_restart" },
		{ "notifiers first", true, 0, 0,
		  "console_verbose,bust_spinlocks 1,dump_stack,stop_other_cpus 0,notifier 0 boom 3,"
		  "printk_nmi_flush_on_panic,kmsg_dump 1,__crash_kexec,bust_spinlocks 0,"
		  "debug_locks_off,console_flush_on_panic,ktest_panic_hook,emergency_restart" },
		/* The stack was shown already: by the oops that died, or the outer oops. */
		{ "after an oops", false, 1UL << TAINT_DIE, 0,
		  "console_verbose,bust_spinlocks 1,printk_nmi_flush_on_panic,__crash_kexec,"
		  "stop_other_cpus 0,notifier 0 boom 3,printk_nmi_flush_on_panic,kmsg_dump 1,bust_spinlocks 0,"
		  "debug_locks_off,console_flush_on_panic,ktest_panic_hook,emergency_restart" },
		{ "inside a nested oops", false, 0, 2,
		  "console_verbose,bust_spinlocks 1,printk_nmi_flush_on_panic,__crash_kexec,"
		  "stop_other_cpus 0,notifier 0 boom 3,printk_nmi_flush_on_panic,kmsg_dump 1,bust_spinlocks 0,"
		  "debug_locks_off,console_flush_on_panic,ktest_panic_hook,emergency_restart" },
		{ "inside one oops", false, 0, 1,
		  "console_verbose,bust_spinlocks 1,dump_stack,printk_nmi_flush_on_panic,__crash_kexec,"
		  "stop_other_cpus 0,notifier 0 boom 3,printk_nmi_flush_on_panic,kmsg_dump 1,bust_spinlocks 0,"
		  "debug_locks_off,console_flush_on_panic,ktest_panic_hook,emergency_restart" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset_kernel_state();
		// The reset has cleared the hook set in SetUp; without a new one the fake
		// emergency_restart would return into the panic.
		fake_on_restart = [] { longjmp(restarted, 1); };
		panic_timeout = -1;
		crash_kexec_post_notifiers = c.post_notifiers;
		tainted_mask = c.taint;
		oops_in_progress = c.oops_in_progress;

		ASSERT_TRUE(ends_in_restart([] { varno_panic("boom %d", 3); }));
		EXPECT_STREQ(fake_events(), c.events);
		/* A negative timeout restarts at once, without the countdown. */
		EXPECT_EQ(std::string(fake_log()), EMERG + "Kernel panic - not syncing: boom 3\n");
		EXPECT_EQ(fake_delay_us(), 0u);
		EXPECT_TRUE(fake_irqs_disabled());
		EXPECT_EQ(panic_cpu.counter, 0);
	}
}

/* The crash-dump stop of the other processors: the platform's own when it has one, and only once. */
TEST_F(Panic, CrashStopOfTheOtherProcessors)
{
	struct Case {
		const char *name;
		bool crash_op;
		const char *events;
	} cases[] = {
		{ "plain stop", false, "stop_other_cpus 0" },
		{ "platform crash stop", true, "crash_stop_other_cpus" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset_kernel_state();
		fake_set_crash_stop(c.crash_op);
		crash_smp_send_stop();
		// The second call must add no event. The reset puts crash_cpus_stopped back to false, so
		// the next row starts afresh.
		crash_smp_send_stop();
		EXPECT_STREQ(fake_events(), c.events);
	}
}

// Indexed modulo 64, so call 64 would reuse slot 0. As 64 is even, the alternating pattern checked
// below would survive such a wrap.
int blink_states[64];
int blink_calls;

TEST_F(Panic, CountdownBeforeRestart)
{
	struct Case {
		const char *name;
		int (*blink)(int);
		int blink_ms;
	} cases[] = {
		{ "no blink function", nullptr, 0 },
		{ "blink spending 30 ms", [](int s) { blink_states[blink_calls++ & 63] = s; return 30; }, 30 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset_kernel_state();
		fake_on_restart = [] { longjmp(restarted, 1); };
		panic_timeout = 5;
		panic_blink = c.blink;
		blink_calls = 0;

		ASSERT_TRUE(ends_in_restart([] { varno_panic("late"); }));
		std::string log = fake_log();
		EXPECT_NE(log.find(EMERG + "Rebooting in 5 seconds..\n"), std::string::npos) << log;
		/* Printed with interrupts off, the countdown line needs a flush of its own. */
		std::string events = fake_events();
		const std::string tail = "console_flush_on_panic,console_flush_on_panic,ktest_panic_hook,emergency_restart";
		// The min keeps the start position from wrapping around when the list is shorter than the
		// tail, where substr would throw instead of showing the mismatch.
		EXPECT_EQ(events.substr(events.size() - std::min(events.size(), tail.size())), tail);
		EXPECT_EQ(log.find("end Kernel panic"), std::string::npos);

		/* Waits of 100 ms plus the blink function's own time make up the 5 s. */
		unsigned long long waited_ms = fake_delay_us() / 1000;
		EXPECT_EQ(fake_delay_us() % (100 * 1000), 0u);
		EXPECT_EQ(fake_nmi_touches(), waited_ms / 100);
		// Blinking counts towards the timeout although the fake delay does not see it. For
		// example, 22 calls of 30 ms and 44 waits of 100 ms make 660 + 4400 = 5060 ms, less than
		// one wait over.
		unsigned long long total = waited_ms + (unsigned long long)blink_calls * c.blink_ms;
		EXPECT_GE(total, 5000u);
		EXPECT_LT(total, 5000u + 100);
		if (c.blink) {
			/* Toggled every 200 ms or so, starting with "on". */
			EXPECT_GE(blink_calls, 20);
			for (int i = 0; i < blink_calls && i < 64; i++)
				EXPECT_EQ(blink_states[i], (i + 1) & 1) << "call " << i;
		}
	}
}

TEST_F(Panic, SecondPanicOnThePanickingProcessorRunsAgain)
{
	static int depth;
	depth = 0;
	fake_on_panic_notifier = [](const char *) {
		// The nested panic calls the notifier a second time; depth is 1 by then, so it returns and
		// the nested panic reaches the restart. The jump drops both panics at once.
		if (depth++ == 0)
			varno_panic("from a notifier");
	};
	panic_timeout = -1;
	ASSERT_TRUE(ends_in_restart([] { varno_panic("first"); }));
	EXPECT_EQ(std::string(fake_log()), EMERG + "Kernel panic - not syncing: first\n" + EMERG +
						   "Kernel panic - not syncing: from a notifier\n");
}

TEST_F(Panic, StackProtectorFailure)
{
	panic_timeout = -1;
	ASSERT_TRUE(ends_in_restart([] { __stack_chk_fail(); }));
	std::string head = EMERG + "Kernel panic - not syncing: stack-protector: Kernel stack is corrupted in: ";
	EXPECT_EQ(std::string(fake_log()).substr(0, head.size()), head);
}

TEST_F(Panic, FromNmi)
{
	static jmp_buf stopped;
	struct Case {
		const char *name;
		int owner; /* panic_cpu before the call; this processor is 0 */
		const char *events_start;
		bool restarted;
	} cases[] = {
		{ "nobody panics yet", -1, "console_verbose,bust_spinlocks 1", true },
		{ "another processor panics", 1, "nmi_panic_self_stop", false },
		{ "this processor panics already", 0, "", false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		reset_kernel_state();
		fake_on_restart = [] { longjmp(restarted, 1); };
		fake_on_self_stop = [] { longjmp(stopped, 1); };
		panic_timeout = -1;
		panic_cpu.counter = c.owner;

		bool restart = false;
		// There are three ways out: the restart gives true, a plain return from nmi_panic gives
		// false, and the self-stop jumps to this setjmp, skipping the assignment. In that last
		// case restart has not changed since the setjmp, so it still holds a defined false.
		if (setjmp(stopped) == 0)
			restart = ends_in_restart([] { nmi_panic(nullptr, "NMI: not continuing"); });
		EXPECT_EQ(restart, c.restarted);
		std::string events = fake_events();
		EXPECT_EQ(events.substr(0, strlen(c.events_start)), c.events_start) << events;
		if (c.restarted)
			EXPECT_EQ(std::string(fake_log()), EMERG + "Kernel panic - not syncing: NMI: not continuing\n");
		else
			EXPECT_STREQ(fake_log(), "");
	}
}

/*
 * Runs a panic in a child process whose log and events go to a pipe; returns
 * what arrived within the time allowed, and whether the child was still
 * running at the end (it is then killed).
 */
struct ChildRun {
	std::string output;
	bool still_running;
};

ChildRun run_panic_in_child(void (*setup)(), int wait_ms, const char *stop_at)
{
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		// The reset must come first: it would switch the mirror off again and undo what setup
		// changes.
		reset_kernel_state();
		fake_mirror_to_fd(fds[1]);
		setup();
		varno_panic("stuck");
	}
	// While the parent held its own write end open, read would not report the end of the output
	// after the child died.
	close(fds[1]);
	ChildRun r;
	char buf[4096];
	// Just the polls that time out are counted, so this limits the quiet time: 300 ms are 15 empty
	// polls of 20 ms.
	for (int waited = 0; waited < wait_ms;) {
		pollfd p = { fds[0], POLLIN, 0 };
		if (poll(&p, 1, 20) > 0) {
			ssize_t n = read(fds[0], buf, sizeof(buf));
			if (n <= 0)
				break;
			r.output.append(buf, n);
			if (stop_at && r.output.find(stop_at) != std::string::npos)
				break;
		} else {
			waited += 20;
		}
	}
	int status;
	// With WNOHANG the result is 0 for a child that has not ended, so this has to be asked before
	// the kill. The later waitpid collects the killed child.
	r.still_running = waitpid(pid, &status, WNOHANG) == 0;
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	close(fds[0]);
	return r;
}

TEST(PanicForever, NoTimeoutPrintsTheEndLineAndStaysDown)
{
	ChildRun r = run_panic_in_child([] { panic_timeout = 0; }, 3000, "@ktest_panic_hook\n");
	size_t end_line = r.output.find(EMERG + "---[ end Kernel panic - not syncing: stuck\n");
	ASSERT_NE(end_line, std::string::npos) << r.output;
	/* The end line goes out to the console before the processor parks. */
	EXPECT_NE(r.output.find("@console_flush_on_panic", end_line), std::string::npos) << r.output;
	EXPECT_EQ(r.output.find("emergency_restart"), std::string::npos);
	EXPECT_EQ(r.output.find("Rebooting"), std::string::npos);
	EXPECT_TRUE(r.still_running);
}

/*
 * After the end line the loop blinks, touching the soft-lockup watchdog,
 * with interrupts on again; but a panic before start-up first enabled them
 * leaves them off (the interrupt controllers are not set up yet).
 */
TEST(PanicForever, NoTimeoutBlinksWithInterruptsOnOnceStartUpHadThem)
{
	static const struct {
		bool early;
		const char *irqs;
	} cases[] = { { false, "on" }, { true, "off" } };
	// Static, so that the lambda can read it without a capture and still convert to a function
	// pointer. It is set before the fork, which copies it into the child.
	static bool early;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.irqs);
		early = c.early;
		const std::string blink = std::string(" irqs ") + c.irqs + "\n";
		ChildRun r = run_panic_in_child(
			[] {
				panic_timeout = 0;
				early_boot_irqs_disabled = early;
				panic_blink = [](int state) {
					// Each child starts with its own count of 0. Later calls stay silent because
					// the loop blinks until the kill, and endless events would fill the pipe.
					static int calls;
					if (calls++ < 2)
						fake_event("blink %d irqs %s", state, fake_irqs_disabled() ? "off" : "on");
					return 0;
				};
			},
			3000, ("@blink 0" + blink).c_str());
		size_t end_line = r.output.find(EMERG + "---[ end Kernel panic - not syncing: stuck\n");
		ASSERT_NE(end_line, std::string::npos) << r.output;
		// Each search starts at the previous hit, which proves the order: end line, blink 1, blink
		// 0.
		size_t first_blink = r.output.find("@blink 1" + blink, end_line);
		EXPECT_NE(first_blink, std::string::npos) << r.output;
		EXPECT_NE(r.output.find("@blink 0" + blink, first_blink), std::string::npos) << r.output;
		EXPECT_NE(r.output.find("@touch_softlockup_watchdog\n", end_line), std::string::npos) << r.output;
		EXPECT_TRUE(r.still_running);
	}
}

TEST(PanicForever, LoserOfThePanicRaceSpinsSilently)
{
	// The fakes run as processor 0, so an owner of 1 means that another processor won.
	ChildRun r = run_panic_in_child([] { panic_cpu.counter = 1; }, 300, nullptr);
	EXPECT_EQ(r.output, "");
	EXPECT_TRUE(r.still_running);
}

} // namespace

namespace {

/* The panic notifier chain (the minimal atomic chain it is built on). */
TEST(PanicNotifierChain, OrderStopAndBounds)
{
	struct Case {
		const char *name;
		std::vector<int> priorities, results;
		// An unregister of -1 removes nothing, and an nr_to_call of -1 sets no limit. The digits
		// of order are block indexes: priorities 0, 10, 0 give 102, as block 1 goes first and
		// equal ones keep their order. The result 0x8002 carries the stop bit 0x8000, so block 2
		// is not called. Index 5 in a chain of two is a block that was not registered, hence -2.
		int unregister, nr_to_call;
		const char *order;
		int ret, nr_calls, unregister_ret;
	} cases[] = {
		{ "priority, then registration order", { 0, 10, 0 }, { 0, 0, 0 }, -1, -1, "102", 0, 3, 0 },
		{ "stop bit ends the walk", { 3, 2, 1 }, { 1, 0x8002, 1 }, -1, -1, "01", 0x8002, 2, 0 },
		{ "last result is returned", { 0, 0 }, { 1, 0 }, -1, -1, "01", 0, 2, 0 },
		{ "bounded walk", { 0, 0, 0, 0, 0 }, { 1, 1, 1, 1, 1 }, -1, 2, "01", 1, 2, 0 },
		{ "nothing to call", { 0 }, { 1 }, -1, 0, "", 0, 0, 0 },
		{ "empty chain", {}, {}, -1, -1, "", 0, 0, 0 },
		{ "unregistered block is skipped", { 0, 0, 0 }, { 1, 1, 1 }, 1, -1, "02", 1, 2, 0 },
		{ "unregistering a stranger", { 0, 0 }, { 1, 1 }, 5, -1, "01", 1, 2, -2 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		char order[16];
		// The helper writes unregister_ret just when it is asked to remove a block, so rows with
		// -1 compare the 0 set here.
		int nr_calls = 0, unregister_ret = 0;
		int ret = fake_notifier_chain_run(c.priorities.data(), c.results.data(),
						  (int)c.priorities.size(), c.unregister, c.nr_to_call,
						  &nr_calls, order, &unregister_ret);
		EXPECT_STREQ(order, c.order);
		EXPECT_EQ(ret, c.ret);
		EXPECT_EQ(nr_calls, c.nr_calls);
		EXPECT_EQ(unregister_ret, c.unregister_ret);
	}
}

} // namespace
