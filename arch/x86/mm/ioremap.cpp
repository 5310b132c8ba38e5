/*
 * Mapping device memory (PCI BARs, firmware tables, frame buffers) into
 * kernel virtual areas with a chosen cache mode. The mode is reserved with
 * the memory-type tracker first, which may refuse it or answer with a
 * compatible one; ordinary RAM is refused outright, since its direct-map
 * alias would keep a conflicting mode.
 */
#include <varno/mmiotrace.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/io.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <asm/io.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include <asm/special_insns.h>

#define ISA_START_ADDRESS 0xa0000
#define ISA_END_ADDRESS   0x100000

static bool is_ISA_range(u64 s, u64 e)
{
	return s >= ISA_START_ADDRESS && e <= ISA_END_ADDRESS;
}

static unsigned int phys_addr_bits(void)
{
	if (cpuid_eax(0x80000000) >= 0x80000008)
		return cpuid_eax(0x80000008) & 0xff;
	return 36;
}

extern "C" int ioremap_change_attr(unsigned long vaddr, unsigned long size,
				   enum page_cache_mode pcm)
{
	const int nrpages = (int)(size >> PAGE_SHIFT);

	switch (pcm) {
	case _PAGE_CACHE_MODE_WB:
		return _set_memory_wb(vaddr, nrpages);
	case _PAGE_CACHE_MODE_WC:
		return _set_memory_wc(vaddr, nrpages);
	case _PAGE_CACHE_MODE_WT:
		return _set_memory_wt(vaddr, nrpages);
	default:
		return _set_memory_uc(vaddr, nrpages);
	}
}

/* Stops the walk at the first frame that is ordinary RAM: mapping it would alias it. */
static int __ioremap_check_ram(unsigned long start_pfn, unsigned long nr_pages, void *arg)
{
	for (unsigned long i = 0; i < nr_pages; ++i)
		if (pfn_valid(start_pfn + i) && !PageReserved(pfn_to_page(start_pfn + i)))
			return 1;
	return 0;
}

static void *__ioremap_caller(resource_size_t phys_addr, unsigned long size,
			      enum page_cache_mode pcm, void *caller)
{
	const resource_size_t unaligned_phys_addr = phys_addr;
	const unsigned long unaligned_size = size;
	resource_size_t last_addr = phys_addr + size - 1;
	enum page_cache_mode new_pcm;
	unsigned long offset, vaddr, pfn, last_pfn;
	struct vm_struct *area;
	pgprot_t prot;
	void *ret_addr;

	if (!size || last_addr < phys_addr)
		return nullptr;

	/*
	 * The end too: a range past the processor's width cannot be device
	 * memory, and one reaching the top of the address space would round
	 * its end up to 0.
	 */
	const unsigned int bits = phys_addr_bits();
	if ((phys_addr >> bits) || (last_addr >> bits)) {
		printk(KERN_WARNING "ioremap: invalid physical address %llx\n",
		       (unsigned long long)((phys_addr >> bits) ? phys_addr : last_addr));
		WARN_ON_ONCE(1);
		return nullptr;
	}

	/* The ISA hole is always mapped in the direct map. */
	if (is_ISA_range(phys_addr, last_addr))
		return __va(phys_addr);

	pfn = phys_addr >> PAGE_SHIFT;
	last_pfn = last_addr >> PAGE_SHIFT;
	if (walk_system_ram_range(pfn, last_pfn - pfn + 1, nullptr, __ioremap_check_ram) == 1) {
		WARN_ONCE(1, "ioremap on RAM at %pa - %pa\n", &phys_addr, &last_addr);
		return nullptr;
	}

	offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PTE_PFN_MASK & PAGE_MASK;
	size = PAGE_ALIGN(last_addr + 1) - phys_addr;

	int retval = reserve_memtype(phys_addr, (u64)phys_addr + size, pcm, &new_pcm);
	if (retval) {
		printk(KERN_ERR "ioremap reserve_memtype failed %d\n", retval);
		return nullptr;
	}

	if (pcm != new_pcm) {
		if (!is_new_memtype_allowed(phys_addr, size, pcm, new_pcm)) {
			printk(KERN_ERR "ioremap error for 0x%llx-0x%llx, requested 0x%x, got 0x%x\n",
			       (unsigned long long)phys_addr, (unsigned long long)(phys_addr + size),
			       pcm, new_pcm);
			goto err_free_memtype;
		}
		pcm = new_pcm;
	}

	prot = PAGE_KERNEL_IO;
	switch (pcm) {
	case _PAGE_CACHE_MODE_WB:
		break;
	case _PAGE_CACHE_MODE_UC_MINUS:
	case _PAGE_CACHE_MODE_WC:
	case _PAGE_CACHE_MODE_WT:
		prot = __pgprot(pgprot_val(prot) | cachemode2protval(pcm));
		break;
	default:
		prot = __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_UC));
		break;
	}

	area = get_vm_area_caller(size, VM_IOREMAP, caller);
	if (!area)
		goto err_free_memtype;
	area->phys_addr = phys_addr;
	vaddr = (unsigned long)area->addr;

	if (kernel_map_sync_memtype(phys_addr, size, pcm))
		goto err_free_area;
	if (ioremap_page_range(vaddr, vaddr + size, phys_addr, prot))
		goto err_free_area;

	ret_addr = (void *)(vaddr + offset);
	mmiotrace_ioremap(unaligned_phys_addr, unaligned_size, ret_addr);

	/* A mapping spanning several device windows is usually a driver bug. */
	if (iomem_map_sanity_check(unaligned_phys_addr, unaligned_size))
		pr_warn("caller %pS mapping multiple BARs\n", caller);
	return ret_addr;

err_free_area:
	free_vm_area(area);
err_free_memtype:
	free_memtype(phys_addr, (u64)phys_addr + size);
	return nullptr;
}

extern "C" void *ioremap_nocache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC_MINUS,
				__builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_nocache);

extern "C" void *ioremap_uc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC, __builtin_return_address(0));
}
EXPORT_SYMBOL_GPL(ioremap_uc);

extern "C" void *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WC, __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_wc);

extern "C" void *ioremap_wt(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WT, __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_wt);

extern "C" void *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_cache);

extern "C" void *ioremap_prot(resource_size_t phys_addr, unsigned long size,
			      unsigned long prot_val)
{
	return __ioremap_caller(phys_addr, size,
				pgprot2cachemode(__pgprot(prot_val & _PAGE_CACHE_MASK)),
				__builtin_return_address(0));
}
EXPORT_SYMBOL(ioremap_prot);

extern "C" void iounmap(volatile void *addr)
{
	if ((void *)addr <= high_memory)
		return;
	/* The ISA hole is part of the direct map: nothing was mapped for it. */
	if ((unsigned long)addr >= (unsigned long)__va(ISA_START_ADDRESS) &&
	    (unsigned long)addr < (unsigned long)__va(ISA_END_ADDRESS))
		return;

	void *page = (void *)((unsigned long)addr & PAGE_MASK);
	mmiotrace_iounmap(addr);

	/*
	 * Only an ioremap area: another kind has no reservation at its
	 * phys_addr to give back, and its owner still uses it.
	 */
	struct vm_struct *p = find_vm_area(page);
	if (!p || !(p->flags & VM_IOREMAP)) {
		printk(KERN_ERR "iounmap: bad address %p\n", page);
		dump_stack();
		return;
	}

	free_memtype(p->phys_addr, p->phys_addr + get_vm_area_size(p));

	struct vm_struct *o = remove_vm_area(page);
	BUG_ON(p != o || !o);
	kfree(p);
}
EXPORT_SYMBOL(iounmap);

extern "C" int arch_ioremap_pud_supported(void)
{
	return cpuid_eax(0x80000000) >= 0x80000001 && ((cpuid_edx(0x80000001) >> 26) & 1);
}

extern "C" int arch_ioremap_pmd_supported(void)
{
	return (cpuid_edx(1) >> 3) & 1;
}

extern "C" void *xlate_dev_mem_ptr(phys_addr_t phys)
{
	const unsigned long start = phys & PAGE_MASK;
	const unsigned long offset = phys & ~PAGE_MASK;

	if (page_is_ram(start >> PAGE_SHIFT))
		return __va(phys);

	void *vaddr = __ioremap_caller(start, PAGE_SIZE, _PAGE_CACHE_MODE_WB,
				       __builtin_return_address(0));
	return vaddr ? (char *)vaddr + offset : nullptr;
}

extern "C" void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr)
{
	if (page_is_ram(phys >> PAGE_SHIFT))
		return;
	iounmap((void *)((unsigned long)addr & PAGE_MASK));
}
