/*
 * Shared state of the memory-type range register code. The register access
 * (MSRs, CR0/CR4, cache and TLB flushes) and the processor identity go
 * through the mtrr_hw_* functions so that the algorithms can run against a
 * register file that is not the processor's.
 */
#pragma once
#include <varno/types.h>
#include <asm/mtrr.h>
#include <asm/msr-index.h>

#define K8_MTRRFIXRANGE_DRAM_MODIFY  (1u << 19)
#define K8_MTRR_RDMEM_WRMEM_MASK     0x18181818u

#define MTRR_CHANGE_MASK_FIXED     0x01
#define MTRR_CHANGE_MASK_VARIABLE  0x02
#define MTRR_CHANGE_MASK_DEFTYPE   0x04

#define X86_VENDOR_INTEL    0
#define X86_VENDOR_CYRIX    1
#define X86_VENDOR_AMD      2
#define X86_VENDOR_CENTAUR  5
#define X86_VENDOR_UNKNOWN  0xff

struct mtrr_ops {
	u32 vendor;
	u32 use_intel_if;
	void (*set)(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
	void (*set_all)(void);
	void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
	int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
	int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
	int (*have_wrcomb)(void);
};

struct set_mtrr_data {
	unsigned long smp_base;
	unsigned long smp_size;
	unsigned int smp_reg;
	mtrr_type smp_type;
};

/* What the boot processor's identification says, as far as this code cares. */
struct mtrr_cpuinfo {
	u32 vendor;
	u32 family, model, stepping;
	bool has_mtrr;          /* feature word 0, bit 12 */
	bool has_pge;           /* feature word 0, bit 13 */
	bool has_ext_leaf_8;    /* CPUID 0x80000008 exists */
	u32 ext_leaf_8_eax;
};

extern "C" {
extern const struct mtrr_ops generic_mtrr_ops;
extern const struct mtrr_ops *mtrr_if;
extern bool __mtrr_enabled;
extern unsigned int num_var_ranges;
extern unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
extern u64 size_or_mask, size_and_mask;
extern int mtrr_state_set;
extern u64 mtrr_tom2;
extern unsigned long smp_changes_mask;
extern bool mtrr_aps_delayed_init;
extern int changed_by_mtrr_cleanup;
extern struct mtrr_cpuinfo mtrr_boot_cpu;
extern unsigned int mtrr_phys_addr_bits;

/* main.cpp */
int mtrr_init_finialize(void);
unsigned int mtrr_get_listed(unsigned int reg, unsigned long *base, unsigned long *size,
			     mtrr_type *type);
int mtrr_del_page_owned(unsigned long base, unsigned long size, unsigned int *counts);

/* generic.cpp */
void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
void generic_set_all(void);
void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg);
int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type);
int generic_have_wrcomb(void);
int positive_have_wrcomb(void);
bool get_mtrr_state(void);
void mtrr_bp_pat_init(void);
void mtrr_state_warn(void);
void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi);
void mtrr_wrmsr(unsigned int msr, unsigned int a, unsigned int b);

/* cleanup.cpp */
extern int enable_mtrr_cleanup;
extern u64 mtrr_chunk_size, mtrr_gran_size;
extern unsigned long nr_mtrr_spare_reg;
extern int disable_mtrr_trim;
int mtrr_cleanup(unsigned address_bits);
int enable_mtrr_cleanup_setup(char *str);
int disable_mtrr_cleanup_setup(char *str);
int mtrr_cleanup_debug_setup(char *str);
int parse_mtrr_chunk_size_opt(char *p);
int parse_mtrr_gran_size_opt(char *p);
int parse_mtrr_spare_reg(char *arg);
int disable_mtrr_trim_setup(char *str);

/* Register access: hw.cpp in the kernel, a register file in the host tests. */
void mtrr_hw_identify(struct mtrr_cpuinfo *c);
void mtrr_hw_rdmsr(u32 msr, u32 *lo, u32 *hi);
int mtrr_hw_rdmsr_safe(u32 msr, u32 *lo, u32 *hi);
int mtrr_hw_wrmsr_safe(u32 msr, u32 lo, u32 hi);
void mtrr_hw_cache_disable(void);   /* CR0.CD on, then write back and invalidate */
void mtrr_hw_cache_enable(void);    /* CR0.CD off */
void mtrr_hw_wbinvd(void);
void mtrr_hw_flush_tlb(void);
unsigned long mtrr_hw_read_cr4(void);
void mtrr_hw_write_cr4(unsigned long cr4);
unsigned int mtrr_hw_cpu(void);
}
