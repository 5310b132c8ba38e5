/*
 * What placement needs of the current address space and of the mapping
 * core: the space's view, the stack guard gap, page randomisation and the
 * mmap core itself.
 */
#pragma once
#include <varno/uaccess.h>
#include "mmap_placement.h"

struct file;
struct mmap_arg_struct32;

#ifdef __cplusplus
extern "C" {
#endif
struct placement_space current_placement_space(void);
extern unsigned long stack_guard_gap;
unsigned long randomize_page(unsigned long start, unsigned long range);
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	      unsigned long fd, unsigned long off);
long sys32_mmap(struct mmap_arg_struct32 __user *arg);
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr0, unsigned long len,
					     unsigned long pgoff, unsigned long flags);
#ifdef __cplusplus
}
#endif
