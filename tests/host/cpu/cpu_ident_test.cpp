/*
 * Generic identification: vendor detection, the CPUID decoders, the
 * capability words, the brand string, the overrides of the boot options and
 * the speculation-bug lists.
 */
#include <gtest/gtest.h>

#include "common/printk_host.h"
#include "fake_cpu_hw.h"

namespace {

class Ident : public ::testing::Test {
protected:
	void SetUp() override { fake_reset(); }
	void TearDown() override { fake_reset(); }
};

bool has(unsigned int bit) { return cpu_has(&boot_cpu_data, bit); }

TEST_F(Ident, VendorStringPicksDriver)
{
	const struct {
		const char *vendor;
		int number;
		const struct cpu_dev *dev;
	} cases[] = {
		{ "GenuineIntel", X86_VENDOR_INTEL, &intel_cpu_dev },
		{ "AuthenticAMD", X86_VENDOR_AMD, &amd_cpu_dev },
		{ "CentaurHauls", X86_VENDOR_CENTAUR, &centaur_cpu_dev },
		{ "CyrixInstead", X86_VENDOR_UNKNOWN, &default_cpu },
		{ "GenuineInte", X86_VENDOR_UNKNOWN, &default_cpu },
	};
	for (const auto &tc : cases) {
		fake_reset();
		set_vendor(tc.vendor, 1, 0);
		early_cpu_init();
		EXPECT_EQ(boot_cpu_data.x86_vendor, tc.number) << tc.vendor;
		EXPECT_EQ(this_cpu, tc.dev) << tc.vendor;
		EXPECT_STREQ(boot_cpu_data.x86_vendor_id, tc.vendor);
	}
	/* The three drivers in table order. */
	EXPECT_EQ(cpu_devs[0], &intel_cpu_dev);
	EXPECT_EQ(cpu_devs[1], &amd_cpu_dev);
	EXPECT_EQ(cpu_devs[2], &centaur_cpu_dev);
	EXPECT_EQ(cpu_devs[3], nullptr);
}

TEST_F(Ident, UnknownVendorWarnsOncePerBoot)
{
	auto count = [] {
		int n = 0;
		for (const auto &l : log_texts())
			n += l == "CPU: vendor_id 'UnknownVndr!' unknown, using generic init.";
		return n;
	};
	set_vendor("UnknownVndr!", 1, 0);
	early_cpu_init();
	int first = count();
	/* At most once per boot (another test of this process may have printed it). */
	EXPECT_LE(first, 1);
	if (first)
		EXPECT_TRUE(log_has("CPU: Your system may be unstable."));
	identify_cpu(&boot_cpu_data);
	EXPECT_EQ(count(), first);
	EXPECT_EQ(boot_cpu_data.x86_vendor, X86_VENDOR_UNKNOWN);
	EXPECT_EQ(this_cpu, &default_cpu);
}

TEST_F(Ident, FamilyModelSteppingAndClflush)
{
	const struct {
		uint32_t sig, ebx, edx;
		int family, model, stepping, clflush;
	} cases[] = {
		{ make_sig(6, 0x3c, 3), 0x0800, 1U << 19, 6, 0x3c, 3, 64 },
		{ make_sig(0x17, 0x01, 2), 0x1000, 1U << 19, 0x17, 1, 2, 128 },
		/* Extended model is ignored below family 6. */
		{ 0x00010543, 0x0800, 1U << 19, 5, 4, 3, 64 },
		/* Without CLFLUSH the line size keeps its default. */
		{ make_sig(6, 0x1a, 5), 0x1000, 0, 6, 0x1a, 5, 64 },
	};
	for (const auto &tc : cases) {
		fake_reset();
		set_vendor("GenuineIntel", 1, 0);
		set_leaf(1, tc.sig, tc.ebx, 0, tc.edx);
		early_cpu_init();
		EXPECT_EQ(boot_cpu_data.x86, tc.family);
		EXPECT_EQ(boot_cpu_data.x86_model, tc.model);
		EXPECT_EQ(boot_cpu_data.x86_mask, tc.stepping);
		EXPECT_EQ(boot_cpu_data.x86_clflush_size, tc.clflush);
		EXPECT_EQ(boot_cpu_data.x86_cache_alignment, tc.clflush);
	}

	/* No CPUID level 1: family 4. */
	fake_reset();
	set_vendor("GenuineIntel", 0, 0);
	early_cpu_init();
	EXPECT_EQ(boot_cpu_data.x86, 4);
}

TEST_F(Ident, ExtendedLeavesNeedAValidRange)
{
	const struct {
		uint32_t max_ext;
		bool words_1_6;
	} cases[] = {
		{ 0x80000000, false },
		{ 0x80000001, true },
		{ 0x12345678, false },
		{ 0x8001ffff, false }, /* above the 0x8000xxxx range */
	};
	for (const auto &tc : cases) {
		fake_reset();
		set_vendor("AuthenticAMD", 1, tc.max_ext);
		set_leaf(0x80000001, 0, 0, 1U << 0, 1U << 29);
		struct cpuinfo_x86 c = {};
		cpu_detect(&c);
		get_cpu_cap(&c);
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_LM), tc.words_1_6) << std::hex << tc.max_ext;
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_LAHF_LM), tc.words_1_6) << std::hex << tc.max_ext;
	}
}

TEST_F(Ident, CapabilityWordsAreReplacedNotMerged)
{
	set_vendor("GenuineIntel", 7, 0x80000008);
	set_feature_leaf_bit(X86_FEATURE_AVX2);
	set_leaf(0x80000008, 0x3027, 0, 0, 0);
	struct cpuinfo_x86 c = {};
	cpu_detect(&c);
	get_cpu_cap(&c);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_AVX2));
	EXPECT_EQ(c.x86_phys_bits, 0x27);
	EXPECT_EQ(c.x86_virt_bits, 0x30);

	set_cpu_cap(&c, X86_FEATURE_SMAP); /* word 9, not reported by leaf 7 */
	get_cpu_cap(&c);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_SMAP));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_AVX2));
}

TEST_F(Ident, SpeculationControlImpliesWord13Bits)
{
	set_vendor("GenuineIntel", 7, 0x80000008);
	set_feature_leaf_bit(X86_FEATURE_SPEC_CTRL);
	struct cpuinfo_x86 c = {};
	cpu_detect(&c);
	get_cpu_cap(&c);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_IBRS));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_IBPB));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_STIBP));

	set_feature_leaf_bit(X86_FEATURE_INTEL_STIBP);
	get_cpu_cap(&c);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_STIBP));
}

TEST_F(Ident, CacheMonitoringLeaves)
{
	set_vendor("GenuineIntel", 0xf, 0);
	set_leaf(0xf, 0, 0, 0x7f, 0, 1U << 1);           /* cqm_llc, max RMID 127 */
	set_leaf(0xf, 1, 0, 64, 0xbf, 1U << 0);          /* occupancy: RMID 191, scale 64 */
	struct cpuinfo_x86 c = {};
	cpu_detect(&c);
	get_cpu_cap(&c);
	EXPECT_EQ(c.x86_cache_max_rmid, 0xbf);
	EXPECT_EQ(c.x86_cache_occ_scale, 64);

	fake_reset();
	set_vendor("GenuineIntel", 0xf, 0);
	c = {};
	cpu_detect(&c);
	get_cpu_cap(&c);
	EXPECT_EQ(c.x86_cache_max_rmid, -1);
	EXPECT_EQ(c.x86_cache_occ_scale, -1);
}

TEST_F(Ident, BrandString)
{
	const struct {
		const char *brand; /* nullptr: no brand leaves */
		const char *model_id;
	} cases[] = {
		{ "  Intel(R) Xeon(R) CPU  ", "Intel(R) Xeon(R) CPU" },
		{ "AMD EPYC Processor", "AMD EPYC Processor" },
		{ "        ", " " },
		{ nullptr, "06/1a" },
	};
	for (const auto &tc : cases) {
		fake_reset();
		set_vendor("GenuineIntel", 1, tc.brand ? 0x80000004 : 0x80000001);
		set_leaf(1, make_sig(6, 26, 5), 0, 0, 0);
		if (tc.brand)
			set_brand(tc.brand);
		early_cpu_init();
		identify_cpu(&boot_cpu_data);
		EXPECT_STREQ(boot_cpu_data.x86_model_id, tc.model_id) << (tc.brand ? tc.brand : "none");
	}
}

TEST_F(Ident, FullBrandStringIsTerminated)
{
	set_vendor("GenuineIntel", 1, 0x80000004);
	set_brand(std::string(48, 'x'));
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_EQ(strlen(boot_cpu_data.x86_model_id), 48u);
}

TEST_F(Ident, IdentifyHaswellSetsProtectionsAndKernelBits)
{
	make_intel_haswell();
	early_cpu_init();
	identify_boot_cpu();

	EXPECT_EQ(boot_cpu_data.x86_vendor, X86_VENDOR_INTEL);
	EXPECT_EQ(boot_cpu_data.x86, 6);
	EXPECT_EQ(boot_cpu_data.x86_model, 0x3c);
	EXPECT_EQ(boot_cpu_data.microcode, 1u);
	EXPECT_TRUE(has(X86_FEATURE_NOPL));
	EXPECT_TRUE(has(X86_FEATURE_ALWAYS));
	EXPECT_TRUE(has(X86_FEATURE_CONSTANT_TSC));
	EXPECT_TRUE(has(X86_FEATURE_REP_GOOD));
	EXPECT_TRUE(has(X86_FEATURE_LFENCE_RDTSC));
	EXPECT_TRUE(has(X86_FEATURE_INVPCID_SINGLE));
	EXPECT_TRUE(has(X86_BUG_CPU_MELTDOWN));
	EXPECT_TRUE(has(X86_BUG_SPECTRE_V1));
	EXPECT_TRUE(has(X86_BUG_SPECTRE_V2));
	EXPECT_EQ(hw().cr4 & (X86_CR4_SMEP | X86_CR4_SMAP | X86_CR4_PCIDE), X86_CR4_SMEP | X86_CR4_PCIDE);
	EXPECT_EQ(boot_cpu_data.x86_phys_bits, 40);
	EXPECT_TRUE(log_has("Last level iTLB entries: 4KB 0, 2MB 0, 4MB 0"));
	EXPECT_TRUE(log_has("Last level dTLB entries: 4KB 0, 2MB 0, 4MB 0, 1GB 0"));
}

TEST_F(Ident, PcidNeedsGlobalPages)
{
	set_vendor("GenuineIntel", 1, 0);
	set_feature_leaf_bit(X86_FEATURE_PCID);
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_FALSE(has(X86_FEATURE_PCID));
	EXPECT_EQ(hw().cr4 & X86_CR4_PCIDE, 0u);
}

TEST_F(Ident, ProtectionKeysAndOspke)
{
	set_vendor("GenuineIntel", 7, 0);
	set_feature_leaf_bit(X86_FEATURE_PKU);
	early_cpu_init();
	/* The processor reports OSPKE once CR4.PKE is on: the re-read must pick it up. */
	set_feature_leaf_bit(X86_FEATURE_OSPKE);
	identify_cpu(&boot_cpu_data);
	EXPECT_TRUE(hw().cr4 & X86_CR4_PKE);
	EXPECT_TRUE(has(X86_FEATURE_OSPKE));

	fake_reset();
	set_vendor("GenuineIntel", 7, 0);
	set_feature_leaf_bit(X86_FEATURE_PKU);
	early_cpu_init();
	EXPECT_EQ(run_option("nopku", ""), 1);
	EXPECT_TRUE(log_has("x86: 'nopku' specified, disabling Memory Protection Keys"));
	identify_cpu(&boot_cpu_data);
	EXPECT_FALSE(hw().cr4 & X86_CR4_PKE);
	EXPECT_TRUE(has(X86_FEATURE_PKU));
}

TEST_F(Ident, NullSelectorBug)
{
	for (bool keeps : { false, true }) {
		fake_reset();
		set_vendor("AuthenticAMD", 1, 0);
		hw().null_sel_keeps_base = keeps;
		early_cpu_init();
		identify_cpu(&boot_cpu_data);
		EXPECT_EQ(has(X86_BUG_NULL_SEG), keeps);
	}
}

TEST_F(Ident, AcSetDuringIdentificationIsFatal)
{
	set_vendor("GenuineIntel", 1, 0);
	early_cpu_init();
	hw().eflags_ac = true;
	EXPECT_DEATH(identify_cpu(&boot_cpu_data), "");
}

TEST_F(Ident, ClearcpuidOption)
{
	const struct {
		const char *value;
		int handled;
	} cases[] = {
		{ "0", 1 }, { "607", 1 }, { "608", 0 }, { "-1", 0 }, { "x", 0 },
	};
	for (const auto &tc : cases)
		EXPECT_EQ(run_option("clearcpuid=", tc.value), tc.handled) << tc.value;

	/* clearcpuid=0 removed fpu from every later identification. */
	make_intel_haswell();
	identify_cpu(&boot_cpu_data);
	EXPECT_FALSE(has(X86_FEATURE_FPU));
	struct cpuinfo_x86 other = boot_cpu_data;
	identify_cpu(&other);
	EXPECT_FALSE(cpu_has(&other, X86_FEATURE_FPU));
	EXPECT_TRUE(cpu_has(&other, X86_FEATURE_TSC));
}

TEST_F(Ident, FeatureOptions)
{
	make_intel_haswell();
	set_feature_leaf_bit(X86_FEATURE_SMAP);
	set_feature_leaf_bit(X86_FEATURE_CLFLUSHOPT);
	early_cpu_init();

	EXPECT_EQ(run_option("nosmap", ""), 1);
	EXPECT_EQ(run_option("noclflush", ""), 1);
	EXPECT_EQ(run_option("nopcid", "x"), 0);
	EXPECT_EQ(run_option("nopcid", ""), 1);
	EXPECT_TRUE(log_has("nopcid: PCID feature disabled"));
	EXPECT_EQ(run_early_option("noinvpcid", "1"), -EINVAL);
	EXPECT_EQ(run_early_option("noinvpcid", nullptr), 0);
	EXPECT_TRUE(log_has("noinvpcid: INVPCID feature disabled"));
	EXPECT_EQ(run_option("nordrand", ""), 1);

	identify_boot_cpu();
	for (unsigned int bit : { X86_FEATURE_SMAP, X86_FEATURE_CLFLUSH, X86_FEATURE_CLFLUSHOPT,
				  X86_FEATURE_PCID, X86_FEATURE_INVPCID, X86_FEATURE_RDRAND })
		EXPECT_FALSE(has(bit)) << x86_cap_flags[bit];
	EXPECT_TRUE(has(X86_FEATURE_SMEP));
	EXPECT_EQ(hw().cr4 & (X86_CR4_SMAP | X86_CR4_PCIDE), 0u);
}

TEST_F(Ident, NosmepAndMpx)
{
	const struct {
		bool force;
		bool mpx_left;
	} cases[] = { { false, false }, { true, true } };
	for (const auto &tc : cases) {
		fake_reset();
		make_intel_haswell();
		set_feature_leaf_bit(X86_FEATURE_MPX);
		early_cpu_init();
		if (tc.force)
			EXPECT_EQ(run_option("intel-skd-046-workaround=disable", ""), 1);
		EXPECT_EQ(run_option("nosmep", ""), 1);
		identify_boot_cpu();
		EXPECT_FALSE(has(X86_FEATURE_SMEP));
		EXPECT_EQ(hw().cr4 & X86_CR4_SMEP, 0u);
		EXPECT_EQ(has(X86_FEATURE_MPX), tc.mpx_left);
		EXPECT_EQ(log_has("x86/mpx: Disabling MPX since SMEP not present"), !tc.mpx_left);
	}
}

TEST_F(Ident, NompxNeedsTheExactName)
{
	set_vendor("GenuineIntel", 7, 0);
	early_cpu_init();
	EXPECT_EQ(run_option("nompx", ""), 1); /* no MPX: handled, silent */
	EXPECT_TRUE(log_texts().empty());

	set_feature_leaf_bit(X86_FEATURE_MPX);
	set_feature_leaf_bit(X86_FEATURE_SMEP); /* MPX is only kept together with SMEP */
	early_cpu_init();
	EXPECT_EQ(run_option("nompx", "=1"), 0);
	EXPECT_TRUE(has(X86_FEATURE_MPX));
	EXPECT_EQ(run_option("nompx", ""), 1);
	EXPECT_FALSE(has(X86_FEATURE_MPX));
	EXPECT_TRUE(log_has("nompx: Intel Memory Protection Extensions (MPX) disabled"));
}

TEST_F(Ident, ShowMsrOption)
{
	EXPECT_EQ(run_option("show_msr=", "0"), 1);
	EXPECT_EQ(show_msr, 0);
	EXPECT_EQ(run_option("show_msr=", "x"), 1);
	EXPECT_EQ(show_msr, 0);
	EXPECT_EQ(run_option("show_msr=", "2"), 1);
	EXPECT_EQ(show_msr, 2);
}

TEST_F(Ident, SpeculationBugLists)
{
	const struct {
		const char *vendor;
		uint32_t sig;
		bool arch_cap_rdcl_no;
		bool meltdown, spectre;
	} cases[] = {
		{ "GenuineIntel", make_sig(6, 0x3c, 1), false, true, true },
		{ "GenuineIntel", make_sig(6, 0x3c, 1), true, false, true },
		{ "GenuineIntel", make_sig(6, 28, 2), false, false, false }, /* Bonnell */
		{ "GenuineIntel", make_sig(5, 2, 1), false, false, false },
		{ "AuthenticAMD", make_sig(0x17, 1, 2), false, false, true },
		{ "AuthenticAMD", make_sig(4, 1, 1), false, false, false }, /* any vendor, family 4 */
		{ "CentaurHauls", make_sig(5, 8, 1), false, false, false },
		{ "CentaurHauls", make_sig(6, 15, 1), false, true, true },
	};
	for (const auto &tc : cases) {
		fake_reset();
		set_vendor(tc.vendor, 7, 0);
		set_leaf(1, tc.sig, 0, 0, 0);
		if (tc.arch_cap_rdcl_no) {
			set_feature_leaf_bit(X86_FEATURE_ARCH_CAPABILITIES);
			hw().msrs[MSR_ARCH_CAPABILITIES] = 1;
		}
		early_cpu_init();
		SCOPED_TRACE(std::string(tc.vendor) + " " + std::to_string(tc.sig));
		EXPECT_EQ(has(X86_BUG_CPU_MELTDOWN), tc.meltdown);
		EXPECT_EQ(has(X86_BUG_SPECTRE_V1), tc.spectre);
		EXPECT_EQ(has(X86_BUG_SPECTRE_V2), tc.spectre);
		/* Forced: they survive a full identification. */
		identify_cpu(&boot_cpu_data);
		EXPECT_EQ(has(X86_BUG_SPECTRE_V2), tc.spectre);
	}
}

TEST_F(Ident, SecondaryNarrowsTheSystemSet)
{
	make_intel_haswell();
	early_cpu_init();
	identify_boot_cpu();
	ASSERT_TRUE(has(X86_FEATURE_AVX2));

	/* A second processor without AVX2 but with an extra bug of the boot processor's. */
	hw().leaves[{ 7, 0 }].ebx &= ~(1U << (X86_FEATURE_AVX2 % 32));
	struct cpuinfo_x86 c = boot_cpu_data;
	c.cpu_index = 1;
	identify_secondary_cpu(&c);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_AVX2));
	EXPECT_FALSE(has(X86_FEATURE_AVX2));
	EXPECT_TRUE(cpu_has(&c, X86_BUG_SPECTRE_V2));
	EXPECT_DEATH(identify_secondary_cpu(&boot_cpu_data), "");
}

TEST_F(Ident, CpuidLevelDependencies)
{
	set_vendor("GenuineIntel", 4, 0);
	set_feature_leaf_bit(X86_FEATURE_MWAIT);
	set_feature_leaf_bit(X86_FEATURE_XSAVE);
	set_feature_leaf_bit(X86_FEATURE_SSE);
	struct cpuinfo_x86 c = {};
	cpu_detect(&c);
	get_cpu_cap(&c);
	filter_cpuid_features(&c, false);
	EXPECT_TRUE(log_texts().empty());
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_MWAIT));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_XSAVE));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_SSE));

	get_cpu_cap(&c);
	filter_cpuid_features(&c, true);
	EXPECT_TRUE(log_has("CPU: CPU feature monitor disabled, no CPUID level 0x5"));
	EXPECT_TRUE(log_has("CPU: CPU feature xsave disabled, no CPUID level 0xd"));
}

TEST_F(Ident, MatchTable)
{
	make_intel_haswell();
	early_cpu_init();

	const struct x86_cpu_id any[] = { { X86_VENDOR_ANY, 0, 0, 0, 1 }, {} };
	const struct x86_cpu_id none[] = { {} };
	const struct x86_cpu_id amd_only[] = { { X86_VENDOR_AMD, 0, 0, 0, 1 }, {} };
	const struct x86_cpu_id intel_is_zero[] = { { X86_VENDOR_INTEL, 6, 0x3d, 0, 1 },
						    { X86_VENDOR_INTEL, 6, 0x3c, 0, 2 },
						    { X86_VENDOR_INTEL, 6, 0x3c, 0, 3 }, {} };
	const struct x86_cpu_id by_feature[] = { X86_FEATURE_MATCH(X86_FEATURE_SVM),
						 { X86_VENDOR_ANY, 0, 0, X86_FEATURE_AVX2, 7 }, {} };

	EXPECT_EQ(x86_match_cpu(any), &any[0]);
	EXPECT_EQ(x86_match_cpu(none), nullptr);
	EXPECT_EQ(x86_match_cpu(amd_only), nullptr);
	EXPECT_EQ(x86_match_cpu(intel_is_zero), &intel_is_zero[1]);
	EXPECT_EQ(x86_match_cpu(by_feature), &by_feature[1]);
}

TEST_F(Ident, ScatteredFeaturesNeedTheirRange)
{
	const struct {
		uint32_t max_ext;
		bool cpb;
	} cases[] = { { 0x80000007, true }, { 0x80000006, false }, { 0x90000000, false } };
	for (const auto &tc : cases) {
		fake_reset();
		set_vendor("AuthenticAMD", 6, tc.max_ext);
		set_leaf(6, 0, 0, 1U << 3, 0);         /* epb */
		set_leaf(0x80000007, 0, 0, 0, 1U << 9); /* cpb */
		struct cpuinfo_x86 c = {};
		cpu_detect(&c);
		get_cpu_cap(&c);
		EXPECT_TRUE(cpu_has(&c, X86_FEATURE_EPB));
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_CPB), tc.cpb) << std::hex << tc.max_ext;
	}
}

TEST_F(Ident, ExtendedTopology)
{
	set_vendor("GenuineIntel", 0xb, 0);
	set_leaf(0xb, 0, 1, 2, 0x100, 0x13);     /* threads: shift 1, 2 siblings; APIC id 0x13 */
	set_leaf(0xb, 1, 4, 8, 0x201, 0x13);     /* cores: shift 4, 8 logical per package */
	struct cpuinfo_x86 c = {};
	cpu_detect(&c);
	detect_extended_topology(&c);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_XTOPOLOGY));
	EXPECT_EQ(c.initial_apicid, 0x13);
	EXPECT_EQ(smp_num_siblings, 2);
	EXPECT_EQ(c.x86_max_cores, 4);
	EXPECT_EQ(c.cpu_core_id, (0x13 >> 1) & 0x7);
	EXPECT_EQ(c.phys_proc_id, 0x13 >> 4);
	EXPECT_EQ(c.apicid, 0x13);

	/* A first sub-leaf of core type is not extended topology. */
	fake_reset();
	set_vendor("GenuineIntel", 0xb, 0);
	set_leaf(0xb, 0, 4, 8, 0x200, 0x13);
	c = {};
	cpu_detect(&c);
	detect_extended_topology(&c);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_XTOPOLOGY));

	/* A thread level without threads does not divide by zero. */
	fake_reset();
	set_vendor("GenuineIntel", 0xb, 0);
	set_leaf(0xb, 0, 1, 0x10000, 0x100, 0x2);
	c = {};
	cpu_detect(&c);
	detect_extended_topology(&c);
	EXPECT_EQ(c.x86_max_cores, 0);

	/*
	 * Thread levels with no end: the walk stops after the last level a
	 * sub-leaf can number (256), keeping the thread level's counts.
	 */
	fake_reset();
	set_vendor("GenuineIntel", 0xb, 0);
	for (uint32_t sub = 0; sub < 1000; sub++)
		set_leaf(0xb, sub, 1, 2, 0x100 | (sub & 0xff), 0x13);
	c = {};
	cpu_detect(&c);
	detect_extended_topology(&c);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_XTOPOLOGY));
	EXPECT_LE(hw().cpuid_calls[0xb], 256);
	EXPECT_EQ(c.x86_max_cores, 1);
	EXPECT_EQ(c.phys_proc_id, 0x13 >> 1);
}

TEST_F(Ident, HyperThreadingFromLeaf1)
{
	set_vendor("GenuineIntel", 1, 0);
	set_leaf(1, make_sig(6, 0x1a, 5), 0x05040000 | 0x0800, 0, 1U << 28); /* 4 logical, APIC id 5 */
	struct cpuinfo_x86 c = {};
	cpu_detect(&c);
	get_cpu_cap(&c);
	c.initial_apicid = 5;
	c.x86_max_cores = 2;
	detect_ht(&c);
	EXPECT_EQ(smp_num_siblings, 2);
	EXPECT_EQ(c.phys_proc_id, 5 >> 2);
	EXPECT_EQ(c.cpu_core_id, (5 >> 1) & 1);
}

TEST_F(Ident, RdrandThatNeverWorksIsDropped)
{
	const struct {
		int failures;
		bool kept;
	} cases[] = { { 0, true }, { 9, true }, { 10, false } };
	for (const auto &tc : cases) {
		fake_reset();
		hw().rdrand_failures = tc.failures;
		struct cpuinfo_x86 c = {};
		set_cpu_cap(&c, X86_FEATURE_RDRAND);
		x86_init_rdrand(&c);
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_RDRAND), tc.kept) << tc.failures;
	}
}

} // namespace
