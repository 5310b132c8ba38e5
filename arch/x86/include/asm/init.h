/* Building identity-style page tables for kexec and hibernation resume. */
#pragma once
#include <asm/pgtable_types.h>

struct x86_mapping_info {
	/* A zeroed page-table page, or null when none is left. */
	void *(*alloc_pgt_page)(void *context);
	void *context;
	unsigned long pmd_flag; /* flags of every 2 MiB entry */
	unsigned long offset;   /* virtual = physical + offset */
};

extern "C" {
/* Map [pstart, pend) at pstart + offset into the tree under pgd_page; 0 or -ENOMEM. */
int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page, unsigned long pstart,
			      unsigned long pend);
}
