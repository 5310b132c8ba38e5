/*
 * AMD processors: errata, firmware settings, core/node topology and the TLB
 * sizes of the extended leaves.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/smp.h>
#include <varno/nodemask.h>
#include <varno/export.h>
#include <asm/mmconfig.h>
#include <asm/apic.h>
#include <asm/numa.h>
#include <asm/delay.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>
#include <asm/set_memory.h>
#include <asm/cacheinfo.h>
#include <asm/x86_init.h>
#include "cpu.h"
#include <asm/tsc.h>
#include <varno/sched/clock.h>
#include <asm/msr-index.h>
#include <asm/elf_va.h>
#include <varno/random.h>
#include "../mmap_placement.h"

/* The access value K8 wants in EDI before it lets the CPUID-override register be touched. */
#define K8_MSR_PASSWORD 0x9c5a203a

extern "C" {
u32 nodes_per_socket = 1;
}

/* Erratum lists: an OS-visible-workaround id, then family/model-stepping ranges, ended by 0. */
#define AMD_MODEL_RANGE(f, m_start, s_start, m_end, s_end) \
	(((u32)(f) << 24) | ((m_start) << 16) | ((s_start) << 12) | ((m_end) << 4) | (s_end))
#define AMD_RANGE_FAMILY(r) (((r) >> 24) & 0xff)
#define AMD_RANGE_START(r)  (((r) >> 12) & 0xfff)
#define AMD_RANGE_END(r)    ((r) & 0xfff)

static const u32 amd_erratum_400[] = {
	1,
	AMD_MODEL_RANGE(0xf, 0x41, 0x2, 0xff, 0xf),
	AMD_MODEL_RANGE(0x10, 0x2, 0x1, 0xff, 0xf),
	0,
};

static const u32 amd_erratum_383[] = {
	3,
	AMD_MODEL_RANGE(0x10, 0, 0, 0xff, 0xf),
	0,
};

static bool cpu_has_amd_erratum(const struct cpuinfo_x86 *c, const u32 *erratum)
{
	u32 osvw_id = *erratum++;

	if (osvw_id < 65536 && cpu_has(c, X86_FEATURE_OSVW)) {
		u64 osvw_len = cpu_rdmsr(MSR_AMD64_OSVW_ID_LENGTH);
		if (osvw_id < osvw_len) {
			u64 osvw_bits = cpu_rdmsr(MSR_AMD64_OSVW_STATUS + (osvw_id >> 6));
			return osvw_bits & (1ULL << (osvw_id & 0x3f));
		}
	}

	u32 ms = ((u32)c->x86_model << 4) | c->x86_mask;
	for (u32 range; (range = *erratum++) != 0;)
		if (c->x86 == AMD_RANGE_FAMILY(range) && ms >= AMD_RANGE_START(range) &&
		    ms <= AMD_RANGE_END(range))
			return true;
	return false;
}

extern "C" u16 amd_get_nb_id(int cpu)
{
	return per_cpu(cpu_llc_id, cpu);
}
EXPORT_SYMBOL_GPL(amd_get_nb_id);

extern "C" u32 amd_get_nodes_per_socket(void)
{
	return nodes_per_socket;
}
EXPORT_SYMBOL_GPL(amd_get_nodes_per_socket);

extern "C" void set_dr_addr_mask(unsigned long mask, int dr)
{
	if (!cpu_feature_enabled(X86_FEATURE_BPEXT))
		return;

	switch (dr) {
	case 0:
		cpu_wrmsr(MSR_F16H_DR0_ADDR_MASK, (u32)mask);
		break;
	case 1:
	case 2:
	case 3:
		cpu_wrmsr(MSR_F16H_DR1_ADDR_MASK + (u32)dr - 1, (u32)mask);
		break;
	default:
		break;
	}
}

/* The K8-only accesses to the CPUID-override register. */
static void warn_not_k8(const char *what)
{
	static bool warned;

	if (boot_cpu_data.x86 != 0xf && !warned) {
		warned = true;
		pr_warn("%s should only be used on K8!\n", what);
	}
}

static int rdmsrl_amd_safe(u32 msr, u64 *p)
{
	u32 gprs[8] = {};

	warn_not_k8("rdmsrl_amd_safe");
	gprs[1] = msr;
	gprs[7] = K8_MSR_PASSWORD;
	int err = cpu_rdmsr_safe_regs(gprs);
	*p = gprs[0] | ((u64)gprs[2] << 32);
	return err;
}

static int wrmsrl_amd_safe(u32 msr, u64 val)
{
	u32 gprs[8] = {};

	warn_not_k8("wrmsrl_amd_safe");
	gprs[0] = (u32)val;
	gprs[1] = msr;
	gprs[2] = (u32)(val >> 32);
	gprs[7] = K8_MSR_PASSWORD;
	return cpu_wrmsr_safe_regs(gprs);
}

extern "C" void early_init_amd(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level >= 0x80000008) {
		u32 ecx = cpu_cpuid(0x80000008).ecx;
		c->x86_max_cores = (u16)((ecx & 0xff) + 1);
		c->x86_coreid_bits = (u8)((ecx >> 12) & 0xf);
		if (!c->x86_coreid_bits)
			c->x86_coreid_bits = (u8)count_order(c->x86_max_cores);
	}

	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
		if (!check_tsc_unstable())
			set_sched_clock_stable();
	}
	if (c->x86_power & (1 << 12))
		set_cpu_cap(c, X86_FEATURE_ACC_POWER);

	set_cpu_cap(c, X86_FEATURE_SYSCALL32);

	if (boot_cpu_has(X86_FEATURE_APIC)) {
		if (c->x86 > 0x16) {
			set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
		} else if (c->x86 >= 0xf) {
			/* Extended APIC ids are on when the northbridge says so. */
			u32 val = cpu_early_pci_read(0, 24, 0, 0x68);
			if (((val >> 17) & 0x3) == 0x3)
				set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
		}
	}

	set_cpu_cap(c, X86_FEATURE_VMMCALL);

	/* Family 16h models 00h-0Fh: a load-store unit setting avoids a hang. */
	if (c->x86 == 0x16 && c->x86_model <= 0xf)
		cpu_msr_set_bit(MSR_F16H_LS_CFG, 15);

	if (cpu_has_amd_erratum(c, amd_erratum_400))
		set_cpu_bug(c, X86_BUG_AMD_E400);
}

extern "C" void __init bsp_init_amd(struct cpuinfo_x86 *c)
{
	if (c->x86 >= 0xf) {
		u64 tseg;

		/*
		 * A large page over the SMM area costs a page walk on every
		 * access; split the direct mapping around it.
		 */
		if (!cpu_rdmsr_safe(MSR_K8_TSEG_ADDR, &tseg)) {
			unsigned long pfn = (unsigned long)(tseg >> PAGE_SHIFT);

			pr_debug("tseg: %010llx\n", (unsigned long long)tseg);
			if (pfn_range_is_mapped(pfn, pfn + 1))
				set_memory_4k((unsigned long)__va(tseg), 1);
		}
	}

	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC) &&
	    (c->x86 > 0x10 || (c->x86 == 0x10 && c->x86_model >= 0x2))) {
		if (!(cpu_rdmsr(MSR_K7_HWCR) & (1ULL << 24)))
			pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
	}

	/* Family 15h: mappings are aligned so that instruction-cache aliases cannot arise. */
	if (c->x86 == 0x15) {
		u32 edx = cpu_cpuid(0x80000005).edx;
		u32 assoc = (edx >> 16) & 0xff;

		if (assoc) {
			unsigned long upperbit = ((unsigned long)(edx >> 24) << 10) / assoc;

			va_align.mask = (upperbit - 1) & PAGE_MASK;
			va_align.flags = ALIGN_VA_32 | ALIGN_VA_64;
			va_align.bits = get_random_int() & va_align.mask;
		}
	}

	if (cpu_has(c, X86_FEATURE_MWAITX))
		use_mwaitx_delay();

	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		u32 ecx = cpu_cpuid(0x8000001e).ecx;
		nodes_per_socket = ((ecx >> 8) & 7) + 1;
	} else if (boot_cpu_has(X86_FEATURE_NODEID_MSR)) {
		u64 value = cpu_rdmsr(MSR_FAM10H_NODE_ID);
		nodes_per_socket = (u32)((value >> 3) & 7) + 1;
	}
}

static void amd_get_topology(struct cpuinfo_x86 *c)
{
	int cpu = (int)smp_processor_id();

	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		cpuid_regs r = cpu_cpuid(0x8000001e);
		u16 node_id = (u16)(r.ecx & 0xff);

		smp_num_siblings = (int)((r.ebx >> 8) & 0xff) + 1;
		if (c->x86 == 0x15)
			c->cu_id = (u8)(r.ebx & 0xff);
		if (c->x86 >= 0x17) {
			c->cpu_core_id = (u16)(r.ebx & 0xff);
			if (smp_num_siblings > 1)
				c->x86_max_cores = (u16)(c->x86_max_cores / smp_num_siblings);
		}
		/* With an L3 the last-level cache is per core complex (17h) or per node. */
		if (cpu_cpuid(0x80000006).edx) {
			if (c->x86 == 0x17)
				per_cpu(cpu_llc_id, cpu) = (u16)(c->apicid >> 3);
			else
				per_cpu(cpu_llc_id, cpu) = node_id;
		}
	} else if (cpu_has(c, X86_FEATURE_NODEID_MSR)) {
		u64 value = cpu_rdmsr(MSR_FAM10H_NODE_ID);
		per_cpu(cpu_llc_id, cpu) = (u16)(value & 7);
	} else {
		return;
	}

	if (nodes_per_socket > 1) {
		set_cpu_cap(c, X86_FEATURE_AMD_DCM);
		/* Fewer cores than nodes would make this a division by zero. */
		u32 cus_per_node = c->x86_max_cores / nodes_per_socket;
		if (cus_per_node)
			c->cpu_core_id = (u16)(c->cpu_core_id % cus_per_node);
	}
}

/* The nearest APIC id below, then above, that has an online node. */
static int nearby_node(int apicid)
{
	for (int i = apicid - 1; i >= 0; i--) {
		int node = __apicid_to_node[i];
		if (node != NUMA_NO_NODE && node_online(node))
			return node;
	}
	for (int i = apicid + 1; i < MAX_LOCAL_APIC; i++) {
		int node = __apicid_to_node[i];
		if (node != NUMA_NO_NODE && node_online(node))
			return node;
	}
	return first_online_node;
}

static void srat_detect_node(struct cpuinfo_x86 *c)
{
	int cpu = (int)smp_processor_id();
	int node = numa_cpu_node(cpu);

	if (node == NUMA_NO_NODE)
		node = per_cpu(cpu_llc_id, cpu);

	if (x86_cpuinit.fixup_cpu_id)
		x86_cpuinit.fixup_cpu_id(c, node);

	if (!node_online(node)) {
		int ht_nodeid = c->initial_apicid;

		if (ht_nodeid < MAX_LOCAL_APIC && __apicid_to_node[ht_nodeid] != NUMA_NO_NODE)
			node = __apicid_to_node[ht_nodeid];
		if (!node_online(node))
			node = nearby_node(c->apicid);
	}
	numa_set_node(cpu, node);
}

static void amd_detect_cmp(struct cpuinfo_x86 *c)
{
	unsigned int bits = c->x86_coreid_bits;
	int cpu = (int)smp_processor_id();

	c->cpu_core_id = (u16)(c->initial_apicid & ((1U << bits) - 1));
	c->phys_proc_id = (u16)(c->initial_apicid >> bits);
	per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;
}

static void init_amd_k8(struct cpuinfo_x86 *c)
{
	u32 level = cpu_cpuid(1).eax;

	if ((level >= 0x0f48 && level < 0x0f50) || level >= 0x0f58)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	/* Early K8s report LAHF in 64-bit mode although they lack it. */
	if (c->x86_model < 0x14 && cpu_has(c, X86_FEATURE_LAHF_LM)) {
		u64 value;

		clear_cpu_cap(c, X86_FEATURE_LAHF_LM);
		if (!rdmsrl_amd_safe(MSR_K8_CPUID_EXT_FEAT, &value)) {
			value &= ~(1ULL << 32);
			wrmsrl_amd_safe(MSR_K8_CPUID_EXT_FEAT, value);
		}
	}

	if (!c->x86_model_id[0])
		strcpy(c->x86_model_id, "Hammer");

	/* Erratum 122: keep FFXSR from leaking state; HWCR bit 6 turns it off. */
	cpu_msr_set_bit(MSR_K7_HWCR, 6);
	set_cpu_bug(c, X86_BUG_SWAPGS_FENCE);
}

static void init_amd_gh(struct cpuinfo_x86 *c)
{
	/* The configuration window some firmware leaves off, the same on every processor. */
	check_enable_amd_mmconf_dmi();
	fam10h_check_enable_mmcfg();
	/* Erratum 439 workaround and the GART table walk errata. */
	cpu_msr_set_bit(MSR_F10H_NB_CFG, 10);
	cpu_msr_clear_bit(MSR_F10H_BU_CFG2, 24);

	if (cpu_has_amd_erratum(c, amd_erratum_383))
		set_cpu_bug(c, X86_BUG_TLB_MMATCH);
}

static void init_amd_bd(struct cpuinfo_x86 *c)
{
	static bool reenabled_printed;

	/* Firmware may hide the topology extensions; bring them back. */
	if (c->x86_model >= 0x10 && c->x86_model <= 0x6f && !cpu_has(c, X86_FEATURE_TOPOEXT)) {
		if (cpu_msr_set_bit(MSR_F15H_CU_CFG, 54) > 0) {
			if (cpu_rdmsr(MSR_F15H_CU_CFG) & (1ULL << 54)) {
				set_cpu_cap(c, X86_FEATURE_TOPOEXT);
				if (!reenabled_printed) {
					reenabled_printed = true;
					pr_info("[Firmware Info]: CPU: Re-enabling disabled Topology Extensions Support.\n");
				}
			}
		}
	}

	/* Instruction-cache settings that avoid a hang on models 02h-1Fh. */
	if (c->x86_model >= 0x02 && c->x86_model < 0x20) {
		u64 value;
		if (!cpu_rdmsr_safe(MSR_F15H_IC_CFG, &value) && !(value & 0x1e))
			cpu_wrmsr_safe(MSR_F15H_IC_CFG, value | 0x1e);
	}
}

extern "C" void init_amd(struct cpuinfo_x86 *c)
{
	early_init_amd(c);

	/* Bit 31 of CPUID 1 EDX means 3DNow on AMD; the CPUID 0x80000001 copy names it. */
	clear_cpu_cap(c, 0 * 32 + 31);

	if (c->x86 >= 0x10)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	c->apicid = (u16)hard_smp_processor_id();

	if (c->x86 < 6)
		clear_cpu_cap(c, X86_FEATURE_MCE);

	switch (c->x86) {
	case 0xf:
		init_amd_k8(c);
		break;
	case 0x10:
		init_amd_gh(c);
		break;
	case 0x12:
		cpu_msr_set_bit(MSR_F10H_DECFG, 31);
		break;
	case 0x15:
		init_amd_bd(c);
		break;
	default:
		break;
	}

	if (c->x86 >= 6)
		set_cpu_bug(c, X86_BUG_FXSAVE_LEAK);

	cpu_detect_cache_sizes(c);

	if (c->extended_cpuid_level >= 0x80000008) {
		amd_detect_cmp(c);
		amd_get_topology(c);
		srat_detect_node(c);
	}

	init_amd_cacheinfo(c);

	if (c->x86 >= 0xf)
		set_cpu_cap(c, X86_FEATURE_K8);

	/* A serialising LFENCE also keeps RDTSC in order. */
	cpu_msr_set_bit(MSR_F10H_DECFG, 1);
	u64 decfg;
	if (!cpu_rdmsr_safe(MSR_F10H_DECFG, &decfg) && (decfg & (1ULL << 1)))
		set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	else
		set_cpu_cap(c, X86_FEATURE_MFENCE_RDTSC);

	if (c->x86 > 0x11)
		set_cpu_cap(c, X86_FEATURE_ARAT);
	set_cpu_cap(c, X86_FEATURE_3DNOWPREFETCH);
	set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);
}

extern "C" void cpu_detect_tlb_amd(struct cpuinfo_x86 *c)
{
	if (c->x86 < 0xf || c->extended_cpuid_level < 0x80000006)
		return;

	cpuid_regs r = cpu_cpuid(0x80000006);
	tlb_lld_4k = (u16)((r.ebx >> 16) & 0xfff);
	tlb_lli_4k = (u16)(r.ebx & 0xfff);

	/* K8 keeps its large-page TLB sizes in the L1 leaf only. */
	u32 eax = r.eax, mask = 0xfff;
	if (c->x86 == 0xf) {
		eax = cpu_cpuid(0x80000005).eax;
		mask = 0xff;
	}

	if (!((eax >> 16) & mask))
		tlb_lld_2m = (u16)((cpu_cpuid(0x80000005).eax >> 16) & 0xff);
	else
		tlb_lld_2m = (u16)((eax >> 16) & mask);
	tlb_lld_4m = tlb_lld_2m >> 1;

	if (!(eax & mask)) {
		/* Family 15h models 00h-1Fh report no L2 ITLB for large pages but have 1024. */
		if (c->x86 == 0x15 && c->x86_model <= 0x1f)
			tlb_lli_2m = 1024;
		else
			tlb_lli_2m = (u16)(cpu_cpuid(0x80000005).eax & 0xff);
	} else {
		tlb_lli_2m = (u16)(eax & mask);
	}
	tlb_lli_4m = tlb_lli_2m >> 1;
}

constinit const struct cpu_dev amd_cpu_dev = {
	.c_vendor = "AMD",
	.c_ident = { "AuthenticAMD", nullptr },
	.c_early_init = early_init_amd,
	.c_bsp_init = bsp_init_amd,
	.c_init = init_amd,
	.c_identify = nullptr,
	.c_detect_tlb = cpu_detect_tlb_amd,
	.c_bsp_resume = nullptr,
	.c_x86_vendor = X86_VENDOR_AMD,
};
cpu_dev_register(amd_cpu_dev, 2);
