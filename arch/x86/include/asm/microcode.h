/*
 * Processor microcode loader: the records shared by the core and the
 * vendor halves (arch/x86/kernel/cpu/microcode/).
 */
#pragma once

#include <varno/types.h>
#include <varno/earlycpio.h>
#include <asm/msr-index.h>


#define MAX_UCODE_CPUS 512

struct cpu_signature {
	u32 sig;
	u32 pf;
	u32 rev;
};

struct ucode_cpu_info {
	struct cpu_signature cpu_sig;
	int valid;
	void *mc;
};

enum ucode_state {
	UCODE_ERROR = 0,
	UCODE_OK = 1,
	UCODE_NFOUND = 2,
};

struct device;

struct microcode_ops {
	enum ucode_state (*request_microcode_user)(int cpu, const void __user *buf, size_t size);
	enum ucode_state (*request_microcode_fw)(int cpu, struct device *dev, bool refresh_fw);
	void (*microcode_fini_cpu)(int cpu);
	int (*apply_microcode)(int cpu);
	int (*collect_cpu_info)(int cpu, struct cpu_signature *csig);
};

struct builtin_fw {
	const char *name;
	void *data;
	unsigned long size;
};


#define CPUID_HYPERVISOR_BIT (1u << 31)

/* Family, model and stepping of a CPUID leaf 1 signature. */
static inline unsigned int ucode_sig_family(u32 sig)
{
	unsigned int x86 = (sig >> 8) & 0xf;
	if (x86 == 0xf)
		x86 += (sig >> 20) & 0xff;
	return x86;
}

static inline unsigned int ucode_sig_model(u32 sig)
{
	unsigned int fam = ucode_sig_family(sig);
	unsigned int model = (sig >> 4) & 0xf;
	if (fam >= 0x6)
		model += ((sig >> 16) & 0xf) << 4;
	return model;
}

static inline unsigned int ucode_sig_stepping(u32 sig) { return sig & 0xf; }

extern "C" {
extern bool dis_ucode_ldr;
extern struct ucode_cpu_info ucode_cpu_info[MAX_UCODE_CPUS];
extern const struct microcode_ops *microcode_ops;

void load_ucode_bsp(void);
void load_ucode_ap(void);
void reload_early_microcode(void);
int save_microcode_in_initrd(void);
bool get_builtin_firmware(struct cpio_data *cd, const char *name);

/*
 * The processor and boot-loader accesses of the loader. The kernel versions
 * (microcode/hw.cpp) execute the instructions; host tests supply fakes.
 */
void microcode_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
u64 microcode_rdmsr(u32 msr);
void microcode_wrmsr(u32 msr, u64 val);
/* Drop every TLB entry, global ones included. */
void microcode_flush_tlb_all(void);
const char *microcode_boot_cmdline(void);
/* The initial RAM disk as the boot loader left it, in the direct mapping. */
void *microcode_early_initrd(size_t *size);
/* Distance the direct mapping has moved since the early load. */
unsigned long microcode_direct_map_shift(void);
/* Current virtual start of the initial RAM disk (moved or not); 0 before it is set up. */
unsigned long microcode_initrd_start(void);
/* Number of the processor running the caller. */
int microcode_this_cpu(void);
}

/* Intel half. */
extern "C" {
void load_ucode_intel_bsp(void);
void load_ucode_intel_ap(void);
void reload_ucode_intel(void);
int save_microcode_in_initrd_intel(void);
}

/* AMD half. */
extern "C" {
void load_ucode_amd_bsp(unsigned int family);
void load_ucode_amd_ap(void);
void reload_ucode_amd(void);
int save_microcode_in_initrd_amd(void);
}
