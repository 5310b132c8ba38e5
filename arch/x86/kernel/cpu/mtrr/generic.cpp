/*
 * Architectural (Intel-style) memory-type range registers: the reference copy
 * read from the boot processor, the register rewrite protocol, the generic
 * operations and the type lookup the page-attribute code asks.
 */
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <asm/page.h>
#include <asm/pat.h>
#include "mtrr.h"

extern "C" {
struct mtrr_state_type mtrr_state;
int mtrr_state_set;
u64 mtrr_tom2;
unsigned long smp_changes_mask;

const struct mtrr_ops generic_mtrr_ops = {
	.vendor = X86_VENDOR_INTEL,
	.use_intel_if = 1,
	.set = generic_set_mtrr,
	.set_all = generic_set_all,
	.get = generic_get_mtrr,
	.get_free_region = generic_get_free_region,
	.validate_add_page = generic_validate_add_page,
	.have_wrcomb = generic_have_wrcomb,
};
}

/* State of the one rewrite in progress; the lock keeps rewrites apart. */
static DEFINE_RAW_SPINLOCK(set_atomicity_lock);
static unsigned long cr4;
static u32 deftype_lo, deftype_hi;

/* The eleven fixed-range registers, in the order of mtrr_state.fixed_ranges. */
static constexpr u32 fixed_range_msrs[] = {
	MSR_MTRRfix64K_00000, MSR_MTRRfix16K_80000, MSR_MTRRfix16K_A0000,
	MSR_MTRRfix4K_C0000, MSR_MTRRfix4K_C0000 + 1, MSR_MTRRfix4K_C0000 + 2,
	MSR_MTRRfix4K_C0000 + 3, MSR_MTRRfix4K_C0000 + 4, MSR_MTRRfix4K_C0000 + 5,
	MSR_MTRRfix4K_C0000 + 6, MSR_MTRRfix4K_C0000 + 7,
};
static_assert(ARRAY_SIZE(fixed_range_msrs) * 8 == MTRR_NUM_FIXED_RANGES);

static void fixed_pair_from_state(const mtrr_type *t, u32 *lo, u32 *hi)
{
	*lo = *hi = 0;
	for (int b = 0; b < 4; b++) {
		*lo |= (u32)t[b] << (8 * b);
		*hi |= (u32)t[4 + b] << (8 * b);
	}
}

static void get_fixed_ranges(mtrr_type *frs)
{
	for (unsigned i = 0; i < ARRAY_SIZE(fixed_range_msrs); i++) {
		u32 lo, hi;

		mtrr_hw_rdmsr(fixed_range_msrs[i], &lo, &hi);
		for (int b = 0; b < 4; b++) {
			frs[8 * i + b] = (mtrr_type)(lo >> (8 * b));
			frs[8 * i + 4 + b] = (mtrr_type)(hi >> (8 * b));
		}
	}
}

extern "C" void mtrr_save_fixed_ranges(void *info)
{
	(void)info;
	if (mtrr_boot_cpu.has_mtrr)
		get_fixed_ranges(mtrr_state.fixed_ranges);
}

static void get_mtrr_var_range(unsigned int index, struct mtrr_var_range *vr)
{
	mtrr_hw_rdmsr(MSR_MTRRphysBase(index), &vr->base_lo, &vr->base_hi);
	mtrr_hw_rdmsr(MSR_MTRRphysMask(index), &vr->mask_lo, &vr->mask_hi);
}

extern "C" void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo,
				    u32 mask_hi)
{
	struct mtrr_var_range *vr = &mtrr_state.var_ranges[index];

	vr->base_lo = base_lo;
	vr->base_hi = base_hi;
	vr->mask_lo = mask_lo;
	vr->mask_hi = mask_hi;
}

/* --- the state dump at start-up --- */

static unsigned last_fixed_start, last_fixed_end;
static mtrr_type last_fixed_type;

static void print_fixed_last(void)
{
	if (!last_fixed_end)
		return;
	printk(KERN_DEBUG "  %05X-%05X %s\n", last_fixed_start, last_fixed_end - 1,
	       mtrr_attrib_to_str(last_fixed_type));
	last_fixed_end = 0;
}

static void update_fixed_last(unsigned base, unsigned end, mtrr_type type)
{
	last_fixed_start = base;
	last_fixed_end = end;
	last_fixed_type = type;
}

static void print_fixed(unsigned base, unsigned step, const mtrr_type *types)
{
	for (unsigned i = 0; i < 8; i++, types++, base += step) {
		if (last_fixed_end == 0) {
			update_fixed_last(base, base + step, *types);
			continue;
		}
		if (last_fixed_end == base && last_fixed_type == *types) {
			last_fixed_end = base + step;
			continue;
		}
		print_fixed_last();
		update_fixed_last(base, base + step, *types);
	}
}

static void print_mtrr_state(void)
{
	int high_width = (__ffs(size_or_mask) - (32 - PAGE_SHIFT) + 3) / 4;

	printk(KERN_DEBUG "MTRR default type: %s\n", mtrr_attrib_to_str(mtrr_state.def_type));
	if (mtrr_state.have_fixed) {
		printk(KERN_DEBUG "MTRR fixed ranges %sabled:\n",
		       ((mtrr_state.enabled & 1) && (mtrr_state.enabled & 2)) ? "en" : "dis");
		print_fixed(0x00000, 0x10000, mtrr_state.fixed_ranges + 0);
		for (unsigned i = 0; i < 2; ++i)
			print_fixed(0x80000 + i * 0x20000, 0x04000,
				    mtrr_state.fixed_ranges + (i + 1) * 8);
		for (unsigned i = 0; i < 8; ++i)
			print_fixed(0xC0000 + i * 0x08000, 0x01000,
				    mtrr_state.fixed_ranges + (i + 3) * 8);
		print_fixed_last();
	}
	printk(KERN_DEBUG "MTRR variable ranges %sabled:\n",
	       (mtrr_state.enabled & 2) ? "en" : "dis");
	for (unsigned i = 0; i < num_var_ranges; ++i) {
		const struct mtrr_var_range *vr = &mtrr_state.var_ranges[i];

		if (vr->mask_lo & (1 << 11))
			printk(KERN_DEBUG "  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i,
			       high_width, vr->base_hi, vr->base_lo >> 12, high_width,
			       vr->mask_hi, vr->mask_lo >> 12,
			       mtrr_attrib_to_str(vr->base_lo & 0xff));
		else
			printk(KERN_DEBUG "  %u disabled\n", i);
	}
	if (mtrr_tom2)
		printk(KERN_DEBUG "TOM2: %016llx aka %lldM\n", (unsigned long long)mtrr_tom2,
		       (long long)(mtrr_tom2 >> 20));
}

extern "C" bool get_mtrr_state(void)
{
	u32 lo, dummy;

	mtrr_hw_rdmsr(MSR_MTRRcap, &lo, &dummy);
	mtrr_state.have_fixed = (lo >> 8) & 1;

	for (unsigned i = 0; i < num_var_ranges; i++)
		get_mtrr_var_range(i, &mtrr_state.var_ranges[i]);
	if (mtrr_state.have_fixed)
		get_fixed_ranges(mtrr_state.fixed_ranges);

	mtrr_hw_rdmsr(MSR_MTRRdefType, &lo, &dummy);
	mtrr_state.def_type = lo & 0xff;
	mtrr_state.enabled = (lo & 0xc00) >> 10;

	if (amd_special_default_mtrr()) {
		u32 low, high;

		mtrr_hw_rdmsr(MSR_K8_TOP_MEM2, &low, &high);
		mtrr_tom2 = ((u64)high << 32) | low;
		mtrr_tom2 &= 0xffffff800000ULL;
	}

	print_mtrr_state();
	mtrr_state_set = 1;
	return (mtrr_state.enabled & 2) != 0;
}

/* --- the rewrite protocol --- */

extern "C" void mtrr_wrmsr(unsigned int msr, unsigned int a, unsigned int b)
{
	if (mtrr_hw_wrmsr_safe(msr, a, b) < 0)
		pr_err("MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", mtrr_hw_cpu(), msr, a, b);
}

/* Takes set_atomicity_lock (explicit calls: post_set releases it). */
static void prepare_set(void)
{
	raw_spin_lock(&set_atomicity_lock);

	/* No-fill mode first: nothing may enter the caches under old types. */
	mtrr_hw_cache_disable();

	if (mtrr_boot_cpu.has_pge) {
		cr4 = mtrr_hw_read_cr4();
		mtrr_hw_write_cr4(cr4 & ~(1UL << 7));
	}
	mtrr_hw_flush_tlb();

	mtrr_hw_rdmsr(MSR_MTRRdefType, &deftype_lo, &deftype_hi);
	mtrr_wrmsr(MSR_MTRRdefType, deftype_lo & ~0xcffu, deftype_hi);
	mtrr_hw_wbinvd();
}

static void post_set(void)
{
	mtrr_hw_flush_tlb();
	mtrr_wrmsr(MSR_MTRRdefType, deftype_lo, deftype_hi);
	mtrr_hw_cache_enable();
	if (mtrr_boot_cpu.has_pge)
		mtrr_hw_write_cr4(cr4);
	raw_spin_unlock(&set_atomicity_lock);
}

static bool set_mtrr_var_ranges(unsigned int index, const struct mtrr_var_range *vr)
{
	u32 lo, hi;
	bool changed = false;
	u32 hi_bits = (u32)(size_and_mask >> (32 - PAGE_SHIFT));

	mtrr_hw_rdmsr(MSR_MTRRphysBase(index), &lo, &hi);
	if ((vr->base_lo & 0xfffff0ffu) != (lo & 0xfffff0ffu) ||
	    (vr->base_hi & hi_bits) != (hi & hi_bits)) {
		mtrr_wrmsr(MSR_MTRRphysBase(index), vr->base_lo, vr->base_hi);
		changed = true;
	}
	mtrr_hw_rdmsr(MSR_MTRRphysMask(index), &lo, &hi);
	if ((vr->mask_lo & 0xfffff800u) != (lo & 0xfffff800u) ||
	    (vr->mask_hi & hi_bits) != (hi & hi_bits)) {
		mtrr_wrmsr(MSR_MTRRphysMask(index), vr->mask_lo, vr->mask_hi);
		changed = true;
	}
	return changed;
}

/* Firmware that leaves the DRAM-modify bit set makes fixed-range writes misbehave. */
static void k8_check_syscfg_dram_mod_en(void)
{
	u32 lo, hi;

	if (mtrr_boot_cpu.vendor != X86_VENDOR_AMD || mtrr_boot_cpu.family < 0xf)
		return;
	mtrr_hw_rdmsr(MSR_K8_SYSCFG, &lo, &hi);
	if (lo & K8_MTRRFIXRANGE_DRAM_MODIFY) {
		pr_err("[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit\n",
		       mtrr_hw_cpu());
		lo &= ~K8_MTRRFIXRANGE_DRAM_MODIFY;
		mtrr_wrmsr(MSR_K8_SYSCFG, lo, hi);
	}
}

static bool set_fixed_ranges(const mtrr_type *frs)
{
	bool changed = false;

	k8_check_syscfg_dram_mod_en();
	for (unsigned i = 0; i < ARRAY_SIZE(fixed_range_msrs); i++) {
		u32 lo, hi, want_lo, want_hi;

		fixed_pair_from_state(frs + 8 * i, &want_lo, &want_hi);
		mtrr_hw_rdmsr(fixed_range_msrs[i], &lo, &hi);
		if (lo != want_lo || hi != want_hi) {
			mtrr_wrmsr(fixed_range_msrs[i], want_lo, want_hi);
			changed = true;
		}
	}
	return changed;
}

static unsigned long set_mtrr_state(void)
{
	unsigned long change_mask = 0;

	for (unsigned i = 0; i < num_var_ranges; i++)
		if (set_mtrr_var_ranges(i, &mtrr_state.var_ranges[i]))
			change_mask |= MTRR_CHANGE_MASK_VARIABLE;

	if (mtrr_state.have_fixed && set_fixed_ranges(mtrr_state.fixed_ranges))
		change_mask |= MTRR_CHANGE_MASK_FIXED;

	/* post_set writes deftype_lo back: make it the reference value. */
	if ((deftype_lo & 0xff) != mtrr_state.def_type ||
	    ((deftype_lo & 0xc00) >> 10) != mtrr_state.enabled) {
		deftype_lo = (deftype_lo & ~0xcffu) | mtrr_state.def_type |
			     ((u32)mtrr_state.enabled << 10);
		change_mask |= MTRR_CHANGE_MASK_DEFTYPE;
	}
	return change_mask;
}

extern "C" void generic_set_all(void)
{
	unsigned long flags;

	local_irq_save(flags);
	prepare_set();
	unsigned long mask = set_mtrr_state();
	pat_init();
	post_set();
	local_irq_restore(flags);

	for (unsigned count = 0; count < sizeof(mask) * 8; ++count)
		if (mask & (1UL << count))
			set_bit(count, &smp_changes_mask);
}

extern "C" void mtrr_bp_pat_init(void)
{
	unsigned long flags;

	local_irq_save(flags);
	prepare_set();
	pat_init();
	post_set();
	local_irq_restore(flags);
}

extern "C" void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size,
				 mtrr_type type)
{
	struct mtrr_var_range *vr = &mtrr_state.var_ranges[reg];
	unsigned long flags;

	local_irq_save(flags);
	prepare_set();
	if (size == 0) {
		/* Clearing the valid bit is what frees the register. */
		mtrr_wrmsr(MSR_MTRRphysMask(reg), 0, 0);
		memset(vr, 0, sizeof(*vr));
	} else {
		vr->base_lo = (u32)(base << PAGE_SHIFT) | type;
		vr->base_hi = (u32)((base & size_and_mask) >> (32 - PAGE_SHIFT));
		vr->mask_lo = (u32)(-size << PAGE_SHIFT) | 0x800;
		vr->mask_hi = (u32)((-size & size_and_mask) >> (32 - PAGE_SHIFT));
		mtrr_wrmsr(MSR_MTRRphysBase(reg), vr->base_lo, vr->base_hi);
		mtrr_wrmsr(MSR_MTRRphysMask(reg), vr->mask_lo, vr->mask_hi);
	}
	post_set();
	local_irq_restore(flags);
}

extern "C" void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size,
				 mtrr_type *type)
{
	u32 mask_lo, mask_hi, base_lo, base_hi;
	u64 tmp, mask;

	preempt_disable();
	mtrr_hw_rdmsr(MSR_MTRRphysMask(reg), &mask_lo, &mask_hi);
	if ((mask_lo & 0x800) == 0) {
		*base = 0;
		*size = 0;
		*type = 0;
		goto out;
	}
	mtrr_hw_rdmsr(MSR_MTRRphysBase(reg), &base_lo, &base_hi);

	mask = ((u64)mask_hi << (32 - PAGE_SHIFT)) | (mask_lo >> PAGE_SHIFT);
	tmp = mask | size_or_mask;
	/* Bits missing above the highest set one mean firmware wrote too narrow a mask. */
	if (mask) {
		u64 full = mask | ~((1ULL << __fls(mask)) - 1);
		if (tmp != full) {
			pr_warn("mtrr: your BIOS has configured an incorrect mask, fixing it.\n");
			add_taint(TAINT_FIRMWARE_WORKAROUND, 1);
			tmp = full;
		}
	}
	*size = -tmp;
	*base = ((u64)base_hi << (32 - PAGE_SHIFT)) | (base_lo >> PAGE_SHIFT);
	*type = base_lo & 0xff;
out:
	preempt_enable();
}

extern "C" int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
	unsigned long lbase, lsize;
	mtrr_type ltype;
	int max = (int)num_var_ranges;

	if (replace_reg >= 0 && replace_reg < max)
		return replace_reg;
	for (int i = 0; i < max; ++i) {
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (lsize == 0)
			return i;
	}
	return -ENOSPC;
}

extern "C" int generic_validate_add_page(unsigned long base, unsigned long size,
					 unsigned int type)
{
	unsigned long lbase, last;

	/* Early Pentium Pro errata: 4 MiB alignment and a range that can hang the processor. */
	if (mtrr_if->vendor == X86_VENDOR_INTEL && mtrr_boot_cpu.vendor == X86_VENDOR_INTEL &&
	    mtrr_boot_cpu.family == 6 && mtrr_boot_cpu.model == 1 && mtrr_boot_cpu.stepping <= 7) {
		if (base & ((1 << (22 - PAGE_SHIFT)) - 1)) {
			pr_warn("mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		/* Refused when it reaches into pages 0x70000-0x7003F; ending at 0x6FFFF is below them. */
		if (!(base + size - 1 < 0x70000 || base > 0x7003F) &&
		    (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			pr_warn("mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}

	/* The range must be a power of two in size and aligned to it. */
	last = base + size - 1;
	for (lbase = base; !(lbase & 1) && (last & 1); lbase = lbase >> 1, last = last >> 1)
		;
	if (lbase != last) {
		pr_warn("mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base,
			size);
		return -EINVAL;
	}
	return 0;
}

extern "C" int generic_have_wrcomb(void)
{
	u32 config, dummy;

	mtrr_hw_rdmsr(MSR_MTRRcap, &config, &dummy);
	return (config & (1 << 10)) != 0;
}

extern "C" int positive_have_wrcomb(void)
{
	return 1;
}

/* --- type lookup --- */

/*
 * Combines the types of two overlapping ranges. Returns 1 when the result is
 * a conflict (uncachable wins), 0 when the pair can coexist.
 */
static int check_type_overlap(u8 *prev, u8 *curr)
{
	if (*prev == MTRR_TYPE_UNCACHABLE || *curr == MTRR_TYPE_UNCACHABLE) {
		*prev = MTRR_TYPE_UNCACHABLE;
		*curr = MTRR_TYPE_UNCACHABLE;
		return 1;
	}
	if ((*prev == MTRR_TYPE_WRBACK && *curr == MTRR_TYPE_WRTHROUGH) ||
	    (*prev == MTRR_TYPE_WRTHROUGH && *curr == MTRR_TYPE_WRBACK)) {
		*prev = MTRR_TYPE_WRTHROUGH;
		*curr = MTRR_TYPE_WRTHROUGH;
	}
	if (*prev != *curr) {
		*prev = MTRR_TYPE_UNCACHABLE;
		*curr = MTRR_TYPE_UNCACHABLE;
		return 1;
	}
	return 0;
}

static u8 mtrr_type_lookup_fixed(u64 start)
{
	if (start < 0x80000)
		return mtrr_state.fixed_ranges[start >> 16];
	if (start < 0xC0000)
		return mtrr_state.fixed_ranges[8 + ((start - 0x80000) >> 14)];
	return mtrr_state.fixed_ranges[24 + ((start - 0xC0000) >> 12)];
}

static u8 mtrr_type_lookup_variable(u64 start, u64 end, u64 *partial_end, int *repeat,
				    u8 *uniform)
{
	u8 prev_match = MTRR_TYPE_INVALID, curr_match;

	*repeat = 0;
	*uniform = 1;
	end--;	/* inclusive from here on */

	for (unsigned i = 0; i < num_var_ranges; ++i) {
		const struct mtrr_var_range *vr = &mtrr_state.var_ranges[i];
		unsigned short start_state, end_state, inclusive;

		if (!(vr->mask_lo & (1 << 11)))
			continue;

		u64 base = (((u64)vr->base_hi) << 32) + (vr->base_lo & PAGE_MASK);
		u64 mask = (((u64)vr->mask_hi) << 32) + (vr->mask_lo & PAGE_MASK);

		start_state = (start & mask) == (base & mask);
		end_state = (end & mask) == (base & mask);
		inclusive = (start < base) && (base < end);

		if (start_state != end_state || inclusive) {
			/*
			 * The request crosses this range's edge: answer for the
			 * part up to the edge and let the caller ask again for
			 * the rest.
			 */
			if (start_state)
				*partial_end = base + ((u64)(-((mask >> PAGE_SHIFT) | size_or_mask))
						       << PAGE_SHIFT);
			else
				*partial_end = base;
			if (*partial_end <= start) {
				warn_slowpath_null(__FILE__, __LINE__);
				*partial_end = start + PAGE_SIZE;
			}
			end = *partial_end - 1;
			*repeat = 1;
			*uniform = 0;
		}

		if ((start & mask) != (base & mask))
			continue;

		curr_match = vr->base_lo & 0xff;
		if (prev_match == MTRR_TYPE_INVALID) {
			prev_match = curr_match;
			continue;
		}
		*uniform = 0;
		if (check_type_overlap(&prev_match, &curr_match))
			return curr_match;
	}

	if (prev_match != MTRR_TYPE_INVALID)
		return prev_match;
	return mtrr_state.def_type;
}

extern "C" u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	u8 type, prev_type, is_uniform = 1, dummy;
	int repeat;
	u64 partial_end;

	if (!mtrr_state_set)
		return MTRR_TYPE_INVALID;
	if (!(mtrr_state.enabled & 2))
		return MTRR_TYPE_INVALID;

	if (start < 0x100000 && mtrr_state.have_fixed && (mtrr_state.enabled & 1)) {
		type = mtrr_type_lookup_fixed(start);
		is_uniform = 0;
		goto out;
	}

	type = mtrr_type_lookup_variable(start, end, &partial_end, &repeat, &is_uniform);
	while (repeat) {
		prev_type = type;
		start = partial_end;
		is_uniform = 0;
		type = mtrr_type_lookup_variable(start, end, &partial_end, &repeat, &dummy);
		if (check_type_overlap(&prev_type, &type))
			goto out;
	}

	if (mtrr_tom2 && start >= (1ULL << 32) && end < mtrr_tom2)
		type = MTRR_TYPE_WRBACK;
out:
	*uniform = is_uniform;
	return type;
}
