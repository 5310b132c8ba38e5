/*
 * AMD threshold blocks: the block and bank descriptors and the operations
 * the sysfs files, the interrupts and the in-kernel suite share.
 */
#pragma once
#include <varno/types.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/percpu.h>

#define NR_BLOCKS         5
#define THRESHOLD_MAX     0xFFF

/* High half of a block register. */
#define MASK_ERR_COUNT_HI 0x00000FFF
#define MASK_OVERFLOW_HI  0x00010000
#define MASK_INT_TYPE_HI  0x00060000
#define INT_TYPE_APIC     0x00020000
#define MASK_COUNT_EN_HI  0x00080000
#define MASK_LVTOFF_HI    0x00F00000
#define MASK_IntP_HI      0x10000000
#define MASK_LOCKED_HI    0x20000000
#define MASK_CNTP_HI      0x40000000
#define MASK_VALID_HI     0x80000000
/* Low half of block 0: where the further blocks are. */
#define MASK_BLKPTR_LO    0xFF000000

struct threshold_block {
	unsigned int block;
	unsigned int bank;
	unsigned int cpu;
	u32 address;
	u16 interrupt_enable;
	bool interrupt_capable;
	u16 threshold_limit;
	struct kobject kobj;
	struct list_head miscj;
};

struct threshold_bank {
	struct kobject *kobj;
	struct threshold_block *blocks;
	atomic_t cpus;
};

struct thresh_restart {
	struct threshold_block *b;
	int reset;
	int set_lvt_off;
	int lvt_off;
	u16 old_limit;
};

/* Banks of a CPU with a usable block 0, and its sysfs descriptors of them. */
DECLARE_PER_CPU(unsigned int, bank_map);
DECLARE_PER_CPU(struct threshold_bank **, threshold_banks);

#ifdef __cplusplus
extern "C" {
#endif
/*
 * The sysfs tree of a CPU's threshold banks; on an error nothing of it is
 * left. Removing it drops every bank and block of the CPU.
 */
int threshold_create_device(unsigned int cpu);
void threshold_remove_device(unsigned int cpu);
/* Reprograms a block on its own CPU (info is a struct thresh_restart). */
void threshold_restart_bank(void *info);
/* The sysfs operations of a block's files. */
ssize_t amd_threshold_limit_show(struct threshold_block *b, char *buf);
ssize_t amd_threshold_limit_store(struct threshold_block *b, const char *buf, size_t size);
ssize_t amd_error_count_show(struct threshold_block *b, char *buf);
ssize_t amd_interrupt_enable_show(struct threshold_block *b, char *buf);
ssize_t amd_interrupt_enable_store(struct threshold_block *b, const char *buf, size_t size);
/* The directory name of a bank (block < 0) or of one of its blocks; "" when none. */
const char *amd_threshold_name(unsigned int bank, int block, u32 address);
/* Block register address of block of bank after current (0: none). */
u32 amd_get_block_address(unsigned int cpu, u32 current_addr, u32 low, u32 high, unsigned int bank,
			  unsigned int block);
void amd_default_threshold_interrupt(void);
void amd_default_deferred_error_interrupt(void);
#ifdef __cplusplus
}
#endif
