/*
 * DMA pools. A device's coherent allocator works in whole pages; a pool
 * carves such pages into equal blocks and keeps the free blocks of each page
 * on a chain stored inside the blocks themselves (the first four bytes of a
 * free block hold the offset of the next one), so allocation and release
 * need no memory of their own. Pages are kept until the pool is destroyed.
 */
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/dmapool.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/page.h>

#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

/* Creation and destruction of the attribute file, then the lists. */
static DEFINE_MUTEX(pools_reg_lock);
static DEFINE_MUTEX(pools_lock);

static bool is_power_of_2(size_t n)
{
	return n && !(n & (n - 1));
}

extern "C" ssize_t show_pools(struct device *dev, struct device_attribute *attr, char *buf)
{
	size_t size = PAGE_SIZE;
	char *next = buf;
	int temp = scnprintf(next, size, "poolinfo - 0.1\n");

	size -= temp;
	next += temp;

	MutexGuard guard(pools_lock);
	struct dma_pool *pool;
	list_for_each_entry(pool, &dev->dma_pools, pools) {
		unsigned int pages = 0, blocks = 0;
		struct dma_page *page;

		{
			SpinLockIrqSave pool_guard(pool->lock);
			list_for_each_entry(page, &pool->page_list, page_list) {
				pages++;
				blocks += page->in_use;
			}
		}

		temp = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
				 pages * (pool->allocation / pool->size), pool->size, pages);
		size -= temp;
		next += temp;
	}
	return (ssize_t)(PAGE_SIZE - size);
}

extern "C" {
DEVICE_ATTR_RO_NAMED(dev_attr_pools, "pools", show_pools);
}

extern "C" struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size,
					    size_t align, size_t boundary)
{
	if (align == 0)
		align = 1;
	else if (!is_power_of_2(align))
		return nullptr;

	if (size == 0)
		return nullptr;
	if (size < 4)
		size = 4;
	if (size % align) {
		size = ALIGN(size, align);
		/* Rounded past the top of size_t: no block size at all. */
		if (size == 0)
			return nullptr;
	}

	const size_t allocation = size > PAGE_SIZE ? size : PAGE_SIZE;

	if (!boundary)
		boundary = allocation;
	else if (boundary < size || !is_power_of_2(boundary))
		return nullptr;
	/*
	 * The layout only keeps blocks off boundaries: one above the
	 * allocation would let the last block run past its end. A block that
	 * stays inside an allocation crosses no larger boundary either.
	 */
	if (boundary > allocation)
		boundary = allocation;

	auto *retval = static_cast<struct dma_pool *>(kmalloc_node(sizeof(struct dma_pool), GFP_KERNEL,
								   dev_to_node(dev)));
	if (!retval)
		return nullptr;

	strscpy(retval->name, name, sizeof(retval->name));
	retval->dev = dev;
	INIT_LIST_HEAD(&retval->page_list);
	spin_lock_init(&retval->lock);
	retval->size = size;
	retval->boundary = boundary;
	retval->allocation = allocation;
	INIT_LIST_HEAD(&retval->pools);

	MutexGuard reg_guard(pools_reg_lock);
	bool empty;
	{
		MutexGuard guard(pools_lock);
		empty = list_empty(&dev->dma_pools);
		list_add(&retval->pools, &dev->dma_pools);
	}
	if (empty && device_create_file(dev, &dev_attr_pools)) {
		{
			MutexGuard guard(pools_lock);
			list_del(&retval->pools);
		}
		reg_guard.unlock();
		kfree(retval);
		return nullptr;
	}
	return retval;
}
EXPORT_SYMBOL(dma_pool_create);

/*
 * Lay out the free chain. A block goes only where it ends strictly below
 * the next boundary, so the last slot before each boundary stays unused
 * even when a block would end exactly on it.
 */
static void pool_initialise_page(struct dma_pool *pool, struct dma_page *page)
{
	unsigned int offset = 0;
	unsigned int next_boundary = (unsigned int)pool->boundary;

	do {
		unsigned int next = offset + (unsigned int)pool->size;

		if (unlikely(next + pool->size >= next_boundary)) {
			next = next_boundary;
			next_boundary += (unsigned int)pool->boundary;
		}
		*(int *)((char *)page->vaddr + offset) = (int)next;
		offset = next;
	} while (offset < pool->allocation);
}

static struct dma_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
	auto *page = static_cast<struct dma_page *>(kmalloc(sizeof(struct dma_page),
							    mem_flags & ~__GFP_ZERO));
	if (!page)
		return nullptr;
	page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags);
	if (!page->vaddr) {
		kfree(page);
		return nullptr;
	}
	pool_initialise_page(pool, page);
	page->in_use = 0;
	page->offset = 0;
	return page;
}

static bool is_page_busy(const struct dma_page *page)
{
	return page->in_use != 0;
}

static void pool_free_page(struct dma_pool *pool, struct dma_page *page)
{
	dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
	list_del(&page->page_list);
	kfree(page);
}

extern "C" void dma_pool_destroy(struct dma_pool *pool)
{
	if (unlikely(!pool))
		return;

	{
		MutexGuard reg_guard(pools_reg_lock);
		bool empty;
		{
			MutexGuard guard(pools_lock);
			list_del(&pool->pools);
			empty = pool->dev && list_empty(&pool->dev->dma_pools);
		}
		if (empty)
			device_remove_file(pool->dev, &dev_attr_pools);
	}

	while (!list_empty(&pool->page_list)) {
		struct dma_page *page = list_first_entry(&pool->page_list, struct dma_page, page_list);

		if (is_page_busy(page)) {
			if (pool->dev)
				dev_err(pool->dev, "dma_pool_destroy %s, %p busy\n", pool->name,
					page->vaddr);
			else
				pr_err("dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
			/* A device may still write there: leak the memory rather than reuse it. */
			list_del(&page->page_list);
			kfree(page);
		} else {
			pool_free_page(pool, page);
		}
	}
	kfree(pool);
}
EXPORT_SYMBOL(dma_pool_destroy);

extern "C" void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	unsigned long flags;
	struct dma_page *page;
	void *retval;

	spin_lock_irqsave(&pool->lock, flags);
	list_for_each_entry(page, &pool->page_list, page_list) {
		if (page->offset < pool->allocation)
			goto ready;
	}

	/* The coherent allocator may sleep: no lock held across it. */
	spin_unlock_irqrestore(&pool->lock, flags);
	page = pool_alloc_page(pool, mem_flags & ~__GFP_ZERO);
	if (!page)
		return nullptr;
	spin_lock_irqsave(&pool->lock, flags);
	list_add(&page->page_list, &pool->page_list);
ready:
	page->in_use++;
	{
		const unsigned int offset = page->offset;

		page->offset = (unsigned int)*(int *)((char *)page->vaddr + offset);
		retval = (char *)page->vaddr + offset;
		*handle = page->dma + offset;
	}
	spin_unlock_irqrestore(&pool->lock, flags);

	if (mem_flags & __GFP_ZERO)
		memset(retval, 0, pool->size);
	return retval;
}
EXPORT_SYMBOL(dma_pool_alloc);

static struct dma_page *pool_find_page(struct dma_pool *pool, dma_addr_t dma)
{
	struct dma_page *page;

	list_for_each_entry(page, &pool->page_list, page_list) {
		if (dma < page->dma)
			continue;
		if ((dma - page->dma) < pool->allocation)
			return page;
	}
	return nullptr;
}

extern "C" void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	SpinLockIrqSave guard(pool->lock);
	struct dma_page *page = pool_find_page(pool, dma);
	if (!page) {
		guard.unlock();
		if (pool->dev)
			dev_err(pool->dev, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
				(unsigned long)dma);
		else
			pr_err("dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
			       (unsigned long)dma);
		return;
	}

	const unsigned int offset = (unsigned int)((char *)vaddr - (char *)page->vaddr);

	page->in_use--;
	*(int *)vaddr = (int)page->offset;
	page->offset = offset;
	/* Empty pages stay: the next allocation would only ask for them again. */
}
EXPORT_SYMBOL(dma_pool_free);

static void dmam_pool_release(struct device *dev, void *res)
{
	dma_pool_destroy(*static_cast<struct dma_pool **>(res));
}

static int dmam_pool_match(struct device *dev, void *res, void *match_data)
{
	return *static_cast<struct dma_pool **>(res) == match_data;
}

extern "C" struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size,
					     size_t align, size_t allocation)
{
	auto **ptr = static_cast<struct dma_pool **>(devres_alloc_node(dmam_pool_release,
								       sizeof(struct dma_pool *), GFP_KERNEL,
								       NUMA_NO_NODE));
	if (!ptr)
		return nullptr;

	struct dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}
EXPORT_SYMBOL(dmam_pool_create);

extern "C" void dmam_pool_destroy(struct dma_pool *pool)
{
	struct device *dev = pool->dev;

	WARN_ONCE(devres_release(dev, dmam_pool_release, dmam_pool_match, pool),
		  "dmam_pool_destroy: no managed pool %s\n", pool->name);
}
EXPORT_SYMBOL(dmam_pool_destroy);
