/*
 * Processor microcode loader: the records shared by the core and the
 * vendor halves (arch/x86/kernel/cpu/microcode/).
 */
#pragma once

#include <varno/types.h>
#include <varno/earlycpio.h>
#include <varno/firmware.h>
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

/* The late driver (microcode/driver.cpp): per-CPU set-up, reloads and writes. */
struct subsys_interface;
struct file;
struct inode;
struct device_attribute;

extern "C" {
extern struct mutex microcode_mutex;
extern struct platform_device *microcode_pdev;
/* The PMU driver re-checks its errata against the new revision (arch/x86/events). */
void perf_check_microcode(void);

int microcode_init(void);
void microcode_dev_exit(void);
enum ucode_state microcode_init_cpu(int cpu, bool refresh_fw);
int apply_microcode_on_target(int cpu);
int mc_device_add(struct device *dev, struct subsys_interface *sif);
void mc_device_remove(struct device *dev, struct subsys_interface *sif);
int mc_cpu_online(unsigned int cpu);
int mc_cpu_down_prep(unsigned int cpu);
void mc_bp_resume(void);
int microcode_open(struct inode *inode, struct file *file);
ssize_t microcode_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);
ssize_t reload_store(struct device *dev, struct device_attribute *attr, const char *buf,
		     size_t size);
}

/* Intel half. */
extern "C" {
const struct microcode_ops *init_intel_microcode(void);
void load_ucode_intel_bsp(void);
void load_ucode_intel_ap(void);
void reload_ucode_intel(void);
int save_microcode_in_initrd_intel(void);
}

/* AMD half. */
extern "C" {
const struct microcode_ops *init_amd_microcode(void);
void load_ucode_amd_bsp(unsigned int family);
void load_ucode_amd_ap(void);
void reload_ucode_amd(void);
int save_microcode_in_initrd_amd(void);
}
