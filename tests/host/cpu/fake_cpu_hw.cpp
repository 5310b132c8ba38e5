/*
 * Answers the processor identification code's hardware calls from a single in-memory FakeCpuHw
 * object and supplies the kernel symbols that code links against. A test calls fake_reset,
 * describes a processor with a builder such as make_intel_haswell or with set_leaf, runs the code
 * under test, then reads the recorded effects back through hw(). Reads are served from maps and
 * plain fields of that object, while writes and notifications are appended to lists or counted
 * there. Because the object and the kernel globals are shared by the tests in the process,
 * fake_reset has to come before the builders, which add to whatever state they find.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "common/printk_host.h"
#include "fake_cpu_hw.h"

#include "host_prefix.h"
#include <varno/cpumask.h>
#include <varno/nodemask.h>
#include <varno/topology.h>
#include <asm/apic.h>
#include <asm/numa.h>
#include <asm/mtrr.h>
#include <asm/nmi.h>
#include <asm/cacheinfo.h>
#include <asm/pgtable_types.h>
#include <asm/set_memory.h>
#include <asm/delay.h>
#include <asm/uaccess.h>
#include <asm/hypervisor.h>
#include <asm/x86_init.h>
#include <asm/io_apic.h>
#include <varno/delay.h>
#include "host_unprefix.h"

namespace {
FakeCpuHw g_hw;
} // namespace

// Hands out the live object, so a test can set inputs and inspect results through the same
// reference. The reference stays valid across fake_reset, which assigns to the object instead of
// replacing it.
FakeCpuHw &hw() { return g_hw; }

/* ---- The hardware interface of arch/x86/kernel/cpu/cpu.h ---- */

cpuid_regs cpu_cpuid(u32 leaf, u32 subleaf)
{
	/* CPUID 1 latches the microcode revision into its register, as Intel's do. */
	if (leaf == 1)
		g_hw.msrs[MSR_UCODE_REV] = (u64)g_hw.ucode_rev << 32;
	// Counted per leaf over all its sub-leaves, and before the lookup, so a query for an absent
	// leaf counts too. The revision latched above goes straight into the register map and leaves
	// no entry in msr_writes.
	g_hw.cpuid_calls[leaf]++;
	auto it = g_hw.leaves.find({ leaf, subleaf });
	if (it == g_hw.leaves.end())
		return cpuid_regs{ 0, 0, 0, 0 };
	return it->second;
}

u64 cpu_rdmsr(u32 msr)
{
	// EXPECT_FALSE fails the test without stopping it, so the read still returns a value and the
	// code under test runs on. Code that may meet a faulting register has to use cpu_rdmsr_safe.
	EXPECT_FALSE(g_hw.faulting.count(msr)) << "plain read of faulting MSR " << std::hex << msr;
	auto it = g_hw.msrs.find(msr);
	return it == g_hw.msrs.end() ? 0 : it->second;
}

void cpu_wrmsr(u32 msr, u64 val)
{
	EXPECT_FALSE(g_hw.faulting.count(msr)) << "plain write of faulting MSR " << std::hex << msr;
	g_hw.msrs[msr] = val;
	// Keeps every write in order, repeats included, while the map above holds just the latest
	// value of each register.
	g_hw.msr_writes.push_back({ msr, val });
}

int cpu_rdmsr_safe(u32 msr, u64 *val)
{
	// Tested before the plain read is used, since cpu_rdmsr would report a faulting register as a
	// test failure. On -EIO the caller's *val is left untouched.
	if (g_hw.faulting.count(msr))
		return -EIO;
	*val = cpu_rdmsr(msr);
	return 0;
}

int cpu_wrmsr_safe(u32 msr, u64 val)
{
	// A refused write changes neither the register map nor msr_writes.
	if (g_hw.faulting.count(msr))
		return -EIO;
	cpu_wrmsr(msr, val);
	return 0;
}

// Read-modify-write of one bit: returns 1 when the register changed, 0 when the bit already had
// the wanted value, and -EIO when the register faults. Setting bit 3 of a register that reads 0
// writes 8 and returns 1; doing it again returns 0.
static int flip(u32 msr, unsigned int bit, bool set)
{
	u64 v;
	if (cpu_rdmsr_safe(msr, &v))
		return -EIO;
	u64 n = set ? (v | (1ULL << bit)) : (v & ~(1ULL << bit));
	// Skipping the write keeps msr_writes free of entries that change nothing.
	if (n == v)
		return 0;
	// The plain write cannot hit a faulting register here, because one set governs both reads and
	// writes and the read above succeeded.
	cpu_wrmsr(msr, n);
	return 1;
}

int cpu_msr_set_bit(u32 msr, unsigned int bit) { return flip(msr, bit, true); }
int cpu_msr_clear_bit(u32 msr, unsigned int bit) { return flip(msr, bit, false); }

// The array carries the register number in regs[1], the low half of the value in regs[0] and the
// high half in regs[2]. The other slots are not touched, and on a fault none are.
int cpu_rdmsr_safe_regs(u32 regs[8])
{
	u64 v;
	if (cpu_rdmsr_safe(regs[1], &v))
		return -EIO;
	regs[0] = (u32)v;
	regs[2] = (u32)(v >> 32);
	return 0;
}

int cpu_wrmsr_safe_regs(u32 regs[8])
{
	// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
	// With regs[0] = 5 and regs[2] = 1 the value written is 0x100000005.
	return cpu_wrmsr_safe(regs[1], regs[0] | ((u64)regs[2] << 32));
}

void cpu_cr4_set_bits(unsigned long mask) { g_hw.cr4 |= mask; }
bool cpu_eflags_ac(void) { return g_hw.eflags_ac; }
bool cpu_null_sel_keeps_base(void) { return g_hw.null_sel_keeps_base; }

bool cpu_rdrand_long(unsigned long *v)
{
	// With rdrand_failures at 2, two calls return false and leave *v alone, and the third and
	// later ones succeed with the same fixed value.
	if (g_hw.rdrand_failures > 0) {
		g_hw.rdrand_failures--;
		return false;
	}
	*v = 0x1234;
	return true;
}

u32 cpu_early_pci_read(u8 bus, u8 slot, u8 func, u8 offset)
{
	// One configuration dword exists. Any other address reads as all ones, which is what PCI
	// returns when no device answers.
	return bus == 0 && slot == 24 && func == 0 && offset == 0x68 ? g_hw.pci_nb_68 : 0xffffffff;
}

cpuid_regs cpu_vmware_backdoor(u32 cmd)
{
	auto it = g_hw.backdoor.find(cmd);
	// A command without an entry returns all ones in the four registers, unlike an absent CPUID
	// leaf, which reads as zeros.
	return it == g_hw.backdoor.end() ? cpuid_regs{ 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff }
					 : it->second;
}

/* ---- What the identification code calls in other subsystems ---- */

/* The DMI table, as far as hypervisor detection reads it. */
int dmi_available;
int dmi_name_in_serial(const char *str)
{
	// Matches the string anywhere in the serial number, and only once a test has set
	// dmi_available, which fake_reset clears.
	return dmi_available && g_hw.dmi_serial.find(str) != std::string::npos;
}

extern "C" {
/* The mapping alignment the AMD driver sets up, and its random bits. */
struct va_alignment va_align = { -1, 0, 0 };
unsigned int get_random_int(void) { return g_hw.random_int; }
}

extern "C" {
const struct cpu_dev *const __x86_cpu_dev_start[] = { &intel_cpu_dev, &amd_cpu_dev, &centaur_cpu_dev };
}
// Places the end symbol 24 bytes past the start: three pointers of 8 bytes. The number must grow
// by 8 with each driver added to the table, or a walk up to the end symbol misses it.
asm(".globl __x86_cpu_dev_end\n.set __x86_cpu_dev_end, __x86_cpu_dev_start + 24\n");

// The package number is what remains above the low shift bits: APIC id 5 with shift 2 gives
// package 1.
static int fake_phys_pkg_id(int apicid, int shift) { return apicid >> shift; }
static int fake_present_to_apicid(int cpu) { return cpu; }

extern "C" {
static struct apic fake_apic;
struct apic *apic = &fake_apic;
int hard_smp_processor_id(void) { return g_hw.hard_apicid; }

DEFINE_PER_CPU(int, cpu_number);
unsigned int nr_cpu_ids = 1;
/* The calibrated processor rate the information record shows. */
unsigned int cpu_khz = 2095987;
unsigned int cpufreq_quick_get(unsigned int) { return g_hw.cpufreq_khz; }
struct cpumask __cpu_online_mask = { { 1UL } };
static struct cpumask core_map;
// Rebuilds one static mask at each call, whatever the cpu argument, so an earlier result changes
// with the next call. With cpus_in_core_map at 4, bits 0 to 3 are set.
const struct cpumask *topology_core_cpumask(unsigned int cpu)
{
	core_map = {};
	for (int i = 0; i < g_hw.cpus_in_core_map; i++)
		cpumask_set_cpu((unsigned int)i, &core_map);
	return &core_map;
}
int cpu_to_node(int cpu) { return 0; }

nodemask_t node_states[NR_NODE_STATES];
s16 __apicid_to_node[MAX_LOCAL_APIC];
int numa_cpu_node(int cpu) { return NUMA_NO_NODE; }
/* No platform here renumbers processors. */
struct x86_cpuinit_ops x86_cpuinit;
/* What a hypervisor's platform set-up hands to the time and interrupt code. */
struct x86_platform_ops x86_platform;
unsigned int lapic_timer_frequency;
int no_timer_check;
unsigned long preset_lpj;
void numa_set_node(int cpu, int node) {}
void numa_add_cpu(int cpu) {}
/* The idle routines are chosen at identification; nothing idles here. */
void select_idle_routine(const struct cpuinfo_x86 *c) {}
/* Machine-check set-up runs (and is tested) in the running kernel only. */
void mcheck_cpu_init(struct cpuinfo_x86 *c) {}
void init_amd_e400_c1e_mask(void) {}
void check_enable_amd_mmconf_dmi(void) {}
void fam10h_check_enable_mmcfg(void) {}
/* The FPU start-up runs (and is tested) in the running kernel only. */
void fpu__init_system(struct cpuinfo_x86 *c) {}

void mtrr_ap_init(void) {}
unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c) { return g_hw.l2_from_cacheinfo; }
void init_amd_cacheinfo(struct cpuinfo_x86 *c) {}
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn) { return false; }
int set_memory_4k(unsigned long addr, int numpages) { return 0; }

unsigned long loops_per_jiffy = 4096;
void use_mwaitx_delay(void) {}
// The extended family field counts only when the base field is 0xf. Signature 0x00800f12 has base
// 0xf and extension 8, giving family 0x17.
unsigned int x86_family(unsigned int sig)
{
	unsigned int x86 = (sig >> 8) & 0xf;
	return x86 == 0xf ? x86 + ((sig >> 20) & 0xff) : x86;
}
unsigned int x86_model(unsigned int sig)
{
	unsigned int model = (sig >> 4) & 0xf;
	// The extended model supplies the high four bits from family 6 up. Signature 0x000306c1 is
	// family 6 with model 0xc + (3 << 4) = 0x3c.
	return x86_family(sig) >= 6 ? model + (((sig >> 16) & 0xf) << 4) : model;
}
unsigned int x86_stepping(unsigned int sig) { return sig & 0xf; }

int unknown_nmi_panic;

/* The direct map and user copies are never used by these tests (seq_buf_to_user, __va). */
unsigned long page_offset_base;
mm_segment_t get_fs(void) { return USER_DS; }
// The return value is the number of bytes left uncopied, so returning len reports that nothing was
// copied.
unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len) { return len; }
int __register_nmi_handler(unsigned int type, struct nmiaction *action) { return 0; }

/* The TSC code's verdict and the scheduler clock the vendor drivers report a constant-rate TSC to. */
int check_tsc_unstable(void) { return g_hw.tsc_unstable; }
void set_sched_clock_stable(void) { g_hw.sched_clock_stable_calls++; }
void mark_tsc_unstable(const char *reason) { g_hw.tsc_unstable_reason = reason; }
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	// Stores the rate in Hz: a scale of 1000 with a freq of 2000000 is recorded as 2000000000. The
	// product is 32 bits wide, so it holds rates below 2^32 Hz.
	g_hw.clocksources.push_back({ cs->name, scale * freq });
	return 0;
}
/* The Hyper-V bus's interrupt gate and what its handler enters and leaves. */
unsigned long used_vectors[NR_VECTORS / (8 * sizeof(unsigned long))];
void hyperv_callback_vector(void) {}
void alloc_intr_gate(unsigned int n, const void *addr)
{
	// Marks the vector as taken as well as recording the gate, so code that consults used_vectors
	// sees the allocation.
	set_bit(n, used_vectors);
	g_hw.intr_gates.push_back({ n, addr });
}
void _trace_set_gate(int gate, unsigned type, const void *addr, unsigned dpl, unsigned ist, unsigned seg)
{
	g_hw.trace_gates.push_back({ (unsigned int)gate, addr });
}
DEFINE_PER_CPU(struct pt_regs *, irq_regs);
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
void irq_enter(void)
{
	// The depth returns to 0 once each entry is matched by irq_exit, while irq_entries keeps
	// growing. Together they tell a balanced handler from one that never ran.
	g_hw.irq_depth++;
	g_hw.irq_entries++;
}
void irq_exit(void) { g_hw.irq_depth--; }
void exit_idle(void) { g_hw.idle_exits++; }

/* The machine operations a hypervisor replaces, and the native ones it goes on to. */
struct machine_ops machine_ops;
void native_machine_shutdown(void) { g_hw.native_shutdowns++; }
void native_machine_crash_shutdown(struct pt_regs *regs) { g_hw.native_crash_shutdowns++; }
bool kexec_in_progress;
/* The KVM platform is detected by the KVM guest code, not built into this test: never chosen here. */
static u32 no_kvm_detect(void) { return 0; }
const struct hypervisor_x86 x86_hyper_kvm = { "KVM", no_kvm_detect, nullptr, nullptr, nullptr, nullptr };
/* Nor is the Xen guest code (its own tests are tests/host/xen). */
static u32 no_xen_detect(void) { return 0; }
const struct hypervisor_x86 x86_hyper_xen = { "Xen", no_xen_detect, nullptr, nullptr, nullptr, nullptr };

extern const struct obs_kernel_param host_cpu_setup_start[], host_cpu_setup_end[];
}

void fake_reset()
{
	// Assignment restores the default member values declared in FakeCpuHw and empties its maps and
	// lists.
	g_hw = FakeCpuHw();
	host_log_reset();
	// Leaves node 0 alone in every node state, while the loop below gives no APIC id a node.
	for (auto &ns : node_states)
		ns = nodemask_t{ { 1UL } };
	for (auto &n : __apicid_to_node)
		n = NUMA_NO_NODE;
	// The callbacks are installed here and not in a static initializer, so they are null until the
	// first fake_reset.
	fake_apic.phys_pkg_id = fake_phys_pkg_id;
	fake_apic.cpu_present_to_apicid = fake_present_to_apicid;

	boot_cpu_data = {};
	per_cpu(cpu_info, 0) = {};
	memset(cpu_caps_cleared, 0, sizeof(cpu_caps_cleared));
	memset(cpu_caps_set, 0, sizeof(cpu_caps_set));
	memset(cpu_devs, 0, sizeof(cpu_devs));
	this_cpu = &default_cpu;
	tlb_lli_4k = tlb_lli_2m = tlb_lli_4m = 0;
	tlb_lld_4k = tlb_lld_2m = tlb_lld_4m = tlb_lld_1g = 0;
	smp_num_siblings = 1;
	show_msr = 0;
	pku_disabled = false;
	forcempx = 0;
	nodes_per_socket = 1;
	x86_hyper = nullptr;
	dmi_available = 0;
	memset(used_vectors, 0, sizeof(used_vectors));
	per_cpu(irq_stat, 0) = {};
	x86_platform = {};
	lapic_timer_frequency = 0;
	no_timer_check = 0;
	preset_lpj = 0;
	machine_ops = {};
	// Repeats the initializer of the definition, so the first test and later ones start from the
	// same alignment.
	va_align = { -1, 0, 0 };
}

void set_leaf(uint32_t leaf, uint32_t sub, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx)
{
	// Replaces all four registers of the leaf. Feature bits added earlier by set_feature_leaf_bit
	// are lost, so set whole leaves first and single bits afterwards.
	g_hw.leaves[{ leaf, sub }] = cpuid_regs{ eax, ebx, ecx, edx };
}

void set_leaf(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx)
{
	// The five-argument form describes sub-leaf 0, which is also where a leaf without sub-leaves
	// must be queried.
	set_leaf(leaf, 0, eax, ebx, ecx, edx);
}

void set_vendor(const char *vendor, uint32_t max_leaf, uint32_t max_ext_leaf)
{
	uint32_t r[3] = {};
	memcpy(r, vendor, strnlen(vendor, 12));
	// The vendor text is spread over EBX, EDX, ECX in that order, hence r[2] before r[1] in the
	// ECX and EDX places. For GenuineIntel, EBX holds "Genu", EDX "ineI" and ECX "ntel".
	set_leaf(0, max_leaf, r[0], r[2], r[1]);
	set_leaf(0x80000000, max_ext_leaf, 0, 0, 0);
}

// Inverse of x86_family, x86_model and x86_stepping for the signatures used here: (6, 0x3c, 1)
// gives 0x000306c1 and (0x17, 1, 2) gives 0x00800f12.
uint32_t make_sig(unsigned int family, unsigned int model, unsigned int stepping)
{
	uint32_t sig = stepping & 0xf;
	if (family >= 0xf) {
		sig |= 0xf << 8;
		// The base field is full at 0xf, so the rest goes to the extended field: family 0x17
		// stores 8.
		sig |= (family - 0xf) << 20;
	} else {
		sig |= family << 8;
	}
	sig |= (model & 0xf) << 4;
	sig |= ((model >> 4) & 0xf) << 16;
	return sig;
}

void set_brand(const std::string &brand)
{
	char buf[48] = {};
	// Longer text is cut at 48 bytes and shorter text is followed by zeros. The 30 characters of
	// the Haswell name fill the first leaf, 14 bytes of the second and none of the third.
	memcpy(buf, brand.data(), std::min<size_t>(brand.size(), 48));
	for (uint32_t i = 0; i < 3; i++) {
		uint32_t r[4];
		memcpy(r, buf + 16 * i, 16);
		set_leaf(0x80000002 + i, r[0], r[1], r[2], r[3]);
	}
}

void set_feature_leaf_bit(unsigned int feature)
{
	struct src {
		uint32_t leaf, sub;
		uint32_t cpuid_regs::*reg;
	};
	static const std::map<unsigned int, src> words = {
		{ 0, { 1, 0, &cpuid_regs::edx } },          { 1, { 0x80000001, 0, &cpuid_regs::edx } },
		{ 4, { 1, 0, &cpuid_regs::ecx } },          { 6, { 0x80000001, 0, &cpuid_regs::ecx } },
		{ 9, { 7, 0, &cpuid_regs::ebx } },          { 10, { 0xd, 1, &cpuid_regs::eax } },
		{ 11, { 0xf, 0, &cpuid_regs::edx } },       { 12, { 0xf, 1, &cpuid_regs::edx } },
		{ 13, { 0x80000008, 0, &cpuid_regs::ebx } }, { 14, { 6, 0, &cpuid_regs::eax } },
		{ 15, { 0x8000000a, 0, &cpuid_regs::edx } }, { 16, { 7, 0, &cpuid_regs::ecx } },
		{ 17, { 0x80000007, 0, &cpuid_regs::ebx } }, { 18, { 7, 0, &cpuid_regs::edx } },
	};
	// Feature 154 is word 4, bit 26, so it lands in ECX of leaf 1. A word missing from the table,
	// such as 2 or 3, makes at() throw std::out_of_range.
	const src &s = words.at(feature / 32);
	// Creates a zeroed leaf when there is none and otherwise keeps its other bits, so features
	// accumulate.
	cpuid_regs &r = g_hw.leaves[{ s.leaf, s.sub }];
	r.*s.reg |= 1U << (feature % 32);
}

static void set_features(std::initializer_list<unsigned int> features)
{
	for (unsigned int f : features)
		set_feature_leaf_bit(f);
}

void make_intel_haswell()
{
	set_vendor("GenuineIntel", 0xd, 0x80000008);
	// Sets EAX alone, as the feature bits of this leaf go to ECX and EDX through set_features.
	g_hw.leaves[{ 1, 0 }].eax = make_sig(6, 0x3c, 1);
	g_hw.leaves[{ 1, 0 }].ebx = 0x00000800; /* CLFLUSH line 8 quadwords, APIC id 0 */
	set_features({ X86_FEATURE_FPU, X86_FEATURE_TSC, X86_FEATURE_MSR, X86_FEATURE_PAE, X86_FEATURE_CX8,
		       X86_FEATURE_APIC, X86_FEATURE_SEP, X86_FEATURE_PGE, X86_FEATURE_CMOV, X86_FEATURE_PAT,
		       X86_FEATURE_CLFLUSH, X86_FEATURE_MMX, X86_FEATURE_FXSR, X86_FEATURE_XMM, X86_FEATURE_XMM2,
		       X86_FEATURE_XMM3, X86_FEATURE_PCLMULQDQ, X86_FEATURE_FMA, X86_FEATURE_CX16,
		       X86_FEATURE_PCID, X86_FEATURE_XMM4_1, X86_FEATURE_XMM4_2, X86_FEATURE_MOVBE,
		       X86_FEATURE_POPCNT, X86_FEATURE_AES, X86_FEATURE_XSAVE, X86_FEATURE_AVX,
		       X86_FEATURE_RDRAND, X86_FEATURE_HYPERVISOR, X86_FEATURE_SYSCALL, X86_FEATURE_NX,
		       X86_FEATURE_RDTSCP, X86_FEATURE_LM, X86_FEATURE_LAHF_LM, X86_FEATURE_ABM,
		       X86_FEATURE_FSGSBASE, X86_FEATURE_BMI1, X86_FEATURE_AVX2, X86_FEATURE_SMEP,
		       X86_FEATURE_BMI2, X86_FEATURE_ERMS, X86_FEATURE_INVPCID, X86_FEATURE_XSAVEOPT });
	g_hw.leaves[{ 0x80000008, 0 }].eax = 0x3028; /* 40 bits physical, 48 virtual */
	set_brand("Intel Core Processor (Haswell)");
	// Stored directly in the map, so msr_writes still holds only what the code under test writes.
	g_hw.msrs[MSR_MISC_ENABLE] = MSR_MISC_ENABLE_FAST_STRING;
	g_hw.ucode_rev = 1;
}

void make_amd_epyc()
{
	// The highest extended leaf must reach 0x8000001e, as the topology leaf filled in below lies
	// there.
	set_vendor("AuthenticAMD", 0xd, 0x8000001e);
	g_hw.leaves[{ 1, 0 }].eax = make_sig(0x17, 1, 2);
	g_hw.leaves[{ 1, 0 }].ebx = 0x00000800;
	set_features({ X86_FEATURE_FPU, X86_FEATURE_TSC, X86_FEATURE_MSR, X86_FEATURE_PAE, X86_FEATURE_CX8,
		       X86_FEATURE_APIC, X86_FEATURE_PGE, X86_FEATURE_CMOV, X86_FEATURE_PAT,
		       X86_FEATURE_CLFLUSH, X86_FEATURE_MMX, X86_FEATURE_FXSR, X86_FEATURE_XMM, X86_FEATURE_XMM2,
		       X86_FEATURE_XMM3, X86_FEATURE_XSAVE, X86_FEATURE_AVX, X86_FEATURE_RDRAND,
		       X86_FEATURE_HYPERVISOR, X86_FEATURE_SYSCALL, X86_FEATURE_NX, X86_FEATURE_LM,
		       X86_FEATURE_LAHF_LM, X86_FEATURE_SVM, X86_FEATURE_TOPOEXT, X86_FEATURE_SMEP,
		       X86_FEATURE_SMAP, X86_FEATURE_AVX2 });
	g_hw.leaves[{ 0x80000008, 0 }].eax = 0x3028;
	g_hw.leaves[{ 0x80000008, 0 }].ecx = 0x3; /* four cores, core-id bits from the count */
	g_hw.leaves[{ 0x8000001e, 0 }].ebx = 0x0;  /* one thread per core, core 0 */
	set_brand("AMD EPYC Processor");
}

/* ---- Boot options and output ---- */

static const struct obs_kernel_param *find_option(const char *name, int early)
{
	// Name and early flag must both match, so an early and a normal option can share a name. The
	// first match wins.
	for (const struct obs_kernel_param *p = host_cpu_setup_start; p < host_cpu_setup_end; p++)
		if (!strcmp(p->str, name) && p->early == early)
			return p;
	return nullptr;
}

int run_option(const char *name, const char *value)
{
	const struct obs_kernel_param *p = find_option(name, 0);
	if (!p)
		return -1000;
	// The handler gets a writable copy that lives until this function returns. A null value
	// arrives as an empty string here, whereas run_early_option passes null through.
	std::string v = value ? value : "";
	return p->setup_func(v.data());
}

int run_early_option(const char *name, const char *value)
{
	const struct obs_kernel_param *p = find_option(name, 1);
	if (!p)
		return -1000;
	if (!value)
		return p->setup_func(nullptr);
	std::string v = value;
	return p->setup_func(v.data());
}

std::vector<std::string> log_texts() { return host_log_texts(); }

bool log_has(const std::string &text)
{
	// Compares whole lines, so a fragment of a message does not match.
	for (const auto &l : host_log_texts())
		if (l == text)
			return true;
	return false;
}

std::string cpuinfo_text(const struct cpuinfo_x86 *c)
{
	std::vector<char> buf(8192);
	struct seq_buf s = { buf.data(), buf.size(), 0, 0 };
	cpuinfo_print(&s, c);
	// Takes the length from the buffer's own count, so the text needs no terminator.
	return std::string(buf.data(), s.len);
}

/* Logical package numbering (arch/x86/kernel/smpboot_topology.cpp): not under test here. */
extern "C" int topology_update_package_map(unsigned int pkg, unsigned int cpu)
{
	return 0;
}

/* Page-table isolation is never on in these tests. */
extern "C" {
int kaiser_enabled = 0;
void kaiser_setup_pcid(void) {}
}
