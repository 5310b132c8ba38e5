/*
 * Memory-type range registers: the interface other code uses (start-up, the
 * page-attribute code, frame-buffer drivers).
 */
#pragma once
#include <varno/types.h>

#define MTRR_TYPE_UNCACHABLE 0
#define MTRR_TYPE_WRCOMB     1
#define MTRR_TYPE_WRTHROUGH  4
#define MTRR_TYPE_WRPROT     5
#define MTRR_TYPE_WRBACK     6
#define MTRR_NUM_TYPES       7
/* Returned by the lookup when the registers do not apply. */
#define MTRR_TYPE_INVALID    0xff

#define MTRR_MAX_VAR_RANGES   256
#define MTRR_NUM_FIXED_RANGES 88

typedef u8 mtrr_type;

struct mtrr_var_range {
	u32 base_lo;
	u32 base_hi;
	u32 mask_lo;
	u32 mask_hi;
};

struct mtrr_state_type {
	struct mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	mtrr_type fixed_ranges[MTRR_NUM_FIXED_RANGES];
	unsigned char enabled;
	unsigned char have_fixed;
	mtrr_type def_type;
};

extern "C" {
extern struct mtrr_state_type mtrr_state;

void mtrr_bp_init(void);
void mtrr_ap_init(void);
void set_mtrr_aps_delayed_init(void);
void mtrr_aps_init(void);
void mtrr_save_state(void);
void mtrr_bp_restore(void);
void mtrr_save_fixed_ranges(void *info);
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_del(int reg, unsigned long base, unsigned long size);
int mtrr_del_page(int reg, unsigned long base, unsigned long size);
int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);
int arch_phys_wc_index(int handle);
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform);
const char *mtrr_attrib_to_str(int x);
int mtrr_trim_uncached_memory(unsigned long end_pfn);
int amd_special_default_mtrr(void);
}
