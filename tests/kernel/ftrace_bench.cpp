/*
 * The cost of a traced function's call: with tracing off (its entry is a
 * 5-byte no-op) and with a client attached to it (the trampoline, the
 * callback and back).
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/ftrace.h>

extern "C" long ftrace_kt_target(long x);

namespace {

constexpr int kbench_iterations = 20000;
constinit atomic_t bench_hits;

notrace void bench_count(unsigned long, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	atomic_inc(&bench_hits);
}

constinit struct ftrace_ops bench_ops = { .func = bench_count, .flags = FTRACE_OPS_FL_RECURSION_SAFE };

u64 time_calls(void)
{
	long acc = 0;
	u64 start = kbench_clock_ns();

	for (int i = 0; i < kbench_iterations; i++)
		acc += ftrace_kt_target(i);
	asm volatile("" : : "r"(acc) : "memory");
	return (kbench_clock_ns() - start) / kbench_iterations;
}

void bench_call_untraced(const struct kbench *b) { kbench_report(b, "ns/call", time_calls()); }
KBENCH(ftrace_call_untraced, bench_call_untraced);

void bench_call_traced(const struct kbench *b)
{
	if (ftrace_set_filter_ip(&bench_ops, (unsigned long)ftrace_kt_target, 0, 1) ||
	    register_ftrace_function(&bench_ops))
		return;
	u64 ns = time_calls();
	unregister_ftrace_function(&bench_ops);
	ftrace_free_filter(&bench_ops);
	kbench_report(b, "ns/call", ns);
}
KBENCH(ftrace_call_traced, bench_call_traced);

} // namespace
