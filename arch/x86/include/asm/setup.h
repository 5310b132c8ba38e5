/* Architecture set-up. */
#pragma once
#include <varno/types.h>

#include <varno/init.h> /* COMMAND_LINE_SIZE */

extern "C" {
/* Declares the kernel's memory limits, image bounds and early set-up calls. The pfn limits count
   page frames, not bytes: with 4 KiB pages, frame 0x100 starts at 0x100000. */
extern unsigned long max_pfn, max_low_pfn, max_possible_pfn, min_low_pfn, max_pfn_mapped;
extern void *high_memory;
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
extern unsigned long _brk_start, _brk_end;
extern int bootloader_type, bootloader_version;
extern unsigned long mmu_cr4_features;
/* Declared as arrays so that the bare name is the address; _end - _text is then a distance in
   bytes. */
extern char _text[], _stext[], _etext[], _sdata[], _edata[], _end[];
extern char __init_begin[], __init_end[], __bss_start[], __bss_stop[];
extern char __brk_base[], __brk_limit[];
void *extend_brk(size_t size, size_t align);
void setup_per_cpu_areas(void);
void setup_nr_cpu_ids(void);
/* Physical address of setup_data record nr: 0, -EINVAL (no such record) or -ENOMEM. */
int get_setup_data_paddr(int nr, u64 *paddr);
}
