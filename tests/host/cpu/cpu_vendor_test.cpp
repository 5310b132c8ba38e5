/*
 * The vendor drivers (Intel, AMD, Centaur) and hypervisor selection over the
 * fake processor.
 */
#include <gtest/gtest.h>

#include "common/printk_host.h"
#include "fake_cpu_hw.h"

namespace {

class Vendor : public ::testing::Test {
protected:
	void SetUp() override { fake_reset(); }
	void TearDown() override { fake_reset(); }
};

bool has(unsigned int bit) { return cpu_has(&boot_cpu_data, bit); }

void intel_model(unsigned int model, unsigned int stepping, uint32_t ucode)
{
	make_intel_haswell();
	hw().leaves[{ 1, 0 }].eax = make_sig(6, model, stepping);
	hw().ucode_rev = ucode;
}

TEST_F(Vendor, IntelBrokenSpectreMicrocode)
{
	const struct {
		unsigned int model, stepping;
		uint32_t ucode;
		bool disabled;
	} cases[] = {
		{ 0x9e, 0x0a, 0x84, true },
		{ 0x9e, 0x0a, 0x85, false },
		{ 0x2d, 0x07, 0x712, true },   /* last row of the table */
		{ 0x55, 0x04, 0x0200003c, true },
		{ 0x55, 0x05, 0x1, false },    /* stepping not listed */
	};
	for (const auto &tc : cases) {
		fake_reset();
		intel_model(tc.model, tc.stepping, tc.ucode);
		set_feature_leaf_bit(X86_FEATURE_SPEC_CTRL);
		set_feature_leaf_bit(X86_FEATURE_INTEL_STIBP);
		early_cpu_init();
		identify_boot_cpu();
		SCOPED_TRACE(::testing::Message() << std::hex << tc.model << "/" << tc.stepping << "/" << tc.ucode);
		for (unsigned int bit : { X86_FEATURE_IBRS, X86_FEATURE_IBPB, X86_FEATURE_STIBP,
					  X86_FEATURE_SPEC_CTRL, X86_FEATURE_INTEL_STIBP })
			EXPECT_EQ(has(bit), !tc.disabled) << bit;
		EXPECT_EQ(log_has("Intel Spectre v2 broken microcode detected; disabling Speculation Control"),
			  tc.disabled);
		/* Setup-cleared: a second processor does not get them back. */
		struct cpuinfo_x86 c = boot_cpu_data;
		identify_cpu(&c);
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_IBRS), !tc.disabled);
	}
}

TEST_F(Vendor, IntelErrataAndFirmwareSettings)
{
	/* Atom PSE erratum. */
	intel_model(0x1c, 2, 0x20d);
	set_feature_leaf_bit(X86_FEATURE_PSE);
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_FALSE(has(X86_FEATURE_PSE));
	EXPECT_TRUE(log_has("Atom PSE erratum detected, BIOS microcode update recommended"));

	/* Fast strings off in firmware: no rep_good and no erms anywhere. */
	fake_reset();
	make_intel_haswell();
	hw().msrs[MSR_MISC_ENABLE] = 0;
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_TRUE(log_has("Disabled fast string operations"));
	EXPECT_FALSE(has(X86_FEATURE_REP_GOOD));
	EXPECT_FALSE(has(X86_FEATURE_ERMS));

	/* A CPUID level capped by firmware is lifted and re-read. */
	fake_reset();
	make_intel_haswell();
	hw().leaves[{ 0, 0 }].eax = 2;
	hw().msrs[MSR_MISC_ENABLE] = MSR_MISC_ENABLE_FAST_STRING | (1ULL << 22);
	early_cpu_init();
	EXPECT_EQ(boot_cpu_data.cpuid_level, 2); /* the fake keeps reporting 2 */
	EXPECT_FALSE(hw().msrs[MSR_MISC_ENABLE] & (1ULL << 22));

	/* Older family-6 models lose PAT; model 5 family 9 loses PGE everywhere. */
	fake_reset();
	intel_model(14, 1, 0);
	early_cpu_init();
	EXPECT_FALSE(has(X86_FEATURE_PAT));
	fake_reset();
	make_intel_haswell();
	hw().leaves[{ 1, 0 }].eax = make_sig(5, 9, 0);
	early_cpu_init();
	EXPECT_TRUE(log_has("Disabling PGE capability bit"));
	EXPECT_FALSE(has(X86_FEATURE_PGE));
}

TEST_F(Vendor, IntelPerformanceEnergyBias)
{
	make_intel_haswell();
	set_leaf(6, 0, 0, 1U << 3, 0); /* epb */
	hw().msrs[MSR_ENERGY_PERF_BIAS] = 0xf0;
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_EQ(hw().msrs[MSR_ENERGY_PERF_BIAS], 0xf6u);
	EXPECT_TRUE(log_has("ENERGY_PERF_BIAS: Set to 'normal', was 'performance'"));
}

TEST_F(Vendor, IntelVmxCapabilities)
{
	make_intel_haswell();
	set_feature_leaf_bit(X86_FEATURE_VMX);
	hw().msrs[0x482] = (1ULL << 31 | 1ULL << 21) << 32; /* secondary controls, TPR shadow */
	hw().msrs[0x48b] = (1ULL << 0 | 1ULL << 1) << 32;   /* APIC access, EPT */
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_TRUE(has(X86_FEATURE_TPR_SHADOW));
	EXPECT_TRUE(has(X86_FEATURE_FLEXPRIORITY));
	EXPECT_TRUE(has(X86_FEATURE_EPT));
	EXPECT_FALSE(has(X86_FEATURE_VPID));
	EXPECT_FALSE(has(X86_FEATURE_VNMI));
}

TEST_F(Vendor, IntelLeaf2Tlb)
{
	const struct {
		uint32_t eax, ebx, ecx, edx;
		uint16_t lli_4k, lli_2m, lli_4m, lld_4k, lld_2m, lld_4m, lld_1g;
	} cases[] = {
		/* 0xc1: every 4K/2M/4M counter to 1024; AL itself (0x01) is not a descriptor. */
		{ 0x0000c101, 0, 0, 0, 1024, 1024, 1024, 1024, 1024, 1024, 0 },
		/* Unknown (0xff) and null descriptors change nothing. */
		{ 0x00ff0001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
		/* A register with bit 31 set is ignored. */
		{ 0x00000001, 0x80000063, 0x00000063, 0, 0, 0, 0, 0, 0, 0, 4 },
		/* Larger counts win: 0x5d (D4K4M 256) then 0x03 (D4K 64). */
		{ 0x035d0001, 0, 0, 0x0000b1, 0, 4, 4, 256, 0, 256, 0 },
	};
	for (const auto &tc : cases) {
		fake_reset();
		set_vendor("GenuineIntel", 2, 0);
		set_leaf(2, tc.eax, tc.ebx, tc.ecx, tc.edx);
		early_cpu_init();
		intel_detect_tlb(&boot_cpu_data);
		SCOPED_TRACE(::testing::Message() << std::hex << tc.eax);
		EXPECT_EQ(tlb_lli_4k, tc.lli_4k);
		EXPECT_EQ(tlb_lli_2m, tc.lli_2m);
		EXPECT_EQ(tlb_lli_4m, tc.lli_4m);
		EXPECT_EQ(tlb_lld_4k, tc.lld_4k);
		EXPECT_EQ(tlb_lld_2m, tc.lld_2m);
		EXPECT_EQ(tlb_lld_4m, tc.lld_4m);
		EXPECT_EQ(tlb_lld_1g, tc.lld_1g);
	}
}

TEST_F(Vendor, AmdTlb)
{
	const struct {
		unsigned int family, model;
		uint32_t l1_eax, l2_eax, l2_ebx;
		uint16_t lli_4k, lld_4k, lli_2m, lli_4m, lld_2m, lld_4m;
	} cases[] = {
		{ 0x15, 0x01, 0x00200040, 0x00400000, 0x02000200, 512, 512, 1024, 512, 64, 32 },
		{ 0x17, 0x01, 0x00200040, 0x00400000, 0x02000200, 512, 512, 0x40, 0x20, 64, 32 },
		/* K8 takes the large-page sizes from the L1 leaf with 8-bit fields. */
		{ 0x0f, 0x05, 0x00080008, 0x00400000, 0x02000200, 512, 512, 8, 4, 8, 4 },
	};
	for (const auto &tc : cases) {
		fake_reset();
		set_vendor("AuthenticAMD", 1, 0x80000006);
		set_leaf(1, make_sig(tc.family, tc.model, 0), 0, 0, 0);
		set_leaf(0x80000005, tc.l1_eax, 0, 0, 0);
		set_leaf(0x80000006, tc.l2_eax, tc.l2_ebx, 0, 0);
		struct cpuinfo_x86 c = {};
		cpu_detect(&c);
		get_cpu_cap(&c);
		cpu_detect_tlb_amd(&c);
		SCOPED_TRACE(::testing::Message() << std::hex << tc.family);
		EXPECT_EQ(tlb_lli_4k, tc.lli_4k);
		EXPECT_EQ(tlb_lld_4k, tc.lld_4k);
		EXPECT_EQ(tlb_lli_2m, tc.lli_2m);
		EXPECT_EQ(tlb_lli_4m, tc.lli_4m);
		EXPECT_EQ(tlb_lld_2m, tc.lld_2m);
		EXPECT_EQ(tlb_lld_4m, tc.lld_4m);
	}
}

/* Family 15h aligns mappings by the size of an instruction-cache way. */
TEST_F(Vendor, AmdFamily15hMappingAlignment)
{
	const struct {
		unsigned int family;
		uint32_t l1_edx; /* size in KiB in bits 31-24, associativity in bits 23-16 */
		int flags;
		unsigned long mask;
	} cases[] = {
		{ 0x15, 0x40020140, ALIGN_VA_32 | ALIGN_VA_64, 0x7000 }, /* 64 KiB, 2 ways: 32 KiB */
		{ 0x15, 0x40040140, ALIGN_VA_32 | ALIGN_VA_64, 0x3000 }, /* 4 ways: 16 KiB */
		{ 0x15, 0x20020140, ALIGN_VA_32 | ALIGN_VA_64, 0x3000 },
		{ 0x15, 0x02020140, ALIGN_VA_32 | ALIGN_VA_64, 0 },      /* a way smaller than a page */
		{ 0x15, 0x40000140, -1, 0 },                             /* no associativity given */
		{ 0x17, 0x40020140, -1, 0 },
	};
	for (const auto &tc : cases) {
		fake_reset();
		make_amd_epyc();
		hw().leaves[{ 1, 0 }].eax = make_sig(tc.family, 0x2, 0);
		set_leaf(0x80000005, 0, 0, 0, tc.l1_edx);
		hw().random_int = 0xabcdef12;
		early_cpu_init();
		identify_boot_cpu();
		SCOPED_TRACE(::testing::Message() << std::hex << tc.family << " " << tc.l1_edx);
		EXPECT_EQ(va_align.flags, tc.flags);
		EXPECT_EQ(va_align.mask, tc.mask);
		EXPECT_EQ(va_align.bits, 0xabcdef12UL & tc.mask);
	}
}

TEST_F(Vendor, AmdEpycTopologyAndFlags)
{
	make_amd_epyc();
	hw().leaves[{ 1, 0 }].ebx |= 3U << 24; /* APIC id 3 */
	hw().hard_apicid = 3;
	early_cpu_init();
	identify_boot_cpu();

	EXPECT_EQ(boot_cpu_data.x86_vendor, X86_VENDOR_AMD);
	EXPECT_EQ(boot_cpu_data.x86, 0x17);
	EXPECT_EQ(boot_cpu_data.x86_max_cores, 4);
	EXPECT_EQ(boot_cpu_data.x86_coreid_bits, 2);
	EXPECT_EQ(boot_cpu_data.apicid, 3);
	EXPECT_EQ(boot_cpu_data.phys_proc_id, 0);
	EXPECT_EQ(boot_cpu_data.cpu_core_id, 0); /* from leaf 0x8000001E on family 17h */
	EXPECT_EQ(amd_get_nodes_per_socket(), 1u);
	for (unsigned int bit : { X86_FEATURE_SYSCALL32, X86_FEATURE_VMMCALL, X86_FEATURE_EXTD_APICID,
				  X86_FEATURE_REP_GOOD, X86_FEATURE_K8, X86_FEATURE_ARAT,
				  X86_FEATURE_3DNOWPREFETCH, X86_BUG_FXSAVE_LEAK, X86_BUG_SYSRET_SS_ATTRS,
				  X86_BUG_SPECTRE_V2, X86_FEATURE_SMAP })
		EXPECT_TRUE(has(bit)) << bit;
	EXPECT_FALSE(has(X86_BUG_CPU_MELTDOWN));
	EXPECT_EQ(hw().cr4 & (X86_CR4_SMEP | X86_CR4_SMAP), X86_CR4_SMEP | X86_CR4_SMAP);
	/* The fake's DE_CFG keeps bit 1 once set: LFENCE serialises. */
	EXPECT_TRUE(has(X86_FEATURE_LFENCE_RDTSC));
	EXPECT_FALSE(has(X86_FEATURE_MFENCE_RDTSC));
}

/*
 * Two threads per core but one thread in the package (as a hypervisor may
 * report): the core count divides down to 0, and hyper-threading set-up
 * must not divide by it.
 */
TEST_F(Vendor, AmdMoreThreadsPerCoreThanThreads)
{
	make_amd_epyc();
	set_feature_leaf_bit(X86_FEATURE_HT);
	hw().leaves[{ 1, 0 }].ebx |= (2U << 16) | (3U << 24); /* 2 logical, APIC id 3 */
	hw().hard_apicid = 3;
	hw().leaves[{ 0x80000008, 0 }].ecx = 0;      /* one thread in the package */
	hw().leaves[{ 0x8000001e, 0 }].ebx = 1U << 8; /* two threads per core */
	early_cpu_init();
	identify_boot_cpu();
	EXPECT_EQ(smp_num_siblings, 2);
	EXPECT_EQ(boot_cpu_data.phys_proc_id, 3 >> 1);
	EXPECT_EQ(boot_cpu_data.cpu_core_id, 0);
}

TEST_F(Vendor, AmdLfenceNotSerialising)
{
	make_amd_epyc();
	hw().faulting.insert(0xc0011029);
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_TRUE(has(X86_FEATURE_MFENCE_RDTSC));
	EXPECT_FALSE(has(X86_FEATURE_LFENCE_RDTSC));
}

TEST_F(Vendor, ConstantRateTscMakesTheSchedulerClockStable)
{
	/* Only the invariant-TSC bit (power leaf bit 8) vouches for the scheduler clock. */
	const struct {
		const char *what;
		bool amd, invariant, unstable;
		bool constant; /* constant_tsc afterwards */
		int calls;
	} cases[] = {
		{ "Intel with invariant TSC", false, true, false, true, 1 },
		{ "AMD with invariant TSC", true, true, false, true, 1 },
		{ "Intel, TSC already found unstable", false, true, true, true, 0 },
		{ "AMD without invariant TSC (emulators)", true, false, false, false, 0 },
		{ "Intel without invariant TSC: constant by model only", false, false, false, true, 0 },
	};
	for (const auto &tc : cases) {
		fake_reset();
		if (tc.amd)
			make_amd_epyc();
		else
			make_intel_haswell();
		set_leaf(0x80000007, 0, 0, 0, tc.invariant ? 1U << 8 : 0);
		hw().tsc_unstable = tc.unstable;
		early_cpu_init();
		EXPECT_EQ(has(X86_FEATURE_CONSTANT_TSC), tc.constant) << tc.what;
		EXPECT_EQ(hw().sched_clock_stable_calls, tc.calls) << tc.what;
	}
}

TEST_F(Vendor, AmdK8)
{
	set_vendor("AuthenticAMD", 1, 0x80000001);
	set_leaf(1, make_sig(0xf, 0x5, 1), 0, 0, 0);
	set_leaf(0x80000001, 0, 0, 1U << 0, 0); /* lahf_lm */
	hw().msrs[0xc001100d] = 1ULL << 32;
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_STREQ(boot_cpu_data.x86_model_id, "Hammer");
	EXPECT_FALSE(has(X86_FEATURE_LAHF_LM));
	EXPECT_EQ(hw().msrs[0xc001100d], 0u);
	EXPECT_TRUE(has(X86_BUG_SWAPGS_FENCE));
	EXPECT_TRUE(hw().msrs[0xc0010015] & (1ULL << 6));
	/* Erratum 400 by model range: model 5 stepping 1 (0x051) is below 0x412. */
	EXPECT_FALSE(has(X86_BUG_AMD_E400));
}

TEST_F(Vendor, AmdErratum400)
{
	const struct {
		unsigned int family, model, stepping;
		bool osvw;
		uint64_t osvw_len, osvw_status;
		bool affected;
	} cases[] = {
		{ 0xf, 0x41, 0x2, false, 0, 0, true },
		{ 0xf, 0x41, 0x1, false, 0, 0, false },
		{ 0x10, 0x2, 0x1, false, 0, 0, true },
		{ 0x10, 0x2, 0x0, false, 0, 0, false },
		/* The OS-visible workaround registers decide when they cover id 1. */
		{ 0x10, 0x2, 0x1, true, 2, 0, false },
		{ 0x17, 0x1, 0x1, true, 2, 1ULL << 1, true },
		/* Too short: back to the model ranges. */
		{ 0x17, 0x1, 0x1, true, 1, 1ULL << 1, false },
	};
	for (const auto &tc : cases) {
		fake_reset();
		set_vendor("AuthenticAMD", 1, 0x80000001);
		set_leaf(1, make_sig(tc.family, tc.model, tc.stepping), 0, 0, 0);
		if (tc.osvw)
			set_leaf(0x80000001, 0, 0, 1U << 9, 0);
		hw().msrs[0xc0010140] = tc.osvw_len;
		hw().msrs[0xc0010141] = tc.osvw_status;
		early_cpu_init();
		EXPECT_EQ(has(X86_BUG_AMD_E400), tc.affected)
			<< std::hex << tc.family << "/" << tc.model << "/" << tc.stepping;
	}
}

TEST_F(Vendor, AmdNodesPerSocketAndCoreIds)
{
	make_amd_epyc();
	hw().leaves[{ 1, 0 }].eax = make_sig(0x15, 0x2, 0);
	hw().leaves[{ 0x8000001e, 0 }] = cpuid_regs{ 0, 0x0105, 0x0101, 0 }; /* 2 nodes, node 1, cu 5, 2 threads */
	hw().leaves[{ 0x80000008, 0 }].ecx = 0x7;                          /* 8 cores */
	hw().leaves[{ 0x80000006, 0 }].edx = 1;                            /* has an L3 */
	hw().leaves[{ 1, 0 }].ebx |= 0x0d << 24;                           /* APIC id 13 */
	early_cpu_init();
	EXPECT_EQ(amd_get_nodes_per_socket(), 2u);
	identify_cpu(&boot_cpu_data);
	EXPECT_EQ(boot_cpu_data.cu_id, 5);
	EXPECT_EQ(smp_num_siblings, 2);
	EXPECT_TRUE(has(X86_FEATURE_AMD_DCM));
	/* Core 13 & 7 = 5, reduced modulo 8 / 2 nodes. */
	EXPECT_EQ(boot_cpu_data.cpu_core_id, 5 % 4);
	EXPECT_EQ(amd_get_nb_id(0), 1);
}

TEST_F(Vendor, AmdDebugAddressMasks)
{
	const struct {
		int dr;
		uint32_t msr; /* 0: nothing written */
	} cases[] = { { 0, 0xc0011027 }, { 1, 0xc0011019 }, { 3, 0xc001101b }, { 4, 0 }, { -1, 0 } };
	make_amd_epyc();
	set_feature_leaf_bit(X86_FEATURE_BPEXT);
	early_cpu_init();
	for (const auto &tc : cases) {
		hw().msr_writes.clear();
		set_dr_addr_mask(0xf0, tc.dr);
		if (tc.msr) {
			ASSERT_EQ(hw().msr_writes.size(), 1u) << tc.dr;
			EXPECT_EQ(hw().msr_writes[0].first, tc.msr);
			EXPECT_EQ(hw().msr_writes[0].second, 0xf0u);
		} else {
			EXPECT_TRUE(hw().msr_writes.empty()) << tc.dr;
		}
	}
	/* Without the feature nothing is written. */
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_BPEXT);
	hw().msr_writes.clear();
	set_dr_addr_mask(0xf0, 0);
	EXPECT_TRUE(hw().msr_writes.empty());
}

TEST_F(Vendor, CentaurEnablesPadlockUnits)
{
	set_vendor("CentaurHauls", 1, 0);
	set_leaf(1, make_sig(6, 15, 2), 0, 0, 0);
	set_leaf(0xc0000000, 0xc0000001, 0, 0, 0);
	set_leaf(0xc0000001, 0, 0, 0, 1U << 6 | 1U << 2); /* ACE and RNG present, both off */
	early_cpu_init();
	identify_cpu(&boot_cpu_data);
	EXPECT_TRUE(hw().msrs[0x1107] & (1ULL << 28));
	EXPECT_TRUE(hw().msrs[0x110b] & (1ULL << 6));
	EXPECT_TRUE(log_has("CPU: Enabled ACE h/w crypto"));
	EXPECT_TRUE(log_has("CPU: Enabled h/w RNG"));
	EXPECT_TRUE(has(X86_FEATURE_XCRYPT));
	EXPECT_TRUE(has(X86_FEATURE_CONSTANT_TSC));
	EXPECT_TRUE(has(X86_FEATURE_REP_GOOD));
	EXPECT_TRUE(has(X86_FEATURE_LFENCE_RDTSC));
	EXPECT_EQ(boot_cpu_data.x86_cache_alignment, 128);
}

void set_hypervisor_signature(const char sig[13], uint32_t max_leaf)
{
	uint32_t r[3];
	memcpy(r, sig, 12);
	set_leaf(0x40000000, max_leaf, r[0], r[1], r[2]);
}

TEST_F(Vendor, HypervisorSelection)
{
	const struct {
		const char *sig;
		uint32_t max_leaf;
		bool hypervisor_bit;
		const struct hypervisor_x86 *chosen;
	} cases[] = {
		{ "VMwareVMware", 0x40000010, true, &x86_hyper_vmware },
		{ "VMwareVMware", 0x40000010, false, nullptr },
		{ "Microsoft Hv", 0x40000005, true, &x86_hyper_ms_hyperv },
		{ "Microsoft Hv", 0x40000004, true, nullptr },
		{ "TCGTCGTCGTCG", 0x40000001, true, nullptr },
	};
	for (const auto &tc : cases) {
		fake_reset();
		make_intel_haswell();
		if (!tc.hypervisor_bit)
			hw().leaves[{ 1, 0 }].ecx &= ~(1U << 31);
		set_hypervisor_signature(tc.sig, tc.max_leaf);
		hw().backdoor[45] = cpuid_regs{ 0, 0, 100000000, 0 };
		early_cpu_init();
		init_hypervisor_platform();
		SCOPED_TRACE(::testing::Message() << tc.sig << " " << std::hex << tc.max_leaf);
		EXPECT_EQ(x86_hyper, tc.chosen);
		if (tc.chosen)
			EXPECT_TRUE(log_has(std::string("Hypervisor detected: ") + tc.chosen->name));
		else
			EXPECT_TRUE(log_texts().empty());
	}
}

/*
 * With the hypervisor bit hidden, VMware is found (at priority 1) from a
 * DMI serial number naming it and a backdoor that answers; neither alone
 * is enough, and the backdoor is not asked without the serial number.
 */
TEST_F(Vendor, VmwareFoundThroughDmiWithTheBitHidden)
{
	const struct {
		const char *what;
		bool dmi;
		const char *serial;
		bool answers;
		const struct hypervisor_x86 *chosen;
	} cases[] = {
		{ "serial and backdoor", true, "VMware-56 4d 12 34", true, &x86_hyper_vmware },
		{ "no DMI table", false, "VMware-56 4d 12 34", true, nullptr },
		{ "another serial", true, "0042", true, nullptr },
		{ "silent backdoor", true, "VMware-56 4d 12 34", false, nullptr },
	};
	for (const auto &tc : cases) {
		fake_reset();
		make_intel_haswell();
		hw().leaves[{ 1, 0 }].ecx &= ~(1U << 31);
		dmi_available = tc.dmi;
		hw().dmi_serial = tc.serial;
		if (tc.answers)
			hw().backdoor[10] = cpuid_regs{ 6, 0x564d5868, 0, 0 };
		hw().backdoor[45] = cpuid_regs{ 0, 0, 100000000, 0 };
		early_cpu_init();
		EXPECT_EQ(x86_hyper_vmware.detect(), tc.chosen ? 1u : 0u) << tc.what;
		init_hypervisor_platform();
		EXPECT_EQ(x86_hyper, tc.chosen) << tc.what;
		if (tc.chosen)
			EXPECT_TRUE(log_has("Hypervisor detected: VMware")) << tc.what;
	}
	/* A backdoor answering with the wrong magic number is not VMware's. */
	fake_reset();
	make_intel_haswell();
	hw().leaves[{ 1, 0 }].ecx &= ~(1U << 31);
	dmi_available = 1;
	hw().dmi_serial = "VMware-56 4d";
	hw().backdoor[10] = cpuid_regs{ 6, 0x12345678, 0, 0 };
	early_cpu_init();
	EXPECT_EQ(x86_hyper_vmware.detect(), 0u);
}

TEST_F(Vendor, VmwareFeaturesReachEveryIdentification)
{
	make_intel_haswell();
	set_hypervisor_signature("VMwareVMware", 0x40000010);
	hw().backdoor[45] = cpuid_regs{ 0, 0, 66000000, 0 };
	early_cpu_init();
	init_hypervisor_platform();
	EXPECT_TRUE(log_has("Host bus clock speed read from hypervisor : 66000000 Hz"));
	EXPECT_EQ(lapic_timer_frequency, 66000000u / 250);
	EXPECT_EQ(no_timer_check, 1);
	EXPECT_TRUE(has(X86_FEATURE_TSC_RELIABLE));
	identify_boot_cpu();
	EXPECT_TRUE(has(X86_FEATURE_TSC_RELIABLE));
	EXPECT_TRUE(has(X86_FEATURE_CONSTANT_TSC));

	hw().backdoor[68] = cpuid_regs{ 1U << 3, 0, 0, 0 };
	EXPECT_TRUE(hypervisor_x2apic_available());
	hw().backdoor[68] = cpuid_regs{ 1U << 31 | 1U << 3, 0, 0, 0 };
	EXPECT_FALSE(hypervisor_x2apic_available());

	/* VMware cannot pin: one warning. */
	hypervisor_pin_vcpu(1);
	hypervisor_pin_vcpu(1);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_EQ(host_warnings()[0], "vcpu pinning requested but not supported!\n");
}

/* The backdoor's TSC rate becomes the calibration, and the delay loop's preset unless one was given. */
TEST_F(Vendor, VmwareTscRateFromTheBackdoor)
{
	static const struct {
		const char *what;
		uint32_t eax, ebx;
		unsigned long preset, want_khz, want_lpj;
		const char *want_log;
	} cases[] = {
		{ "2.5 GHz", 2500000000u, 0, 0, 2500000, 10000000, "TSC freq read from hypervisor : 2500.000 MHz" },
		{ "above 4 GHz", 0x2a05f200u, 1, 0, 5000000, 20000000, "TSC freq read from hypervisor : 5000.000 MHz" },
		{ "odd kHz", 1999999999u, 0, 0, 1999999, 7999996, "TSC freq read from hypervisor : 1999.999 MHz" },
		{ "preset kept", 2500000000u, 0, 1234, 2500000, 1234, "TSC freq read from hypervisor : 2500.000 MHz" },
	};

	for (const auto &c : cases) {
		fake_reset();
		make_intel_haswell();
		set_hypervisor_signature("VMwareVMware", 0x40000010);
		hw().backdoor[45] = cpuid_regs{ c.eax, c.ebx, 66000000, 0 };
		early_cpu_init();
		init_hypervisor_platform();
		preset_lpj = c.preset;
		ASSERT_NE(x86_platform.calibrate_tsc, nullptr) << c.what;
		EXPECT_EQ(x86_platform.calibrate_tsc(), c.want_khz) << c.what;
		EXPECT_EQ(preset_lpj, c.want_lpj) << c.what;
		EXPECT_TRUE(log_has(c.want_log)) << c.what;
	}
}

/* Without a rate from the host the calibration stays the platform's own; the timer check is off either way. */
TEST_F(Vendor, VmwareWithoutTscRate)
{
	make_intel_haswell();
	set_hypervisor_signature("VMwareVMware", 0x40000010);
	hw().backdoor[45] = cpuid_regs{ 0, 0xffffffff, 0, 0 };
	early_cpu_init();
	init_hypervisor_platform();
	EXPECT_TRUE(log_has("Failed to get TSC freq from the hypervisor"));
	EXPECT_EQ(x86_platform.calibrate_tsc, nullptr);
	EXPECT_EQ(lapic_timer_frequency, 0u);
	EXPECT_EQ(no_timer_check, 1);
}

TEST_F(Vendor, BareMetalHasNoPlatform)
{
	make_intel_haswell();
	hw().leaves[{ 1, 0 }].ecx &= ~(1U << 31);
	early_cpu_init();
	init_hypervisor_platform();
	EXPECT_EQ(x86_hyper, nullptr);
	EXPECT_FALSE(hypervisor_x2apic_available());
	hypervisor_pin_vcpu(0);
	EXPECT_TRUE(host_warnings().empty());
	EXPECT_TRUE(log_texts().empty());
}

TEST_F(Vendor, HypervHooksAndFeatures)
{
	make_intel_haswell();
	set_hypervisor_signature("Microsoft Hv", 0x40000006);
	set_leaf(0x40000003, 0x802, 0, 0, 0x10);
	set_leaf(0x40000004, 0x2c, 0, 0, 0);
	early_cpu_init();
	init_hypervisor_platform();
	EXPECT_TRUE(log_has("Hypervisor detected: Microsoft HyperV"));
	EXPECT_TRUE(log_has("HyperV: features 0x802, hints 0x2c"));
	EXPECT_EQ(ms_hyperv.features, 0x802u);
	EXPECT_EQ(ms_hyperv.misc_features, 0x10u);
	EXPECT_EQ(ms_hyperv.hints, 0x2cu);
}

int crash_handler_calls;
void count_crash_handler(struct pt_regs *regs) { crash_handler_calls++; }
int kexec_handler_calls;
void count_kexec_handler(void) { kexec_handler_calls++; }

/* Without the reference counter or the frequency MSRs, neither is used. */
TEST_F(Vendor, HypervWithoutTimerFeatures)
{
	make_intel_haswell();
	set_hypervisor_signature("Microsoft Hv", 0x40000006);
	set_leaf(0x40000003, 0x400, 0, 0, 0);
	hw().msrs[0x40000023] = 200000000;
	early_cpu_init();
	init_hypervisor_platform();
	EXPECT_EQ(lapic_timer_frequency, 0u);
	EXPECT_TRUE(hw().clocksources.empty());
	EXPECT_EQ(no_timer_check, 1);
}

int vmbus_a_calls, vmbus_b_calls;
void vmbus_a(void) { vmbus_a_calls++; }
void vmbus_b(void) { vmbus_b_calls++; }

/*
 * The bus driver's interrupt: the gate of vector 0xF3 (normal and tracing
 * tables) is installed by the first hv_setup_vmbus_irq and never again;
 * each interrupt is counted and goes to the current handler, none after
 * hv_remove_vmbus_irq (the gate stays).
 */
TEST_F(Vendor, HypervBusInterruptGateInstalledOnce)
{
	using gate = std::pair<unsigned int, const void *>;
	const std::vector<gate> want = { { 0xf3, (const void *)hyperv_callback_vector } };
	struct pt_regs regs = {};
	vmbus_a_calls = vmbus_b_calls = 0;

	hv_setup_vmbus_irq(vmbus_a);
	hv_setup_vmbus_irq(vmbus_b);
	EXPECT_EQ(hw().intr_gates, want);
	EXPECT_EQ(hw().trace_gates, want);
	EXPECT_TRUE(test_bit(0xf3, used_vectors));

	hyperv_vector_handler(&regs);
	EXPECT_EQ(vmbus_a_calls, 0);
	EXPECT_EQ(vmbus_b_calls, 1);
	EXPECT_EQ(per_cpu(irq_stat, 0).irq_hv_callback_count, 1u);
	EXPECT_EQ(hw().irq_entries, 1);
	EXPECT_EQ(hw().irq_depth, 0);
	EXPECT_EQ(hw().idle_exits, 1);
	EXPECT_EQ(get_irq_regs(), nullptr);

	hv_remove_vmbus_irq();
	hyperv_vector_handler(&regs);
	EXPECT_EQ(vmbus_b_calls, 1);
	EXPECT_EQ(per_cpu(irq_stat, 0).irq_hv_callback_count, 2u);
	EXPECT_EQ(hw().intr_gates.size(), 1u);

	/* A vector some other user already holds gets no gate of ours. */
	fake_reset();
	set_bit(0xf3, used_vectors);
	hv_setup_vmbus_irq(vmbus_a);
	EXPECT_TRUE(hw().intr_gates.empty());
	EXPECT_TRUE(hw().trace_gates.empty());
	hv_remove_vmbus_irq();
}

TEST_F(Vendor, HypervTimersAndShutdown)
{
	make_intel_haswell();
	set_hypervisor_signature("Microsoft Hv", 0x40000006);
	/* The reference counter (bit 1) and the frequency MSRs (bit 11). */
	set_leaf(0x40000003, 0x802, 0, 0, 0);
	hw().msrs[0x40000023] = 200000000;
	early_cpu_init();
	init_hypervisor_platform();
	EXPECT_EQ(lapic_timer_frequency, 200000000u / 250);
	EXPECT_TRUE(log_has("HyperV: LAPIC Timer Frequency: 0xc3500"));
	ASSERT_EQ(hw().clocksources.size(), 1u);
	EXPECT_EQ(hw().clocksources[0].first, "hyperv_clocksource");
	EXPECT_EQ(hw().clocksources[0].second, 10000000u);
	EXPECT_EQ(no_timer_check, 1);
	EXPECT_EQ(hw().tsc_unstable_reason, "running on Hyper-V");

	/* The crash shutdown runs the bus driver's handler, then the native one. */
	ASSERT_NE(machine_ops.crash_shutdown, nullptr);
	crash_handler_calls = 0;
	machine_ops.crash_shutdown(nullptr);
	EXPECT_EQ(hw().native_crash_shutdowns, 1);
	EXPECT_EQ(crash_handler_calls, 0);
	hv_setup_crash_handler(count_crash_handler);
	machine_ops.crash_shutdown(nullptr);
	hv_remove_crash_handler();
	EXPECT_EQ(crash_handler_calls, 1);
	EXPECT_EQ(hw().native_crash_shutdowns, 2);
	ASSERT_NE(machine_ops.shutdown, nullptr);

	/* The bus driver's kexec handler runs only in a shutdown for kexec; the native one always. */
	static const struct {
		bool handler, kexec;
		int handler_calls;
	} shutdowns[] = {
		{ false, false, 0 }, { false, true, 0 }, { true, false, 0 }, { true, true, 1 },
	};
	int native = 0;
	for (const auto &c : shutdowns) {
		SCOPED_TRACE(testing::Message() << "handler " << c.handler << " kexec " << c.kexec);
		kexec_handler_calls = 0;
		if (c.handler)
			hv_setup_kexec_handler(count_kexec_handler);
		kexec_in_progress = c.kexec;
		machine_ops.shutdown();
		kexec_in_progress = false;
		hv_remove_kexec_handler();
		EXPECT_EQ(kexec_handler_calls, c.handler_calls);
		EXPECT_EQ(hw().native_shutdowns, ++native);
	}
}

} // namespace
