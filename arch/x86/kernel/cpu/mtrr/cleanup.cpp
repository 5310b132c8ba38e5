/*
 * Start-up rewrite of the firmware's variable ranges into an equivalent layout
 * of aligned blocks, and the trimming of RAM no write-back range covers.
 *
 * Sizes ending in "k" are in KiB, "_pfn" in 4 KiB page frames.
 */
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cmdline.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/e820.h>
#include <asm/page.h>
#include "mtrr.h"

struct range {
	u64 start;
	u64 end;	/* exclusive */
};

struct var_mtrr_range_state {
	unsigned long base_pfn;
	unsigned long size_pfn;
	mtrr_type type;
};

struct var_mtrr_state {
	unsigned long range_startk;
	unsigned long range_sizek;
	unsigned long chunk_sizek;
	unsigned long gran_sizek;
	unsigned int reg;
};

struct mtrr_cleanup_result {
	unsigned long gran_sizek;
	unsigned long chunk_sizek;
	unsigned long lose_cover_sizek;
	unsigned int num_reg;
	int bad;
};

#define RANGE_NUM  256
#define NUM_RESULT 136

static struct range range[RANGE_NUM] __initdata;
static struct range range_new[RANGE_NUM] __initdata;
static int nr_range __initdata;
static unsigned long range_sums __initdata;
static struct var_mtrr_range_state range_state[RANGE_NUM] __initdata;
static struct mtrr_cleanup_result result[NUM_RESULT] __initdata;
static unsigned long min_loss_pfn[RANGE_NUM] __initdata;

extern "C" {
int changed_by_mtrr_cleanup;
}

static int debug_print __initdata;
extern "C" {
int enable_mtrr_cleanup __initdata;
u64 mtrr_chunk_size __initdata = 256ULL << 20;
u64 mtrr_gran_size __initdata;
unsigned long nr_mtrr_spare_reg __initdata = 1;
int disable_mtrr_trim;
}

#define dprintk(fmt, ...)                                                     \
	do {                                                                   \
		if (debug_print)                                               \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__);                 \
	} while (0)

/* --- page-frame range lists: merged on add, split on subtract --- */

static int __init add_range(struct range *r, int az, int nr, u64 start, u64 end)
{
	if (start >= end || nr >= az)
		return nr;
	r[nr].start = start;
	r[nr].end = end;
	return nr + 1;
}

static int __init add_range_with_merge(struct range *r, int az, int nr, u64 start, u64 end)
{
	if (start >= end)
		return nr;

	/* Overlapping and touching entries fold into the new one. */
	for (int i = 0; i < nr; i++) {
		if (!r[i].end)
			continue;
		u64 common_start = max(r[i].start, start);
		u64 common_end = min(r[i].end, end);
		if (common_start > common_end)
			continue;
		start = min(r[i].start, start);
		end = max(r[i].end, end);
		memmove(&r[i], &r[i + 1], (nr - i - 1) * sizeof(r[i]));
		r[nr - 1].start = r[nr - 1].end = 0;
		nr--;
		i--;
	}
	return add_range(r, az, nr, start, end);
}

static void __init subtract_range(struct range *r, int az, u64 start, u64 end)
{
	if (start >= end)
		return;

	for (int j = 0; j < az; j++) {
		if (!r[j].end)
			continue;
		if (start <= r[j].start && end >= r[j].end) {
			r[j].start = r[j].end = 0;
		} else if (start <= r[j].start && end < r[j].end && r[j].start < end) {
			r[j].start = end;
		} else if (start > r[j].start && end >= r[j].end && r[j].end > start) {
			r[j].end = start;
		} else if (start > r[j].start && end < r[j].end) {
			/* A hole in the middle: the tail goes to a free slot. */
			int i;

			for (i = 0; i < az; i++)
				if (!r[i].end)
					break;
			if (i == az)
				continue;	/* no room: keep the entry whole rather than lose RAM */
			r[i].start = end;
			r[i].end = r[j].end;
			r[j].end = start;
		}
	}
}

static int cmp_range(const void *x1, const void *x2)
{
	const struct range *r1 = (const struct range *)x1, *r2 = (const struct range *)x2;

	if (r1->start < r2->start)
		return -1;
	return r1->start > r2->start;
}

/* Moves the non-empty entries to the front in address order; returns their count. */
static int __init clean_sort_range(struct range *r, int az)
{
	int nr = 0;

	for (int i = 0; i < az; i++)
		if (r[i].end)
			r[nr++] = r[i];
	for (int i = nr; i < az; i++)
		r[i].start = r[i].end = 0;
	/* Insertion sort: at most 256 entries, nearly sorted already. */
	for (int i = 1; i < nr; i++) {
		struct range key = r[i];
		int j = i - 1;

		while (j >= 0 && cmp_range(&r[j], &key) > 0) {
			r[j + 1] = r[j];
			j--;
		}
		r[j + 1] = key;
	}
	return nr;
}

static unsigned long __init sum_ranges(const struct range *r, int nr)
{
	unsigned long sum = 0;

	for (int i = 0; i < nr; i++)
		sum += r[i].end - r[i].start;
	return sum;
}

/* --- the RAM a set of variable ranges describes --- */

static int __init x86_get_mtrr_mem_range(struct range *r, int nr, unsigned long extra_remove_base,
					 unsigned long extra_remove_size)
{
	unsigned long base, size;
	mtrr_type type;

	for (unsigned i = 0; i < num_var_ranges; i++) {
		type = range_state[i].type;
		if (type != MTRR_TYPE_WRBACK)
			continue;
		base = range_state[i].base_pfn;
		size = range_state[i].size_pfn;
		nr = add_range_with_merge(r, RANGE_NUM, nr, base, base + size);
	}
	if (debug_print) {
		printk(KERN_DEBUG "After WB checking\n");
		for (int i = 0; i < nr; i++)
			printk(KERN_DEBUG "MTRR MAP PFN: %016llx - %016llx\n",
			       (unsigned long long)r[i].start, (unsigned long long)r[i].end);
	}

	for (unsigned i = 0; i < num_var_ranges; i++) {
		type = range_state[i].type;
		if (type != MTRR_TYPE_UNCACHABLE && type != MTRR_TYPE_WRPROT)
			continue;
		size = range_state[i].size_pfn;
		if (!size)
			continue;
		base = range_state[i].base_pfn;
		if (base < (1UL << (20 - PAGE_SHIFT)) && mtrr_state.have_fixed &&
		    (mtrr_state.enabled & 1) && (mtrr_state.enabled & 2)) {
			/* Below 1 MiB the fixed ranges rule: only the part above counts. */
			pr_warn("WARNING: BIOS bug: VAR MTRR %d contains strange UC entry under 1M, check with your system vendor!\n",
				i);
			if (base + size <= (1UL << (20 - PAGE_SHIFT)))
				continue;
			size -= (1UL << (20 - PAGE_SHIFT)) - base;
			base = 1UL << (20 - PAGE_SHIFT);
		}
		subtract_range(r, RANGE_NUM, base, base + size);
	}
	if (extra_remove_size)
		subtract_range(r, RANGE_NUM, extra_remove_base, extra_remove_base + extra_remove_size);

	if (debug_print) {
		printk(KERN_DEBUG "After UC checking\n");
		for (int i = 0; i < RANGE_NUM; i++) {
			if (!r[i].end)
				continue;
			printk(KERN_DEBUG "MTRR MAP PFN: %016llx - %016llx\n",
			       (unsigned long long)r[i].start, (unsigned long long)r[i].end);
		}
	}

	nr = clean_sort_range(r, RANGE_NUM);
	if (debug_print) {
		printk(KERN_DEBUG "After sorting\n");
		for (int i = 0; i < nr; i++)
			printk(KERN_DEBUG "MTRR MAP PFN: %016llx - %016llx\n",
			       (unsigned long long)r[i].start, (unsigned long long)r[i].end);
	}
	return nr;
}

/* --- building a layout --- */

static unsigned long to_size_factor(unsigned long sizek, char *factorp)
{
	unsigned long base = sizek;
	char factor;

	if (base & ((1 << 10) - 1)) {
		factor = 'K';
	} else if (base & ((1 << 20) - 1)) {
		factor = 'M';
		base >>= 10;
	} else {
		factor = 'G';
		base >>= 20;
	}
	*factorp = factor;
	return base;
}

static const char *short_type_name(mtrr_type type)
{
	switch (type) {
	case MTRR_TYPE_UNCACHABLE: return "UC";
	case MTRR_TYPE_WRBACK: return "WB";
	default: return "Other";
	}
}

static void __init save_var_mtrr(unsigned int reg, unsigned long basek, unsigned long sizek,
				 mtrr_type type)
{
	range_state[reg].base_pfn = basek >> (PAGE_SHIFT - 10);
	range_state[reg].size_pfn = sizek >> (PAGE_SHIFT - 10);
	range_state[reg].type = type;
}

static unsigned int __init range_to_mtrr(unsigned int reg, unsigned long range_startk,
					 unsigned long range_sizek, mtrr_type type)
{
	while (range_sizek && reg < num_var_ranges) {
		unsigned long max_align = range_startk ? __ffs(range_startk) : BITS_PER_LONG - 1;
		unsigned long align = __fls(range_sizek);
		unsigned long sizek;

		if (align > max_align)
			align = max_align;
		sizek = 1UL << align;
		if (debug_print) {
			char start_factor, size_factor;
			unsigned long start_base = to_size_factor(range_startk, &start_factor);
			unsigned long size_base = to_size_factor(sizek, &size_factor);

			printk(KERN_DEBUG "Setting variable MTRR %d, base: %ld%cB, range: %ld%cB, type %s\n",
			       reg, start_base, start_factor, size_base, size_factor,
			       short_type_name(type));
		}
		save_var_mtrr(reg++, range_startk, sizek, type);
		range_startk += sizek;
		range_sizek -= sizek;
	}
	return reg;
}

static unsigned long __init range_to_mtrr_with_hole(struct var_mtrr_state *state,
						    unsigned long basek, unsigned long sizek)
{
	unsigned long hole_basek = 0, hole_sizek = 0, second_sizek = 0;
	unsigned long chunk_sizek = state->chunk_sizek;
	unsigned long gran_sizek = state->gran_sizek;
	unsigned long range0_basek, range0_sizek, range_basek, range_sizek;

	/* Granularity first: small pieces would use up the registers. */
	range_basek = ALIGN(state->range_startk, gran_sizek);
	if (range_basek > basek && basek)
		return 0;
	if (range_basek - state->range_startk >= state->range_sizek)
		state->range_sizek = 0;
	else
		state->range_sizek -= range_basek - state->range_startk;
	state->range_startk = range_basek;
	state->range_sizek = (state->range_sizek / gran_sizek) * gran_sizek;
	if (!state->range_sizek)
		return 0;

	range0_basek = state->range_startk;
	range0_sizek = ALIGN(state->range_sizek, chunk_sizek);

	if (range0_sizek == state->range_sizek) {
		dprintk("rangeX: %016lx - %016lx\n", range0_basek << 10,
			(range0_basek + state->range_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, range0_basek, state->range_sizek,
					   MTRR_TYPE_WRBACK);
		return 0;
	}

	/* Not the last run: do not let the rounded-up block reach past the next one. */
	if (sizek) {
		while (range0_basek + range0_sizek > basek + sizek) {
			if (range0_sizek >= chunk_sizek)
				range0_sizek -= chunk_sizek;
			else
				range0_sizek = 0;
			if (!range0_sizek)
				break;
		}
	}

	for (;;) {
		range_basek = range0_basek + range0_sizek;
		if (range_basek > basek && range_basek <= basek + sizek)
			second_sizek = range_basek - basek;
		else
			second_sizek = 0;
		hole_sizek = 0;
		if (range0_sizek > state->range_sizek) {
			hole_sizek = range0_sizek - state->range_sizek - second_sizek;
			/* A hole that large costs more than it saves: one chunk less. */
			if (hole_sizek >= (range0_sizek >> 1) && range0_sizek >= chunk_sizek) {
				range0_sizek -= chunk_sizek;
				second_sizek = 0;
				hole_sizek = 0;
				continue;
			}
		}
		break;
	}

	if (range0_sizek) {
		dprintk("range0: %016lx - %016lx\n", range0_basek << 10,
			(range0_basek + range0_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, range0_basek, range0_sizek,
					   MTRR_TYPE_WRBACK);
	}

	if (range0_sizek < state->range_sizek) {
		range_sizek = state->range_sizek - range0_sizek;
		dprintk("range: %016lx - %016lx\n", range_basek << 10,
			(range_basek + range_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, range_basek, range_sizek, MTRR_TYPE_WRBACK);
	}

	if (hole_sizek) {
		hole_basek = range_basek - hole_sizek - second_sizek;
		dprintk("hole: %016lx - %016lx\n", hole_basek << 10,
			(hole_basek + hole_sizek) << 10);
		state->reg = range_to_mtrr(state->reg, hole_basek, hole_sizek,
					   MTRR_TYPE_UNCACHABLE);
	}
	return second_sizek;
}

static unsigned int __init x86_setup_var_mtrrs(const struct range *r, int nr,
					       u64 chunk_size, u64 gran_size)
{
	struct var_mtrr_state var_state = {};
	unsigned int num_reg;

	var_state.chunk_sizek = chunk_size >> 10;
	var_state.gran_sizek = gran_size >> 10;
	memset(range_state, 0, sizeof(range_state));

	for (int i = 0; i < nr && var_state.reg < num_var_ranges; i++) {
		unsigned long basek = r[i].start << (PAGE_SHIFT - 10);
		unsigned long sizek = (r[i].end - r[i].start) << (PAGE_SHIFT - 10);

		if (basek <= 1024 || var_state.range_startk + var_state.range_sizek == basek) {
			var_state.range_sizek = basek + sizek - var_state.range_startk;
			continue;
		}
		unsigned long second_sizek = range_to_mtrr_with_hole(&var_state, basek, sizek);
		var_state.range_startk = basek + second_sizek;
		var_state.range_sizek = sizek - second_sizek;
	}
	range_to_mtrr_with_hole(&var_state, 0, 0);

	num_reg = var_state.reg;
	for (unsigned reg = num_reg; reg < num_var_ranges; reg++)
		save_var_mtrr(reg, 0, 0, 0);
	return num_reg;
}

static void __init set_var_mtrr(unsigned int reg, unsigned long basek, unsigned long sizek,
				mtrr_type type, unsigned int address_bits)
{
	u64 base, mask;

	if (!sizek) {
		fill_mtrr_var_range(reg, 0, 0, 0, 0);
		return;
	}
	mask = (address_bits >= 64 ? ~0ULL : (1ULL << address_bits) - 1);
	mask &= ~(((u64)sizek << 10) - 1);
	base = ((u64)basek << 10) | type;
	mask |= 0x800;
	fill_mtrr_var_range(reg, (u32)base, (u32)(base >> 32), (u32)mask, (u32)(mask >> 32));
}

static void __init set_var_mtrr_all(unsigned int address_bits)
{
	for (unsigned reg = 0; reg < num_var_ranges; reg++)
		set_var_mtrr(reg, range_state[reg].base_pfn << (PAGE_SHIFT - 10),
			     range_state[reg].size_pfn << (PAGE_SHIFT - 10), range_state[reg].type,
			     address_bits);
}

static void __init mtrr_print_out_one_result(int i)
{
	unsigned long gran_base, chunk_base, lose_base;
	char gran_factor, chunk_factor, lose_factor;

	gran_base = to_size_factor(result[i].gran_sizek, &gran_factor);
	chunk_base = to_size_factor(result[i].chunk_sizek, &chunk_factor);
	lose_base = to_size_factor(result[i].lose_cover_sizek, &lose_factor);

	pr_info("%sgran_size: %ld%c \tchunk_size: %ld%c \t", result[i].bad ? "*BAD*" : " ",
		gran_base, gran_factor, chunk_base, chunk_factor);
	pr_cont("num_reg: %d  \tlose cover RAM: %s%ld%c\n", result[i].num_reg,
		result[i].bad ? "-" : "", lose_base, lose_factor);
}

static void __init mtrr_calc_range_state(u64 chunk_size, u64 gran_size,
					 unsigned long extra_remove_base,
					 unsigned long extra_remove_size, int i)
{
	unsigned int num_reg = x86_setup_var_mtrrs(range, nr_range, chunk_size, gran_size);

	memset(range_new, 0, sizeof(range_new));
	int nr_range_new = x86_get_mtrr_mem_range(range_new, 0, extra_remove_base,
						   extra_remove_size);
	unsigned long range_sums_new = sum_ranges(range_new, nr_range_new);

	result[i].chunk_sizek = chunk_size >> 10;
	result[i].gran_sizek = gran_size >> 10;
	result[i].num_reg = num_reg;

	if (range_sums < range_sums_new) {
		result[i].lose_cover_sizek = (range_sums_new - range_sums) << (PAGE_SHIFT - 10);
		result[i].bad = 1;
	} else {
		result[i].lose_cover_sizek = (range_sums - range_sums_new) << (PAGE_SHIFT - 10);
	}

	/* Same amount is not enough: it has to be the same RAM. */
	if (!result[i].bad && !result[i].lose_cover_sizek) {
		if (nr_range_new != nr_range || memcmp(range, range_new, sizeof(range)))
			result[i].bad = 1;
	}

	if (!result[i].bad && range_sums - range_sums_new < min_loss_pfn[num_reg])
		min_loss_pfn[num_reg] = range_sums - range_sums_new;
}

static void __init print_out_mtrr_range_state(void)
{
	for (unsigned i = 0; i < num_var_ranges; i++) {
		char start_factor, size_factor;
		unsigned long size_base = range_state[i].size_pfn << (PAGE_SHIFT - 10);

		if (!size_base)
			continue;
		size_base = to_size_factor(size_base, &size_factor);
		unsigned long start_base = to_size_factor(range_state[i].base_pfn << (PAGE_SHIFT - 10),
							  &start_factor);
		mtrr_type type = range_state[i].type;

		printk(KERN_DEBUG "reg %d, base: %ld%cB, range: %ld%cB, type %s\n", i, start_base,
		       start_factor, size_base, size_factor,
		       type == MTRR_TYPE_UNCACHABLE ? "UC" :
		       type == MTRR_TYPE_WRPROT ? "WP" :
		       type == MTRR_TYPE_WRBACK ? "WB" : "Other");
	}
}

static bool __init default_type_is_uncachable(void)
{
	u32 def, dummy;

	mtrr_hw_rdmsr(MSR_MTRRdefType, &def, &dummy);
	return (def & 0xff) == MTRR_TYPE_UNCACHABLE;
}

static void __init read_range_state(void)
{
	memset(range_state, 0, sizeof(range_state));
	for (unsigned i = 0; i < num_var_ranges; i++) {
		unsigned long base, size;
		mtrr_type type;

		mtrr_if->get(i, &base, &size, &type);
		range_state[i].base_pfn = base;
		range_state[i].size_pfn = size;
		range_state[i].type = type;
	}
}

/* Only write-back and uncachable ranges can be rewritten or trusted for trimming. */
static bool __init only_wb_and_uc(unsigned long *num_wb, unsigned long *num_uc)
{
	unsigned long num[MTRR_NUM_TYPES + 1] = {};

	for (unsigned i = 0; i < num_var_ranges; i++) {
		mtrr_type type = range_state[i].type;

		if (type >= MTRR_NUM_TYPES)
			continue;
		if (!range_state[i].size_pfn)
			type = MTRR_NUM_TYPES;
		num[type]++;
	}
	*num_wb = num[MTRR_TYPE_WRBACK];
	*num_uc = num[MTRR_TYPE_UNCACHABLE];
	return num[MTRR_TYPE_WRBACK] + num[MTRR_TYPE_UNCACHABLE] ==
	       num_var_ranges - num[MTRR_NUM_TYPES];
}

static bool __init mtrr_is_intel_table(void)
{
	return mtrr_if && mtrr_if->vendor == X86_VENDOR_INTEL;
}

static void __init reset_results(void)
{
	memset(min_loss_pfn, 0xff, sizeof(min_loss_pfn));
	memset(result, 0, sizeof(result));
}

static int __init take_layout(unsigned int address_bits)
{
	set_var_mtrr_all(address_bits);
	printk(KERN_DEBUG "New variable MTRRs\n");
	print_out_mtrr_range_state();
	return 1;
}

extern "C" int __init mtrr_cleanup(unsigned address_bits)
{
	unsigned long extra_remove_base, extra_remove_size;
	unsigned long num_wb, num_uc;
	u64 chunk_size, gran_size;
	int index_good, i;

	if (!mtrr_is_intel_table() || enable_mtrr_cleanup < 1)
		return 0;
	if (!default_type_is_uncachable())
		return 0;

	read_range_state();
	if (!only_wb_and_uc(&num_wb, &num_uc) || !num_uc)
		return 0;

	printk(KERN_DEBUG "original variable MTRRs\n");
	print_out_mtrr_range_state();

	memset(range, 0, sizeof(range));
	extra_remove_size = 0;
	extra_remove_base = 1UL << (32 - PAGE_SHIFT);
	if (mtrr_tom2 > (1ULL << 32))
		extra_remove_size = (mtrr_tom2 >> PAGE_SHIFT) - extra_remove_base;

	/* The first 1 MiB belongs to the fixed ranges: count it as covered. */
	nr_range = add_range_with_merge(range, RANGE_NUM, 0, 0, 1UL << (20 - PAGE_SHIFT));
	nr_range = x86_get_mtrr_mem_range(range, nr_range, extra_remove_base, extra_remove_size);
	range_sums = sum_ranges(range, nr_range);
	pr_info("total RAM covered: %ldM\n", range_sums >> (20 - PAGE_SHIFT));

	if (mtrr_chunk_size && mtrr_gran_size) {
		/*
		 * The layout is built in KiB: a size below 1 KiB would be a
		 * block of 0 (and a division by it), so such a pair is invalid.
		 */
		if ((mtrr_chunk_size >> 10) && (mtrr_gran_size >> 10)) {
			reset_results();
			mtrr_calc_range_state(mtrr_chunk_size, mtrr_gran_size, extra_remove_base,
					      extra_remove_size, 0);
			mtrr_print_out_one_result(0);
			/* A pair that drops RAM is no better than a wrong one: search instead. */
			if (!result[0].bad && !result[0].lose_cover_sizek)
				return take_layout(address_bits);
		}
		pr_info("invalid mtrr_gran_size or mtrr_chunk_size, will find optimal one\n");
	}

	i = 0;
	reset_results();
	for (gran_size = 1ULL << 16; gran_size < (1ULL << 32); gran_size <<= 1) {
		for (chunk_size = gran_size; chunk_size < (1ULL << 32); chunk_size <<= 1) {
			if (i >= NUM_RESULT)
				continue;
			mtrr_calc_range_state(chunk_size, gran_size, extra_remove_base,
					      extra_remove_size, i);
			if (debug_print) {
				mtrr_print_out_one_result(i);
				pr_info("\n");
			}
			i++;
		}
	}

	if (nr_mtrr_spare_reg >= num_var_ranges)
		nr_mtrr_spare_reg = num_var_ranges - 1;

	unsigned int num_reg = num_var_ranges - nr_mtrr_spare_reg;
	index_good = -1;
	for (int k = (int)num_reg; k >= 1; k--)
		if (!min_loss_pfn[k])
			index_good = k;

	if (index_good != -1) {
		for (i = 0; i < NUM_RESULT; i++) {
			if (result[i].bad || result[i].lose_cover_sizek ||
			    result[i].num_reg != (unsigned int)index_good)
				continue;
			pr_info("Found optimal setting for mtrr clean up\n");
			mtrr_print_out_one_result(i);
			x86_setup_var_mtrrs(range, nr_range, (u64)result[i].chunk_sizek << 10,
					    (u64)result[i].gran_sizek << 10);
			return take_layout(address_bits);
		}
	} else {
		for (i = 0; i < NUM_RESULT; i++)
			mtrr_print_out_one_result(i);
	}

	pr_info("mtrr_cleanup: can not find optimal value\n");
	pr_info("please specify mtrr_gran_size/mtrr_chunk_size\n");
	return 0;
}

/* --- boot options --- */

extern "C" int __init enable_mtrr_cleanup_setup(char *str)
{
	enable_mtrr_cleanup = 1;
	return 0;
}
early_param("enable_mtrr_cleanup", enable_mtrr_cleanup_setup);

extern "C" int __init disable_mtrr_cleanup_setup(char *str)
{
	enable_mtrr_cleanup = 0;
	return 0;
}
early_param("disable_mtrr_cleanup", disable_mtrr_cleanup_setup);

extern "C" int __init mtrr_cleanup_debug_setup(char *str)
{
	debug_print = 1;
	return 0;
}
early_param("mtrr_cleanup_debug", mtrr_cleanup_debug_setup);

extern "C" int __init parse_mtrr_chunk_size_opt(char *p)
{
	if (!p)
		return -EINVAL;
	mtrr_chunk_size = memparse(p, &p);
	return 0;
}
early_param("mtrr_chunk_size", parse_mtrr_chunk_size_opt);

extern "C" int __init parse_mtrr_gran_size_opt(char *p)
{
	if (!p)
		return -EINVAL;
	mtrr_gran_size = memparse(p, &p);
	return 0;
}
early_param("mtrr_gran_size", parse_mtrr_gran_size_opt);

extern "C" int __init parse_mtrr_spare_reg(char *arg)
{
	if (arg)
		nr_mtrr_spare_reg = simple_strtoul(arg, nullptr, 0);
	return 0;
}
early_param("mtrr_spare_reg_nr", parse_mtrr_spare_reg);

extern "C" int __init disable_mtrr_trim_setup(char *str)
{
	disable_mtrr_trim = 1;
	return 0;
}
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

/* --- AMD's forced write-back above 4 GiB --- */

#define SYSCFG_TOM2_ENABLED      (1u << 21)
#define SYSCFG_TOM2_FORCE_MEM_WB (1u << 22)

extern "C" int amd_special_default_mtrr(void)
{
	u32 l, h;

	if (mtrr_boot_cpu.vendor != X86_VENDOR_AMD || mtrr_boot_cpu.family < 0xf)
		return 0;
	if (mtrr_hw_rdmsr_safe(MSR_K8_SYSCFG, &l, &h) < 0)
		return 0;
	return (l & (SYSCFG_TOM2_ENABLED | SYSCFG_TOM2_FORCE_MEM_WB)) ==
	       (SYSCFG_TOM2_ENABLED | SYSCFG_TOM2_FORCE_MEM_WB);
}

/* --- trimming RAM that would run uncached --- */

static u64 __init real_trim_memory(unsigned long start_pfn, unsigned long limit_pfn)
{
	u64 trim_start = (u64)start_pfn << PAGE_SHIFT;
	u64 trim_size = ((u64)limit_pfn << PAGE_SHIFT) - trim_start;

	return e820_update_range(trim_start, trim_size, E820_RAM, E820_RESERVED);
}

extern "C" int __init mtrr_trim_uncached_memory(unsigned long end_pfn)
{
	unsigned long highest_pfn = 0, num_wb, num_uc;
	u64 total_trim_size = 0;

	if (!mtrr_is_intel_table() || disable_mtrr_trim)
		return 0;
	if (!default_type_is_uncachable())
		return 0;

	read_range_state();
	for (unsigned i = 0; i < num_var_ranges; i++) {
		if (range_state[i].type != MTRR_TYPE_WRBACK)
			continue;
		unsigned long end = range_state[i].base_pfn + range_state[i].size_pfn;
		if (highest_pfn < end)
			highest_pfn = end;
	}
	if (!highest_pfn) {
		pr_info("CPU MTRRs all blank - virtualized system.\n");
		return 0;
	}

	if (!only_wb_and_uc(&num_wb, &num_uc) || !num_wb)
		return 0;

	memset(range, 0, sizeof(range));
	nr_range = 0;
	if (mtrr_tom2 > (1ULL << 32)) {
		range[nr_range].start = 1ULL << (32 - PAGE_SHIFT);
		range[nr_range].end = mtrr_tom2 >> PAGE_SHIFT;
		nr_range++;
	}
	nr_range = x86_get_mtrr_mem_range(range, nr_range, 0, 0);
	/*
	 * Uncachable ranges that swallow every write-back one leave nothing to
	 * keep; trimming would take all RAM away, so leave the map alone.
	 */
	if (!nr_range)
		return 0;

	if (range[0].start)
		total_trim_size += real_trim_memory(0, range[0].start);
	for (int i = 0; i < nr_range - 1; i++)
		if (range[i].end < range[i + 1].start)
			total_trim_size += real_trim_memory(range[i].end, range[i + 1].start);
	if (range[nr_range - 1].end < end_pfn)
		total_trim_size += real_trim_memory(range[nr_range - 1].end, end_pfn);

	if (total_trim_size) {
		pr_warn("WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
			(unsigned long long)(total_trim_size >> 20));
		if (!changed_by_mtrr_cleanup)
			warn_slowpath_null(__FILE__, __LINE__);
		pr_info("update e820 for mtrr\n");
		update_e820();
		return 1;
	}
	return 0;
}
