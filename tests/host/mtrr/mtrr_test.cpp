/*
 * Exercises start-up, type lookup, register access, adding and deleting ranges, and the copying of
 * settings into a processor, on top of the fake MSRs. Most tests plant firmware values, call
 * boot() to load them into mtrr_state, and then check return codes, log lines and two views of a
 * register: ref_var() for the reference copy and fake_msr_read() for the hardware. A different
 * fake_cpu has to be set after reset() and before boot(). Writing an MSR directly after boot()
 * leaves the copy as it was, which some tests use to make the two disagree. The page-level calls
 * count in 4 KiB pages, while mtrr_add() and mtrr_del() take bytes.
 */
#include "mtrr_fixture.h"

/* --- start-up --- */

TEST_F(MtrrBoot, StartUpReadsStateAndPrintsIt)
{
	firmware(WB, { { 2 * GiB, 2 * GiB, UC } });
	fake_msr_write(MSR_MTRRfix64K_00000, 0x0606060606060606ULL);
	fake_msr_write(MSR_MTRRfix16K_80000, 0x0606060606060606ULL);
	fake_msr_write(MSR_MTRRfix16K_A0000, 0x0000000000000000ULL);
	for (unsigned i = 0; i < 8; i++)
		fake_msr_write(MSR_MTRRfix4K_C0000 + i, 0x0505050505050505ULL);
	boot();

	EXPECT_TRUE(__mtrr_enabled);
	EXPECT_EQ(num_var_ranges, 8u);
	EXPECT_EQ(mtrr_state.def_type, WB);
	// Bits 11 and 10 of MTRRdefType, both set by firmware(), moved down to bits 1 and 0.
	EXPECT_EQ(mtrr_state.enabled, 3);
	EXPECT_EQ(mtrr_state.have_fixed, 1);
	EXPECT_EQ(mtrr_state.fixed_ranges[0], WB);
	// The array holds one byte per fixed block: 8 for the 64K register, 16 for the two 16K
	// registers, then 64 for the 4K ones. Index 16 is therefore the first block at A0000, and 87
	// the last one below 1 MiB.
	EXPECT_EQ(mtrr_state.fixed_ranges[16], UC);
	EXPECT_EQ(mtrr_state.fixed_ranges[87], WP);
	// Start-up gives even a register that firmware left disabled a count of 1.
	EXPECT_EQ(mtrr_usage_table[7], 1u);
	// Both masks work on page numbers. 36 address bits less 12 leave 24, so the or-mask has the
	// bits from 24 up set, and the and-mask keeps bits 20 to 23, the part of a page number that
	// lands in the high dword.
	EXPECT_EQ(size_or_mask, 0xffffffffff000000ULL);
	EXPECT_EQ(size_and_mask, 0x00f00000ULL);

	std::vector<std::string> want = {
		"MTRR default type: write-back", "MTRR fixed ranges enabled:",
		"  00000-9FFFF write-back", "  A0000-BFFFF uncachable", "  C0000-FFFFF write-protect",
		"MTRR variable ranges enabled:", "  0 base 080000000 mask F80000000 uncachable",
		"  1 disabled",
	};
	for (const auto &w : want)
		EXPECT_TRUE(logged(w)) << w;
	EXPECT_FALSE(logged("MTRR: Disabled"));
	EXPECT_EQ(fake_pat_disabled, 0);
}

TEST_F(MtrrBoot, AddressWidthFromProcessor)
{
	// The expected masks follow from bits: 40 gives 28 page-number bits, while 32 gives 20, which
	// leaves nothing for the high dword and makes the and-mask 0.
	struct Case {
		uint32_t vendor, family, model, stepping;
		bool leaf8;
		uint32_t eax;
		unsigned bits;
		uint64_t or_mask, and_mask;
	} cases[] = {
		{ X86_VENDOR_INTEL, 6, 15, 1, true, 40, 40, ~((1ULL << 28) - 1), ((1ULL << 28) - 1) & 0xfffff00000ULL },
		{ X86_VENDOR_INTEL, 6, 15, 1, true, 46, 46, ~((1ULL << 34) - 1), 0xfffff00000ULL & ((1ULL << 34) - 1) },
		/* Xeons that report 40 bits but implement 36. */
		{ X86_VENDOR_INTEL, 15, 3, 4, true, 40, 36, 0xffffffffff000000ULL, 0xf00000 },
		{ X86_VENDOR_INTEL, 6, 15, 1, false, 0, 36, 0xffffffffff000000ULL, 0xf00000 },
		{ X86_VENDOR_CENTAUR, 6, 9, 1, false, 0, 32, 0xfffffffffff00000ULL, 0 },
	};
	for (const auto &c : cases) {
		reset();
		firmware(WB, {});
		// The planted ranges are empty, so it does not matter that fw_var() builds masks for 36
		// bits.
		fake_cpu = { c.vendor, c.family, c.model, c.stepping, true, true, c.leaf8, c.eax };
		boot();
		EXPECT_EQ(mtrr_phys_addr_bits, c.bits) << c.eax;
		EXPECT_EQ(size_or_mask, c.or_mask) << c.eax;
		EXPECT_EQ(size_and_mask, c.and_mask) << c.eax;
	}
}

TEST_F(MtrrBoot, DisabledWithoutFeatureOrFirmwareEnable)
{
	// The first pass has enabled registers but no processor feature, the second has the feature
	// but a clear enable bit. Both must end in the same disabled state.
	for (bool feature : { false, true }) {
		reset();
		firmware(WB, {});
		if (feature)
			fake_msr_write(MSR_MTRRdefType, WB); /* enable bit clear */
		fake_cpu.has_mtrr = feature;
		boot();
		EXPECT_FALSE(__mtrr_enabled);
		EXPECT_TRUE(logged("MTRR: Disabled"));
		EXPECT_EQ(fake_pat_disabled, 1);
		// The byte-level calls fail with -ENODEV when disabled, but the page-level one with
		// -ENXIO.
		EXPECT_EQ(mtrr_add(0xd0000000, 1 * MiB, WC, true), -ENODEV);
		EXPECT_EQ(mtrr_add_page(0xd0000, 0x100, WC, true), -ENXIO);
		EXPECT_EQ(mtrr_del(-1, 0xd0000000, 1 * MiB), -ENODEV);
		uint8_t uniform;
		EXPECT_EQ(mtrr_type_lookup(0, 4096, &uniform), MTRR_TYPE_INVALID);
	}
}

// Needs no booted processor, hence TEST and not TEST_F. Reserved types 2 and 3, values past the
// last type and negative ones must all give "?".
TEST(MtrrNames, TypeNames)
{
	struct {
		int type;
		const char *name;
	} cases[] = { { 0, "uncachable" }, { 1, "write-combining" }, { 2, "?" }, { 3, "?" },
		      { 4, "write-through" }, { 5, "write-protect" }, { 6, "write-back" },
		      { 7, "?" }, { 255, "?" }, { -1, "?" } };
	for (const auto &c : cases)
		EXPECT_STREQ(mtrr_attrib_to_str(c.type), c.name) << c.type;
}

/* --- type lookup --- */

TEST_F(MtrrBoot, TypeLookupAcrossFixedAndVariableRanges)
{
	firmware(UC, {
		{ 0, 2 * GiB, WB },
		{ 0x60000000, 256 * MiB, UC },      /* hole inside write-back */
		{ 2 * GiB, 256 * MiB, WT },
		{ 2 * GiB, 128 * MiB, WB },         /* write-back over write-through */
		{ 3 * GiB, 64 * MiB, WC },
		{ 3 * GiB, 32 * MiB, WP },          /* incompatible overlap */
	});
	fake_msr_write(MSR_MTRRfix64K_00000, 0x0606060606060606ULL);
	fake_msr_write(MSR_MTRRfix16K_80000, 0x0606060606060606ULL);
	// The lowest byte describes the lowest address, so the four zero bytes make A0000-AFFFF
	// uncachable and the four ones make B0000-BFFFF write-combining.
	fake_msr_write(MSR_MTRRfix16K_A0000, 0x0101010100000000ULL);
	// The second 4K register covers C8000-CFFFF. The first is left unwritten and reads as 0, which
	// is why C0000 is expected to be uncachable.
	fake_msr_write(MSR_MTRRfix4K_C0000 + 1, 0x0505050505050505ULL);
	boot();

	struct Case {
		uint64_t start, end;
		// uniform is 1 when a single variable range or the default type decides for the whole
		// span. An overlap, a span that crosses a range boundary or a fixed range gives 0.
		uint8_t type, uniform;
	} cases[] = {
		{ 0x00000, 0x01000, WB, 0 },                         /* fixed: never uniform */
		{ 0xA0000, 0xA1000, UC, 0 },
		{ 0xB0000, 0xB1000, WC, 0 },
		{ 0xC8000, 0xC9000, WP, 0 },
		{ 0xC0000, 0xC1000, UC, 0 },
		{ 1 * MiB, 2 * MiB, WB, 1 },
		{ 0x60000000, 0x60001000, UC, 0 },                  /* two matches */
		{ 0x5ffff000, 0x60001000, UC, 0 },                  /* runs into the hole */
		{ 2 * GiB + 128 * MiB, 2 * GiB + 129 * MiB, WT, 1 },
		{ 2 * GiB, 2 * GiB + 4096, WT, 0 },                 /* WB and WT combine */
		{ 2 * GiB - 4096, 2 * GiB + 4096, WT, 0 },          /* starts in WB, ends beyond */
		{ 3 * GiB, 3 * GiB + 4096, UC, 0 },                 /* WC with WP conflict */
		{ 3 * GiB + 512 * MiB, 3 * GiB + 513 * MiB, UC, 1 },/* default type */
	};
	for (const auto &c : cases) {
		// Starts at a value that is neither 0 nor 1, so a lookup that forgets to store the result
		// is noticed.
		uint8_t uniform = 0xee;
		EXPECT_EQ(mtrr_type_lookup(c.start, c.end, &uniform), c.type) << std::hex << c.start;
		EXPECT_EQ(uniform, c.uniform) << std::hex << c.start;
	}
}

TEST_F(MtrrBoot, TypeLookupFixedRangesDisabledUseVariableRanges)
{
	firmware(UC, { { 0, 1 * GiB, WB } }, false);
	// The fixed register says uncachable, but with fixed ranges off the 1 GiB write-back range
	// must decide.
	fake_msr_write(MSR_MTRRfix16K_A0000, 0);
	boot();
	uint8_t uniform;
	EXPECT_EQ(mtrr_type_lookup(0xA0000, 0xA1000, &uniform), WB);
	EXPECT_EQ(uniform, 1);
}

TEST_F(MtrrBoot, TypeLookupAboveTom2IsWriteBack)
{
	firmware(UC, { { 0, 2 * GiB, WB } });
	fake_cpu = { X86_VENDOR_AMD, 0x10, 2, 0, true, true, true, 48 };
	fake_msr_write(MSR_K8_SYSCFG, (1u << 21) | (1u << 22));
	// The extra low bits must be dropped, as mtrr_tom2 is expected to be exactly 8 GiB.
	fake_msr_write(MSR_K8_TOP_MEM2, 8 * GiB + 0x12345);
	boot();
	EXPECT_EQ(mtrr_tom2, 8 * GiB);
	uint8_t uniform;
	// No range covers either address. 5 GiB lies between 4 GiB and the 8 GiB limit and is
	// write-back; 9 GiB is past the limit and gets the default type.
	EXPECT_EQ(mtrr_type_lookup(5 * GiB, 5 * GiB + 4096, &uniform), WB);
	EXPECT_EQ(mtrr_type_lookup(9 * GiB, 9 * GiB + 4096, &uniform), UC);
	EXPECT_TRUE(logged("TOM2: 0000000200000000 aka 8192M"));
}

// Expects 1 just for AMD from family 0x0f up with both SYSCFG bits set. The other cases each take
// away one condition, and the last one makes the register read fail.
TEST_F(MtrrBoot, AmdSpecialDefault)
{
	struct Case {
		uint32_t vendor, family;
		uint64_t syscfg;
		bool faults;
		int want;
	} cases[] = {
		{ X86_VENDOR_AMD, 0x10, (1u << 21) | (1u << 22), false, 1 },
		{ X86_VENDOR_AMD, 0x0f, (1u << 21) | (1u << 22), false, 1 },
		{ X86_VENDOR_AMD, 0x0f, 1u << 21, false, 0 },
		{ X86_VENDOR_AMD, 0x06, (1u << 21) | (1u << 22), false, 0 },
		{ X86_VENDOR_INTEL, 0x10, (1u << 21) | (1u << 22), false, 0 },
		{ X86_VENDOR_AMD, 0x10, (1u << 21) | (1u << 22), true, 0 },
	};
	for (const auto &c : cases) {
		fake_hw_reset();
		fake_cpu.vendor = c.vendor;
		fake_cpu.family = c.family;
		// boot() is not run here, so the identification that the tested function relies on is
		// filled in directly.
		mtrr_hw_identify(&mtrr_boot_cpu);
		fake_msr_write(MSR_K8_SYSCFG, c.syscfg);
		if (c.faults)
			fake_msr_make_faulting(MSR_K8_SYSCFG);
		EXPECT_EQ(amd_special_default_mtrr(), c.want) << c.family;
	}
}

/* --- generic operations --- */

TEST_F(MtrrBoot, SetAndGetRoundTrip)
{
	firmware(UC, {});
	boot();
	struct Case {
		unsigned reg;
		// Both in pages: 0x400000 pages are 16 GiB, an address beyond 32 bits that has to survive
		// the split into two dwords.
		unsigned long base, size;
		uint8_t type;
	} cases[] = {
		{ 0, 0, 0x80000, WB },               /* 2 GiB at 0 */
		{ 1, 0xd0000, 0x100, WC },           /* 1 MiB */
		{ 2, 0x400000, 0x400000, WB },       /* 16 GiB at 16 GiB: high dword */
		{ 3, 0xfffff, 1, UC },               /* last page */
	};
	for (const auto &c : cases) {
		generic_set_mtrr(c.reg, c.base, c.size, c.type);
		unsigned long base, size;
		mtrr_type type;
		generic_get_mtrr(c.reg, &base, &size, &type);
		EXPECT_EQ(base, c.base) << c.reg;
		EXPECT_EQ(size, c.size) << c.reg;
		EXPECT_EQ(type, c.type) << c.reg;
		/* The reference copy matches what was written. */
		EXPECT_EQ(ref_var(c.reg), (FwRange{ (uint64_t)c.base << 12, (uint64_t)c.size << 12, c.type }));
		// The valid bit must be set in the hardware register too, not just in the copy.
		EXPECT_EQ(fake_msr_read(0x201 + 2 * c.reg) & 0x800, 0x800u);
	}
	/* Size 0 clears the register and its copy. */
	generic_set_mtrr(1, 0, 0, 0);
	unsigned long base, size;
	mtrr_type type;
	generic_get_mtrr(1, &base, &size, &type);
	EXPECT_EQ(size, 0u);
	EXPECT_EQ(mtrr_state.var_ranges[1].mask_lo, 0u);
	EXPECT_EQ(fake_msr_read(MSR_MTRRphysMask(1)), 0u);
	/* The rewrite puts MTRRdefType back as it was. */
	EXPECT_EQ(fake_msr_read(MSR_MTRRdefType), (uint64_t)(UC | (1 << 11) | (1 << 10)));
}

TEST_F(MtrrBoot, IncompleteFirmwareMaskIsExtended)
{
	firmware(UC, {});
	boot();
	/* 256 MiB at 2 GiB, mask missing its top bits (35..32). */
	fake_msr_write(MSR_MTRRphysBase(0), 0x80000000 | WB);
	// The full mask for 256 MiB at 36 bits would be 0xFF0000000. The high dword is 0 here, so the
	// size comes out as 0x10000 pages only if the missing bits are filled in.
	fake_msr_write(MSR_MTRRphysMask(0), 0xf0000000 | 0x800);
	unsigned long base, size;
	mtrr_type type;
	generic_get_mtrr(0, &base, &size, &type);
	EXPECT_EQ(size, 0x10000u);
	EXPECT_EQ(base, 0x80000u);
	EXPECT_TRUE(logged("mtrr: your BIOS has configured an incorrect mask, fixing it."));
	EXPECT_EQ(fake_taints, 1);
}

TEST_F(MtrrBoot, MsrWriteFailureIsReportedAndSkipped)
{
	firmware(UC, {});
	boot();
	// Register 2 has its base at MSR 0x204. Page 0x100 becomes address 0x100000, and write-back
	// adds 6, which gives the 100006:0 in the message. The mask write that follows must still go
	// through.
	fake_msr_make_faulting(MSR_MTRRphysBase(2));
	generic_set_mtrr(2, 0x100, 0x100, WB);
	EXPECT_TRUE(logged("MTRR: CPU 0: Writing MSR 204 to 100006:0 failed"));
	EXPECT_EQ(fake_msr_read(MSR_MTRRphysMask(2)) & 0x800, 0x800u);
}

TEST_F(MtrrBoot, ValidateAddPage)
{
	firmware(UC, {});
	boot();
	struct Case {
		uint32_t family, model, stepping;
		// In pages. A size of 3 fails because it is not a power of two, and base 2 with size 4
		// because the base is not a multiple of the size.
		unsigned long base, size;
		unsigned type;
		int want;
		const char *msg;
	} cases[] = {
		{ 6, 15, 1, 0x100, 0x100, WB, 0, nullptr },
		{ 6, 15, 1, 0, 1, WB, 0, nullptr },
		{ 6, 15, 1, 0x100, 3, WB, -EINVAL, "mtrr: base(0x100000) is not aligned on a size(0x3000) boundary" },
		{ 6, 15, 1, 2, 4, WB, -EINVAL, "mtrr: base(0x2000) is not aligned on a size(0x4000) boundary" },
		{ 6, 15, 1, 0x180, 0x100, WB, -EINVAL, "mtrr: base(0x180000) is not aligned on a size(0x100000) boundary" },
		/* Early Pentium Pro: 4 MiB alignment and the range that hangs it. */
		{ 6, 1, 7, 0x100, 0x100, UC, -EINVAL, "mtrr: base(0x100000) is not 4 MiB aligned" },
		{ 6, 1, 7, 0x70000, 0x400, WC, -EINVAL, "mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU." },
		{ 6, 1, 7, 0x70000, 0x400, UC, 0, nullptr },
		/* Ranges next to the hanging pages: one ending at page 0x6FFFF, one from 0x70400. */
		{ 6, 1, 7, 0x6FC00, 0x400, WC, 0, nullptr },
		{ 6, 1, 7, 0x6FC00, 0x400, WB, 0, nullptr },
		{ 6, 1, 7, 0x70400, 0x400, WB, 0, nullptr },
		{ 6, 1, 7, 0x60000, 0x20000, WB, -EINVAL, "mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU." },
		{ 6, 1, 8, 0x100, 0x100, UC, 0, nullptr },
	};
	for (const auto &c : cases) {
		// Without this, a message from an earlier case could satisfy a later check.
		mtrr_log::reset();
		// Overrides the identification taken at boot. Stepping 7 of model 1 gets the Pentium Pro
		// rules, while stepping 8 accepts the same 1 MiB range.
		mtrr_boot_cpu.family = c.family;
		mtrr_boot_cpu.model = c.model;
		mtrr_boot_cpu.stepping = c.stepping;
		EXPECT_EQ(generic_validate_add_page(c.base, c.size, c.type), c.want) << c.base;
		if (c.msg)
			EXPECT_TRUE(logged(c.msg)) << c.msg;
	}
}

/* --- adding and deleting --- */

TEST_F(MtrrBoot, AddDeleteWithReferenceCounts)
{
	firmware(UC, { { 0, 2 * GiB, WB } });
	boot();

	/* Identical range, same type: same register, counted. */
	EXPECT_EQ(mtrr_add(0, 2 * GiB, WB, true), 0);
	// Start-up had counted the firmware's range once, and the matching add makes it two.
	EXPECT_EQ(mtrr_usage_table[0], 2u);
	/* Uncachable inside write-back: a new register. */
	EXPECT_EQ(mtrr_add(1 * GiB, 256 * MiB, UC, true), 1);
	EXPECT_EQ(mtrr_usage_table[1], 1u);
	/* Write-combining inside write-back: refused. */
	EXPECT_EQ(mtrr_add(1 * GiB + 512 * MiB, 1 * MiB, WC, true), -EINVAL);
	EXPECT_TRUE(logged("mtrr: type mismatch for 60000000,100000 old: write-back new: write-combining"));
	/* Enclosing a range of an incompatible type. */
	EXPECT_EQ(mtrr_add(0, 4 * GiB, WC, true), -EINVAL);
	EXPECT_TRUE(logged("mtrr: 0x0000,0x100000000 overlaps existing 0x0000,0x80000000"));

	/* Deleting lowers the count until the register is freed. */
	EXPECT_EQ(mtrr_del(0, 0, 0), 0);
	EXPECT_EQ(mtrr_usage_table[0], 1u);
	EXPECT_EQ(ref_var(0), (FwRange{ 0, 2 * GiB, WB }));
	EXPECT_EQ(mtrr_del(-1, 0, 2 * GiB), 0);
	EXPECT_EQ(mtrr_usage_table[0], 0u);
	EXPECT_EQ(ref_var(0).size, 0u);
	EXPECT_EQ(fake_msr_read(MSR_MTRRphysMask(0)), 0u);

	// Register 0 was freed above, so the first entry hits an unused register. The third finds no
	// match for its range, and the last has a base that is not on a page boundary.
	struct Del {
		int reg;
		uint64_t base, size;
		int want;
		const char *msg;
	} dels[] = {
		{ 0, 0, 0, -EINVAL, "mtrr: MTRR 0 not used" },
		{ 8, 0, 0, -EINVAL, "mtrr: register: 8 too big" },
		{ -1, 3 * GiB, 1 * MiB, -EINVAL, nullptr },
		{ 0, 0x800, 0, -EINVAL, "mtrr: size and base must be multiples of 4 kiB" },
	};
	for (const auto &d : dels) {
		EXPECT_EQ(mtrr_del(d.reg, d.base, d.size), d.want) << d.reg;
		if (d.msg)
			EXPECT_TRUE(logged(d.msg)) << d.msg;
	}
	/* A register in use whose count already reached 0 (firmware's count was dropped). */
	mtrr_usage_table[1] = 0;
	// The range is still programmed, so this reaches the count check and not the "not used" error.
	EXPECT_EQ(mtrr_del(1, 0, 0), -EINVAL);
	EXPECT_TRUE(logged("mtrr: reg: 1 has count=0"));
}

TEST_F(MtrrBoot, AddEnclosingRangesReplacesOrUsesFreeRegister)
{
	firmware(UC, { { 0, 256 * MiB, WB } });
	boot();
	/* One write-back range enclosed: its register is reused, the count carried over. */
	EXPECT_EQ(mtrr_add(0, 1 * GiB, WB, true), 0);
	EXPECT_EQ(ref_var(0), (FwRange{ 0, 1 * GiB, WB }));
	// One from start-up plus one for this add.
	EXPECT_EQ(mtrr_usage_table[0], 2u);

	reset();
	firmware(UC, { { 0, 256 * MiB, WB }, { 512 * MiB, 256 * MiB, WB } });
	boot();
	/* Two enclosed: a free register, both kept. */
	EXPECT_EQ(mtrr_add(0, 1 * GiB, WB, false), 2);
	EXPECT_EQ(ref_var(0), (FwRange{ 0, 256 * MiB, WB }));
	EXPECT_EQ(ref_var(1), (FwRange{ 512 * MiB, 256 * MiB, WB }));
	EXPECT_EQ(ref_var(2), (FwRange{ 0, 1 * GiB, WB }));
	EXPECT_EQ(mtrr_usage_table[2], 1u);
}

TEST_F(MtrrBoot, AddErrors)
{
	firmware(UC, {});
	boot();
	struct Case {
		unsigned long base, size;
		unsigned type;
		int want;
		const char *msg;
	} cases[] = {
		{ 0x100, 0x100, 7, -EINVAL, "mtrr: type: 7 invalid" },
		{ 0, 0, WB, -EINVAL, "mtrr: zero sized request" },
		{ 1UL << 24, 1UL << 24, WB, -EINVAL, "mtrr: base or size exceeds the MTRR width" },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(mtrr_add_page(c.base, c.size, c.type, true), c.want) << c.msg;
		EXPECT_TRUE(logged(c.msg)) << c.msg;
	}
	EXPECT_EQ(mtrr_add(0x1000, 0x1800, WB, true), -EINVAL);
	EXPECT_TRUE(logged("mtrr: size and base must be multiples of 4 kiB"));

	/* No write-combining on this processor. */
	fake_msr_write(MSR_MTRRcap, 8 | (1 << 8));
	// The capability register was changed after boot(), so the add must read it afresh. Bit 10,
	// dropped here, is the one that announces write-combining.
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x100, WC, true), -ENOSYS);
	EXPECT_TRUE(logged("mtrr: your processor doesn't support write-combining"));

	/* All registers taken. */
	for (unsigned i = 0; i < 8; i++)
		EXPECT_EQ(mtrr_add_page(0x100000 + 0x100 * i, 0x100, UC, false), (int)i);
	// The eight ranges start at 4 GiB and lie 1 MiB apart, so none overlap and each takes a
	// register of its own. The ninth, at 8 GiB, finds none left.
	EXPECT_EQ(mtrr_add_page(0x200000, 0x100, UC, false), -ENOSPC);
	EXPECT_TRUE(logged("mtrr: no more MTRRs available"));
}

/* Host bridges that corrupt write-combined transfers refuse them whatever the processor offers. */
TEST_F(MtrrBoot, WriteCombiningRefusedOnBrokenHostBridges)
{
	firmware(UC, {});
	boot();
	const struct {
		unsigned short vendor, device;
		unsigned char revision;
		int want;
		const char *msg;
	} cases[] = {
		{ 0x1166, 0x0009, 5, -ENOSYS, "mtrr: Serverworks LE rev < 6 detected. Write-combining disabled." },
		{ 0x1166, 0x0009, 6, 0, nullptr },
		{ 0x8086, 0x84ca, 0, -ENOSYS, "mtrr: Intel 450NX MMC detected. Write-combining disabled." },
		{ 0x8086, 0x1237, 2, 0, nullptr },
		{ 0, 0, 0, 0, nullptr },
	};
	for (const auto &c : cases) {
		// Changed between adds without a new boot, so the bridge has to be looked up on each
		// request.
		fake_host_bridge = { c.vendor, c.device, c.revision };
		int ret = mtrr_add_page(0xd0000, 0x100, WC, true);
		EXPECT_EQ(ret, c.want) << c.vendor << ":" << c.device;
		if (c.msg) {
			EXPECT_TRUE(logged(c.msg)) << c.msg;
			EXPECT_TRUE(logged("mtrr: your processor doesn't support write-combining"));
		}
		// Frees the register again, so the next case starts with none in use.
		if (ret >= 0)
			EXPECT_EQ(mtrr_del_page(ret, 0xd0000, 0x100), 0);
		// Whatever the outcome, the reference taken on the bridge must have been dropped.
		EXPECT_EQ(fake_pci_refs, 0);
	}
}

TEST_F(MtrrBoot, WriteCombiningHandles)
{
	firmware(UC, {});
	boot();
	int h = arch_phys_wc_add(0xd0000000, 1 * MiB);
	// A handle is the register number plus 1000, so register 0 differs from the 0 that means
	// nothing was programmed. Values below 1000 map to index -1.
	EXPECT_EQ(h, 1000);
	EXPECT_EQ(arch_phys_wc_index(h), 0);
	EXPECT_EQ(ref_var(0), (FwRange{ 0xd0000000, 1 * MiB, WC }));
	arch_phys_wc_del(h);
	EXPECT_EQ(ref_var(0).size, 0u);

	struct {
		int handle, index;
	} idx[] = { { 0, -1 }, { 999, -1 }, { 1000, 0 }, { 1007, 7 } };
	for (const auto &c : idx)
		EXPECT_EQ(arch_phys_wc_index(c.handle), c.index) << c.handle;

	/* A bad range fails with the warning and the error. */
	EXPECT_EQ(arch_phys_wc_add(0xd0000000, 3 * 4096), -EINVAL);
	EXPECT_TRUE(logged("Failed to add WC MTRR for [00000000d0000000-00000000d0002fff]; performance may suffer."));

	/* With the page-attribute table on, nothing is programmed. */
	fake_pat_enabled = true;
	// 0 counts as success here, and passing it to the delete call must be accepted as well.
	EXPECT_EQ(arch_phys_wc_add(0xd0000000, 1 * MiB), 0);
	EXPECT_EQ(ref_var(0).size, 0u);
	arch_phys_wc_del(0);
}

/* --- copying the settings into a processor --- */

TEST_F(MtrrBoot, SetAllCorrectsDivergentProcessor)
{
	firmware(UC, { { 0, 2 * GiB, WB } });
	fake_msr_write(MSR_MTRRfix64K_00000, 0x0606060606060606ULL);
	boot();
	EXPECT_EQ(smp_changes_mask, 0u);

	/* Another processor's firmware left different values behind. */
	fw_var(0, 0, 1 * GiB, WB);
	fake_msr_write(MSR_MTRRfix64K_00000, 0);
	fake_msr_write(MSR_MTRRdefType, WB | (3 << 10));
	generic_set_all();
	// One bit for each kind of setting that differed: fixed ranges, variable ranges and default
	// type.
	EXPECT_EQ(smp_changes_mask, (unsigned long)(MTRR_CHANGE_MASK_FIXED | MTRR_CHANGE_MASK_VARIABLE |
						     MTRR_CHANGE_MASK_DEFTYPE));
	EXPECT_EQ(fake_msr_read(MSR_MTRRphysMask(0)), (((1ULL << WIDTH) - 1) & ~(2 * GiB - 1)) | 0x800);
	EXPECT_EQ(fake_msr_read(MSR_MTRRfix64K_00000), 0x0606060606060606ULL);
	EXPECT_EQ(fake_msr_read(MSR_MTRRdefType), (uint64_t)(UC | (3 << 10)));

	mtrr_log::reset();
	EXPECT_EQ(mtrr_init_finialize(), 0);
	for (const char *m : { "mtrr: your CPUs had inconsistent fixed MTRR settings",
			       "mtrr: your CPUs had inconsistent variable MTRR settings",
			       "mtrr: your CPUs had inconsistent MTRRdefType settings",
			       "mtrr: probably your BIOS does not setup all CPUs.",
			       "mtrr: corrected configuration." })
		EXPECT_TRUE(logged(m)) << m;

	/* A processor that matches changes nothing. */
	smp_changes_mask = 0;
	// The counter sees writes by the tested code, not those planted by the test, so an equal count
	// proves that a matching register is left untouched.
	int writes = fake_msr_writes(MSR_MTRRphysBase(0));
	generic_set_all();
	EXPECT_EQ(smp_changes_mask, 0u);
	EXPECT_EQ(fake_msr_writes(MSR_MTRRphysBase(0)), writes);
}

// Firmware leaves bit 19 set. It must be clear once boot() and generic_set_all() have run, with a
// warning in the log.
TEST_F(MtrrBoot, AmdDramModifyBitIsCleared)
{
	firmware(UC, {});
	fake_cpu = { X86_VENDOR_AMD, 0x10, 2, 0, true, true, true, 48 };
	fake_msr_write(MSR_K8_SYSCFG, 1u << 19);
	boot();
	generic_set_all();
	EXPECT_EQ(fake_msr_read(MSR_K8_SYSCFG) & (1u << 19), 0u);
	EXPECT_TRUE(logged("[Firmware Warn]: MTRR: CPU 0: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit"));
}

TEST_F(MtrrBoot, DelayedApplicationProcessorInit)
{
	firmware(UC, {});
	boot();
	set_mtrr_aps_delayed_init();
	EXPECT_TRUE(mtrr_aps_delayed_init);
	int before = fake_stop_machine;
	mtrr_ap_init();            /* delayed: nothing yet */
	// Both stop-machine entry points raise this counter, so an unchanged value shows that the
	// per-processor call did no work while the delay was on.
	EXPECT_EQ(fake_stop_machine, before);
	mtrr_aps_init();
	// The postponed work is done in a single stop, after which the delay flag is cleared, so later
	// processors are no longer held back.
	EXPECT_EQ(fake_stop_machine, before + 1);
	EXPECT_FALSE(mtrr_aps_delayed_init);
}
