/*
 * DMA mapping: every mapping a driver makes goes through the operations
 * table in force for its device (its own, else the global dma_ops chosen at
 * boot: the direct mapping, the software bounce buffer or an IOMMU). The
 * inline layer below is the only way drivers reach the tables.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/device.h>
#include <varno/irqflags.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>

/* Routes every streaming mapping, sync and coherent allocation to a dma_map_ops table picked per
   device. The inline wrappers first look the table up through dma_ops_checked, stop the kernel on
   a missing table, and the streaming ones also reject a bad direction. A driver normally sets its
   address mask first, maps a buffer, tests the address with dma_mapping_error, syncs if the CPU
   touches the buffer in between, and finally unmaps with the same size and direction. Coherent
   memory takes the separate alloc and free path and needs no sync calls. */
struct device;
struct page;
struct scatterlist;
struct sg_table;
struct vm_area_struct;

enum dma_data_direction {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
	DMA_NONE = 3,
};

/* DMA_NONE is refused along with out-of-range values, so it can mark a direction not yet chosen
   without ever reaching a back end. */
static inline bool valid_dma_direction(int dir)
{
	return dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE || dir == DMA_FROM_DEVICE;
}

/* 64 is a case of its own because shifting a 64-bit value by 64 is undefined. DMA_BIT_MASK(24) is
   0xffffff and DMA_BIT_MASK(32) is 0xffffffff. */
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))

/* The wrappers below call map_page and map_sg without a test, so a table must supply both. The
   unmap, sync, alloc, free and mapping_error hooks are tested first: a missing unmap or sync hook
   means there is nothing to do, while a missing alloc makes coherent allocation return null. */
struct dma_map_ops {
	void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		       unsigned long attrs);
	void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		     unsigned long attrs);
	int (*mmap)(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
		    dma_addr_t dma_addr, size_t size, unsigned long attrs);
	int (*get_sgtable)(struct device *dev, struct sg_table *sgt, void *cpu_addr,
			   dma_addr_t dma_addr, size_t size, unsigned long attrs);
	dma_addr_t (*map_page)(struct device *dev, struct page *page, unsigned long offset,
			       size_t size, enum dma_data_direction dir, unsigned long attrs);
	void (*unmap_page)(struct device *dev, dma_addr_t dma_handle, size_t size,
			   enum dma_data_direction dir, unsigned long attrs);
	int (*map_sg)(struct device *dev, struct scatterlist *sg, int nents,
		      enum dma_data_direction dir, unsigned long attrs);
	void (*unmap_sg)(struct device *dev, struct scatterlist *sg, int nents,
			 enum dma_data_direction dir, unsigned long attrs);
	dma_addr_t (*map_resource)(struct device *dev, phys_addr_t phys_addr, size_t size,
				   enum dma_data_direction dir, unsigned long attrs);
	void (*unmap_resource)(struct device *dev, dma_addr_t dma_handle, size_t size,
			       enum dma_data_direction dir, unsigned long attrs);
	void (*sync_single_for_cpu)(struct device *dev, dma_addr_t dma_handle, size_t size,
				    enum dma_data_direction dir);
	void (*sync_single_for_device)(struct device *dev, dma_addr_t dma_handle, size_t size,
				       enum dma_data_direction dir);
	void (*sync_sg_for_cpu)(struct device *dev, struct scatterlist *sg, int nents,
				enum dma_data_direction dir);
	void (*sync_sg_for_device)(struct device *dev, struct scatterlist *sg, int nents,
				   enum dma_data_direction dir);
	int (*mapping_error)(struct device *dev, dma_addr_t dma_addr);
	int (*dma_supported)(struct device *dev, u64 mask);
	int (*set_dma_mask)(struct device *dev, u64 mask);
	int is_phys;
};

extern "C" {
extern const struct dma_map_ops *dma_ops;
extern const struct dma_map_ops nommu_dma_ops;
extern const struct dma_map_ops dma_noop_ops;
extern struct device x86_dma_fallback_dev;
int dma_supported(struct device *dev, u64 mask);
bool arch_dma_alloc_attrs(struct device **dev, gfp_t *gfp);
void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr,
				 gfp_t flag, unsigned long attrs);
void dma_generic_free_coherent(struct device *dev, size_t size, void *vaddr,
			       dma_addr_t dma_addr, unsigned long attrs);
}

/* The boundary (a mask) no mapped segment of the device may cross: 4 GiB unless the device says. */
static inline unsigned long dma_get_seg_boundary(struct device *dev)
{
	return dev->dma_parms ? dev->dma_parms->segment_boundary_mask : 0xffffffffUL;
}

/* The longest segment the device's mappings may form; needs the device's DMA parameters. */
static inline int dma_set_max_seg_size(struct device *dev, unsigned int size)
{
	if (!dev->dma_parms)
		return -EIO;
	dev->dma_parms->max_segment_size = size;
	return 0;
}

/* A null device is accepted and gets the global table, as does a device without a table of its
   own. */
static inline const struct dma_map_ops *get_dma_ops(struct device *dev)
{
	if (dev && dev->archdata.dma_ops)
		return dev->archdata.dma_ops;
	return dma_ops;
}

/* Fails loudly here, instead of at a call through a null table pointer deeper in a wrapper. */
static inline const struct dma_map_ops *dma_ops_checked(struct device *dev)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!ops);
	return ops;
}

/* Managed DMA memory and the common helpers of the mapping back ends (drivers/base/dma-mapping.cpp). */
struct sg_table;
struct vm_area_struct;
struct page;

/* One bit of the attrs word, which the wrappers hand to the table unchanged. */
#define DMA_ATTR_NON_CONSISTENT (1UL << 8)

extern "C" {
void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
		    dma_addr_t dma_addr, size_t size);
int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr,
			   dma_addr_t handle, size_t size);
void *dma_common_pages_remap(struct page **pages, size_t size, unsigned long vm_flags,
			     pgprot_t prot, const void *caller);
void *dma_common_contiguous_remap(struct page *page, size_t size, unsigned long vm_flags,
				  pgprot_t prot, const void *caller);
void dma_common_free_remap(void *cpu_addr, size_t size, unsigned long vm_flags);
u64 dma_get_required_mask(struct device *dev);
}


#include <varno/mm.h>
#include <varno/scatterlist.h>

static inline dma_addr_t dma_map_page_attrs(struct device *dev, struct page *page, size_t offset,
					    size_t size, enum dma_data_direction dir,
					    unsigned long attrs)
{
	/* The direction decides which way a back end copies or flushes data, so a bad value stops the
	   kernel before any mapping exists. */
	BUG_ON(!valid_dma_direction(dir));
	return dma_ops_checked(dev)->map_page(dev, page, offset, size, dir, attrs);
}

/* Address, size and direction must be those of the mapping call; nothing here can check them
   against it. */
static inline void dma_unmap_page_attrs(struct device *dev, dma_addr_t addr, size_t size,
					enum dma_data_direction dir, unsigned long attrs)
{
	const struct dma_map_ops *ops = dma_ops_checked(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (ops->unmap_page)
		ops->unmap_page(dev, addr, size, dir, attrs);
}

/* Splits a kernel address into its page and the offset inside it: with 4 KiB pages, an address
   ending in 0x1234 gives offset 0x234. virt_to_page is plain arithmetic on the direct mapping, so
   ptr must come from there, not from vmalloc space. */
static inline dma_addr_t dma_map_single_attrs(struct device *dev, void *ptr, size_t size,
					      enum dma_data_direction dir, unsigned long attrs)
{
	return dma_map_page_attrs(dev, virt_to_page(ptr), offset_in_page(ptr), size, dir, attrs);
}

static inline void dma_unmap_single_attrs(struct device *dev, dma_addr_t addr, size_t size,
					  enum dma_data_direction dir, unsigned long attrs)
{
	dma_unmap_page_attrs(dev, addr, size, dir, attrs);
}

/* The result is the number of DMA segments, which may be below nents when the back end merges
   neighbours; 0 means the mapping failed. The hardware is programmed with the returned count, but
   unmapping and syncing take the original nents. */
static inline int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents,
				   enum dma_data_direction dir, unsigned long attrs)
{
	BUG_ON(!valid_dma_direction(dir));
	const int ents = dma_ops_checked(dev)->map_sg(dev, sg, nents, dir, attrs);
	/* Failure has to be reported as 0. A negative count would be taken for a valid one by callers
	   that test only for zero, so it is treated as a back-end bug. */
	BUG_ON(ents < 0);
	return ents;
}

static inline void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents,
				      enum dma_data_direction dir, unsigned long attrs)
{
	const struct dma_map_ops *ops = dma_ops_checked(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (ops->unmap_sg)
		ops->unmap_sg(dev, sg, nents, dir, attrs);
}

static inline void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size,
					   enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = dma_ops_checked(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (ops->sync_single_for_cpu)
		ops->sync_single_for_cpu(dev, addr, size, dir);
	/* A compiler barrier, placed after the hook so that the caller's reads of the buffer are not
	   moved ahead of the sync and do not see stale data. It emits no instruction and orders
	   nothing in the processor itself. */
	__asm__ __volatile__("" ::: "memory");
}

static inline void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
					      enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = dma_ops_checked(dev);

	BUG_ON(!valid_dma_direction(dir));
	/* Here the barrier comes before the hook: the caller's writes to the buffer must be emitted
	   before the back end copies or flushes it for the device. */
	__asm__ __volatile__("" ::: "memory");
	if (ops->sync_single_for_device)
		ops->sync_single_for_device(dev, addr, size, dir);
}

static inline void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems,
				       enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = dma_ops_checked(dev);

	BUG_ON(!valid_dma_direction(dir));
	if (ops->sync_sg_for_cpu)
		ops->sync_sg_for_cpu(dev, sg, nelems, dir);
	/* Same order as in the single-buffer version: hook first, then barrier. */
	__asm__ __volatile__("" ::: "memory");
}

static inline void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems,
					  enum dma_data_direction dir)
{
	const struct dma_map_ops *ops = dma_ops_checked(dev);

	BUG_ON(!valid_dma_direction(dir));
	__asm__ __volatile__("" ::: "memory");
	if (ops->sync_sg_for_device)
		ops->sync_sg_for_device(dev, sg, nelems, dir);
}

/* The short names are the calls with no attributes, attrs being 0. */
#define dma_map_single(d, a, s, r) dma_map_single_attrs(d, a, s, r, 0)
#define dma_unmap_single(d, a, s, r) dma_unmap_single_attrs(d, a, s, r, 0)
#define dma_map_sg(d, s, n, r) dma_map_sg_attrs(d, s, n, r, 0)
#define dma_unmap_sg(d, s, n, r) dma_unmap_sg_attrs(d, s, n, r, 0)
#define dma_map_page(d, p, o, s, r) dma_map_page_attrs(d, p, o, s, r, 0)
#define dma_unmap_page(d, a, s, r) dma_unmap_page_attrs(d, a, s, r, 0)

/* A table without its own error test fails a mapping with address 0. */
static inline int dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
	const struct dma_map_ops *ops = dma_ops_checked(dev);

	if (ops->mapping_error)
		return ops->mapping_error(dev, dma_addr);
	return dma_addr == 0;
}

static inline void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle,
				    gfp_t flag, unsigned long attrs)
{
	/* The table is picked from the caller's dev before the next call, which gets pointers to dev
	   and flag and so may change both. The hook therefore runs from the first table but sees the
	   adjusted device and flags. */
	const struct dma_map_ops *ops = dma_ops_checked(dev);

	/* A false result means the architecture refuses the request, and no back end is asked. */
	if (!arch_dma_alloc_attrs(&dev, &flag))
		return nullptr;
	if (!ops->alloc)
		return nullptr;
	return ops->alloc(dev, size, dma_handle, flag, attrs);
}

static inline void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr,
				  dma_addr_t dma_handle, unsigned long attrs)
{
	const struct dma_map_ops *ops = dma_ops_checked(dev);

	/* Freeing may have to tear down a kernel mapping, which cannot be done with interrupts off.
	   The check stands before the null test, so a call from the wrong context is reported even
	   when there is nothing to free. */
	WARN_ON(irqs_disabled());
	if (!ops->free || !cpu_addr)
		return;
	ops->free(dev, size, cpu_addr, dma_handle, attrs);
}

static inline void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle,
				       gfp_t flag)
{
	return dma_alloc_attrs(dev, size, dma_handle, flag, 0);
}

static inline void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr,
				     dma_addr_t dma_handle)
{
	dma_free_attrs(dev, size, cpu_addr, dma_handle, 0);
}

/* A null device, a missing mask pointer and a mask of 0 all count as "not set" and give the 32-bit
   default, 0xffffffff. */
static inline u64 dma_get_mask(struct device *dev)
{
	if (dev && dev->dma_mask && *dev->dma_mask)
		return *dev->dma_mask;
	return DMA_BIT_MASK(32);
}

/* The step drivers take to widen or narrow what their device may address. */
static inline int dma_set_mask(struct device *dev, u64 mask)
{
	/* dma_mask is a pointer to storage set up elsewhere, so a device without it cannot take a mask
	   at all. On -EIO the old mask stays in force. */
	if (!dev->dma_mask || !dma_supported(dev, mask))
		return -EIO;
	*dev->dma_mask = mask;
	return 0;
}

/* Unlike the streaming mask, this one is stored in the device itself, so no pointer has to be
   present. */
static inline int dma_set_coherent_mask(struct device *dev, u64 mask)
{
	if (!dma_supported(dev, mask))
		return -EIO;
	dev->coherent_dma_mask = mask;
	return 0;
}

static inline int dma_set_mask_and_coherent(struct device *dev, u64 mask)
{
	int rc = dma_set_mask(dev, mask);

	/* The coherent mask is touched only after the streaming mask was accepted. The second call
	   puts the same mask to the same dma_supported test, and the result returned is that of the
	   first. */
	if (rc == 0)
		dma_set_coherent_mask(dev, mask);
	return rc;
}
