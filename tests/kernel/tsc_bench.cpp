/* Cost of the TSC-based clocks: the scheduler clock and one ordered counter read. */
#include <varno/ktest.h>
#include <varno/sched/clock.h>
#include <asm/tsc.h>

namespace {

// Times ROUNDS back-to-back reads of a clock and reports the mean cost of one, loop overhead
// included.
constexpr int ROUNDS = 100000;

void bench_sched_clock(const struct kbench *b)
{
	u64 sink = 0;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++)
		sink += sched_clock();
	u64 ns = (kbench_clock_ns() - start) / ROUNDS;
	// The empty asm takes the sum as input, so the compiler cannot drop it as unused.
	asm volatile("" : : "r"(sink));
	kbench_report(b, "ns", ns);
}

void bench_rdtsc_ordered(const struct kbench *b)
{
	u64 sink = 0;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++)
		sink += rdtsc_ordered();
	// Integer division rounds down: 2,590,000 ns over 100000 rounds is reported as 25.
	u64 ns = (kbench_clock_ns() - start) / ROUNDS;
	asm volatile("" : : "r"(sink));
	kbench_report(b, "ns", ns);
}

} // namespace

KBENCH(sched_clock, bench_sched_clock);
KBENCH(rdtsc_ordered, bench_rdtsc_ordered);
