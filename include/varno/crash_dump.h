/*
 * The capture kernel's view of the crashed kernel's memory: reading old
 * frames, the hook a hypervisor guest registers to say which old frames
 * are memory, and the /proc/vmcore set-up's readers of the old header.
 */
#pragma once
#include <varno/types.h>
#include <asm/pgtable_types.h>

struct vm_area_struct;

#ifdef __cplusplus
extern "C" {
#endif
/* count bytes of old physical memory at *ppos into buf (user memory when userbuf), advancing *ppos. */
ssize_t read_from_oldmem(char *buf, size_t count, u64 *ppos, int userbuf);
/* The old ELF header area and its notes, read into a kernel buffer. */
ssize_t elfcorehdr_read(char *buf, size_t count, u64 *ppos);
ssize_t elfcorehdr_read_notes(char *buf, size_t count, u64 *ppos);
/* 0, or -EBUSY when a hook is already registered. */
int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn));
void unregister_oldmem_pfn_is_ram(void);
int remap_oldmem_pfn_range(struct vm_area_struct *vma, unsigned long from, unsigned long pfn,
			   unsigned long size, pgprot_t prot);
/*
 * Reads the old ELF header at elfcorehdr_addr, merges its notes and lays out
 * its ranges: 0, or a negative error with the header buffers freed (the
 * ranges read so far stay until vmcore_cleanup).
 */
int parse_crash_elf_headers(void);
/* Removes /proc/vmcore and frees what it held. */
void vmcore_cleanup(void);
#ifdef __cplusplus
}
#endif
