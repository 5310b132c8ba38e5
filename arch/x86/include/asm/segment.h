/* Segment selectors of the GDT layout; usable from assembly. */
#pragma once

#define GDT_ENTRIES                 16
#define GDT_ENTRY_KERNEL32_CS       1
#define GDT_ENTRY_KERNEL_CS         2
#define GDT_ENTRY_KERNEL_DS         3
#define GDT_ENTRY_DEFAULT_USER32_CS 4
#define GDT_ENTRY_DEFAULT_USER_DS   5
#define GDT_ENTRY_DEFAULT_USER_CS   6

#define __KERNEL32_CS (GDT_ENTRY_KERNEL32_CS * 8)
#define __KERNEL_CS   (GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS   (GDT_ENTRY_KERNEL_DS * 8)
#define __USER32_CS   (GDT_ENTRY_DEFAULT_USER32_CS * 8 + 3)
#define __USER_DS     (GDT_ENTRY_DEFAULT_USER_DS * 8 + 3)
#define __USER_CS     (GDT_ENTRY_DEFAULT_USER_CS * 8 + 3)

/* Selector fields. */
#define SEGMENT_RPL_MASK 0x3
#define SEGMENT_TI_MASK  0x4
#define SEGMENT_LDT      0x4
#define USER_RPL         0x3

#ifndef __ASSEMBLER__
extern "C" {
/* Load GS with a selector, keeping the kernel GS base; a refused selector leaves GS null. */
void native_load_gs_index(unsigned int selector);
/* Fill the return-stack buffer with harmless entries (clobbers rbx). */
void __clear_rsb(void);
}
#endif
