/*
 * The boot memory test: write patterns over every free boot-memory range and
 * reserve whatever does not read back, so the allocators never hand it out.
 */
#include <varno/memtest.h>
#include <varno/memblock.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <asm/page.h>

extern "C" {
constinit unsigned int memtest_pattern __initdata = 0;
}

/* Eight bytes whose memory order spells "VARNOrlz" (little-endian load). */
static constexpr u64 text_pattern()
{
	const char text[] = "VARNOrlz";
	u64 v = 0;

	for (int i = 7; i >= 0; i--)
		v = (v << 8) | (u8)text[i];
	return v;
}

static constinit const u64 patterns[MEMTEST_NR_PATTERNS] __initconst = {
	0,
	0xffffffffffffffffULL,
	0x5555555555555555ULL,
	0xaaaaaaaaaaaaaaaaULL,
	0x1111111111111111ULL,
	0x2222222222222222ULL,
	0x4444444444444444ULL,
	0x8888888888888888ULL,
	0x3333333333333333ULL,
	0x6666666666666666ULL,
	0x9999999999999999ULL,
	0xccccccccccccccccULL,
	0x7777777777777777ULL,
	0xbbbbbbbbbbbbbbbbULL,
	0xddddddddddddddddULL,
	0xeeeeeeeeeeeeeeeeULL,
	text_pattern(),
};

/* The pattern as the bytes lie in memory, most significant first when printed. */
static inline unsigned long long pattern_bytes(u64 pattern)
{
	return __builtin_bswap64(pattern);
}

extern "C" void __init reserve_bad_mem(u64 pattern, phys_addr_t start_bad, phys_addr_t end_bad)
{
	WARN_ONCE(1, "Bad RAM detected. Use memtest86+ to perform a thorough test\n"
		     "and the memmap= parameter to reserve the bad areas.");
	pr_info("  %016llx bad mem addr %pa - %pa reserved\n", pattern_bytes(pattern), &start_bad,
		&end_bad);
	memblock_reserve(start_bad, end_bad - start_bad);
}

void __init memtest_fill(u64 pattern, phys_addr_t start, phys_addr_t end)
{
	volatile u64 *p = (volatile u64 *)__va(start);
	volatile u64 *const stop = p + (end - start) / sizeof(u64);

	for (; p < stop; p++)
		*p = pattern;
}

void __init memtest_check(u64 pattern, phys_addr_t start, phys_addr_t end)
{
	const unsigned long words = (end - start) / sizeof(u64);
	volatile const u64 *const base = (volatile const u64 *)__va(start);
	phys_addr_t start_bad = 0, last_bad = 0;
	bool in_run = false;

	for (unsigned long i = 0; i < words; i++) {
		const phys_addr_t addr = start + i * sizeof(u64);

		if (base[i] == pattern)
			continue;
		/* Neighbouring bad words are one bad run, reserved together. */
		if (in_run && addr == last_bad + sizeof(u64)) {
			last_bad = addr;
			continue;
		}
		if (in_run)
			reserve_bad_mem(pattern, start_bad, last_bad + sizeof(u64));
		start_bad = last_bad = addr;
		in_run = true;
	}
	if (in_run)
		reserve_bad_mem(pattern, start_bad, last_bad + sizeof(u64));
}

/* Whole aligned words only: a partial word at either end is left alone. */
static void __init memtest(u64 pattern, phys_addr_t start, phys_addr_t end)
{
	const phys_addr_t first = (start + sizeof(u64) - 1) & ~(phys_addr_t)(sizeof(u64) - 1);

	if (first >= end)
		return;
	const phys_addr_t last = first + ((end - first) & ~(phys_addr_t)(sizeof(u64) - 1));

	memtest_fill(pattern, first, last);
	memtest_check(pattern, first, last);
}

static void __init do_one_pass(u64 pattern, phys_addr_t start, phys_addr_t end)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &this_start, &this_end, nullptr) {
		if (this_start < start)
			this_start = start;
		if (this_end > end)
			this_end = end;
		if (this_start < this_end) {
			pr_info("  %pa - %pa pattern %016llx\n", &this_start, &this_end,
				pattern_bytes(pattern));
			memtest(pattern, this_start, this_end);
		}
	}
}

extern "C" void __init early_memtest(phys_addr_t start, phys_addr_t end)
{
	if (!memtest_pattern)
		return;

	pr_info("early_memtest: # of tests: %u\n", memtest_pattern);
	for (unsigned int i = memtest_pattern; i-- > 0;)
		do_one_pass(patterns[i % MEMTEST_NR_PATTERNS], start, end);
}

/* "memtest" alone runs every pattern once; "memtest=N" runs N passes. */
int __init parse_memtest(char *arg)
{
	int ret = 0;

	if (arg)
		ret = kstrtouint(arg, 0, &memtest_pattern);
	else
		memtest_pattern = MEMTEST_NR_PATTERNS;
	return ret;
}
early_param("memtest", parse_memtest);
