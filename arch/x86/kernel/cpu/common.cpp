/*
 * Processor identification: the identification record of every processor,
 * the system-wide feature set in boot_cpu_data, the feature overrides of the
 * boot options, and the dispatch to the vendor drivers.
 */
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/cmdline.h>
#include <varno/sprintf.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/smp.h>
#include <asm/delay.h>
#include <asm/apic.h>
#include <asm/numa.h>
#include <asm/mtrr.h>
#include <asm/hypervisor.h>
#include <varno/preempt.h>
#include <asm/idle.h>
#include <asm/fpu/internal.h>
#include "cpu.h"
#include <asm/topology.h>
#include <varno/atomic.h>
#include <asm/kaiser.h>
#include <asm/mce.h>

extern "C" {
// Builds a cpuinfo_x86 record for each processor and keeps boot_cpu_data as the set of features
// they all share. early_cpu_init gathers the vendor drivers and makes a first, partial pass over
// the boot processor; identify_boot_cpu and identify_secondary_cpu later run the full
// identify_cpu. That function resets the record, reads CPUID, and calls the vendor hooks through
// this_cpu, which get_cpu_vendor must have chosen first. Overrides from boot options and early
// setup are kept in two masks and applied again to every record.
DEFINE_PER_CPU(int, __preempt_count) = INIT_PREEMPT_COUNT;
/* Modules disable preemption inline, as the image does. */
EXPORT_SYMBOL(__preempt_count);

constinit struct cpuinfo_x86 boot_cpu_data;
DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);

// Kept apart from the records because identification zeroes the capability words. The masks cover
// the feature words and, after them, the bug words.
u32 cpu_caps_cleared[NCAPINTS + NBUGINTS] __aligned(sizeof(unsigned long));
u32 cpu_caps_set[NCAPINTS + NBUGINTS] __aligned(sizeof(unsigned long));

// Filled from the front, so the first null slot ends the search in get_cpu_vendor.
const struct cpu_dev *cpu_devs[X86_VENDOR_SLOTS];

const struct cpu_dev default_cpu = {
	.c_vendor = "Unknown",
	.c_ident = { nullptr, nullptr },
	.c_init = cpu_detect_cache_sizes,
	.c_x86_vendor = X86_VENDOR_UNKNOWN,
};
// Starts at the generic driver, so it can be dereferenced without a null test.
const struct cpu_dev *this_cpu = &default_cpu;

u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

// Number of processors whose MSRs are dumped: with 2, those of index 0 and 1. Zero dumps none.
int show_msr;
bool pku_disabled;

/*
 * Threads per core and each processor's last-level-cache id. The SMP
 * bring-up reads them; identification is what writes them.
 */
int smp_num_siblings = 1;
DEFINE_PER_CPU(u16, cpu_llc_id) = 0xffff;
}

/*
 * Processors that do not speculate, and those not affected by the rogue
 * data-cache load; speculation bugs are set on everything else.
 */
static const struct x86_cpu_id cpu_no_speculation[] __initconst = {
	{ X86_VENDOR_INTEL, 6, 54, 0, 0 },  /* Atom Cedarview */
	{ X86_VENDOR_INTEL, 6, 53, 0, 0 },  /* Atom Cloverview */
	{ X86_VENDOR_INTEL, 6, 38, 0, 0 },  /* Atom Lincroft */
	{ X86_VENDOR_INTEL, 6, 39, 0, 0 },  /* Atom Penwell */
	{ X86_VENDOR_INTEL, 6, 28, 0, 0 },  /* Atom Bonnell */
	{ X86_VENDOR_CENTAUR, 5, 0, 0, 0 },
	{ X86_VENDOR_INTEL, 5, 0, 0, 0 },
	{ X86_VENDOR_NSC, 5, 0, 0, 0 },
	{ X86_VENDOR_ANY, 4, 0, 0, 0 },
	{}
};

// Zero family and model fields match anything, so one row covers every AMD processor. The empty
// row ends the list.
static const struct x86_cpu_id cpu_no_meltdown[] __initconst = {
	{ X86_VENDOR_AMD, 0, 0, 0, 0 },
	{}
};

static void apply_forced_caps(struct cpuinfo_x86 *c)
{
	for (int i = 0; i < NCAPINTS + NBUGINTS; i++) {
		// Clearing comes before setting, so a bit present in both masks ends up set.
		c->x86_capability[i] &= ~AtomicRef(cpu_caps_cleared[i]).load(MemoryOrder::Relaxed);
		c->x86_capability[i] |= AtomicRef(cpu_caps_set[i]).load(MemoryOrder::Relaxed);
	}
}

// Changes the boot record at once and the mask for every record identified later. Without the
// mask, the bit would return when CPUID is read again.
extern "C" void setup_clear_cpu_cap(unsigned int bit)
{
	clear_cpu_cap(&boot_cpu_data, bit);
	caps_word_set(cpu_caps_cleared, bit);
}

extern "C" void setup_force_cpu_cap(unsigned int bit)
{
	set_cpu_cap(&boot_cpu_data, bit);
	caps_word_set(cpu_caps_set, bit);
}

static u16 pkg_id(unsigned int apicid, int shift)
{
	return (u16)apic->phys_pkg_id((int)apicid, shift);
}

extern "C" void cpu_detect(struct cpuinfo_x86 *c)
{
	cpuid_regs r = cpu_cpuid(0);

	c->cpuid_level = (int)r.eax;
	memset(c->x86_vendor_id, 0, sizeof(c->x86_vendor_id));
	// The vendor text arrives in the order EBX, EDX, ECX: "Cent", "aurH", "auls".
	memcpy(c->x86_vendor_id + 0, &r.ebx, 4);
	memcpy(c->x86_vendor_id + 4, &r.edx, 4);
	memcpy(c->x86_vendor_id + 8, &r.ecx, 4);

	// Family 4 is the answer for a processor that has no leaf 1 to report its own.
	c->x86 = 4;
	if (c->cpuid_level > 0) {
		cpuid_regs r1 = cpu_cpuid(1);

		c->x86 = (u8)x86_family(r1.eax);
		c->x86_model = (u8)x86_model(r1.eax);
		c->x86_mask = (u8)x86_stepping(r1.eax);
		if (r1.edx & (1U << 19)) {
			// CPUID counts the flush line in units of 8 bytes, so a field of 8 means 64.
			c->x86_clflush_size = (u16)(((r1.ebx >> 8) & 0xff) * 8);
			c->x86_cache_alignment = c->x86_clflush_size;
		}
	}
}

extern "C" void get_cpu_vendor(struct cpuinfo_x86 *c)
{
	static bool warned;

	for (const struct cpu_dev *d : cpu_devs) {
		if (!d)
			break;
		// The first identification string is compared without a null test, so every registered
		// driver must supply one; the second is optional.
		if (!strcmp(c->x86_vendor_id, d->c_ident[0]) ||
		    (d->c_ident[1] && !strcmp(c->x86_vendor_id, d->c_ident[1]))) {
			this_cpu = d;
			c->x86_vendor = (u8)d->c_x86_vendor;
			return;
		}
	}

	if (!warned) {
		warned = true;
		pr_err("CPU: vendor_id '%s' unknown, using generic init.\n", c->x86_vendor_id);
		pr_err("CPU: Your system may be unstable.\n");
	}
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	this_cpu = &default_cpu;
}

// Each word is read only if the processor reports its leaf; otherwise it keeps its former value,
// which is zero after a reset. A repeated call replaces these words with raw CPUID values, so the
// overrides must be applied again afterwards.
extern "C" void get_cpu_cap(struct cpuinfo_x86 *c)
{
	cpuid_regs r;

	if (c->cpuid_level >= 0x00000001) {
		r = cpu_cpuid(1);
		c->x86_capability[4] = r.ecx;
		c->x86_capability[0] = r.edx;
	}
	if (c->cpuid_level >= 0x00000006)
		c->x86_capability[14] = cpu_cpuid(6).eax;
	if (c->cpuid_level >= 0x00000007) {
		r = cpu_cpuid(7, 0);
		c->x86_capability[9] = r.ebx;
		c->x86_capability[16] = r.ecx;
		c->x86_capability[18] = r.edx;
	}
	if (c->cpuid_level >= 0x0000000d)
		c->x86_capability[10] = cpu_cpuid(0xd, 1).eax;
	if (c->cpuid_level >= 0x0000000f) {
		r = cpu_cpuid(0xf, 0);
		c->x86_capability[11] = r.edx;
		if (cpu_has(c, X86_FEATURE_CQM_LLC)) {
			c->x86_cache_max_rmid = (int)r.ebx;
			r = cpu_cpuid(0xf, 1);
			c->x86_capability[12] = r.edx;
			// With at least one monitoring event available, the limit from subleaf 1 replaces the
			// general one from subleaf 0. Without cache monitoring, both fields become -1.
			if (cpu_has(c, X86_FEATURE_CQM_OCCUP_LLC) || cpu_has(c, X86_FEATURE_CQM_MBM_TOTAL) ||
			    cpu_has(c, X86_FEATURE_CQM_MBM_LOCAL)) {
				c->x86_cache_max_rmid = (int)r.ecx;
				c->x86_cache_occ_scale = (int)r.ebx;
			}
		} else {
			c->x86_cache_max_rmid = -1;
			c->x86_cache_occ_scale = -1;
		}
	}

	u32 xlvl = cpu_cpuid(0x80000000).eax;
	c->extended_cpuid_level = xlvl;
	// A processor without extended leaves may answer with unrelated data, so the upper half must
	// be 0x8000. 0x80000008 passes; 0x80000000 alone offers no further leaf.
	if ((xlvl & 0xffff0000) == 0x80000000 && xlvl > 0x80000000) {
		r = cpu_cpuid(0x80000001);
		c->x86_capability[6] = r.ecx;
		c->x86_capability[1] = r.edx;
	}
	if (c->extended_cpuid_level >= 0x80000007) {
		r = cpu_cpuid(0x80000007);
		c->x86_capability[17] = r.ebx;
		c->x86_power = (int)r.edx;
	}
	if (c->extended_cpuid_level >= 0x80000008) {
		r = cpu_cpuid(0x80000008);
		// For example, EAX of 0x3028 gives 48 virtual and 40 physical address bits.
		c->x86_virt_bits = (u8)((r.eax >> 8) & 0xff);
		c->x86_phys_bits = (u8)(r.eax & 0xff);
		c->x86_capability[13] = r.ebx;
	}
	if (c->extended_cpuid_level >= 0x8000000a)
		c->x86_capability[15] = cpu_cpuid(0x8000000a).edx;

	init_scattered_cpuid_features(c);

	/* Speculation control of CPUID 7 implies the AMD-style bits of word 13. */
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_IBPB);
	}
	if (cpu_has(c, X86_FEATURE_INTEL_STIBP))
		set_cpu_cap(c, X86_FEATURE_STIBP);
}

extern "C" void cpu_detect_cache_sizes(struct cpuinfo_x86 *c)
{
	u32 n = c->extended_cpuid_level;

	if (n >= 0x80000005) {
		cpuid_regs r = cpu_cpuid(0x80000005);
		c->x86_cache_size = (int)((r.ecx >> 24) + (r.edx >> 24));
		// Zeroed here because the next leaf adds to it; repeated identification would otherwise
		// accumulate entries.
		c->x86_tlbsize = 0;
	}
	if (n < 0x80000006)
		return;
	cpuid_regs r = cpu_cpuid(0x80000006);
	// The L2 size replaces the sum of the two L1 sizes stored above, which remains only when this
	// leaf is absent. Both are in KB.
	c->x86_cache_size = (int)(r.ecx >> 16);
	c->x86_tlbsize += (int)(((r.ebx >> 16) & 0xfff) + (r.ebx & 0xfff));
}

extern "C" void detect_ht(struct cpuinfo_x86 *c)
{
	static bool ht_off_printed, ids_printed;

	if (!cpu_has(c, X86_FEATURE_HT))
		return;
	// With this flag the thread count stands for cores, so it must not be split into siblings;
	// only the ids are printed.
	if (cpu_has(c, X86_FEATURE_CMP_LEGACY))
		goto out;
	if (cpu_has(c, X86_FEATURE_XTOPOLOGY))
		return;

	smp_num_siblings = (int)((cpu_cpuid(1).ebx >> 16) & 0xff);
	if (smp_num_siblings == 1) {
		if (!ht_off_printed) {
			ht_off_printed = true;
			pr_info("CPU0: Hyper-Threading is disabled\n");
		}
		goto out;
	}
	if (smp_num_siblings <= 1)
		goto out;

	{
		// Splits the APIC id into package, core and thread. With 8 threads, 4 cores and id 13
		// (binary 1101), the package is 13 >> 3 = 1. That leaves 2 threads per core, so the core
		// is (13 >> 1) & 3 = 2.
		unsigned int index_msb = count_order((unsigned int)smp_num_siblings);
		c->phys_proc_id = pkg_id(c->initial_apicid, (int)index_msb);

		/*
		 * A vendor's topology can leave the core count at 0 (more threads
		 * per core than threads in the package); a package has one core.
		 */
		const int cores = c->x86_max_cores ? c->x86_max_cores : 1;
		smp_num_siblings = smp_num_siblings / cores;
		index_msb = count_order((unsigned int)smp_num_siblings);
		unsigned int core_bits = count_order((unsigned int)cores);
		c->cpu_core_id = (u16)(pkg_id(c->initial_apicid, (int)index_msb) & ((1U << core_bits) - 1));
	}
out:
	if (!ids_printed && c->x86_max_cores * smp_num_siblings > 1) {
		ids_printed = true;
		pr_info("CPU: Physical Processor ID: %d\n", c->phys_proc_id);
		pr_info("CPU: Processor Core ID: %d\n", c->cpu_core_id);
	}
}

/*
 * Leading spaces go, and the text ends after its last non-blank character;
 * a text of nothing but spaces keeps one.
 */
static void tidy_model_id(char *s, size_t len)
{
	char *p = s;
	while (*p == ' ')
		p++;
	if (p != s && *p) {
		size_t n = strlen(p);
		// The extra byte moves the terminator along; memmove is needed because the two ranges
		// overlap.
		memmove(s, p, n + 1);
	} else if (p != s) {
		s[1] = '\0';
		return;
	}
	size_t n = strnlen(s, len);
	while (n > 1 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n'))
		s[--n] = '\0';
}

static void get_model_name(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000004)
		return;

	// Three leaves of four registers give 48 bytes of text, so the terminator goes at index 48 and
	// the buffer must hold at least 49.
	u32 *v = reinterpret_cast<u32 *>(c->x86_model_id);
	for (u32 leaf = 0x80000002; leaf <= 0x80000004; leaf++) {
		cpuid_regs r = cpu_cpuid(leaf);
		*v++ = r.eax;
		*v++ = r.ebx;
		*v++ = r.ecx;
		*v++ = r.edx;
	}
	c->x86_model_id[48] = '\0';
	tidy_model_id(c->x86_model_id, 48);
}

// Clears what an earlier pass left and sets defaults for what CPUID may not report, such as the
// line size and address widths.
static void identify_reset(struct cpuinfo_x86 *c)
{
	c->loops_per_jiffy = loops_per_jiffy;
	c->x86_cache_size = -1;
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	c->x86_model = 0;
	c->x86_mask = 0;
	c->x86_vendor_id[0] = '\0';
	c->x86_model_id[0] = '\0';
	c->x86_max_cores = 1;
	c->x86_coreid_bits = 0;
	c->cu_id = 0xff;
	c->x86_clflush_size = 64;
	c->x86_phys_bits = 36;
	c->x86_virt_bits = 48;
	c->x86_cache_alignment = 64;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));
	c->extended_cpuid_level = 0;
}

extern "C" void identify_cpu(struct cpuinfo_x86 *c)
{
	identify_reset(c);

	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);

	if (c->cpuid_level >= 1) {
		c->initial_apicid = (u16)((cpu_cpuid(1).ebx >> 24) & 0xff);
		// A provisional value, which stands if neither the vendor code nor detect_ht works out the
		// package.
		c->phys_proc_id = c->initial_apicid;
	}

	get_model_name(c);
	set_cpu_cap(c, X86_FEATURE_NOPL);

	/* Some processors keep the old base when a null selector is loaded. */
	if (cpu_null_sel_keeps_base())
		set_cpu_bug(c, X86_BUG_NULL_SEG);

	if (this_cpu->c_identify)
		this_cpu->c_identify(c);

	// Applied before c_init so that the vendor code sees the overridden features; done again at
	// the end, since later steps can bring bits back.
	apply_forced_caps(c);

	c->apicid = pkg_id(c->initial_apicid, 0);

	if (this_cpu->c_init)
		this_cpu->c_init(c);

	if (cpu_has(c, X86_FEATURE_SMEP))
		cpu_cr4_set_bits(X86_CR4_SMEP);

	/* The kernel never runs with AC set; finding it set here is a bug. */
	BUG_ON(cpu_eflags_ac());
	if (cpu_has(c, X86_FEATURE_SMAP))
		cpu_cr4_set_bits(X86_CR4_SMAP);

	if (cpu_has(c, X86_FEATURE_PCID)) {
		/* PCID needs global pages unless page-table isolation keeps them off. */
		if (cpu_has(c, X86_FEATURE_PGE) || kaiser_enabled) {
			cpu_cr4_set_bits(X86_CR4_PCIDE);
			if (cpu_has(c, X86_FEATURE_INVPCID))
				set_cpu_cap(c, X86_FEATURE_INVPCID_SINGLE);
		} else {
			// The flag goes when CR4.PCIDE is not set, so code that tests it does not use PCIDs.
			clear_cpu_cap(c, X86_FEATURE_PCID);
		}
	}

	kaiser_setup_pcid();

	filter_cpuid_features(c, true);

	// Without a brand string the name is made from family and model: family 6, model 15 gives
	// "06/0f".
	if (!c->x86_model_id[0])
		snprintf(c->x86_model_id, sizeof(c->x86_model_id), "%02x/%02x", c->x86, c->x86_model);

	detect_ht(c);
	init_hypervisor(c);
	x86_init_rdrand(c);

	// The system-wide limit is the smallest of all processors, so that an id within it is valid on
	// each.
	if (c != &boot_cpu_data)
		boot_cpu_data.x86_cache_max_rmid = min(boot_cpu_data.x86_cache_max_rmid, c->x86_cache_max_rmid);

	if (static_cpu_has(X86_FEATURE_PKU) && cpu_has(c, X86_FEATURE_PKU) && !pku_disabled) {
		cpu_cr4_set_bits(X86_CR4_PKE);
		/* Re-read CPUID 7 so that OSPKE shows the new CR4 bit. */
		get_cpu_cap(c);
	}

	// The PKU path has just reloaded raw CPUID words, and the vendor code may have set bits of its
	// own.
	apply_forced_caps(c);

	if (c != &boot_cpu_data) {
		// Features shrink to those that every processor has. The AND is atomic because the boot
		// record is shared. Bug bits go the other way: the boot processor's are added to this
		// record.
		for (int i = 0; i < NCAPINTS; i++)
			AtomicRef(boot_cpu_data.x86_capability[i]).fetch_and(c->x86_capability[i],
									     MemoryOrder::SeqCst);
		c->x86_capability[NCAPINTS] |= boot_cpu_data.x86_capability[NCAPINTS];
	}

	mcheck_cpu_init(c);
	select_idle_routine(c);
	numa_add_cpu((int)smp_processor_id());
}

static void __init cpu_set_bug_bits(struct cpuinfo_x86 *c)
{
	u64 ia32_cap = 0;

	if (x86_match_cpu(cpu_no_speculation))
		return;

	if (!x86_match_cpu(cpu_no_meltdown)) {
		// The MSR is read only where CPUID announces it, as reading an absent one faults. The
		// value otherwise stays 0, which counts as affected.
		if (cpu_has(c, X86_FEATURE_ARCH_CAPABILITIES))
			ia32_cap = cpu_rdmsr(MSR_ARCH_CAPABILITIES);
		/* Bit 0: the processor is not susceptible to rogue data-cache loads. */
		if (!(ia32_cap & 1))
			setup_force_cpu_bug(X86_BUG_CPU_MELTDOWN);
	}
	// Outside the test above, so processors listed in cpu_no_meltdown still get both Spectre bits.
	setup_force_cpu_bug(X86_BUG_SPECTRE_V1);
	setup_force_cpu_bug(X86_BUG_SPECTRE_V2);
}

// The partial pass for decisions needed before full identification. It runs the early and
// boot-only vendor hooks, which identify_cpu does not call.
static void __init early_identify_cpu(struct cpuinfo_x86 *c)
{
	c->x86_clflush_size = 64;
	c->x86_phys_bits = 36;
	c->x86_virt_bits = 48;
	c->x86_cache_alignment = c->x86_clflush_size;
	memset(c->x86_capability, 0, sizeof(c->x86_capability));
	c->extended_cpuid_level = 0;

	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);

	if (this_cpu->c_early_init)
		this_cpu->c_early_init(c);

	c->cpu_index = 0;
	filter_cpuid_features(c, false);

	if (this_cpu->c_bsp_init)
		this_cpu->c_bsp_init(c);

	// Forcing also records the bit in cpu_caps_set, so it survives the reset when identify_cpu
	// runs on this same record.
	setup_force_cpu_cap(X86_FEATURE_ALWAYS);
	cpu_set_bug_bits(c);

	fpu__init_system(c);
}

extern "C" void __init early_cpu_init(void)
{
	int count = 0;

	// Walks the driver pointers between the two section bounds. Their order there is the search
	// order, and those beyond X86_VENDOR_SLOTS are left out.
	for (const struct cpu_dev *const *p = __x86_cpu_dev_start;
	     p < __x86_cpu_dev_end && count < X86_VENDOR_SLOTS; p++)
		cpu_devs[count++] = *p;

	early_identify_cpu(&boot_cpu_data);
}

static void __init cpu_detect_tlb(struct cpuinfo_x86 *c)
{
	// Without this hook, the counts printed below are whatever the variables already hold,
	// initially zero.
	if (this_cpu->c_detect_tlb)
		this_cpu->c_detect_tlb(c);

	pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n", tlb_lli_4k, tlb_lli_2m, tlb_lli_4m);
	pr_info("Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n", tlb_lld_4k, tlb_lld_2m,
		tlb_lld_4m, tlb_lld_1g);
}

extern "C" void __init identify_boot_cpu(void)
{
	identify_cpu(&boot_cpu_data);
	init_amd_e400_c1e_mask();
	cpu_detect_tlb(&boot_cpu_data);
}

extern "C" void identify_secondary_cpu(struct cpuinfo_x86 *c)
{
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	mtrr_ap_init();

	// Compares the firmware's id for this processor with the one read from it; a mismatch is only
	// reported.
	int apicid = apic->cpu_present_to_apicid(c->cpu_index);
	if (apicid != c->apicid)
		pr_err("[Firmware Bug]: CPU%u: APIC id mismatch. Firmware: %x APIC: %x\n", c->cpu_index,
		       apicid, c->initial_apicid);
	/* A package beyond the firmware's count is reported there; the CPU keeps its old number. */
	topology_update_package_map(c->phys_proc_id, c->cpu_index);
}

extern "C" void setup_cpu_local_masks(void)
{
}

/* MSR ranges dumped for "show_msr=": start inclusive, end exclusive. */
static const struct {
	u32 start, end;
} msr_dump_range[] = {
	{ 0x00000000, 0x00000418 },
	{ 0xc0000000, 0xc000040b },
	{ 0xc0010000, 0xc0010142 },
	{ 0xc0011000, 0xc001103b },
};

extern "C" void print_cpu_msr(struct cpuinfo_x86 *c)
{
	if (c->cpu_index >= show_msr)
		return;
	for (const auto &r : msr_dump_range) {
		for (u32 index = r.start; index < r.end; index++) {
			u64 val;
			// The safe read returns nonzero for an MSR that does not exist, and such gaps in the
			// ranges are skipped silently.
			if (!cpu_rdmsr_safe(index, &val))
				pr_info(" MSR%08x: %016llx\n", index, (unsigned long long)val);
		}
	}
}

extern "C" void print_cpu_info(struct cpuinfo_x86 *c)
{
	const char *vendor = nullptr;

	if (c->x86_vendor < X86_VENDOR_NUM) {
		/* A number without a driver falls back to the vendor string. */
		for (const struct cpu_dev *d : cpu_devs)
			if (d && d->c_x86_vendor == c->x86_vendor)
				vendor = d->c_vendor;
		if (!vendor && c->cpuid_level >= 0)
			vendor = c->x86_vendor_id;
	} else if (c->cpuid_level >= 0) {
		vendor = c->x86_vendor_id;
	}

	// The vendor is left out when the model name already contains it, so it is not printed twice.
	if (vendor && !strstr(c->x86_model_id, vendor))
		pr_cont("%s ", vendor);

	if (c->x86_model_id[0])
		pr_cont("%s", c->x86_model_id);
	else
		pr_cont("%d86", c->x86);

	pr_cont(" (family: 0x%x, model: 0x%x", c->x86, c->x86_model);
	if (c->x86_mask || c->cpuid_level >= 0)
		pr_cont(", stepping: 0x%x)\n", c->x86_mask);
	else
		pr_cont(")\n");

	print_cpu_msr(c);
}

/* Boot options that change the feature set of every processor. */

static int __init setup_disablecpuid(char *arg)
{
	int bit;

	// The limit leaves out the bug words. "clearcpuid=308" clears word 9, bit 20, since 9 * 32 +
	// 20 = 308. A number out of range returns 0, which reports the option as not handled.
	if (get_option(&arg, &bit) && bit >= 0 && bit < NCAPINTS * 32)
		setup_clear_cpu_cap((unsigned int)bit);
	else
		return 0;
	return 1;
}
__setup("clearcpuid=", setup_disablecpuid);

static int __init x86_noclflush_setup(char *arg)
{
	setup_clear_cpu_cap(X86_FEATURE_CLFLUSH);
	setup_clear_cpu_cap(X86_FEATURE_CLFLUSHOPT);
	return 1;
}
__setup("noclflush", x86_noclflush_setup);

static int __init setup_disable_smep(char *arg)
{
	setup_clear_cpu_cap(X86_FEATURE_SMEP);
	/* MPX without SMEP is unsafe on some processors. */
	check_mpx_erratum(&boot_cpu_data);
	return 1;
}
__setup("nosmep", setup_disable_smep);

static int __init setup_disable_smap(char *arg)
{
	setup_clear_cpu_cap(X86_FEATURE_SMAP);
	return 1;
}
__setup("nosmap", setup_disable_smap);

static int __init setup_disable_pku(char *arg)
{
	/* The feature stays visible; only CR4.PKE stays off. */
	pr_info("x86: 'nopku' specified, disabling Memory Protection Keys\n");
	pku_disabled = true;
	return 1;
}
__setup("nopku", setup_disable_pku);

static int __init setup_show_msr(char *arg)
{
	int num;

	// A missing, zero or negative number leaves show_msr unchanged, yet the option counts as
	// handled.
	if (get_option(&arg, &num) && num > 0)
		show_msr = num;
	return 1;
}
__setup("show_msr=", setup_show_msr);

static int __init x86_mpx_setup(char *s)
{
	/* "nompx" itself, not an option that merely starts with it. */
	if (strlen(s))
		return 0;
	if (boot_cpu_has(X86_FEATURE_MPX)) {
		setup_clear_cpu_cap(X86_FEATURE_MPX);
		pr_info("nompx: Intel Memory Protection Extensions (MPX) disabled\n");
	}
	return 1;
}
__setup("nompx", x86_mpx_setup);

static int __init x86_pcid_setup(char *s)
{
	if (strlen(s))
		return 0;
	// On a processor without the feature nothing is recorded and no message is printed.
	if (boot_cpu_has(X86_FEATURE_PCID)) {
		setup_clear_cpu_cap(X86_FEATURE_PCID);
		pr_info("nopcid: PCID feature disabled\n");
	}
	return 1;
}
__setup("nopcid", x86_pcid_setup);

static int __init x86_noinvpcid_setup(char *s)
{
	// An early_param handler gets a null string when no value follows the name, and reports
	// success with 0, where the __setup handlers above return 1.
	if (s)
		return -EINVAL;
	if (boot_cpu_has(X86_FEATURE_INVPCID)) {
		setup_clear_cpu_cap(X86_FEATURE_INVPCID);
		pr_info("noinvpcid: INVPCID feature disabled\n");
	}
	return 0;
}
early_param("noinvpcid", x86_noinvpcid_setup);
