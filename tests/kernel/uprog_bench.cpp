/*
 * Address-space costs seen from a user program (tests/user/mm_bench.c), in
 * ns per operation (guest instructions under icount): a first-touch
 * anonymous fault, a copy-on-write fault, fork of a process with 64 MiB
 * touched, mmap+munmap of 1 MiB; and the floor of a first-touch fault
 * measured in the same boot: a read fault that maps the zero page (the
 * exception round trip with the least handling) plus zeroing 4 KiB.
 */
#include <varno/ktest.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/string.h>
#include "ktest_uprog.h"

namespace {

/* The program's "result <n>", or 0 when it failed. */
u64 run_bench(const char *what)
{
	return ktest_uprog::bench_result("mm_bench", what);
}

void bench_anon_fault(const struct kbench *b) { kbench_report(b, "ns/page", run_bench("anon_fault")); }
void bench_cow_fault(const struct kbench *b) { kbench_report(b, "ns/page", run_bench("cow_fault")); }
void bench_fork_64m(const struct kbench *b) { kbench_report(b, "ns/fork", run_bench("fork_64m")); }
void bench_mmap_munmap(const struct kbench *b) { kbench_report(b, "ns/pair", run_bench("mmap_munmap")); }

void bench_fault_floor(const struct kbench *b)
{
	const u64 zero = run_bench("zero_fault"), clear = run_bench("clear_page");
	pr_info("kbench: uprog_fault_floor: zero-page read fault %llu ns + zeroing 4 KiB %llu ns\n",
		(unsigned long long)zero, (unsigned long long)clear);
	kbench_report(b, "ns/page", zero && clear ? zero + clear : 0);
}

} // namespace

KBENCH(uprog_anon_fault, bench_anon_fault);
KBENCH(uprog_cow_fault, bench_cow_fault);
KBENCH(uprog_fork_64m, bench_fork_64m);
KBENCH(uprog_mmap_munmap_1m, bench_mmap_munmap);
KBENCH(uprog_fault_floor, bench_fault_floor);
