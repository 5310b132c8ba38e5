/* Dynamic debug: queries over descriptor tables, parameters, prefixes. */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/dynamic_debug.h>
#include <varno/moduleparam.h>
#include <varno/preempt.h>
#include <varno/errno.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

extern "C" {
extern char dyndbg_test_log[1 << 15];
// The process id the environment reports for every task; the T flag prints it.
extern int dyndbg_test_pid;
}

namespace {

enum : unsigned { P = 1, M = 2, F = 4, L = 8, T = 16 };

/* Two "modules"; descriptor i of the fixture is sites[i]. */
_ddebug foo_sites[] = {
	{ "foo", "baz", "drivers/foo/bar.c", "hello world\n", 42, 0 },
	{ "foo", "baz", "drivers/foo/bar.c", "second %d\n", 50, 0 },
	{ "foo", "qux", "drivers/foo/main.c", "tab\there\n", 10, 0 },
};
_ddebug fob_sites[] = {
	{ "fob", "baz", "lib/bar.c", "hello  world\n", 42, 0 },
	{ "fob", "other", "lib/other.c", "x=%d\n", 7, 0 },
};
// Must equal the sizes of both tables together, 3 + 2, and site() relies on the first having three
// entries.
constexpr int NSITES = 5;

// Numbers the sites across both tables: 0 to 2 are foo's, 3 and 4 are fob's, so site(4) is
// fob_sites[1].
_ddebug *site(int i) { return i < 3 ? &foo_sites[i] : &fob_sites[i - 3]; }

std::vector<unsigned> all_flags()
{
	std::vector<unsigned> out;
	for (int i = 0; i < NSITES; i++)
		out.push_back(site(i)->flags);
	return out;
}

// Walks the section of kernel parameters between its start and stop symbols and returns null when
// no name matches.
const kernel_param *find_param(const char *name)
{
	for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

class DyndbgTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (int i = 0; i < NSITES; i++)
			site(i)->flags = 0;
		ASSERT_EQ(ddebug_add_module(foo_sites, 3, "foo"), 0);
		ASSERT_EQ(ddebug_add_module(fob_sites, 2, "fob"), 0);
		dyndbg_test_log[0] = '\0';
	}
	// The verbose setting is global and outlives a test, so it goes back to 0 here. The
	// live-object count comes last, after the tables are gone.
	void TearDown() override
	{
		set_verbose("0");
		ddebug_remove_module("foo");
		ddebug_remove_module("fob");
		EXPECT_EQ(slab_host_live_objects(), 0);
	}
	// Sets the level through the parameter's own set operation, as a command-line value would be.
	// The assertions leave only this helper when they fail, not the calling test.
	static void set_verbose(const char *v)
	{
		const kernel_param *kp = find_param("dynamic_debug.verbose");
		ASSERT_NE(kp, nullptr);
		ASSERT_EQ(kp->ops->set(v, kp), 0);
	}
	// Runs the queries on a copy, because the parser takes a writable buffer and the tests pass
	// literals. Returns the number of matching sites or a negative error; a non-null mod limits
	// the queries to that module.
	int exec(const char *q, const char *mod = nullptr)
	{
		std::string copy(q);
		return ddebug_exec_queries(copy.data(), mod);
	}
	std::string log() const { return dyndbg_test_log; }
};

TEST_F(DyndbgTest, QueriesSelectSitesAndChangeFlags)
{
	const struct {
		const char *query;
		int matches;
		std::vector<unsigned> flags; /* of the five sites after the query */
	} cases[] = {
		{ "module foo +p", 3, { P, P, P, 0, 0 } },
		{ "module f?o +p", 3, { P, P, P, 0, 0 } },
		{ "module f* +p", 5, { P, P, P, P, P } },
		{ "file bar.c line 42 +p", 2, { P, 0, 0, P, 0 } },
		{ "file drivers/foo/bar.c +pm", 2, { P | M, P | M, 0, 0, 0 } },
		{ "file drivers/foo/* +f", 3, { F, F, F, 0, 0 } },
		{ "func baz +pmf", 3, { P | M | F, P | M | F, 0, P | M | F, 0 } },
		{ "format \"hello world\" +p", 1, { P, 0, 0, 0, 0 } },
		{ "format 'hello  world' +p", 1, { 0, 0, 0, P, 0 } },
		{ "format hello\\040world +p", 1, { P, 0, 0, 0, 0 } },
		{ "format tab\\there +p", 1, { 0, 0, P, 0, 0 } },
		{ "format %d +l", 2, { 0, L, 0, 0, L } },
		{ "line 10- +p", 4, { P, P, P, P, 0 } },
		{ "line -42 +p", 4, { P, 0, P, P, P } },
		{ "line 42-50 +t", 3, { T, T, 0, T, 0 } },
		{ "module foo line 40-45 +p", 1, { P, 0, 0, 0, 0 } },
		{ "module nosuch +p", 0, { 0, 0, 0, 0, 0 } },
		{ "+p", 5, { P, P, P, P, P } },
		{ "  +p   # all of them", 5, { P, P, P, P, P } },
		{ "+_", 5, { 0, 0, 0, 0, 0 } },
		{ "", 0, { 0, 0, 0, 0, 0 } },
		{ "# only a comment", 0, { 0, 0, 0, 0, 0 } },
		{ "module foo +p; module fob +m", 5, { P, P, P, M, M } },
		{ "module foo +p\nfunc other +t", 4, { P, P, P, 0, T } },
		{ "a1 b1 a2 b2 a3 b3 a4 b4 +p", -22, { 0, 0, 0, 0, 0 } },
	};
	for (const auto &c : cases) {
		for (int i = 0; i < NSITES; i++)
			site(i)->flags = 0;
		EXPECT_EQ(exec(c.query), c.matches) << c.query;
		EXPECT_EQ(all_flags(), c.flags) << c.query;
	}
}

TEST_F(DyndbgTest, FlagOperationsSetAddAndRemove)
{
	// '+' adds the letters, '-' removes them and '=' replaces the whole set: from P|M|F (7), "-m"
	// gives 5 and "=lt" gives 24. Without letters '-' changes nothing while '=' clears all.
	const struct {
		unsigned before;
		const char *query;
		unsigned after;
	} cases[] = {
		{ P | M, "func qux +f", P | M | F },
		{ P | M | F, "func qux -m", P | F },
		{ P | M | F, "func qux -", P | M | F },
		{ P | M | F, "func qux =", 0 },
		{ P | M | F, "func qux =_", 0 },
		{ P | M | F, "func qux =lt", L | T },
		{ 0, "func qux =pmflt", P | M | F | L | T },
		{ P, "func qux -pmflt", 0 },
	};
	for (const auto &c : cases) {
		// The third site is the only one with the function qux, so each query matches once, even
		// when the flags stay the same.
		foo_sites[2].flags = c.before;
		EXPECT_EQ(exec(c.query), 1) << c.query;
		EXPECT_EQ(foo_sites[2].flags, c.after) << c.query;
	}
}

TEST_F(DyndbgTest, MalformedQueriesFailWithTheirReport)
{
	// The report is a part of the expected error message; null marks a string that is no error.
	// The first row has ten words, one over the limit.
	const struct {
		const char *query;
		const char *report;
	} cases[] = {
		{ "a1 b1 a2 b2 a3 b3 a4 b4 a5 +p", "too many words, legal max <=9" },
		{ "format \"open +p", "unclosed quote: open +p" },
		{ "   ", nullptr },
		{ "module foo p", "bad flag-op p, at start of p" },
		{ "module foo +px", "unknown flag 'x' in \"+px\"" },
		{ "module +p", "expecting pairs of match-spec <value>" },
		{ "modul foo +p", "unknown keyword \"modul\"" },
		{ "line 20-10 +p", "last-line:10 < 1st-line:20" },
		{ "line x +p", "bad line-number: x" },
		{ "line 5-y +p", "bad line-number: y" },
		{ "line 1 line 2 +p", "match-spec: line used 2x" },
		{ "func a func b +p", "match-spec:func val:a overridden by b" },
		{ "file a file b +p", "match-spec:file val:a overridden by b" },
	};
	for (const auto &c : cases) {
		dyndbg_test_log[0] = '\0';
		std::string q(c.query);
		/* a blank-only piece is skipped by the splitter, not an error */
		if (!c.report) {
			EXPECT_EQ(exec(c.query), 0);
			continue;
		}
		EXPECT_EQ(exec(c.query), -EINVAL) << c.query;
		EXPECT_NE(log().find(c.report), std::string::npos) << c.query << "\n" << log();
		// Level 3 is an error message, so the report appears without raising the verbose level.
		EXPECT_NE(log().find("<3>dynamic_debug:"), std::string::npos) << log();
		// A query is refused as a whole: the valid parts before the mistake must not have changed
		// a site.
		EXPECT_EQ(all_flags(), std::vector<unsigned>(NSITES, 0)) << c.query;
	}
}

TEST_F(DyndbgTest, StepFailureIsNamed)
{
	// Each message names the function that reports it, and for the first three also the step that
	// failed: splitting into words, reading the flags, or reading the match pairs.
	const struct {
		const char *query;
		const char *step;
	} cases[] = {
		{ "a1 b1 a2 b2 a3 b3 a4 b4 a5 +p", "ddebug_exec_query: tokenize failed" },
		{ "module foo ?p", "ddebug_exec_query: flags parse failed" },
		{ "modul foo +p", "ddebug_exec_query: query parse failed" },
		{ "module +p", "ddebug_parse_query: expecting pairs" },
	};
	for (const auto &c : cases) {
		dyndbg_test_log[0] = '\0';
		EXPECT_EQ(exec(c.query), -EINVAL);
		EXPECT_NE(log().find(std::string("dynamic_debug:") + c.step), std::string::npos)
			<< log();
	}
}

TEST_F(DyndbgTest, FailedQueryDoesNotStopTheOthers)
{
	// The error is returned only after the remaining queries have run, so a negative result does
	// not mean that nothing changed.
	EXPECT_EQ(exec("bogus +p; module foo +p"), -EINVAL);
	EXPECT_EQ(all_flags(), (std::vector<unsigned>{ P, P, P, 0, 0 }));
	EXPECT_EQ(exec("module fob +p; bogus +p"), -EINVAL);
	// foo's flags are still set from the first string; the second adds fob's before its own bad
	// query.
	EXPECT_EQ(all_flags(), (std::vector<unsigned>{ P, P, P, P, P }));
}

TEST_F(DyndbgTest, CallerModuleLimitsTheQuery)
{
	EXPECT_EQ(exec("+p", "fob"), 2);
	EXPECT_EQ(all_flags(), (std::vector<unsigned>{ 0, 0, 0, P, P }));
	/* naming another module as well is an override, refused */
	EXPECT_EQ(exec("module foo +p", "fob"), -EINVAL);
	EXPECT_NE(log().find("match-spec:module val:fob overridden by foo"), std::string::npos);
}

TEST_F(DyndbgTest, ModuleParameter)
{
	// A bare "dyndbg" applies to the module named by the caller, so "func other" finds nothing
	// when that is foo. A prefix in the parameter's name wins over the caller: "fob.dyndbg"
	// changes fob. No value means "+p". A bad query still returns 0, and only a parameter of
	// another name gives -ENOENT.
	const struct {
		const char *param;
		const char *val;
		const char *module;
		int ret;
		std::vector<unsigned> flags;
	} cases[] = {
		{ "dyndbg", nullptr, "foo", 0, { P, P, P, 0, 0 } },
		{ "dyndbg", "func other +pt", "fob", 0, { 0, 0, 0, 0, P | T } },
		{ "dyndbg", "func other +pt", "foo", 0, { 0, 0, 0, 0, 0 } },
		{ "fob.dyndbg", nullptr, "foo", 0, { 0, 0, 0, P, P } },
		{ "dyndbg", "garbage here", "foo", 0, { 0, 0, 0, 0, 0 } },
		{ "debug", "+p", "foo", -ENOENT, { 0, 0, 0, 0, 0 } },
		{ "foo.verbose", "+p", "foo", -ENOENT, { 0, 0, 0, 0, 0 } },
	};
	for (const auto &c : cases) {
		for (int i = 0; i < NSITES; i++)
			site(i)->flags = 0;
		std::string param(c.param), val(c.val ? c.val : "");
		// A missing value has to arrive as null, not as an empty string, since the two are
		// different inputs.
		EXPECT_EQ(ddebug_dyndbg_module_param_cb(param.data(), c.val ? val.data() : nullptr,
							c.module),
			  c.ret)
			<< c.param;
		EXPECT_EQ(all_flags(), c.flags) << c.param << "=" << val;
	}
}

TEST_F(DyndbgTest, TablesComeAndGo)
{
	EXPECT_EQ(ddebug_remove_module("nosuch"), -ENOENT);
	EXPECT_EQ(ddebug_remove_module("foo"), 0);
	EXPECT_EQ(ddebug_remove_module("foo"), -ENOENT);
	// foo's three sites can no longer be reached by a query, which leaves fob's two.
	EXPECT_EQ(exec("+p"), 2);
	EXPECT_EQ(all_flags(), (std::vector<unsigned>{ 0, 0, 0, P, P }));

	/* both allocations of a table may fail; nothing is left behind */
	for (long n : { 0L, 1L }) {
		// fob's table is still registered, so the count is compared with this value and not with
		// zero.
		long live = slab_host_live_objects();
		{
			// The inner block ends the forced failure before the table is added again below.
			SlabHostFailAfter fail(n);
			EXPECT_EQ(ddebug_add_module(foo_sites, 3, "foo"), -ENOMEM) << n;
		}
		EXPECT_EQ(slab_host_live_objects(), live) << n;
	}
	ASSERT_EQ(ddebug_add_module(foo_sites, 3, "foo"), 0);
	EXPECT_EQ(exec("module foo +p"), 3);
}

TEST_F(DyndbgTest, EnabledSitesPrintWithTheirPrefix)
{
	// The order of the prefix parts is fixed, whatever flags are set: process id, module,
	// function, line. In hard or soft interrupt context "<intr>" stands in place of the process
	// id.
	const struct {
		unsigned flags;
		int preempt;
		const char *expect;
	} cases[] = {
		{ P, 0, "<7>v=5\n" },
		{ P | M, 0, "<7>foo: v=5\n" },
		{ P | M | F | L, 0, "<7>foo:baz:42: v=5\n" },
		{ P | L, 0, "<7>42: v=5\n" },
		{ P | T, 0, "<7>[77] v=5\n" },
		{ P | T | F, 0, "<7>[77] baz: v=5\n" },
		{ P | T, HARDIRQ_OFFSET, "<7><intr> v=5\n" },
		{ P | T, SOFTIRQ_OFFSET, "<7><intr> v=5\n" },
	};
	dyndbg_test_pid = 77;
	for (const auto &c : cases) {
		dyndbg_test_log[0] = '\0';
		foo_sites[0].flags = c.flags;
		preempt_count_set(c.preempt);
		__dynamic_pr_debug(&foo_sites[0], "v=%d\n", 5);
		// Reset before the check, so that nothing after the message runs with an interrupt count.
		preempt_count_set(0);
		EXPECT_EQ(log(), c.expect) << c.flags;
	}

	/* the prefix is cut to 63 bytes */
	static const char longname[] = "a_function_name_that_is_far_too_long_for_the_prefix_buffer_xyz";
	// The name has 62 characters, so with its colon it fills the 63 bytes exactly. The "1: " of
	// the line number is lost and the message follows directly.
	_ddebug longsite = { "foo", longname, "x.c", "m\n", 1, P | F | L };
	dyndbg_test_log[0] = '\0';
	__dynamic_pr_debug(&longsite, "m\n");
	std::string want = "<7>" + std::string(longname) + ":";
	want.resize(3 + 63);
	EXPECT_EQ(log(), want + "m\n");
}

TEST_F(DyndbgTest, VerboseReportsWhatChanged)
{
	set_verbose("1");
	EXPECT_EQ(exec("func qux +pm"), 1);
	EXPECT_NE(log().find("<6>dynamic_debug:ddebug_change: changed drivers/foo/main.c:10 [foo]qux =pm\n"),
		  std::string::npos)
		<< log();
	// Keywords missing from the query show as empty strings, and a missing line range as 0-0.
	EXPECT_NE(log().find("applied: func=\"qux\" file=\"\" module=\"\" format=\"\" lineno=0-0\n"),
		  std::string::npos)
		<< log();
	EXPECT_NE(log().find("processed 1 queries, with 1 matches, 0 errs\n"), std::string::npos);

	dyndbg_test_log[0] = '\0';
	// A query that matches nothing is not an error: it returns 0, and only the verbose log tells.
	EXPECT_EQ(exec("func nosuch +p"), 0);
	EXPECT_NE(log().find("no matches for query\n"), std::string::npos) << log();
	EXPECT_NE(log().find("no-match: func=\"nosuch\""), std::string::npos) << log();
}

} // namespace

extern "C" void dyndbg_env_site(int v);

namespace {
TEST_F(DyndbgTest, SiteMacroPrintsOnlyWhenEnabled)
{
	// The macro places its descriptors in one section, so the distance between the section's
	// bounds is their number: the single site in dyndbg_env_site().
	unsigned n = __stop___verbose - __start___verbose;
	ASSERT_EQ(n, 1u);
	// Queries search registered tables only, so the section has to be added before "module
	// dyndbg_env" can match.
	ASSERT_EQ(ddebug_add_module(__start___verbose, n, "dyndbg_env"), 0);
	EXPECT_STREQ(__start___verbose[0].function, "dyndbg_env_site");
	EXPECT_STREQ(__start___verbose[0].format, "site says %d\n");
	EXPECT_EQ(__start___verbose[0].flags, 0u);

	dyndbg_env_site(1);
	EXPECT_EQ(log(), "");
	EXPECT_EQ(exec("module dyndbg_env file dyndbg_env.cpp +pf"), 1);
	dyndbg_env_site(2);
	EXPECT_EQ(log(), "<7>dyndbg_env_site: site says 2\n");
	// This leaves F set, yet the site falls silent: a prefix flag alone does not print, P does.
	EXPECT_EQ(exec("func dyndbg_env_site -p"), 1);
	dyndbg_env_site(3);
	EXPECT_EQ(log(), "<7>dyndbg_env_site: site says 2\n");
	// TearDown() removes only foo and fob, so this table would otherwise show up in its
	// live-object count.
	EXPECT_EQ(ddebug_remove_module("dyndbg_env"), 0);
}
} // namespace
