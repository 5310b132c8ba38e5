/*
 * Shared by the processor identification code: the vendor drivers, their
 * registration, and the narrow hardware interface the identification code
 * goes through (hw.cpp in the kernel; host tests put a fake processor behind
 * it).
 */
#pragma once
#include <varno/types.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/cpu_device_id.h>
#include <asm/msr-index.h>

/*
 * A vendor driver registers its cpu_dev in a link-time table; the order key
 * fixes the table order whatever the link order of the objects.
 */
#ifndef __VARNO_HOST_TEST
#define cpu_dev_register(dev, order)                                                 \
	[[gnu::used, gnu::section(".x86_cpu_dev.init." #order)]] static const struct cpu_dev \
		*const dev##_entry = &(dev)
#else
#define cpu_dev_register(dev, order) static_assert(true, "host tests build the table")
#endif

extern "C" {
extern const struct cpu_dev intel_cpu_dev;
extern const struct cpu_dev amd_cpu_dev;
extern const struct cpu_dev centaur_cpu_dev;
extern const struct cpu_dev default_cpu;

void early_init_intel(struct cpuinfo_x86 *c);
void init_intel(struct cpuinfo_x86 *c);
void intel_detect_tlb(struct cpuinfo_x86 *c);
void intel_bsp_resume(struct cpuinfo_x86 *c);
void check_mpx_erratum(struct cpuinfo_x86 *c);

void early_init_amd(struct cpuinfo_x86 *c);
void bsp_init_amd(struct cpuinfo_x86 *c);
void init_amd(struct cpuinfo_x86 *c);
void cpu_detect_tlb_amd(struct cpuinfo_x86 *c);

void early_init_centaur(struct cpuinfo_x86 *c);
void init_centaur(struct cpuinfo_x86 *c);

/* Boot option handlers, reachable for tests through the option table. */
extern int forcempx;
}

/* Smallest k with 2^k >= n (0 for n <= 1). */
constexpr unsigned int count_order(unsigned int n)
{
	unsigned int k = 0;
	while (k < 32 && (1ULL << k) < n)
		k++;
	return k;
}

/* Atomic set/clear of a bit in one of the override sets. */
static inline void caps_word_set(u32 *words, unsigned int bit)
{
	__atomic_fetch_or(&words[bit / 32], 1U << (bit % 32), __ATOMIC_SEQ_CST);
}

/* Model-specific registers of the identification code. */

/*
 * The hardware behind identification. Every CPUID and MSR access of the
 * identification code comes through here.
 */
struct cpuid_regs {
	u32 eax, ebx, ecx, edx;
};

cpuid_regs cpu_cpuid(u32 leaf, u32 subleaf = 0);
u64 cpu_rdmsr(u32 msr);
void cpu_wrmsr(u32 msr, u64 val);
/* Fault-tolerant forms: 0 or a negative errno; a faulting read leaves *val alone. */
int cpu_rdmsr_safe(u32 msr, u64 *val);
int cpu_wrmsr_safe(u32 msr, u64 val);
/* > 0 when the register changed, 0 when the bit already had the value, < 0 on a fault. */
int cpu_msr_set_bit(u32 msr, unsigned int bit);
int cpu_msr_clear_bit(u32 msr, unsigned int bit);
/* Register-image accesses (EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI). */
int cpu_rdmsr_safe_regs(u32 regs[8]);
int cpu_wrmsr_safe_regs(u32 regs[8]);
/* CR4 of the running processor, through its shadow. */
void cpu_cr4_set_bits(unsigned long mask);
/* EFLAGS.AC of the running processor. */
bool cpu_eflags_ac(void);
/* Whether loading a null FS selector leaves the FS base untouched (the null_seg test). */
bool cpu_null_sel_keeps_base(void);
/* One RDRAND; false when the processor reports no random number. */
bool cpu_rdrand_long(unsigned long *v);
/* Early PCI configuration dword. */
u32 cpu_early_pci_read(u8 bus, u8 slot, u8 func, u8 offset);
/* One VMware backdoor command: EAX..EDX as the hypervisor answers them. */
cpuid_regs cpu_vmware_backdoor(u32 cmd);

/*
 * One record of the processor information file, printed into a buffer
 * (proc.cpp); show_cpuinfo prints it into the sequential file.
 */
struct seq_buf;
extern "C" {
int cpuinfo_print(struct seq_buf *m, const struct cpuinfo_x86 *c);
}
