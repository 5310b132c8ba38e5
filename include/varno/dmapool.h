/*
 * DMA pools: small equally sized blocks of coherent DMA memory for one
 * device, carved from whole pages, optionally never straddling a
 * power-of-two boundary.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/spinlock.h>

struct device;
struct device_attribute;

struct dma_pool {
	struct list_head page_list;	/* dma_page, newest first */
	spinlock_t lock;
	size_t size;			/* block size */
	struct device *dev;
	size_t allocation;		/* bytes per coherent allocation */
	size_t boundary;		/* no block straddles a multiple of this */
	char name[32];
	struct list_head pools;		/* in dev->dma_pools */
};

struct dma_page {
	struct list_head page_list;
	void *vaddr;
	dma_addr_t dma;
	unsigned int in_use;		/* blocks handed out */
	unsigned int offset;		/* first free block; >= allocation: full */
};

extern "C" {
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size,
				 size_t align, size_t boundary);
void dma_pool_destroy(struct dma_pool *pool);
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size,
				  size_t align, size_t allocation);
void dmam_pool_destroy(struct dma_pool *pool);
/* The "pools" attribute of a device. */
extern struct device_attribute dev_attr_pools;
ssize_t show_pools(struct device *dev, struct device_attribute *attr, char *buf);
}

static inline void *dma_pool_zalloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	return dma_pool_alloc(pool, mem_flags | __GFP_ZERO, handle);
}
