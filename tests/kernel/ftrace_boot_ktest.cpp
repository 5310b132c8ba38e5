/*
 * The function tracer's boot filters, on a command line of their own (the
 * trace_core boot): "ftrace_filter=" and "ftrace_notrace=" fill the
 * top-level client's sets, a glob that matches nothing is dropped without
 * losing the rest, and "ftrace_graph_filter=" and "ftrace_graph_notrace="
 * fill the graph lists. Runs before the ftrace suite, which changes the
 * top-level filter.
 */
#include <varno/ktest.h>
#include <varno/ftrace.h>

extern "C" {
long ftrace_kt_target(long x);
long ftrace_kt_outer(long x);
long ftrace_kt_inner(long x);
long ftrace_kt_victim(long x);
}

namespace {

void ftrace_boot_filters(struct ktest *t)
{
	/* The filters come from the command line of the boot that names this suite; others set none. */
	if (!ktest_named("ftrace_boot"))
		KTEST_SKIP(t, "runs only in the boot that gives the filter options");
	static const struct {
		const char *name;
		void *fn;
		bool in_filter, in_notrace, in_graph, in_graph_notrace;
	} cases[] = {
		{ "ftrace_kt_target", (void *)ftrace_kt_target, true, false, false, true },
		{ "ftrace_kt_outer", (void *)ftrace_kt_outer, true, true, false, false },
		{ "ftrace_kt_inner", (void *)ftrace_kt_inner, false, false, true, false },
		{ "ftrace_kt_victim", (void *)ftrace_kt_victim, false, false, true, false },
	};
	struct ftrace_hash *filter = global_ops.func_hash->filter_hash;
	struct ftrace_hash *notrace_set = global_ops.func_hash->notrace_hash;

	for (const auto &c : cases) {
		auto ip = (unsigned long)c.fn;
		KTEST_CASE_EQ(t, c.name, ftrace_lookup_ip(filter, ip) != nullptr, c.in_filter);
		KTEST_CASE_EQ(t, c.name, ftrace_lookup_ip(notrace_set, ip) != nullptr, c.in_notrace);
		KTEST_CASE_EQ(t, c.name, ftrace_graph_addr(ip) != 0, c.in_graph);
		KTEST_CASE_EQ(t, c.name, ftrace_graph_notrace_addr(ip) != 0, c.in_graph_notrace);
	}
	/* The two filter words that matched; the one that matched nothing added nothing. */
	KTEST_EXPECT_EQ(t, filter->count, 2);
	KTEST_EXPECT_EQ(t, notrace_set->count, 1);
	/* The suites after this one start from empty top-level sets. */
	KTEST_EXPECT_EQ(t, ftrace_set_filter(&global_ops, nullptr, 0, 1), 0);
	KTEST_EXPECT_EQ(t, ftrace_set_notrace(&global_ops, nullptr, 0, 1), 0);
}

} // namespace

KTEST_SUITE(ftrace_boot, KTEST_CASE(ftrace_boot_filters));
