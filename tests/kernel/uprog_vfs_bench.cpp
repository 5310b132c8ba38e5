/*
 * Name-operation costs seen from a user program (tests/user/vfs_bench.c), in
 * ns per operation (guest instructions under icount): stat of a cached
 * 5-component path beside its floor (a null system call plus copying a stat
 * record to user memory, measured in the same boot), open and close, and
 * creating and removing 10,000 files in one directory, alone and in four
 * processes at once.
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
	return ktest_uprog::bench_result("vfs_bench", what);
}

void bench_stat5(const struct kbench *b)
{
	const u64 stat5 = run_bench("stat5"), null = run_bench("null"), copy = run_bench("copy_stat");
	pr_info("kbench: vfs_stat5: floor = null system call %llu ns + stat record copy %llu ns\n",
		(unsigned long long)null, (unsigned long long)copy);
	if (null + copy)
		pr_info("kbench: vfs_stat5: ratio to the floor %llu.%02llu (goal 1.5)\n",
			(unsigned long long)(stat5 * 100 / (null + copy) / 100),
			(unsigned long long)(stat5 * 100 / (null + copy) % 100));
	kbench_report(b, "ns/stat", stat5);
}

void bench_open_close(const struct kbench *b) { kbench_report(b, "ns/pair", run_bench("open_close")); }
void bench_create_unlink(const struct kbench *b) { kbench_report(b, "ns/file", run_bench("create_unlink")); }
void bench_create_unlink4(const struct kbench *b) { kbench_report(b, "ns/file", run_bench("create_unlink4")); }

} // namespace

KBENCH(vfs_stat5, bench_stat5);
KBENCH(vfs_open_close, bench_open_close);
KBENCH(vfs_create_unlink_10k, bench_create_unlink);
KBENCH(vfs_create_unlink_10k_4procs, bench_create_unlink4);
