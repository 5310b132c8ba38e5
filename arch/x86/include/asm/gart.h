/*
 * The AMD GART IOMMU's settings, chosen on the command line through the
 * "iommu=" option's GART keywords.
 */
#pragma once
#include <varno/types.h>
#include <varno/dma-mapping.h>

/* Northbridge function 3 registers of the GART. */
#define AMD64_GARTAPERTURECTL 0x90
/* The hardware keeps address bits 25 and up in this register, not a plain byte address, so the
   base is a multiple of 32 MiB: a field of 0x7e stands for 0x7e << 25 = 0xfc000000. */
#define AMD64_GARTAPERTUREBASE 0x94
#define AMD64_GARTTABLEBASE 0x98
#define AMD64_GARTCACHECTL 0x9c
#define GARTEN (1u << 0)
/* The DIS bits work in the negative: translating both processor and device accesses needs GARTEN
   set and bits 4 and 5 clear. */
#define DISGARTCPU (1u << 4)
#define DISGARTIO (1u << 5)
#define DISTLBWALKPRB (1u << 6)

/* A range of slots on a bus where northbridges sit. */
struct bus_dev_range {
	int bus;
	int dev_base;
	int dev_limit;
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct bus_dev_range amd_nb_bus_dev_ranges[];
extern int gart_iommu_aperture;
/* The base is 64 bits wide and the size 32, so the end must be summed as u64: 0xfc000000 +
   0x04000000 is 0x100000000, which wraps to 0 in 32 bits. */
int aperture_valid(u64 aper_base, u32 aper_size, u32 min_size);
u32 search_agp_bridge(u32 *order, int *valid_agp);
int gart_iommu_hole_init(void);
void early_gart_iommu_check(void);
int parse_gart_mem(char *p);
extern bool gart_fix_e820;
void gart_iommu_shutdown(void);
void set_up_gart_resume(u32 aper_order, u32 aper_alloc);

extern int iommu_fullflush;
extern unsigned long iommu_size;
extern int no_agp;
extern int fix_aperture;
extern int fallback_aper_order;
extern int fallback_aper_force;
extern int gart_iommu_aperture_allowed;
extern int gart_iommu_aperture_disabled;

void gart_parse_options(char *p);

/* The IOMMU in the aperture's upper part. */
struct device;
struct scatterlist;
struct dma_map_ops;
struct syscore_ops;
extern const struct dma_map_ops gart_dma_ops;
extern struct syscore_ops gart_syscore_ops;
extern dma_addr_t bad_dma_addr;
extern unsigned long iommu_bus_base;
extern unsigned long iommu_pages;
/* One 32-bit entry per 4 KiB page: a 64 MiB range takes 16384 entries, or 64 KiB of table. */
extern u32 *iommu_gatt_base;
extern u32 gart_unmapped_entry;
extern unsigned long *iommu_gart_bitmap;
int gart_iommu_init(void);
void gart_resume(void);
void enable_gart_translations(void);
void flush_gart(void);
dma_addr_t dma_map_area(struct device *dev, dma_addr_t phys_mem, size_t size, int dir, unsigned long align_mask);
dma_addr_t gart_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			 enum dma_data_direction dir, unsigned long attrs);
void gart_unmap_page(struct device *dev, dma_addr_t dma_addr, size_t size, enum dma_data_direction dir,
		     unsigned long attrs);
int gart_map_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		unsigned long attrs);
/* By the DMA API's rule, nents is the count given to the map call, not the possibly smaller count
   that call returned. */
void gart_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		   unsigned long attrs);
void *gart_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t flag, unsigned long attrs);
void gart_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_addr, unsigned long attrs);
/* A dma_addr_t has no room for an errno, so a caller of gart_map_page learns of a failure by
   passing the result here. */
int gart_mapping_error(struct device *dev, dma_addr_t dma_addr);
int __dma_map_cont(struct device *dev, struct scatterlist *start, int nelems, struct scatterlist *sout,
		   unsigned long pages);

#ifdef __cplusplus
}
#endif
