/*
 * Memory-type range registers on the real processor: MSR access, the lookup
 * against the firmware's settings, and an add/delete that goes through the
 * full rewrite protocol (caches off, registers written, caches back on).
 */
#include <varno/errno.h>
#include <varno/ktest.h>
#include <asm/mtrr.h>
#include "../../arch/x86/kernel/cpu/mtrr/mtrr.h"

static void register_count_matches_capabilities(struct ktest *t)
{
	u32 lo = 0, hi = 0;

	if (!mtrr_boot_cpu.has_mtrr)
		KTEST_SKIP(t, "no MTRRs");
	KTEST_EXPECT_EQ(t, mtrr_hw_rdmsr_safe(MSR_MTRRcap, &lo, &hi), 0);
	KTEST_EXPECT_EQ(t, lo & 0xff, num_var_ranges);
}

static void lookup_matches_firmware_settings(struct ktest *t)
{
	u8 uniform = 0xee;

	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	/* Low RAM is write-back on every firmware we boot on. */
	KTEST_EXPECT_EQ(t, mtrr_type_lookup(0x100000, 0x200000, &uniform), MTRR_TYPE_WRBACK);
	/* The first 1 MiB answers from the fixed ranges. */
	if (mtrr_state.have_fixed && (mtrr_state.enabled & 1))
		KTEST_EXPECT_EQ(t, mtrr_type_lookup(0xA0000, 0xA1000, &uniform),
				mtrr_state.fixed_ranges[8 + ((0xA0000 - 0x80000) >> 14)]);
}

static void add_and_delete_on_the_processor(struct ktest *t)
{
	unsigned long base, size;
	mtrr_type type;

	if (!mtrr_state_set || !(mtrr_state.enabled & 2))
		KTEST_SKIP(t, "MTRRs disabled");
	/* 1 MiB in the top half of the physical address space, far above any RAM. */
	unsigned long test_base = 1UL << (mtrr_phys_addr_bits - 1);
	int reg = mtrr_add(test_base, 0x100000, MTRR_TYPE_UNCACHABLE, true);
	if (reg == -EINVAL || reg == -ENOSPC)
		KTEST_SKIP(t, "no room for a test range");
	KTEST_ASSERT(t, reg >= 0);
	generic_get_mtrr(reg, &base, &size, &type);
	KTEST_EXPECT_EQ(t, base, test_base >> 12);
	KTEST_EXPECT_EQ(t, size, 0x100UL);
	KTEST_EXPECT_EQ(t, type, MTRR_TYPE_UNCACHABLE);

	KTEST_EXPECT_EQ(t, mtrr_del(reg, 0, 0), reg);
	generic_get_mtrr(reg, &base, &size, &type);
	KTEST_EXPECT_EQ(t, size, 0UL);
}

KTEST_SUITE(mtrr, KTEST_CASE(register_count_matches_capabilities),
	    KTEST_CASE(lookup_matches_firmware_settings),
	    KTEST_CASE(add_and_delete_on_the_processor));
