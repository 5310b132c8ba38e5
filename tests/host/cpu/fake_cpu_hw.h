/*
 * A fake processor behind the identification code's hardware interface:
 * CPUID leaves by (leaf, sub-leaf), a model-specific register file with
 * faulting registers, CR4, RDRAND, the early PCI dword and the VMware
 * backdoor. Plus builders for typical processors and a reset of the
 * identification state.
 */
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host_prefix.h"
#include <varno/init.h>
#include <varno/seq_buf.h>
#include <asm/hypervisor.h>
#include <asm/x86_init.h>
#include <asm/reboot.h>
#include <varno/clocksource.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <asm/hw_irq.h>
#include <asm/hardirq.h>
#include <asm/irq_regs.h>
#include <asm/idle.h>
#include <varno/interrupt.h>
#include "../../../arch/x86/kernel/cpu/cpu.h"
#include "../../../arch/x86/kernel/mmap_placement.h"
#include <asm/elf_va.h>
#include "host_unprefix.h"

/* Set by the kexec core while it reboots into a loaded kernel. */
extern "C" bool kexec_in_progress;

struct FakeCpuHw {
	std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> leaves; /* absent: all zero */
	std::map<uint32_t, int> cpuid_calls;                        /* reads of each leaf */
	std::map<uint32_t, uint64_t> msrs;                          /* absent: reads 0 */
	std::set<uint32_t> faulting;                                /* fault on any access */
	std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
	unsigned long cr4 = 0;
	bool eflags_ac = false;
	bool null_sel_keeps_base = false;
	int rdrand_failures = 0; /* RDRAND fails this many times, then works */
	uint32_t pci_nb_68 = 0;
	std::map<uint32_t, cpuid_regs> backdoor;
	std::string dmi_serial; /* the DMI product serial number (with dmi_available set) */
	std::vector<std::pair<unsigned int, const void *>> intr_gates, trace_gates; /* installed: vector, entry */
	int irq_depth = 0, irq_entries = 0, idle_exits = 0; /* irq_enter/irq_exit nesting, exit_idle calls */
	int hard_apicid = 0;
	uint32_t ucode_rev = 0; /* what CPUID 1 latches into MSR 0x8B */
	unsigned int l2_from_cacheinfo = 0; /* what init_intel_cacheinfo returns */
	int cpus_in_core_map = 1;
	unsigned int cpufreq_khz = 0; /* the frequency driver's answer; 0: no driver */
	bool tsc_unstable = false;        /* what check_tsc_unstable answers */
	int sched_clock_stable_calls = 0; /* set_sched_clock_stable calls */
	std::string tsc_unstable_reason;  /* the last mark_tsc_unstable reason */
	std::vector<std::pair<std::string, uint32_t>> clocksources; /* registered: name, Hz */
	int native_shutdowns = 0, native_crash_shutdowns = 0;
	unsigned int random_int = 0x12345678; /* what get_random_int answers */
};

FakeCpuHw &hw();
/* A fresh processor, log, and identification state. */
void fake_reset();

void set_leaf(uint32_t leaf, uint32_t sub, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
void set_leaf(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
/* Leaf 0 (highest level and vendor) and leaf 0x80000000. */
void set_vendor(const char *vendor, uint32_t max_leaf, uint32_t max_ext_leaf);
/* CPUID 1 EAX from family/model/stepping, with the extended fields as needed. */
uint32_t make_sig(unsigned int family, unsigned int model, unsigned int stepping);
/* Leaves 0x80000002-4 from text (up to 48 bytes, NUL padded). */
void set_brand(const std::string &brand);
/* Sets bit n (word*32+bit) in the CPUID leaf that feeds that word. */
void set_feature_leaf_bit(unsigned int feature);

/* Typical processors: leaves, brand and features as QEMU's models report them. */
void make_intel_haswell();
void make_amd_epyc();

/* The option handlers of the boot-option table, by name; -1000 when no entry. */
int run_option(const char *name, const char *value);
int run_early_option(const char *name, const char *value);

std::vector<std::string> log_texts();
bool log_has(const std::string &text);
std::string cpuinfo_text(const struct cpuinfo_x86 *c);
