/*
 * STAND-IN for the managed resources of devices and the DMA-mapping layer
 * that DMA pools use, until those subsystems land: managed resources are a
 * plain list released newest first, and coherent memory is whole direct-map
 * pages whose physical address is the bus address (no IOMMU).
 */
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {
// Header that sits in front of the caller's payload in a single allocation. Callers hold only the
// address of data, and the release function doubles as the key by which devres_find and
// devres_release look a resource up.
struct devres {
	struct list_head entry;
	dr_release_t release;
	alignas(16) unsigned char data[];
};

// Valid only for a pointer that devres_alloc_node returned, since it steps back by the fixed
// offset of data.
struct devres *to_devres(void *res)
{
	return reinterpret_cast<struct devres *>(static_cast<unsigned char *>(res) -
						 offsetof(struct devres, data));
}
} // namespace

// The payload comes back zeroed and belongs to no device: until devres_add links it, the caller
// must dispose of it with devres_free.
extern "C" void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
	auto *dr = static_cast<struct devres *>(kmalloc_node(sizeof(struct devres) + size,
							     gfp | __GFP_ZERO, nid));
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->entry);
	dr->release = release;
	return dr->data;
}

extern "C" void devres_free(void *res)
{
	if (res) {
		struct devres *dr = to_devres(res);

		// Freeing an entry that is still linked would leave the device's list pointing at freed
		// memory. The release function is not called here.
		BUG_ON(!list_empty(&dr->entry));
		kfree(dr);
	}
}

extern "C" void devres_add(struct device *dev, void *res)
{
	struct devres *dr = to_devres(res);
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	list_add_tail(&dr->entry, &dev->devres_head);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

extern "C" int devres_release(struct device *dev, dr_release_t release, dr_match_t match,
			      void *match_data)
{
	struct devres *dr, *found = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	// Walking backwards picks the newest of several entries with the same release function. The
	// match callback runs under the spinlock with interrupts off, so it must not sleep.
	list_for_each_entry_reverse(dr, &dev->devres_head, entry) {
		if (dr->release == release && (!match || match(dev, dr->data, match_data))) {
			found = dr;
			list_del_init(&dr->entry);
			break;
		}
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (!found)
		return -ENOENT;
	// Already unlinked and outside the lock, so the callback may itself use the device's resource
	// list.
	found->release(dev, found->data);
	kfree(found);
	return 0;
}

// The resource stays on the list and owned by the device; the pointer is good only until it is
// released.
extern "C" void *devres_find(struct device *dev, dr_release_t release, dr_match_t match,
			     void *match_data)
{
	struct devres *dr;
	void *found = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	list_for_each_entry_reverse(dr, &dev->devres_head, entry) {
		if (dr->release == release && (!match || match(dev, dr->data, match_data))) {
			found = dr->data;
			break;
		}
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return found;
}

extern "C" int devres_release_all(struct device *dev)
{
	int n = 0;

	// The lock is dropped around each release, so resources that a callback adds or removes are
	// accounted for on the next turn.
	for (;;) {
		struct devres *dr = nullptr;
		unsigned long flags;

		spin_lock_irqsave(&dev->devres_lock, flags);
		if (!list_empty(&dev->devres_head)) {
			dr = list_last_entry(&dev->devres_head, struct devres, entry);
			list_del_init(&dr->entry);
		}
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		if (!dr)
			return n;
		dr->release(dev, dr->data);
		kfree(dr);
		n++;
	}
}

// Smallest order whose block holds size: with 4096-byte pages, 10000 bytes needs 16384, so order
// 2; one page or less gives 0.
static unsigned int order_of(size_t size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

static void *nommu_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
			 unsigned long attrs)
{
	const unsigned long addr = __get_free_pages(gfp | __GFP_ZERO, order_of(size));

	if (!addr)
		return nullptr;
	*dma_handle = __mm_pa(addr);
	return (void *)addr;
}

static void nommu_free(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		       unsigned long attrs)
{
	// The order is recomputed, so size must match the one allocated.
	free_pages((unsigned long)vaddr, order_of(size));
}

static const struct dma_map_ops nommu_dma_ops = { nommu_alloc, nommu_free };
extern "C" {
const struct dma_map_ops *dma_ops = &nommu_dma_ops;
}

extern "C" const struct dma_map_ops *get_dma_ops(struct device *dev)
{
	// A device's own operations win over the global default, which also serves a null device.
	return dev && dev->dma_ops ? dev->dma_ops : dma_ops;
}

extern "C" void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle,
				    gfp_t gfp)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	return ops->alloc ? ops->alloc(dev, size, dma_handle, gfp, 0) : nullptr;
}

extern "C" void dma_free_coherent(struct device *dev, size_t size, void *vaddr,
				  dma_addr_t dma_handle)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	WARN_ONCE(irqs_disabled(), "coherent DMA memory freed with interrupts disabled\n");
	if (!ops->free || !vaddr)
		return;
	ops->free(dev, size, vaddr, dma_handle, 0);
}
