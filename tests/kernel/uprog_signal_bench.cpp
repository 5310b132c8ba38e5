/*
 * Signal delivery seen from a user program (tests/user/signal_bench.c): a
 * signal sent to itself, delivered to a handler and returned from with
 * sigreturn, in ns per round trip (guest instructions under icount), the
 * lowest of three runs.
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"

namespace {

void bench_signal_rt(const struct kbench *b)
{
	u64 best = 0;
	for (int i = 0; i < 3; i++) {
		const u64 v = ktest_uprog::bench_result("signal_bench", "signal_rt");
		if (!v) {
			best = 0;
			break;
		}
		if (!best || v < best)
			best = v;
	}
	kbench_report(b, "ns/round trip", best);
}

} // namespace

KBENCH(signal_deliver_sigreturn, bench_signal_rt);
