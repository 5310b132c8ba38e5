/*
 * Managed DMA memory (freed when the driver lets go of the device) and the
 * helpers that DMA-mapping back ends share: user mappings and scatter
 * tables of coherent buffers, remapping page arrays, the required mask.
 */
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <asm/processor.h>
#include <asm/setup.h>

struct dma_devres {
	size_t size;
	void *vaddr;
	dma_addr_t dma_handle;
};

namespace {

void dma_free(struct device *dev, struct dma_devres *this_, unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	BUG_ON(!ops);
	WARN_ONCE(irqs_disabled(), "DMA memory freed with interrupts disabled\n");
	if (!ops->free || !this_->vaddr)
		return;
	ops->free(dev, this_->size, this_->vaddr, this_->dma_handle, attrs);
}

void dmam_coherent_release(struct device *dev, void *res)
{
	dma_free(dev, static_cast<struct dma_devres *>(res), 0);
}

void dmam_noncoherent_release(struct device *dev, void *res)
{
	dma_free(dev, static_cast<struct dma_devres *>(res), DMA_ATTR_NON_CONSISTENT);
}

int dmam_match(struct device *, void *res, void *match_data)
{
	auto *this_ = static_cast<struct dma_devres *>(res);
	auto *match = static_cast<struct dma_devres *>(match_data);

	if (this_->vaddr == match->vaddr) {
		WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
		return 1;
	}
	return 0;
}

void *dmam_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		 unsigned long attrs, dr_release_t release)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);
	struct dma_devres *dr;
	void *vaddr = nullptr;

	BUG_ON(!ops);
	dr = static_cast<struct dma_devres *>(devres_alloc(release, sizeof(*dr), gfp));
	if (!dr)
		return nullptr;
	/* As dma_alloc_attrs: the architecture may redirect a device-less caller or narrow the flags. */
	struct device *adev = dev;
	if (arch_dma_alloc_attrs(&adev, &gfp) && ops->alloc)
		vaddr = ops->alloc(adev, size, dma_handle, gfp, attrs);
	if (!vaddr) {
		devres_free(dr);
		return nullptr;
	}
	dr->vaddr = vaddr;
	dr->dma_handle = *dma_handle;
	dr->size = size;
	devres_add(dev, dr);
	return vaddr;
}

void dmam_free(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
	       unsigned long attrs, dr_release_t release)
{
	struct dma_devres match_data = { size, vaddr, dma_handle };

	dma_free(dev, &match_data, attrs);
	WARN_ON(devres_destroy(dev, release, dmam_match, &match_data));
}

} // namespace

extern "C" {

void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, size, dma_handle, gfp, 0, dmam_coherent_release);
}
EXPORT_SYMBOL(dmam_alloc_coherent);

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dmam_free(dev, size, vaddr, dma_handle, 0, dmam_coherent_release);
}
EXPORT_SYMBOL(dmam_free_coherent);

void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, size, dma_handle, gfp, DMA_ATTR_NON_CONSISTENT,
			  dmam_noncoherent_release);
}
EXPORT_SYMBOL(dmam_alloc_noncoherent);

void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dmam_free(dev, size, vaddr, dma_handle, DMA_ATTR_NON_CONSISTENT, dmam_noncoherent_release);
}
EXPORT_SYMBOL(dmam_free_noncoherent);

int dma_common_mmap(struct device *, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t,
		    size_t size)
{
	const unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
	const unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	const unsigned long pfn = page_to_pfn(virt_to_page(cpu_addr));
	const unsigned long off = vma->vm_pgoff;

	/* Uncached; the weak uncached mode where the processor has it. */
	if (boot_cpu_data.x86 > 3)
		vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	else
		vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) |
					     cachemode2protval(_PAGE_CACHE_MODE_UC));
	if (off < count && user_count <= count - off)
		return remap_pfn_range(vma, vma->vm_start, pfn + off, user_count << PAGE_SHIFT,
				       vma->vm_page_prot);
	return -ENXIO;
}
EXPORT_SYMBOL(dma_common_mmap);

int dma_common_get_sgtable(struct device *, struct sg_table *sgt, void *cpu_addr, dma_addr_t,
			   size_t size)
{
	int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);

	if (ret)
		return ret;
	sg_set_page(sgt->sgl, virt_to_page(cpu_addr), (unsigned int)PAGE_ALIGN(size), 0);
	return 0;
}
EXPORT_SYMBOL(dma_common_get_sgtable);

void *dma_common_pages_remap(struct page **pages, size_t size, unsigned long vm_flags,
			     pgprot_t prot, const void *caller)
{
	struct vm_struct *area = get_vm_area_caller(size, vm_flags, caller);

	if (!area)
		return nullptr;
	area->pages = pages;
	if (map_vm_area(area, prot, pages)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}

void *dma_common_contiguous_remap(struct page *page, size_t size, unsigned long vm_flags,
				  pgprot_t prot, const void *caller)
{
	const size_t n = size >> PAGE_SHIFT;
	size_t alloc_n = 1;
	struct page **pages;
	void *ptr;

	while (alloc_n < n)
		alloc_n <<= 1;
	pages = static_cast<struct page **>(kmalloc(sizeof(struct page *) * alloc_n, GFP_KERNEL));
	if (!pages)
		return nullptr;
	for (size_t i = 0; i < n; i++)
		pages[i] = nth_page(page, i);
	ptr = dma_common_pages_remap(pages, size, vm_flags, prot, caller);
	kfree(pages);
	if (ptr)
		find_vm_area(ptr)->pages = nullptr;
	return ptr;
}

void dma_common_free_remap(void *cpu_addr, size_t size, unsigned long vm_flags)
{
	struct vm_struct *area = find_vm_area(cpu_addr);

	if (!area || (area->flags & vm_flags) != vm_flags) {
		WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
		return;
	}
	unmap_kernel_range((unsigned long)cpu_addr, PAGE_ALIGN(size));
	vunmap(cpu_addr);
}

u64 dma_get_required_mask(struct device *)
{
	const u32 low_totalram = (u32)((max_pfn - 1) << PAGE_SHIFT);
	const u32 high_totalram = (u32)((max_pfn - 1) >> (32 - PAGE_SHIFT));
	u64 mask;

	if (!high_totalram) {
		/* Everything below 4 GiB: the smallest all-ones mask covering it. */
		mask = (1ULL << (fls(low_totalram | 1) - 1));
		mask += mask - 1;
	} else {
		mask = (1ULL << (fls(high_totalram) - 1));
		mask += mask - 1;
		mask = (mask << 32) + 0xffffffff;
	}
	return mask;
}
EXPORT_SYMBOL_GPL(dma_get_required_mask);

} // extern "C"
