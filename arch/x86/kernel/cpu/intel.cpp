/*
 * Intel processors: errata and firmware settings folded into the feature
 * words, core topology, the microcode revision, and the TLB sizes of CPUID
 * leaf 2.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/smp.h>
#include <varno/nodemask.h>
#include <varno/topology.h>
#include <asm/numa.h>
#include <asm/cacheinfo.h>
#include "cpu.h"
#include <asm/tsc.h>
#include <varno/sched/clock.h>

extern "C" {
int forcempx;
}

static int __init forcempx_setup(char *unused)
{
	forcempx = 1;
	return 1;
}
__setup("intel-skd-046-workaround=disable", forcempx_setup);

extern "C" void check_mpx_erratum(struct cpuinfo_x86 *c)
{
	if (forcempx)
		return;
	/*
	 * Some processors let MPX instructions run unchecked while SMEP is
	 * off; MPX is only trusted together with SMEP.
	 */
	if (cpu_has(c, X86_FEATURE_MPX) && !cpu_has(c, X86_FEATURE_SMEP)) {
		setup_clear_cpu_cap(X86_FEATURE_MPX);
		pr_warn("x86/mpx: Disabling MPX since SMEP not present\n");
	}
}

namespace {
struct sku_microcode {
	u8 model;
	u8 stepping;
	u32 microcode;
};

/* Microcode at or below these revisions has broken speculation control. */
constexpr sku_microcode spectre_bad_microcodes[] = {
	{ 0x9e, 0x0b, 0x84 },      { 0x9e, 0x0a, 0x84 },      { 0x9e, 0x09, 0x84 },
	{ 0x8e, 0x0a, 0x84 },      { 0x8e, 0x09, 0x84 },      { 0x55, 0x03, 0x0100013e },
	{ 0x55, 0x04, 0x0200003c }, { 0x4e, 0x03, 0xc2 },      { 0x5e, 0x03, 0xc2 },
	{ 0x3d, 0x04, 0x28 },      { 0x47, 0x01, 0x1b },      { 0x56, 0x02, 0x14 },
	{ 0x56, 0x03, 0x07000011 }, { 0x4f, 0x01, 0x0b000025 }, { 0x45, 0x01, 0x21 },
	{ 0x46, 0x01, 0x18 },      { 0x3c, 0x03, 0x23 },      { 0x3f, 0x02, 0x3b },
	{ 0x3f, 0x04, 0x10 },      { 0x3e, 0x04, 0x42a },     { 0x7a, 0x01, 0x22 },
	{ 0x2d, 0x06, 0x61b },     { 0x2d, 0x07, 0x712 },
};

bool bad_spectre_microcode(const struct cpuinfo_x86 *c)
{
	/* Family is not compared: every listed processor is family 6. */
	for (const sku_microcode &m : spectre_bad_microcodes)
		if (c->x86_model == m.model && c->x86_mask == m.stepping)
			return c->microcode <= m.microcode;
	return false;
}

bool misc_enable_limits_cpuid(const struct cpuinfo_x86 *c)
{
	return c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd);
}
} // namespace

extern "C" void early_init_intel(struct cpuinfo_x86 *c)
{
	/* Firmware may cap the reported CPUID level; lift the cap. */
	if (misc_enable_limits_cpuid(c)) {
		if (cpu_msr_clear_bit(MSR_MISC_ENABLE, MSR_MISC_ENABLE_LIMIT_CPUID_BIT) > 0) {
			c->cpuid_level = (int)cpu_cpuid(0).eax;
			get_cpu_cap(c);
		}
	}

	if ((c->x86 == 0xf && c->x86_model >= 0x03) || (c->x86 == 0x6 && c->x86_model >= 0x0e))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

	if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_IA64)) {
		/* The revision register is only valid after a CPUID 1. */
		cpu_wrmsr(MSR_UCODE_REV, 0);
		(void)cpu_cpuid(1);
		c->microcode = (u32)(cpu_rdmsr(MSR_UCODE_REV) >> 32);
	}

	if ((cpu_has(c, X86_FEATURE_SPEC_CTRL) || cpu_has(c, X86_FEATURE_INTEL_STIBP) ||
	     cpu_has(c, X86_FEATURE_IBRS) || cpu_has(c, X86_FEATURE_IBPB) ||
	     cpu_has(c, X86_FEATURE_STIBP)) &&
	    bad_spectre_microcode(c)) {
		pr_warn("Intel Spectre v2 broken microcode detected; disabling Speculation Control\n");
		setup_clear_cpu_cap(X86_FEATURE_IBRS);
		setup_clear_cpu_cap(X86_FEATURE_IBPB);
		setup_clear_cpu_cap(X86_FEATURE_STIBP);
		setup_clear_cpu_cap(X86_FEATURE_SPEC_CTRL);
		setup_clear_cpu_cap(X86_FEATURE_INTEL_STIBP);
	}

	/* Atom erratum AAE44: large pages may be corrupted by old microcode. */
	if (c->x86 == 6 && c->x86_model == 0x1c && c->x86_mask <= 2 && c->microcode < 0x20e) {
		pr_warn("Atom PSE erratum detected, BIOS microcode update recommended\n");
		clear_cpu_cap(c, X86_FEATURE_PSE);
	}

	set_cpu_cap(c, X86_FEATURE_SYSENTER32);

	/* Netburst model 3 steppings 3 and 4 report a wrong physical width. */
	if (c->x86 == 15 && c->x86_model == 3 && (c->x86_mask == 3 || c->x86_mask == 4))
		c->x86_phys_bits = 36;

	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
		if (!check_tsc_unstable())
			set_sched_clock_stable();
	}

	if (c->x86 == 6) {
		switch (c->x86_model) {
		case 0x27: /* Penwell */
		case 0x35: /* Cloverview */
		case 0x4a: /* Merrifield */
			set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);
			break;
		default:
			break;
		}
	}

	/* PAT is unreliable on the older family-6 models. */
	if (c->x86 == 6 && c->x86_model < 15)
		clear_cpu_cap(c, X86_FEATURE_PAT);

	if (misc_enable_limits_cpuid(c)) {
		if (!(cpu_rdmsr(MSR_MISC_ENABLE) & MSR_MISC_ENABLE_FAST_STRING)) {
			pr_info("Disabled fast string operations\n");
			setup_clear_cpu_cap(X86_FEATURE_REP_GOOD);
			setup_clear_cpu_cap(X86_FEATURE_ERMS);
		}
	}

	/* Pentium erratum 81: global pages may survive a CR3 load. */
	if (c->x86 == 5 && c->x86_model == 9) {
		pr_info("Disabling PGE capability bit\n");
		setup_clear_cpu_cap(X86_FEATURE_PGE);
	}

	if (c->cpuid_level >= 0x00000001) {
		cpuid_regs r = cpu_cpuid(1);
		if (r.edx & (1U << 28))
			c->x86_coreid_bits = (u8)count_order((r.ebx >> 16) & 0xff);
	}

	check_mpx_erratum(c);
}

static void srat_detect_node(struct cpuinfo_x86 *c)
{
	int cpu = (int)smp_processor_id();
	int node = numa_cpu_node(cpu);

	if (node == NUMA_NO_NODE || !node_online(node))
		node = cpu_to_node(cpu);
	numa_set_node(cpu, node);
}

static int intel_num_cpu_cores(struct cpuinfo_x86 *c)
{
	if (c->cpuid_level < 4)
		return 1;
	cpuid_regs r = cpu_cpuid(4, 0);
	if (r.eax & 0x1f)
		return (int)(r.eax >> 26) + 1;
	return 1;
}

/* Virtualisation features the VMX capability MSRs allow. */
static void detect_vmx_virtcap(struct cpuinfo_x86 *c)
{
	constexpr u32 PROCBASED_TPR_SHADOW = 1U << 21;
	constexpr u32 PROCBASED_SECONDARY = 1U << 31;
	constexpr u32 PINBASED_VNMI = 1U << 22;
	constexpr u32 SECONDARY_APIC_ACCESS = 1U << 0;
	constexpr u32 SECONDARY_EPT = 1U << 1;
	constexpr u32 SECONDARY_VPID = 1U << 5;

	clear_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	clear_cpu_cap(c, X86_FEATURE_VNMI);
	clear_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
	clear_cpu_cap(c, X86_FEATURE_EPT);
	clear_cpu_cap(c, X86_FEATURE_VPID);

	u64 v = cpu_rdmsr(MSR_IA32_VMX_PROCBASED_CTLS);
	u32 primary = (u32)v | (u32)(v >> 32);
	u32 secondary = 0;
	if (primary & PROCBASED_SECONDARY) {
		v = cpu_rdmsr(MSR_IA32_VMX_PROCBASED_CTLS2);
		secondary = (u32)v | (u32)(v >> 32);
	}

	if (primary & PROCBASED_TPR_SHADOW)
		set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	if (primary & PINBASED_VNMI)
		set_cpu_cap(c, X86_FEATURE_VNMI);
	if ((secondary & SECONDARY_APIC_ACCESS) && (primary & PROCBASED_TPR_SHADOW))
		set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
	if (secondary & SECONDARY_EPT)
		set_cpu_cap(c, X86_FEATURE_EPT);
	if (secondary & SECONDARY_VPID)
		set_cpu_cap(c, X86_FEATURE_VPID);
}

static void init_intel_energy_perf(struct cpuinfo_x86 *c)
{
	static bool warned;

	if (!cpu_has(c, X86_FEATURE_EPB))
		return;
	u64 epb = cpu_rdmsr(MSR_ENERGY_PERF_BIAS);
	if ((epb & 0xf) != 0)
		return;
	if (!warned) {
		warned = true;
		pr_warn("ENERGY_PERF_BIAS: Set to 'normal', was 'performance'\n");
		pr_warn("ENERGY_PERF_BIAS: View and update with x86_energy_perf_policy(8)\n");
	}
	epb = (epb & ~0xfULL) | 6;
	cpu_wrmsr(MSR_ENERGY_PERF_BIAS, epb);
}

extern "C" void intel_bsp_resume(struct cpuinfo_x86 *c)
{
	init_intel_energy_perf(c);
}

extern "C" void init_intel(struct cpuinfo_x86 *c)
{
	early_init_intel(c);
	detect_extended_topology(c);

	if (!cpu_has(c, X86_FEATURE_XTOPOLOGY))
		c->x86_max_cores = (u16)intel_num_cpu_cores(c);

	if (init_intel_cacheinfo(c) == 0)
		cpu_detect_cache_sizes(c);

	if (c->cpuid_level > 9) {
		u32 eax = cpu_cpuid(10).eax;
		if ((eax & 0xff) && (((eax >> 8) & 0xff) > 1))
			set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
	}

	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);

	if (boot_cpu_has(X86_FEATURE_DS)) {
		u64 misc = cpu_rdmsr(MSR_MISC_ENABLE);
		if (!(misc & MSR_MISC_ENABLE_BTS_UNAVAIL))
			set_cpu_cap(c, X86_FEATURE_BTS);
		if (!(misc & MSR_MISC_ENABLE_PEBS_UNAVAIL))
			set_cpu_cap(c, X86_FEATURE_PEBS);
	}

	if (c->x86 == 6) {
		if (boot_cpu_has(X86_FEATURE_CLFLUSH) &&
		    (c->x86_model == 29 || c->x86_model == 46 || c->x86_model == 47))
			set_cpu_bug(c, X86_BUG_CLFLUSH_MONITOR);
		if (boot_cpu_has(X86_FEATURE_MWAIT) && c->x86_model == 0x5c)
			set_cpu_bug(c, X86_BUG_MONITOR);
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	if (c->x86 == 15)
		c->x86_cache_alignment = c->x86_clflush_size * 2;

	srat_detect_node(c);

	if (cpu_has(c, X86_FEATURE_VMX))
		detect_vmx_virtcap(c);

	init_intel_energy_perf(c);
}

namespace {
enum tlb_kind : u8 {
	TLB_INST_4K, TLB_INST_4M, TLB_INST_2M_4M, TLB_INST_ALL,
	TLB_DATA_4K, TLB_DATA_4M, TLB_DATA_2M_4M, TLB_DATA_4K_4M, TLB_DATA_1G,
	STLB_4K, STLB_4K_2M,
};

struct intel_tlb {
	u8 descriptor;
	tlb_kind kind;
	u16 entries;
};

/* Leaf-2 descriptor bytes that describe a TLB; the rest describe caches. */
constexpr intel_tlb intel_tlb_table[] = {
	{ 0x01, TLB_INST_4K, 32 },     { 0x02, TLB_INST_4M, 2 },      { 0x03, TLB_DATA_4K, 64 },
	{ 0x04, TLB_DATA_4M, 8 },      { 0x05, TLB_DATA_4M, 32 },     { 0x0b, TLB_INST_4M, 4 },
	{ 0x4f, TLB_INST_4K, 32 },     { 0x50, TLB_INST_ALL, 64 },    { 0x51, TLB_INST_ALL, 128 },
	{ 0x52, TLB_INST_ALL, 256 },   { 0x55, TLB_INST_2M_4M, 7 },   { 0x56, TLB_DATA_4M, 16 },
	{ 0x57, TLB_DATA_4K, 16 },     { 0x59, TLB_DATA_4K, 16 },     { 0x5a, TLB_DATA_2M_4M, 32 },
	{ 0x5b, TLB_DATA_4K_4M, 64 },  { 0x5c, TLB_DATA_4K_4M, 128 }, { 0x5d, TLB_DATA_4K_4M, 256 },
	{ 0x61, TLB_INST_4K, 48 },     { 0x63, TLB_DATA_1G, 4 },      { 0x76, TLB_INST_2M_4M, 8 },
	{ 0xb0, TLB_INST_4K, 128 },    { 0xb1, TLB_INST_2M_4M, 4 },   { 0xb2, TLB_INST_4K, 64 },
	{ 0xb3, TLB_DATA_4K, 128 },    { 0xb4, TLB_DATA_4K, 256 },    { 0xb5, TLB_INST_4K, 64 },
	{ 0xb6, TLB_INST_4K, 128 },    { 0xba, TLB_DATA_4K, 64 },     { 0xc0, TLB_DATA_4K_4M, 8 },
	{ 0xc1, STLB_4K_2M, 1024 },    { 0xc2, TLB_DATA_2M_4M, 16 },  { 0xca, STLB_4K, 512 },
	{ 0x00, TLB_INST_4K, 0 },
};

void raise(u16 &counter, u16 entries)
{
	if (entries > counter)
		counter = entries;
}

void intel_tlb_lookup(u8 desc)
{
	if (desc == 0)
		return;

	const intel_tlb *t = intel_tlb_table;
	while (t->descriptor && t->descriptor != desc)
		t++;
	if (!t->descriptor)
		return;

	u16 n = t->entries;
	switch (t->kind) {
	case STLB_4K:
		raise(tlb_lli_4k, n);
		raise(tlb_lld_4k, n);
		break;
	case STLB_4K_2M:
		raise(tlb_lli_4k, n);
		raise(tlb_lld_4k, n);
		raise(tlb_lli_2m, n);
		raise(tlb_lld_2m, n);
		raise(tlb_lli_4m, n);
		raise(tlb_lld_4m, n);
		break;
	case TLB_INST_ALL:
		raise(tlb_lli_4k, n);
		raise(tlb_lli_2m, n);
		raise(tlb_lli_4m, n);
		break;
	case TLB_INST_4K:
		raise(tlb_lli_4k, n);
		break;
	case TLB_INST_4M:
		raise(tlb_lli_4m, n);
		break;
	case TLB_INST_2M_4M:
		raise(tlb_lli_2m, n);
		raise(tlb_lli_4m, n);
		break;
	case TLB_DATA_4K:
		raise(tlb_lld_4k, n);
		break;
	case TLB_DATA_4M:
		raise(tlb_lld_4m, n);
		break;
	case TLB_DATA_2M_4M:
		raise(tlb_lld_2m, n);
		raise(tlb_lld_4m, n);
		break;
	case TLB_DATA_4K_4M:
		raise(tlb_lld_4k, n);
		raise(tlb_lld_4m, n);
		break;
	case TLB_DATA_1G:
		raise(tlb_lld_1g, n);
		break;
	}
}
} // namespace

extern "C" void intel_detect_tlb(struct cpuinfo_x86 *c)
{
	if (c->cpuid_level < 2)
		return;

	/* AL says how many times leaf 2 must be read to see every descriptor. */
	unsigned int n = cpu_cpuid(2).eax & 0xff;
	for (unsigned int i = 0; i < n; i++) {
		cpuid_regs r = cpu_cpuid(2);
		u32 regs[4] = { r.eax, r.ebx, r.ecx, r.edx };
		u8 desc[16];

		/* A register with bit 31 set holds no descriptors. */
		for (int j = 0; j < 4; j++) {
			if (regs[j] & (1U << 31))
				regs[j] = 0;
			for (int k = 0; k < 4; k++)
				desc[j * 4 + k] = (u8)(regs[j] >> (8 * k));
		}
		/* Byte 0 is the count, not a descriptor. */
		for (int j = 1; j < 16; j++)
			intel_tlb_lookup(desc[j]);
	}
}

constinit const struct cpu_dev intel_cpu_dev = {
	.c_vendor = "Intel",
	.c_ident = { "GenuineIntel", nullptr },
	.c_early_init = early_init_intel,
	.c_bsp_init = nullptr,
	.c_init = init_intel,
	.c_identify = nullptr,
	.c_detect_tlb = intel_detect_tlb,
	.c_bsp_resume = intel_bsp_resume,
	.c_x86_vendor = X86_VENDOR_INTEL,
};
cpu_dev_register(intel_cpu_dev, 1);
