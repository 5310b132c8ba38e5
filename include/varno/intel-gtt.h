/*
 * The graphics translation table of Intel integrated graphics, for the
 * graphics drivers that share it with the Intel AGP bridge driver.
 */
#pragma once
#include <varno/types.h>

struct pci_dev;
struct agp_bridge_data;
struct sg_table;

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the chipset is supported and the shared state is (or already was) set up; each success takes a reference. */
int intel_gmch_probe(struct pci_dev *bridge_pdev, struct pci_dev *gpu_pdev, struct agp_bridge_data *bridge);
/* Drops one reference; the last releases the state. */
void intel_gmch_remove(void);
/* Programs the chipset to use the table. */
bool intel_enable_gtt(void);
void intel_gtt_get(u64 *gtt_total, size_t *stolen_size, phys_addr_t *mappable_base, u64 *mappable_end);
/* Entry indices must be below the table's total entries: these do not check them. */
void intel_gtt_insert_page(dma_addr_t addr, unsigned int pg, unsigned int flags);
void intel_gtt_insert_sg_entries(struct sg_table *st, unsigned int pg_start, unsigned int flags);
void intel_gtt_clear_range(unsigned int first_entry, unsigned int num_entries);
void intel_gtt_chipset_flush(void);

#ifdef __cplusplus
}
#endif

/* Entry flags of the AGP memory types the table serves. */
#define AGP_DCACHE_MEMORY 1
#define AGP_PHYS_MEMORY 2
#define AGP_USER_CACHED_MEMORY_GFDT (1 << 3)
#define INTEL_AGP_UNCACHED_MEMORY 0
#define INTEL_AGP_CACHED_MEMORY_LLC 2
#define INTEL_AGP_CACHED_MEMORY 0x10001
