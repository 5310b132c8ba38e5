/* Console selection, registration and hand-over, and the printing loop. */
#include <cstring>
#include <deque>
#include <new>
#include "printk_host.h"

namespace {

// Compares addresses, not names, so two consoles of the same name are told apart.
bool listed(const console *c)
{
	for (console *p = console_drivers; p; p = p->next)
		if (p == c)
			return true;
	return false;
}

// Names with their unit numbers in list order, head first. The order matters to the tests, because
// the console with the device role stands at the head.
std::vector<std::string> list_names()
{
	std::vector<std::string> names;
	for (console *p = console_drivers; p; p = p->next)
		names.push_back(std::string(p->name) + std::to_string(p->index));
	return names;
}

void option(const char *value)
{
	/* The table keeps pointers into the value, as into the command line. */
	static std::deque<std::string> command_line;
	// A deque does not move its elements when one is added at the end, so the pointers kept from
	// earlier options stay valid. In a vector, growth could move the short strings and leave the
	// table pointing at freed memory.
	command_line.emplace_back(value);
	EXPECT_EQ(console_setup(command_line.back().data()), 1);
}

bool contains(const std::string &hay, const std::string &needle)
{
	return hay.find(needle) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping occurrences would be counted as
// well.
size_t count(const std::string &hay, const std::string &needle)
{
	size_t n = 0;
	for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
		n++;
	return n;
}

/* ---- "console=" ---- */

struct SetupCase {
	const char *value;
	const char *name;
	// Unit number expected in the table; 0 when the value gives none.
	int index;
	const char *options; /* nullptr: none */
	const char *brl;     /* nullptr: not braille */
};

class ConsoleSetupTest : public LogTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(ConsoleSetupTest, Parses)
{
	const SetupCase &c = GetParam();
	option(c.value);
	const struct console_cmdline &e = console_cmdline[0];
	EXPECT_STREQ(e.name, c.name);
	EXPECT_EQ(e.index, c.index);
	if (c.options)
		EXPECT_STREQ(e.options, c.options);
	else
		EXPECT_EQ(e.options, nullptr);
	if (c.brl)
		EXPECT_STREQ(e.brl_options, c.brl);
	else
		EXPECT_EQ(e.brl_options, nullptr);
	// A braille console is entered in the table but not selected, so the selection stays at -1.
	EXPECT_EQ(selected_console, c.brl ? -1 : 0);
	EXPECT_EQ(console_set_on_cmdline, 1);
	EXPECT_EQ(console_cmdline[1].name[0], '\0');
}

// The trailing digits are split off as the unit: "ttyUSB12,9600" gives ttyUSB, 12 and "9600". A
// bare number means a ttyS unit. The text between "brl=" and the first comma goes to the braille
// options, and "brl," leaves them empty but not null. A name of 26 letters is cut to 15.
INSTANTIATE_TEST_SUITE_P(
	Values, ConsoleSetupTest,
	::testing::Values(SetupCase{"ttyS0,115200n8", "ttyS", 0, "115200n8", nullptr},
			  SetupCase{"1", "ttyS", 1, nullptr, nullptr},
			  SetupCase{"tty", "tty", 0, nullptr, nullptr},
			  SetupCase{"ttyUSB12,9600", "ttyUSB", 12, "9600", nullptr},
			  SetupCase{"hvc,x", "hvc", 0, "x", nullptr},
			  SetupCase{"brl,ttyS0", "ttyS", 0, nullptr, ""},
			  SetupCase{"brl=eo,ttyS1,9600", "ttyS", 1, "9600", "eo"},
			  SetupCase{"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno", 0, nullptr,
				    nullptr}));

TEST_F(LogTest, BrailleWithoutPortIsIgnored)
{
	// There is no comma after the braille options and so no port name. The entry must stay unused.
	option("brl=foo");
	EXPECT_EQ(console_cmdline[0].name[0], '\0');
	EXPECT_EQ(last_record().text, "braille: need port name after brl=");
	EXPECT_EQ(last_record().hdr.level, 3);
}

TEST_F(LogTest, ConsoleOptionTable)
{
	option("ttyS0");
	option("tty0");
	option("ttyS0,9600"); /* same name and index: entry reused, options kept */
	// Naming ttyS0 again moves the selection back from entry 1 to entry 0. The entry keeps its
	// missing options, and "9600" is not taken over.
	EXPECT_EQ(selected_console, 0);
	EXPECT_EQ(console_cmdline[0].options, nullptr);
	EXPECT_STREQ(console_cmdline[1].name, "tty");
	EXPECT_EQ(console_cmdline[2].name[0], '\0');

	// Entries 0 and 1 are taken, so ttyX2 to ttyX7 land in the entries of the same number and
	// ttyX8 to ttyX11 find the table full.
	for (int i = 2; i < 12; i++) {
		char v[16];
		snprintf(v, sizeof(v), "ttyX%d", i);
		option(v);
	}
	/* Only 8 entries; later ones are dropped without a word. */
	EXPECT_STREQ(console_cmdline[7].name, "ttyX");
	EXPECT_EQ(console_cmdline[7].index, 7);
	EXPECT_EQ(selected_console, 7);
	// For the dropped options console_setup still returned 1; the direct call shows the full table
	// as an error.
	char name[] = "lp";
	EXPECT_EQ(add_preferred_console(name, 0, nullptr), -7);
}

/* ---- registration ---- */

TEST_F(LogTest, WithoutOptionFirstDeviceConsoleWins)
{
	TestConsole plain("ttyP", -1, 0);
	TestConsole dev("ttyS", -1, 0);
	TestConsole late("tty", -1, 0);
	dev.with_device();
	late.with_device();

	// With no option given, index -1 becomes unit 0 on registration. ttyP has no device and leaves
	// the place open, ttyS has one and goes to the head, and tty then comes too late.
	register_console(&plain.con);
	register_console(&dev.con);
	register_console(&late.con);

	/* Taken until a real device console is listed; after that nothing more. */
	EXPECT_EQ(list_names(), (std::vector<std::string>{"ttyS0", "ttyP0"}));
	EXPECT_TRUE(dev.con.flags & CONSOLE_IS_DEVICE);
	EXPECT_FALSE(plain.con.flags & CONSOLE_IS_DEVICE);
	EXPECT_FALSE(listed(&late.con));
	EXPECT_FALSE(late.con.flags & CONSOLE_ENABLED);
	EXPECT_TRUE(contains(dev.out, "console [ttyS0] enabled\n"));
}

TEST_F(LogTest, LastConsoleOptionIsTheDeviceConsole)
{
	// Both options match a console, but tty0 was given last and is the selected one. Its console
	// takes the head and the device role, though ttyS registered first.
	option("ttyS0");
	option("tty0");
	TestConsole serial("ttyS", -1, 0);
	TestConsole vt("tty", -1, 0);
	serial.with_device();
	vt.with_device();

	register_console(&serial.con);
	register_console(&vt.con);

	EXPECT_EQ(list_names(), (std::vector<std::string>{"tty0", "ttyS0"}));
	EXPECT_TRUE(vt.con.flags & CONSOLE_IS_DEVICE);
	EXPECT_FALSE(serial.con.flags & CONSOLE_IS_DEVICE);
	EXPECT_TRUE(serial.con.flags & CONSOLE_ENABLED);
	/* Both print what comes next. */
	varno_printk("both\n");
	EXPECT_TRUE(contains(serial.out, "both\n"));
	EXPECT_TRUE(contains(vt.out, "both\n"));
}

// A setup that fails keeps the console off the list, even if name and unit match.
int refuse_setup(console *, char *)
{
	return -1;
}

// Writes into the same buffer as the console's output, so a test can also see that setup ran
// before anything was printed.
int seen_options_setup(console *c, char *options)
{
	static_cast<TestConsole *>(c->data)->out += std::string("setup:") + (options ? options : "-");
	return 0;
}

TEST_F(LogTest, ConsoleOptionMatching)
{
	// The option asks for unit 3. The console fixed to unit 2 does not match, the one fixed to 3
	// matches but its setup fails, and the one with index -1 takes over the 3 from the option.
	option("ttyS3,38400");
	TestConsole any("ttyS", -1, 0);
	TestConsole other_unit("ttyS", 2, 0);
	TestConsole refused("ttyS", 3, 0);
	any.con.setup = seen_options_setup;
	refused.con.setup = refuse_setup;

	register_console(&other_unit.con);
	register_console(&refused.con);
	register_console(&any.con);

	EXPECT_FALSE(listed(&other_unit.con));
	EXPECT_FALSE(listed(&refused.con));
	ASSERT_TRUE(listed(&any.con));
	EXPECT_EQ(any.con.index, 3);
	// rfind from position 0 is a test for the beginning of the string.
	EXPECT_EQ(any.out.rfind("setup:38400", 0), 0u);
}

// Zero means that the driver accepts the option, whatever the name and unit in it.
int match_everything(console *, char *, int, char *)
{
	return 0;
}

TEST_F(LogTest, DriverMatchOverridesNames)
{
	option("ttyS0");
	TestConsole c("uart", 5, 0);
	c.con.match = match_everything;
	register_console(&c.con);
	EXPECT_TRUE(listed(&c.con));
	// The driver's own unit stays; the 0 from the option is not copied over it.
	EXPECT_EQ(c.con.index, 5);
}

TEST_F(LogTest, RegisteringTwiceWarnsAndChangesNothing)
{
	TestConsole a("ttyA", 0, 0);
	register_console(&a.con);
	// Checked before the second call, so that the one warning counted below belongs to that call.
	EXPECT_EQ(test_warnings, 0);
	register_console(&a.con);
	EXPECT_EQ(list_names(), (std::vector<std::string>{"ttyA0"}));
	EXPECT_EQ(test_warnings, 1) << "a warning report, not just a message";
	EXPECT_EQ(last_record().text, "console 'ttyA0' already registered");
}

TEST_F(LogTest, BootConsoleAfterRealOneIsRefused)
{
	TestConsole real("ttyS", 0, 0);
	TestConsole boot("early", -1, CONSOLE_BOOT);
	register_console(&real.con);
	register_console(&boot.con);
	EXPECT_FALSE(listed(&boot.con));
	// The refusal comes before a unit is assigned, so the message still shows index -1.
	EXPECT_EQ(last_record().text, "Too late to register bootconsole early-1");
}

struct HandoverCase {
	// Also used as the suffix of the test's name, so it may hold only letters, digits and
	// underscores.
	const char *name;
	bool keep;
};

// Runs the same hand-over with boot consoles dropped and with boot consoles kept.
class HandoverTest : public LogTest, public ::testing::WithParamInterface<HandoverCase> {};

TEST_P(HandoverTest, RealDeviceConsoleReplacesBootConsoles)
{
	if (GetParam().keep) {
		char none[] = "";
		EXPECT_EQ(keep_bootcon_setup(none), 0);
	}
	varno_printk("before any console\n");
	// Printed before any console exists, the line above can reach this one only by replay.
	TestConsole boot("early", -1, CONSOLE_BOOT | CONSOLE_REPLAY);
	register_console(&boot.con);
	/* The boot console replays the whole log. */
	EXPECT_TRUE(contains(boot.out, "before any console\n"));
	EXPECT_TRUE(contains(boot.out, "bootconsole [early0] enabled\n"));

	// Asks for a replay as well, but must not get one while a boot console is there.
	TestConsole real("ttyS", -1, CONSOLE_REPLAY);
	real.with_device();
	register_console(&real.con);

	/* The log already went to the boot console: no replay on the real one. */
	EXPECT_FALSE(contains(real.out, "before any console"));
	EXPECT_FALSE(real.con.flags & CONSOLE_REPLAY);
	EXPECT_TRUE(contains(real.out, "console [ttyS0] enabled\n"));
	/* A boot console that is going prints nothing more: it may share the real one's port. */
	EXPECT_EQ(contains(boot.out, "console [ttyS0] enabled\n"), GetParam().keep);

	if (GetParam().keep) {
		EXPECT_TRUE(listed(&boot.con));
		// The real console stands before the boot console although it registered later.
		EXPECT_EQ(list_names(), (std::vector<std::string>{"ttyS0", "early0"}));
	} else {
		EXPECT_FALSE(listed(&boot.con));
		EXPECT_FALSE(boot.con.flags & CONSOLE_ENABLED);
		EXPECT_EQ(list_names(), (std::vector<std::string>{"ttyS0"}));
		// The farewell line goes to the real console alone, for the boot console is already off
		// when it is printed.
		EXPECT_TRUE(contains(real.out, "bootconsole [early0] disabled\n"));
		EXPECT_FALSE(contains(boot.out, "bootconsole [early0] disabled\n"));
	}
}

INSTANTIATE_TEST_SUITE_P(Keep, HandoverTest,
			 ::testing::Values(HandoverCase{"drop", false}, HandoverCase{"keep", true}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogTest, ReplayGoesToTheNewConsoleAlone)
{
	// Both options are needed: without them the second console would be turned away once the first
	// device console is listed.
	option("ttyA0");
	option("ttyB0");
	TestConsole a("ttyA", -1, 0);
	TestConsole b("ttyB", -1, CONSOLE_REPLAY);
	a.with_device();
	b.with_device();
	register_console(&a.con);
	varno_printk("old\n");
	register_console(&b.con);

	// The first console printed this line live. A count of 1 shows that the replay for the second
	// did not send it there again.
	EXPECT_EQ(count(a.out, "old\n"), 1u);
	EXPECT_EQ(count(b.out, "old\n"), 1u);
	EXPECT_TRUE(contains(b.out, "console [ttyA0] enabled\n"));
	/* The replay is over: both see the new console's line. */
	EXPECT_TRUE(contains(a.out, "console [ttyB0] enabled\n"));
	EXPECT_TRUE(contains(b.out, "console [ttyB0] enabled\n"));
	EXPECT_EQ(list_names(), (std::vector<std::string>{"ttyB0", "ttyA0"}));
}

TEST_F(LogTest, UnregisterPassesDeviceRoleToNewHead)
{
	option("ttyA0");
	option("ttyB0");
	TestConsole a("ttyA", -1, 0);
	TestConsole b("ttyB", -1, CONSOLE_EXTENDED);
	a.with_device();
	b.with_device();
	register_console(&a.con);
	register_console(&b.con);
	// Makes sure that the extended console was counted, so the 0 after its removal means
	// something.
	ASSERT_EQ(nr_ext_console_drivers, 1);

	EXPECT_EQ(unregister_console(&b.con), 0);
	EXPECT_EQ(list_names(), (std::vector<std::string>{"ttyA0"}));
	EXPECT_TRUE(a.con.flags & CONSOLE_IS_DEVICE);
	EXPECT_EQ(nr_ext_console_drivers, 0);
	EXPECT_TRUE(contains(a.out, "console [ttyB0] disabled\n"));

	/* Gone already: nothing changes, not even the counts. */
	a.con.flags &= ~CONSOLE_IS_DEVICE;
	// The device flag was cleared by hand just before. If this call did the hand-over again, the
	// flag would come back.
	EXPECT_EQ(unregister_console(&b.con), 1);
	EXPECT_EQ(nr_ext_console_drivers, 0);
	EXPECT_FALSE(a.con.flags & CONSOLE_IS_DEVICE);
}

TEST_F(LogTest, LateInitDropsBootConsolesInInitMemory)
{
	struct Case {
		bool keep;
		bool want_in_init_listed;
	} cases[] = {{false, false}, {true, true}};
	for (const Case &c : cases) {
		printk_test_reset();
		// Set after the reset so that it holds for this round.
		keep_bootcon = c.keep;
		// Built inside the init section so that its address marks it as init memory. Nothing frees
		// it: the destructor is called by hand at the end of the round.
		auto *in_init = new (__init_begin + 16) TestConsole("early", 0, CONSOLE_BOOT);
		TestConsole outside("vga", 0, CONSOLE_BOOT);
		register_console(&outside.con);
		register_console(&in_init->con);
		ASSERT_EQ(list_names().size(), 2u);

		EXPECT_EQ(printk_late_init(), 0);
		EXPECT_EQ(listed(&in_init->con), c.want_in_init_listed) << c.keep;
		// Being a boot console is not enough to be dropped here; this one lives on the stack,
		// outside init memory, and stays in both rounds.
		EXPECT_TRUE(listed(&outside.con));
		// Empties the console list while both consoles still exist, so no entry is left pointing
		// at a dead one.
		printk_test_reset();
		in_init->~TestConsole();
	}
}

/* ---- the printing loop ---- */

TEST_F(LogTest, ConsoleLevelFilters)
{
	// A message is printed if its level is below the console level. At 4 the error (3) passes and
	// the warning (4) does not; at 3 neither does. The last row shows that ignoring levels
	// overrides even a console level of 1.
	struct Case {
		int console_level;
		bool ignore;
		bool want_warning;
		bool want_error;
	} cases[] = {
		{7, false, true, true},
		{4, false, false, true},
		{3, false, false, false},
		{1, true, true, true},
	};
	for (const Case &c : cases) {
		printk_test_reset();
		TestConsole a("ttyA", 0, 0);
		register_console(&a.con);
		console_printk[0] = c.console_level;
		if (c.ignore) {
			char none[] = "";
			ignore_loglevel_setup(none);
		}
		varno_printk("\0014warning line\n");
		varno_printk("\0013error line\n");
		EXPECT_EQ(contains(a.out, "warning line"), c.want_warning) << c.console_level;
		EXPECT_EQ(contains(a.out, "error line"), c.want_error) << c.console_level;
		/* Suppressed or not, the ring keeps everything. */
		EXPECT_EQ(last_record().text, "error line");
		// The console is local to the round, so it must leave the list before the round ends.
		printk_test_reset();
	}
}

TEST_F(LogTest, ContinuationReachesConsoleOnce)
{
	TestConsole a("ttyA", 0, 0);
	register_console(&a.con);
	a.out.clear();
	// 2000000 ns are 2 ms, shown as 0.002000 in the prefix.
	test_clock_ns = 2000000;

	varno_printk("a");
	// The fragment is shown at once, without waiting for its line end.
	EXPECT_EQ(a.out, "[    0.002000] a");
	// The c after KERN_SOH marks a continuation and is not text, so only the b is added.
	varno_printk(KERN_SOH "cb");
	varno_printk(KERN_SOH "cc\n");
	varno_printk("next\n");
	EXPECT_EQ(a.out, "[    0.002000] abc\n[    0.002000] next\n");

	// The last record is "next"; the one before it is the joined line.
	Record r = records()[records().size() - 2];
	EXPECT_EQ(r.text, "abc");
	EXPECT_EQ(r.hdr.flags, LOG_NEWLINE); /* LOG_NOCONS cleared once passed */
}

TEST_F(LogTest, ExtendedConsoleSeesFragmentsAsRecords)
{
	TestConsole ext("ttyE", 0, CONSOLE_EXTENDED);
	register_console(&ext.con);
	EXPECT_TRUE(contains(ext.out, "continuation disabled due to ext consoles"));
	ext.out.clear();
	// Read after registration, which writes records of its own.
	uint64_t seq = log_next_seq;

	varno_printk(KERN_SOH "6start");
	varno_printk(KERN_SOH "cmid");
	varno_printk(KERN_SOH "cend\n");

	char want[128];
	// Each fragment is a record with its own sequence number. Only the first names a level, 6; the
	// others come out as 4. The field before the semicolon is - for the opening record, c for the
	// next fragment and + for the last.
	snprintf(want, sizeof(want), "6,%llu,0,-;start\n4,%llu,0,c;mid\n4,%llu,0,+;end\n",
		 (unsigned long long)seq, (unsigned long long)seq + 1, (unsigned long long)seq + 2);
	EXPECT_EQ(ext.out, want);
	EXPECT_EQ(log_next_seq, seq + 3);
}

TEST_F(LogTest, DroppedRecordsAreAnnounced)
{
	TestConsole a("ttyA", 0, 0);
	register_console(&a.con);
	a.out.clear();

	console_lock(); /* hold back printing while the ring overruns */
	int i = 0;
	// Runs until at least five records that the console has not seen are overwritten. The
	// 200-digit padding fills the ring in fewer rounds.
	while (log_first_seq < console_seq + 5)
		varno_printk("%0200d\n", i++);
	// Has to be worked out before the unlock, which prints what is left and moves console_seq on.
	uint64_t lost = log_first_seq - console_seq;
	console_unlock();

	char want[64];
	snprintf(want, sizeof(want), "** %llu printk messages dropped ** ", (unsigned long long)lost);
	// The notice stands before the first surviving record, at the very start of the output.
	EXPECT_EQ(a.out.rfind(want, 0), 0u) << a.out.substr(0, 80);
	EXPECT_EQ(console_seq, log_next_seq);
}

TEST_F(LogTest, SuspendedConsolesPrintNothingUntilResumed)
{
	TestConsole a("ttyA", 0, 0);
	register_console(&a.con);
	suspend_console();
	// The announcement itself must still get out before the consoles go quiet.
	EXPECT_TRUE(contains(a.out, "Suspending console(s) (use no_console_suspend to debug)\n"));
	a.out.clear();

	varno_printk("while suspended\n");
	uint64_t seq = console_seq;
	// An unlock normally prints what is pending. While suspended it must neither print nor move
	// console_seq, or the text would be lost on resume.
	console_lock();
	console_unlock();
	EXPECT_EQ(a.out, "");
	EXPECT_EQ(console_seq, seq);
	// Zero means that the lock was not taken, so no unlock follows.
	EXPECT_EQ(console_trylock(), 0);

	resume_console();
	EXPECT_TRUE(contains(a.out, "while suspended\n"));
}

TEST_F(LogTest, StoppedConsoleMissesOutputUntilStarted)
{
	TestConsole a("ttyA", 0, 0);
	TestConsole b("ttyB", 0, 0);
	option("ttyA0");
	option("ttyB0");
	register_console(&a.con);
	register_console(&b.con);
	// The place in the log is shared by the consoles. Once b has printed the line it counts as
	// done, and a does not catch up after its restart.
	console_stop(&a.con);
	varno_printk("only b\n");
	console_start(&a.con);
	varno_printk("both\n");
	EXPECT_FALSE(contains(a.out, "only b"));
	EXPECT_TRUE(contains(b.out, "only b"));
	EXPECT_TRUE(contains(a.out, "both"));
}

/* With every console stopped the records are consumed unprinted, not kept for later. */
TEST_F(LogTest, AllConsolesStoppedConsumeRecords)
{
	TestConsole a("ttyA", 0, 0);
	register_console(&a.con);
	console_stop(&a.con);
	varno_printk("while stopped\n");
	varno_printk("while still stopped\n");
	// The position has moved past both records although nothing was printed.
	EXPECT_EQ(console_seq, log_next_seq);
	console_start(&a.con);
	varno_printk("after\n");
	EXPECT_FALSE(contains(a.out, "stopped"));
	EXPECT_TRUE(contains(a.out, "after\n"));
	EXPECT_EQ(console_seq, log_next_seq);
}

TEST_F(LogTest, DeferredMessageWaitsForNextConsoleUnlock)
{
	TestConsole a("ttyA", 0, 0);
	register_console(&a.con);
	a.out.clear();
	// Stored in the ring at once, but the caller does not print it. The next ordinary message
	// brings out both, in order.
	printk_deferred("deferred\n");
	EXPECT_EQ(a.out, "");
	EXPECT_EQ(last_record().text, "deferred");
	varno_printk("plain\n");
	EXPECT_EQ(a.out, "[    0.000000] deferred\n[    0.000000] plain\n");
}

TEST_F(LogTest, DeferredMessageGoesOutThroughTheInterruptWork)
{
	TestConsole a("ttyA", 0, 0);
	register_console(&a.con);
	a.out.clear();
	printk_deferred("first\n");
	printk_deferred("second\n");
	EXPECT_EQ(a.out, "");
	/* Queued once per deferral; the pending item takes both. */
	EXPECT_EQ(test_irq_work_queued(wake_up_klogd_work_func), 2);
	// Stands in for the interrupt that would run the queued work; only now does the text reach the
	// console.
	test_run_irq_work();
	EXPECT_EQ(a.out, "[    0.000000] first\n[    0.000000] second\n");
	EXPECT_EQ(test_wakeups, 0); /* no reader was waiting */
}

TEST_F(LogTest, SleepingReaderIsWokenThroughTheInterruptWork)
{
	/* Nobody waits: no work is queued. */
	wake_up_klogd();
	EXPECT_EQ(test_irq_work_queued(wake_up_klogd_work_func), 0);

	// The entry lives on the stack, so it must be taken off log_wait again before the test
	// returns.
	wait_queue_t reader;
	init_waitqueue_func_entry(&reader, [](wait_queue_t *, unsigned int, int, void *) { return 0; });
	__add_wait_queue(&log_wait, &reader);
	wake_up_klogd();
	EXPECT_EQ(test_irq_work_queued(wake_up_klogd_work_func), 1);
	// The call only queues work. The wake-up itself follows when that work runs.
	EXPECT_EQ(test_wakeups, 0); /* not from the caller's context */
	test_run_irq_work();
	EXPECT_EQ(test_wakeups, 1);
	EXPECT_EQ(test_wakeup_queue, &log_wait);
	EXPECT_EQ(test_wakeup_mode, (unsigned int)TASK_INTERRUPTIBLE);
	EXPECT_EQ(test_wakeup_nr, 1);
	__remove_wait_queue(&log_wait, &reader);
}

TEST_F(LogTest, DriversRunPinnedToTheirProcessor)
{
	// Static because the write callback is a plain function pointer, and a lambda that captures a
	// local could not be turned into one.
	static int depth_seen;
	// -1 differs from any real depth, so a driver that was never called would show.
	depth_seen = -1;
	TestConsole a("ttyA", 0, 0);
	a.con.write = [](console *c, const char *text, unsigned len) {
		depth_seen = test_migrate_disable_depth;
		// Passes the text on to the usual callback so that the output is still collected.
		TestConsole::write_cb(c, text, len);
	};
	register_console(&a.con);
	varno_printk("pinned\n");
	EXPECT_TRUE(contains(a.out, "pinned\n"));
	EXPECT_EQ(depth_seen, 1);
	// Back to zero: the pinning is undone after the driver returns.
	EXPECT_EQ(test_migrate_disable_depth, 0);
}

TEST_F(LogTest, OfflineProcessorUsesOnlyConsolesMarkedForIt)
{
	TestConsole plain("ttyA", 0, 0);
	TestConsole anytime("ttyB", 0, CONSOLE_ANYTIME);
	// Two options let both consoles be listed side by side.
	option("ttyA0");
	option("ttyB0");
	register_console(&plain.con);
	plain.out.clear();

	/* Going down with no console it may use: the text waits in the ring. */
	cpumask_clear_cpu(0, &__cpu_online_mask);
	varno_printk("held\n");
	EXPECT_EQ(plain.out, "");
	EXPECT_EQ(last_record().text, "held");

	register_console(&anytime.con);
	// Drops what the registration printed, so that the checks below see only new text.
	anytime.out.clear();
	varno_printk("dying\n");
	EXPECT_FALSE(contains(plain.out, "dying"));
	EXPECT_TRUE(contains(anytime.out, "dying\n"));

	// The online mask is global, so the processor is put back before the test ends. Both consoles
	// then print again.
	cpumask_set_cpu(0, &__cpu_online_mask);
	varno_printk("back\n");
	EXPECT_TRUE(contains(plain.out, "back\n"));
	EXPECT_TRUE(contains(anytime.out, "back\n"));
}

} // namespace
