/*
 * Printing a page-table tree: consecutive entries of equal protection at
 * equal level become one line, grouped under named regions of the address
 * space. The same walk counts writable-and-executable kernel mappings at the
 * end of start-up.
 */
#pragma once
#include <varno/types.h>
#include <asm/pgtable_types.h>

struct seq_file;

/* A named region of the address space; max_lines 0 = no limit. */
struct addr_marker {
	unsigned long start_address;
	const char *name;
	unsigned long max_lines;
};

enum address_markers_idx {
	USER_SPACE_NR = 0,
	KERNEL_SPACE_NR,
	LOW_KERNEL_NR,
	VMALLOC_START_NR,
	VMEMMAP_START_NR,
	ESPFIX_START_NR,
};

/* The walk's state: the run being gathered and the region it lies in. */
struct pg_state {
	int level;                   /* 1 pgd .. 4 pte; 0 before the first entry */
	pgprot_t current_prot;       /* the run's protection, 0 = not present */
	unsigned long start_address;
	unsigned long current_address;
	const struct addr_marker *marker;
	unsigned long lines;         /* lines printed in the current region */
	bool to_dmesg;
	bool check_wx;
	unsigned long wx_pages;
};

extern "C" {
extern struct addr_marker address_markers[];
/* pgd given: that tree to the kernel log; NULL: the kernel's tree to m. */
void ptdump_walk_pgd_level(struct seq_file *m, pgd_t *pgd);
/* The end-of-start-up check: no kernel mapping may be writable and executable. */
void ptdump_walk_pgd_level_checkwx(void);
/* The common walk; the number of W+X pages it counted (checkwx only). */
unsigned long ptdump_walk_pgd_level_core(struct seq_file *m, pgd_t *pgd, bool checkwx);
/* Notes one entry (or empty slot) of new_prot at level, at st->current_address. */
void note_page(struct seq_file *m, struct pg_state *st, pgprot_t new_prot, int level);
int pt_dump_init(void);
}
