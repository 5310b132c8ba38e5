/*
 * Console output to the foreground virtual console drawn by the text console
 * (tests/user/vt_bench.c): ns per character of 80-column lines that scroll
 * the screen once each, the lowest of three runs (guest instructions under
 * icount), and the characters per second that makes.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include "ktest_uprog.h"

namespace {

void bench_console_write(const struct kbench *b)
{
	u64 best = 0;

	for (int i = 0; i < 3; i++) {
		u64 v = ktest_uprog::bench_result("vt_bench", "write");

		if (!v) {
			best = 0;
			break;
		}
		if (!best || v < best)
			best = v;
	}
	if (best)
		pr_info("kbench: %s: %llu chars/s\n", b->name, (unsigned long long)(1000000000ULL / best));
	kbench_report(b, "ns/char", best);
}

} // namespace

KBENCH(vt_console_write, bench_console_write);
