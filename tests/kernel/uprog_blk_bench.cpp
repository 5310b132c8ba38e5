/*
 * The block-device file and swap on testblk (the test module the image
 * carries), seen from a user program (tests/user/blk_bench.c), in ns (guest
 * instructions under icount): 4 KiB reads at random offsets and 128 KiB
 * sequential reads of a 64 MiB disk, direct and buffered, at depth 1 and 32,
 * each beside its floor measured in the same boot: the copies the driver
 * makes for the same reads (memcpy between pages), alone. Then 256 MiB
 * pushed out to swap on the disk and brought back in.
 *
 * The module is loaded for a benchmark and removed after it, so that no
 * other benchmark of the boot sees its disk or swap.
 */
#include <varno/gfp.h>
#include <varno/kstrtox.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include "ktest_uprog.h"

namespace {

struct module_image {
	const char *name;
	const u8 *start, *end;
};
extern "C" const struct module_image module_images[];

class [[nodiscard]] Testblk {
public:
	explicit Testblk(const char *args)
	{
		for (const struct module_image *m = module_images; m->name; m++) {
			if (strcmp(m->name, "testblk"))
				continue;
			mm_segment_t old = get_fs();
			set_fs(KERNEL_DS);
			ok_ = sys_init_module((void *)m->start, (unsigned long)(m->end - m->start), args) == 0;
			set_fs(old);
		}
	}
	~Testblk()
	{
		if (!ok_)
			return;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		const long ret = sys_delete_module("testblk", 0);
		set_fs(old);
		if (ret)
			pr_warn("kbench: testblk stays loaded: %ld\n", ret);
	}
	Testblk(const Testblk &) = delete;
	Testblk &operator=(const Testblk &) = delete;
	bool ok() const { return ok_; }

private:
	bool ok_ = false;
};

constexpr unsigned long kDiskPages = 64UL << (20 - PAGE_SHIFT);
constexpr unsigned int kSrcPages = 1024;

/*
 * The driver's part of a pass alone: for each read, the memcpy of each of
 * its pages from a page of disk storage into a page of the request, the
 * disk pages taken in a scattered order; ns per read, 0 when the pages
 * could not be had.
 */
u64 copy_floor_ns(unsigned int pages_per_read)
{
	static struct page *src[kSrcPages];
	struct page *dst = alloc_page(GFP_KERNEL);
	unsigned int have = 0;
	u64 per = 0;

	while (have < kSrcPages && (src[have] = alloc_page(GFP_KERNEL | __GFP_ZERO)))
		have++;
	if (dst && have == kSrcPages) {
		const unsigned long reads = kDiskPages / pages_per_read;
		unsigned int at = 0;
		const u64 t0 = kbench_clock_ns();
		for (unsigned long r = 0; r < reads; r++)
			for (unsigned int p = 0; p < pages_per_read; p++) {
				at = (at + 613) % kSrcPages;
				memcpy(page_address(dst), page_address(src[at]), PAGE_SIZE);
			}
		per = (kbench_clock_ns() - t0) / reads;
	}
	while (have)
		__free_page(src[--have]);
	if (dst)
		__free_page(dst);
	return per;
}

void read_bench(const struct kbench *b, const char *what, unsigned int pages_per_read)
{
	u64 per = 0;
	{
		Testblk disk("nr_disks=1 size_mb=64");
		if (disk.ok())
			per = ktest_uprog::bench_result("blk_bench", what);
	}
	const u64 floor = copy_floor_ns(pages_per_read);
	kbench_report(b, "ns/read", per);
	kbench_report(b, "ns/read floor (the driver's copies alone)", floor);
	if (pages_per_read == 1)
		kbench_report(b, "IOPS", per ? 1000000000ULL / per : 0);
	else
		kbench_report(b, "MB/s", per ? (u64)pages_per_read * PAGE_SIZE * 1000 / per : 0);
	if (floor)
		pr_info("kbench: %s: ratio to the floor %llu.%02llu\n", b->name, (unsigned long long)(per / floor),
			(unsigned long long)(per * 100 / floor % 100));
}

#define READ_BENCH(name, pages)                                             \
	void bench_##name(const struct kbench *b) { read_bench(b, #name, pages); } \
	KBENCH(blk_##name, bench_##name)

READ_BENCH(rand4k_direct_1, 1);
READ_BENCH(rand4k_direct_32, 1);
READ_BENCH(rand4k_buffered_1, 1);
READ_BENCH(rand4k_buffered_32, 1);
READ_BENCH(seq128k_direct_1, 32);
READ_BENCH(seq128k_direct_32, 32);
READ_BENCH(seq128k_buffered_1, 32);
READ_BENCH(seq128k_buffered_32, 32);

/* The number after "key " in the program's output, 0 when it is missing. */
u64 field(const char *out, const char *key)
{
	char want[32];
	snprintf(want, sizeof(want), "\n%s ", key);
	const size_t len = strlen(want);
	const char *at = strncmp(out, want + 1, len - 1) ? strstr(out, want) : out;
	if (at && at != out)
		at++;
	return at ? simple_strtoull(at + len - 1, nullptr, 10) : 0;
}

/* 256 MiB through a 16 MiB memory group onto swap and back: a disk of 272 MiB holds it all. */
void bench_swap(const struct kbench *b)
{
	u64 total = 0, out = 0, in = 0, out_kib = 0, in_kib = 0;
	{
		Testblk disk("nr_disks=1 size_mb=272");
		ktest_uprog::Runner runner;
		ktest_uprog::Result r = {};
		const char *const args[] = { "swap_256m", nullptr };
		if (disk.ok() && runner.ok() && !runner.run("blk_bench", args, &r) && !r.status) {
			out = field(r.out, "out");
			in = field(r.out, "in");
			out_kib = field(r.out, "out_kib");
			in_kib = field(r.out, "in_kib");
			total = field(r.out, "result");
		} else if (disk.ok() && runner.ok()) {
			pr_info("kbench: %s: the program failed (status %#x): %s\n", b->name, r.status, r.out);
		}
	}
	kbench_report(b, "ms for 256 MiB out and back in", total / 1000000);
	kbench_report(b, "ns/MiB touching (pages pushed out)", out / 256);
	kbench_report(b, "ns/MiB reading back (pages brought in)", in / 256);
	kbench_report(b, "KiB swapped out", out_kib);
	kbench_report(b, "KiB swapped in", in_kib);
}

} // namespace

KBENCH(swap_out_in_256m, bench_swap);
