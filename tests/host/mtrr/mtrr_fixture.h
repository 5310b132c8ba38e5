/* A booted fake processor: firmware register values in, mtrr_bp_init() run. */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "fake_hw.h"

#include "host_prefix.h"
#include <asm/e820.h>
#include <asm/mtrr.h>
#include "../../../arch/x86/kernel/cpu/mtrr/mtrr.h"
#include "host_unprefix.h"

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr uint8_t UC = MTRR_TYPE_UNCACHABLE, WC = MTRR_TYPE_WRCOMB, WT = MTRR_TYPE_WRTHROUGH,
		  WP = MTRR_TYPE_WRPROT, WB = MTRR_TYPE_WRBACK;

/* A variable range in bytes. Size 0 stands for an unused register, both as input to fw_var() and
   as a result of ref_var(). */
struct FwRange {
	uint64_t base, size;
	uint8_t type;
};

/* Physical address width of the fake processor. */
constexpr unsigned WIDTH = 36;

inline void fw_var(unsigned i, uint64_t base, uint64_t size, uint8_t type)
{
	/* Size must be a power of two and base a multiple of it. For 2 GiB the mask is 0xF80000000,
	   stored with the valid bit as 0xF80000800. Size 0 writes 0 instead, which leaves the register
	   disabled. */
	uint64_t mask = ((1ULL << WIDTH) - 1) & ~(size - 1);
	fake_msr_write(0x200 + 2 * i, base | type);
	fake_msr_write(0x201 + 2 * i, size ? (mask | 0x800) : 0);
}

/* The variable range i of the reference copy, as {base, size, type}; size 0 when unused. */
inline FwRange ref_var(unsigned i)
{
	const mtrr_var_range &v = mtrr_state.var_ranges[i];
	if (!(v.mask_lo & 0x800))
		return { 0, 0, 0 };
	uint64_t base = ((uint64_t)v.base_hi << 32) | (v.base_lo & ~0xfffu);
	uint64_t mask = ((uint64_t)v.mask_hi << 32) | (v.mask_lo & ~0xfffu);
	/* Inverts the mask within WIDTH bits: 0xF80000000 gives 0x7FFFFFFF, and adding 1 gives 2 GiB.
	   This relies on a mask without gaps. */
	uint64_t size = (~mask & ((1ULL << WIDTH) - 1)) + 1;
	return { base, size, (uint8_t)(v.base_lo & 0xff) };
}

inline bool operator==(const FwRange &a, const FwRange &b)
{
	return a.base == b.base && a.size == b.size && a.type == b.type;
}
inline std::ostream &operator<<(std::ostream &os, const FwRange &r)
{
	/* The type is cast to int because a uint8_t would print as a character. */
	return os << std::hex << "{0x" << r.base << "+0x" << r.size << std::dec << " t"
		  << (int)r.type << "}";
}

class MtrrBoot : public ::testing::Test {
protected:
	void SetUp() override { reset(); }

	/* The tested code keeps its state in globals, so they are put back by hand here. Static and
	   callable in mid-test, but it empties the register file, so firmware() must come after it. */
	static void reset()
	{
		fake_hw_reset();
		mtrr_if = nullptr;
		__mtrr_enabled = false;
		memset(&mtrr_state, 0, sizeof(mtrr_state));
		mtrr_state_set = 0;
		mtrr_tom2 = 0;
		smp_changes_mask = 0;
		changed_by_mtrr_cleanup = 0;
		num_var_ranges = 0;
		mtrr_aps_delayed_init = false;
		enable_mtrr_cleanup = 0;
		mtrr_chunk_size = 256 * MiB;
		mtrr_gran_size = 0;
		nr_mtrr_spare_reg = 1;
		disable_mtrr_trim = 0;
		mtrr_log::reset();
	}

	/* Firmware state: 8 variable ranges, fixed ranges, write-combining; MTRRs on. */
	static void firmware(uint8_t def_type, const std::vector<FwRange> &vars, bool fixed_on = true)
	{
		fake_msr_write(MSR_MTRRcap, 8 | (1 << 8) | (1 << 10));
		fake_msr_write(MSR_MTRRdefType, def_type | (1 << 11) | (fixed_on ? 1 << 10 : 0));
		/* Clears all eight first, so registers beyond vars are disabled. Fixed-range MSRs are not
		   written and read as 0, uncachable, until a test sets them. */
		for (unsigned i = 0; i < 8; i++)
			fw_var(i, 0, 0, 0);
		for (unsigned i = 0; i < vars.size(); i++)
			fw_var(i, vars[i].base, vars[i].size, vars[i].type);
	}

	static void boot()
	{
		mtrr_bp_init();
	}

	static bool logged(const std::string &text)
	{
		for (const auto &l : mtrr_log::all())
			if (l.text == text)
				return true;
		return false;
	}
};
