/* Free-list figures of a zone for one requested order, and the indices computed from them. */
#pragma once
#include <varno/types.h>

struct zone;

struct contig_page_info {
	unsigned long free_pages;
	unsigned long free_blocks_total;
	unsigned long free_blocks_suitable;
};

extern "C" {
struct contig_page_info fill_contig_page_info(const struct zone *zone, unsigned int suitable_order);
/* Free memory unusable for an allocation of the order, in thousandths (1000: all of it). */
int unusable_free_index(unsigned int order, const struct contig_page_info *info);
/*
 * Why an allocation of the order would fail, in thousandths: near 0 lack of
 * memory, near 1000 fragmentation; -1000 when it can be served now.
 */
int __fragmentation_index(unsigned int order, const struct contig_page_info *info);
int fragmentation_index(struct zone *zone, unsigned int order);
int vmstat_files_init(void);
int extfrag_debug_init(void);
}
