/*
 * Page-cache costs on the root tmpfs seen from a user program
 * (tests/user/pc_bench.c), in ns (guest instructions under icount): writing
 * and reading a 32 MiB file in 1 MiB blocks (also as MB/s and per KiB), 4 KiB
 * reads at random offsets of the cached file; in the kernel, a lookup of a
 * cached page (find_get_page and its put_page). The cached 1 MiB read is set
 * beside its floor measured in the same boot: copy_to_user of 1 MiB from a
 * kernel buffer into a touched user buffer, in one call; each the lowest of
 * three runs taken in turn.
 */
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/shmem_fs.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include "ktest_mm_borrowed.h"
#include "ktest_uprog.h"

namespace {

constexpr unsigned long kMiB = 1UL << 20;
constexpr unsigned int kMiBOrder = 20 - PAGE_SHIFT;

/* The program's "result <n>", or 0 when it failed. */
u64 run_bench(const char *what)
{
	return ktest_uprog::bench_result("pc_bench", what);
}

/* Prints a per-MiB figure as ns per KiB (guest instructions under icount) and reports MB/s. */
void report_mib(const struct kbench *b, u64 ns_per_mib)
{
	pr_info("kbench: %s: %llu ns/KiB\n", b->name, (unsigned long long)(ns_per_mib / 1024));
	kbench_report(b, "MB/s", ns_per_mib ? kMiB * 1000 / ns_per_mib : 0);
}

/*
 * The floor of a cached 1 MiB read: copy_to_user of 1 MiB from kernel
 * memory (contiguous pages of the direct map, where page-cache pages are
 * read from too) into a user buffer already faulted in, per copy: the mean
 * of several after an untimed one, on the clock the program reads; 0 when it
 * could not be set up.
 */
u64 copy_floor_ns()
{
	constexpr int rounds = 16;
	ktest_mm::BorrowedSpace space;
	if (!space.ok())
		return 0;
	const unsigned long user = space.map(kMiB / PAGE_SIZE, PROT_READ | PROT_WRITE);
	struct page *pages = alloc_pages(GFP_KERNEL, kMiBOrder);
	u64 per = 0;
	if (user && pages) {
		char *src = static_cast<char *>(page_address(pages));
		memset(src, 0x5a, kMiB);
		unsigned long left = copy_to_user((void __user *)user, src, kMiB);
		const u64 t0 = ktime_get_ns();
		for (int i = 0; i < rounds && !left; i++)
			left = copy_to_user((void __user *)user, src, kMiB);
		const u64 t = ktime_get_ns() - t0;
		if (!left)
			per = t / rounds;
	}
	if (pages)
		__free_pages(pages, kMiBOrder);
	return per;
}

void bench_seq_write(const struct kbench *b) { report_mib(b, run_bench("seq_write_1m")); }

/* The lower of a and b, where 0 is a failed run. */
u64 lower(u64 a, u64 b)
{
	return !a || !b ? 0 : a < b ? a : b;
}

/* Read and floor taken in turn three times, the lowest of each: a host stall in one run shifts neither. */
void bench_seq_read(const struct kbench *b)
{
	u64 read = run_bench("seq_read_1m"), floor = copy_floor_ns();
	for (int i = 0; i < 2; i++) {
		read = lower(read, run_bench("seq_read_1m"));
		floor = lower(floor, copy_floor_ns());
	}
	pr_info("kbench: %s: floor = copy_to_user of 1 MiB from kernel memory %llu ns; read %llu ns\n", b->name,
		(unsigned long long)floor, (unsigned long long)read);
	if (floor)
		pr_info("kbench: %s: ratio to the floor %llu.%02llu (goal 1.3)\n", b->name,
			(unsigned long long)(read * 100 / floor / 100), (unsigned long long)(read * 100 / floor % 100));
	report_mib(b, read);
}

void bench_rand_read(const struct kbench *b) { kbench_report(b, "ns/read", run_bench("rand_read_4k")); }

/* find_get_page and put_page of each page of a cached 32 MiB shmem file, per page. */
void bench_lookup(const struct kbench *b)
{
	constexpr pgoff_t pages = 32 * kMiB / PAGE_SIZE;
	constexpr int passes = 4;
	struct file *f = shmem_file_setup("pc_bench", (loff_t)(pages * PAGE_SIZE), 0);
	u64 per = 0;

	if (IS_ERR(f)) {
		kbench_report(b, "ns/page", 0);
		return;
	}
	struct address_space *mapping = f->f_mapping;
	bool filled = true;
	for (pgoff_t i = 0; i < pages && filled; i++) {
		struct page *page = shmem_read_mapping_page(mapping, i);
		if (IS_ERR(page))
			filled = false;
		else
			put_page(page);
	}
	if (filled) {
		unsigned long missing = 0;
		const u64 t0 = kbench_clock_ns();
		for (int p = 0; p < passes; p++)
			for (pgoff_t i = 0; i < pages; i++) {
				struct page *page = find_get_page(mapping, i);
				if (page)
					put_page(page);
				else
					missing++;
			}
		const u64 t = kbench_clock_ns() - t0;
		if (!missing)
			per = t / (passes * pages);
	}
	fput(f);
	kbench_report(b, "ns/page", per);
}

} // namespace

KBENCH(pc_seq_write_1m, bench_seq_write);
KBENCH(pc_seq_read_1m, bench_seq_read);
KBENCH(pc_rand_read_4k, bench_rand_read);
KBENCH(pc_find_get_page, bench_lookup);
