/*
 * Boot options: which options are consumed, which become init's arguments
 * or environment, the overflow rules, the early pass, and the options of
 * start-up itself. The option table is a fixture that holds start-up's own
 * handlers in their registration order plus recording doubles for the
 * options other subsystems own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../params/fake_api.h"
#include "bootopts_api.h"
#include "bootopts_fakes.h"

namespace {

std::vector<std::string> calls;

std::string show(const char *s) { return s ? "[" + std::string(s) + "]" : "null"; }

/* Ordinary handlers: the rest of the option after the entry's text. */
int root_dev_setup(char *s) { calls.push_back("root=" + show(s)); return 1; }
int rootwait_setup(char *s) { calls.push_back("rootwait" + show(s)); return *s ? 0 : 1; }
int readwrite(char *s) { calls.push_back("rw" + show(s)); return *s ? 0 : 1; }
int readonly(char *s) { calls.push_back("ro" + show(s)); return *s ? 0 : 1; }
int console_setup(char *s) { calls.push_back("console=" + show(s)); return 1; }
/* Early handlers: the value. */
int setup_early_printk(char *s) { calls.push_back("earlyprintk" + show(s)); return 0; }
int setup_earlycon(char *s) { calls.push_back("earlycon" + show(s)); return 0; }
int early_dup_a(char *s) { calls.push_back("dup-a" + show(s)); return 0; }
int early_dup_b(char *s) { calls.push_back("dup-b" + show(s)); return 1; }
int early_dashed(char *s) { calls.push_back("early_dashed" + show(s)); return 0; }

const struct obs_kernel_param fixture[] = {
	{ "rodata=", set_debug_rodata, 0 },
	{ "initcall_blacklist=", initcall_blacklist, 0 },
	{ "rdinit=", rdinit_setup, 0 },
	{ "init=", init_setup, 0 },
	{ "loglevel", loglevel, 1 },
	{ "quiet", quiet_kernel, 1 },
	{ "debug", debug_kernel, 1 },
	{ "reset_devices", set_reset_devices, 0 },
	{ "rootwait", rootwait_setup, 0 },
	{ "root=", root_dev_setup, 0 },
	{ "rw", readwrite, 0 },
	{ "ro", readonly, 0 },
	{ "earlyprintk", setup_early_printk, 1 },
	{ "earlycon", setup_earlycon, 1 },
	{ "console=", console_setup, 0 },
	{ "dup", early_dup_a, 1 },
	{ "dup", early_dup_b, 1 },
	{ "early_dashed", early_dashed, 1 },
	{ "gone", nullptr, 0 },
};

bool printk_time;
const struct kernel_param params[] = {
	{ "printk.time", nullptr, &param_ops_bool, 0644, -1, 0, { &printk_time } },
};

} // namespace

/* The table the option code walks in this test. */
extern "C" {
const struct obs_kernel_param *host_setup_start = fixture;
const struct obs_kernel_param *host_setup_end = fixture + sizeof(fixture) / sizeof(fixture[0]);
}

namespace {

/* Command lines stay alive for the whole test: init's strings point into them. */
class BootOptionsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_reset();
		fake_reset_init_state();
		calls.clear();
		printk_time = false;
	}

	/* The main pass of start-up, with the text after "--" going to init. */
	void boot(const std::string &line)
	{
		lines_.emplace_back(line.begin(), line.end());
		lines_.back().push_back('\0');
		char *after = parse_args("Booting kernel", lines_.back().data(), params, 1, -1, -1,
					 nullptr, unknown_bootoption);
		if (!IS_ERR_OR_NULL(after))
			set_init_args(after);
	}

	/* Arguments after slot 0 and environment after the two fixed entries, up to the first hole. */
	static std::vector<std::string> args()
	{
		std::vector<std::string> v;
		for (int i = 1; i < MAX_INIT_ARGS + 2 && argv_init[i]; i++)
			v.push_back(argv_init[i]);
		return v;
	}
	static std::vector<std::string> env()
	{
		std::vector<std::string> v;
		for (int i = 0; i < MAX_INIT_ENVS + 2 && envp_init[i]; i++)
			v.push_back(envp_init[i]);
		return v;
	}
	static std::string log() { return fake_log(); }

	std::vector<std::vector<char>> lines_;
};

using Strings = std::vector<std::string>;
const Strings BASE_ENV = { "HOME=/", "TERM=varno" };

Strings with_base_env(Strings extra)
{
	Strings v = BASE_ENV;
	v.insert(v.end(), extra.begin(), extra.end());
	return v;
}

TEST(BootOptionsLayout, FixtureMatchesTheKernelRecord)
{
	EXPECT_EQ(fake_layout(LAYOUT_OBS_KERNEL_PARAM_SIZE), sizeof(struct obs_kernel_param));
	EXPECT_EQ(fake_layout(LAYOUT_OBS_KERNEL_PARAM_EARLY), offsetof(struct obs_kernel_param, early));
}

/* --- where each option of the main pass ends up --- */

struct RouteCase {
	const char *line;
	Strings args;
	Strings env; /* after HOME=/ and TERM=varno */
	Strings calls;
};

std::ostream &operator<<(std::ostream &os, const RouteCase &c) { return os << '"' << c.line << '"'; }

class RouteTest : public BootOptionsTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, OptionsAreConsumedOrHandedToInit)
{
	const RouteCase &c = GetParam();

	boot(c.line);

	EXPECT_EQ(args(), c.args);
	EXPECT_EQ(env(), with_base_env(c.env));
	EXPECT_EQ(calls, c.calls);
	EXPECT_EQ(panic_later, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
	Lines, RouteTest,
	::testing::Values(
		/* "quiet" is an early option: seen here, applied by the early pass. */
		RouteCase{ "root=/dev/sda1 quiet splash", { "splash" }, {}, { "root=[/dev/sda1]" } },
		RouteCase{ "foo=bar x=1 foo=baz", {}, { "foo=baz", "x=1" }, {} },
		RouteCase{ "a=\"b c\"", {}, { "a=b c" }, {} },
		RouteCase{ "x -- single x=y root=/dev/sdb", { "x", "single", "x=y", "root=/dev/sdb" }, {}, {} },
		/* Only the first "--" ends the options: a later one is an argument of init. */
		RouteCase{ "-- a -- b", { "a", "--", "b" }, {}, {} },
		RouteCase{ "x -- a -- -- b=1 --", { "x", "a", "--", "--", "b=1", "--" }, {}, {} },
		RouteCase{ "rwfoo", { "rwfoo" }, {}, { "rw[foo]" } },
		/* "rootwait" comes before "ro" in the table, so "ro" never claims it. */
		RouteCase{ "rootwait rootwait=1", {}, { "rootwait=1" }, { "rootwait[]", "rootwait[=1]", "ro[otwait=1]" } },
		RouteCase{ "ro rw", {}, {}, { "ro[]", "rw[]" } },
		RouteCase{ "earlyprintk=vga earlyprintkx", { "earlyprintkx" }, {}, {} },
		/* Module-style names: built in ones are set, the others dropped silently. */
		RouteCase{ "printk.time=1 usbcore.autosuspend=2 nomod.flag", {}, {}, {} },
		RouteCase{ "x=a.b", {}, { "x=a.b" }, {} },
		RouteCase{ "console=ttyS0,115200", {}, {}, { "console=[ttyS0,115200]" } },
		RouteCase{ "reset_devicesfoo", {}, {}, {} },
		RouteCase{ "gone", {}, {}, {} },
		/* The dashed spelling of an early option is the same option. */
		RouteCase{ "early-dashed=1", {}, {}, {} }));

TEST_F(BootOptionsTest, SameNameReplacesTheEntryInPlace)
{
	boot("foo=bar HOME=/root foo=baz");
	EXPECT_EQ(env(), (Strings{ "HOME=/root", "TERM=varno", "foo=baz" }));
}

TEST_F(BootOptionsTest, BuiltInModuleParameterIsSet)
{
	boot("printk.time=1");
	EXPECT_TRUE(printk_time);
}

TEST_F(BootOptionsTest, ObsoleteOptionIsReported)
{
	boot("gone");
	EXPECT_EQ(log(), "<4>Parameter gone is obsolete, ignored\n");
}

/* --- start-up's own options --- */

TEST_F(BootOptionsTest, InitAndRdinitRestartTheArguments)
{
	boot("a b init=/bin/sh c rdinit=/ramdisk-init d");
	EXPECT_STREQ(execute_command, "/bin/sh");
	EXPECT_STREQ(ramdisk_execute_command, "/ramdisk-init");
	EXPECT_EQ(args(), Strings{ "d" });
}

TEST_F(BootOptionsTest, InitDiscardsEvenAFullArgumentList)
{
	std::string line;
	for (int i = 1; i <= MAX_INIT_ARGS; i++)
		line += "a" + std::to_string(i) + " ";
	boot(line + "init=/sbin/x last");

	EXPECT_EQ(args(), Strings{ "last" });
	for (int i = 2; i < MAX_INIT_ARGS + 2; i++)
		EXPECT_EQ(argv_init[i], nullptr) << "slot " << i;
}

TEST_F(BootOptionsTest, RodataIsParsedAndStillReachesInit)
{
	struct Case {
		const char *line;
		bool enabled;
		Strings env;
	} cases[] = {
		{ "rodata=off", false, { "rodata=off" } },
		{ "rodata=1", true, { "rodata=1" } },
		/* Malformed: consumed, and the setting stays as it was. */
		{ "rodata=maybe", true, {} },
	};
	for (const Case &c : cases) {
		fake_reset_init_state();
		boot(c.line);
		EXPECT_EQ(rodata_enabled, c.enabled) << c.line;
		EXPECT_EQ(env(), with_base_env(c.env)) << c.line;
	}
}

TEST_F(BootOptionsTest, ResetDevices)
{
	boot("reset_devices");
	EXPECT_EQ(reset_devices, 1);
	EXPECT_EQ(args(), Strings{});
}

TEST_F(BootOptionsTest, BlacklistCollectsEveryNameAndKeepsTheOptionWhole)
{
	char names[256];

	boot("initcall_blacklist=foo_init,bar_init initcall_blacklist=baz");

	fake_blacklist(names, sizeof(names));
	EXPECT_STREQ(names, "baz,bar_init,foo_init");
	/* The second option replaced the first in init's environment. */
	EXPECT_EQ(env(), with_base_env({ "initcall_blacklist=baz" }));
}

TEST_F(BootOptionsTest, BlacklistOptionReachesInitUncut)
{
	boot("initcall_blacklist=a,b");
	EXPECT_EQ(env(), with_base_env({ "initcall_blacklist=a,b" }));
}

/* --- overflow of init's arrays --- */

std::string numbered(const char *prefix, int from, int to, const char *suffix = "")
{
	std::string s;
	for (int i = from; i <= to; i++)
		s += prefix + std::to_string(i) + suffix + " ";
	return s;
}

TEST_F(BootOptionsTest, ThirtyOneEnvironmentEntriesFitTheNextOnePanicsLater)
{
	boot(numbered("e", 1, 31, "=v"));
	EXPECT_EQ(panic_later, nullptr);
	EXPECT_EQ(env().size(), 33u);

	boot("e32=v e33=v more");
	EXPECT_STREQ(panic_later, "env");
	EXPECT_STREQ(panic_param, "e32=v");
	/* Nothing is accepted after the overflow. */
	EXPECT_EQ(envp_init[MAX_INIT_ENVS + 1], std::string("e32=v"));
	EXPECT_EQ(args(), Strings{});
}

TEST_F(BootOptionsTest, ReplacingTheEntryInTheLastRegularSlotAlsoPanicsLater)
{
	boot(numbered("e", 1, 31, "=v") + "e31=w");
	EXPECT_STREQ(panic_later, "env");
	EXPECT_STREQ(envp_init[MAX_INIT_ENVS], "e31=w");
}

TEST_F(BootOptionsTest, ThirtyTwoArgumentsFitTheNextOnePanicsLater)
{
	boot(numbered("a", 1, 32));
	EXPECT_EQ(panic_later, nullptr);
	EXPECT_EQ(args().size(), 32u);

	boot("a33 a34 late=1");
	EXPECT_STREQ(panic_later, "init");
	EXPECT_STREQ(panic_param, "a33");
	EXPECT_EQ(env(), BASE_ENV);
}

TEST_F(BootOptionsTest, ArgumentsAfterDashesOverflowWithoutBeingStored)
{
	boot("-- " + numbered("a", 1, 32));
	EXPECT_EQ(panic_later, nullptr);

	boot("-- a33");
	EXPECT_STREQ(panic_later, "init");
	EXPECT_STREQ(panic_param, "a33");
	EXPECT_EQ(argv_init[MAX_INIT_ARGS + 1], nullptr);
}

/* --- putting "=" back --- */

TEST(RepairEnvString, RestoresNameEqualsValue)
{
	struct Case {
		std::vector<char> buf; /* as the tokenizer left it */
		int val_at;            /* -1: no value */
		const char *expect;
	} cases[] = {
		{ { 'a', 0, 'b', 'c', 0 }, 2, "a=bc" },
		/* A quoted value starts one byte later; the gap is closed. */
		{ { 'a', 0, '"', 'b', ' ', 'c', 0, 0 }, 3, "a=b c" },
		{ { 'w', 'o', 'r', 'd', 0 }, -1, "word" },
		{ { 'k', 0, 0 }, 2, "k=" },
	};
	for (Case &c : cases) {
		char *param = c.buf.data();
		char *val = c.val_at < 0 ? nullptr : param + c.val_at;
		EXPECT_EQ(repair_env_string(param, val, "test", nullptr), 0);
		EXPECT_STREQ(param, c.expect);
	}
}

/* --- the early pass --- */

struct EarlyCase {
	const char *line;
	Strings calls;
	int loglevel;
	const char *log;
};

std::ostream &operator<<(std::ostream &os, const EarlyCase &c) { return os << '"' << c.line << '"'; }

class EarlyTest : public BootOptionsTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyTest, OnlyEarlyOptionsAreApplied)
{
	const EarlyCase &c = GetParam();
	std::vector<char> line(c.line, c.line + strlen(c.line) + 1);

	parse_early_options(line.data());

	EXPECT_EQ(calls, c.calls);
	EXPECT_EQ(fake_console_loglevel(), c.loglevel);
	EXPECT_EQ(log(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
	Lines, EarlyTest,
	::testing::Values(
		EarlyCase{ "quiet", {}, 4, "" },
		EarlyCase{ "debug", {}, 10, "" },
		EarlyCase{ "loglevel=3 root=/dev/sda ro", {}, 3, "" },
		EarlyCase{ "loglevel", {}, 7, "<4>Malformed early option 'loglevel'\n" },
		EarlyCase{ "loglevel=x", {}, 7, "<4>Malformed early option 'loglevel'\n" },
		/* console reaches the early console, with or without a value. */
		EarlyCase{ "console=ttyS0,115200 console", { "earlycon[ttyS0,115200]", "earlycon" + show(nullptr) }, 7, "" },
		EarlyCase{ "earlycon=uart8250,io,0x3f8", { "earlycon[uart8250,io,0x3f8]" }, 7, "" },
		EarlyCase{ "earlyprintk=vga earlyprintkx", { "earlyprintk[vga]" }, 7, "" },
		/* Every entry of the name is applied, each result judged on its own. */
		EarlyCase{ "dup=1", { "dup-a[1]", "dup-b[1]" }, 7, "<4>Malformed early option 'dup'\n" },
		EarlyCase{ "early-dashed", { "early_dashed" + show(nullptr) }, 7, "" },
		EarlyCase{ "x -- quiet", {}, 7, "" }));

TEST_F(BootOptionsTest, EarlyPassIsBoundedAndRunsOnce)
{
	/* A boot loader line that fills the whole buffer without a terminator. */
	memset(boot_command_line, 'a', COMMAND_LINE_SIZE);
	memcpy(boot_command_line, "debug ", 6);
	memcpy(boot_command_line + COMMAND_LINE_SIZE - 8, " quiet ", 7);

	parse_early_param();
	/* "quiet" sits in the first 2047 bytes, so it is seen after "debug". */
	EXPECT_EQ(fake_console_loglevel(), 4);

	fake_set_console_loglevel(7);
	memcpy(boot_command_line, "debug\0", 6);
	parse_early_param();
	EXPECT_EQ(fake_console_loglevel(), 7);
}

} // namespace
