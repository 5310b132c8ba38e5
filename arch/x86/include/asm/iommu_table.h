/*
 * The boot IOMMU table: one record per detect routine, placed in the
 * ".iommu_table" section by each driver in whatever order the link gives,
 * and put into dependency order at boot before the detect walk.
 */
#pragma once
#include <varno/types.h>

typedef int (*iommu_detect_fn)(void);

#define IOMMU_FINISH_IF_DETECTED (1 << 0)
#define IOMMU_DETECTED           (1 << 1)

struct iommu_table_entry {
	iommu_detect_fn detect;
	iommu_detect_fn depend;
	void (*early_init)(void);
	void (*late_init)(void);
	int flags;
};

#define __IOMMU_INIT(detect_, depend_, early_, late_, finish)                          \
	[[gnu::used, gnu::section(".iommu_table"), gnu::aligned(8)]]                   \
	static struct iommu_table_entry __iommu_entry_##detect_ = {              \
		detect_, depend_, early_, late_, (finish) ? IOMMU_FINISH_IF_DETECTED : 0 \
	}

/* Detection stops the walk once this entry finds its hardware. */
#define IOMMU_INIT_FINISH(detect, depend, early, late) __IOMMU_INIT(detect, depend, early, late, 1)
#define IOMMU_INIT(detect, depend, early, late) __IOMMU_INIT(detect, depend, early, late, 0)

extern "C" {
extern struct iommu_table_entry __iommu_table[], __iommu_table_end[];
void sort_iommu_table(struct iommu_table_entry *start, struct iommu_table_entry *finish);
void check_iommu_entries(struct iommu_table_entry *start, struct iommu_table_entry *finish);
struct iommu_table_entry *find_dependents_of(struct iommu_table_entry *start,
					     struct iommu_table_entry *finish,
					     struct iommu_table_entry *q);
}
