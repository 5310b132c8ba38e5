/*
 * The generator's cost seen from user space (tests/user/random_bench.c):
 * getrandom of 64 bytes and of 1 MiB, in ns per call (guest instructions
 * under icount), each the lowest of three runs.
 */
#include <varno/ktest.h>
#include <varno/random.h>
#include "ktest_uprog.h"
#include "../../drivers/char/random_internal.h"

namespace {

u64 lowest_of_three(const char *what)
{
	u64 best = 0;

	/* getrandom would wait for the generator on a machine without interrupts. */
	if (crng_init == 0) {
		u8 seed[64];

		get_random_bytes_arch(seed, sizeof(seed));
		add_hwgenerator_randomness((const char *)seed, sizeof(seed), 0);
	}
	for (int i = 0; i < 3; i++) {
		u64 v = ktest_uprog::bench_result("random_bench", what);

		if (!v)
			return 0;
		if (!best || v < best)
			best = v;
	}
	return best;
}

void bench_getrandom_64(const struct kbench *b) { kbench_report(b, "ns/call", lowest_of_three("getrandom_64")); }
void bench_getrandom_1m(const struct kbench *b) { kbench_report(b, "ns/call", lowest_of_three("getrandom_1m")); }

} // namespace

KBENCH(random_getrandom_64, bench_getrandom_64);
KBENCH(random_getrandom_1m, bench_getrandom_1m);
