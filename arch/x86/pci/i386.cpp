/*
 * Mapping PCI memory into user space (the sysfs resource files and
 * /proc/bus/pci): uncached, or write-combining where PAT gives that.
 */
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <asm/pat.h>
#include <asm/pgtable_types.h>
#include <asm/processor.h>

namespace {

constinit const struct vm_operations_struct pci_mmap_ops = {
	.access = generic_access_phys,
};

} // namespace

extern "C" int pci_mmap_page_range(struct pci_dev *, struct vm_area_struct *vma, enum pci_mmap_state mmap_state,
				   int write_combine)
{
	/* Ports cannot be mapped on this architecture. */
	if (mmap_state == pci_mmap_io)
		return -EINVAL;
	pgprot_t prot = vma->vm_page_prot;
	if (write_combine && !pat_enabled())
		return -EINVAL;
	if (pat_enabled() && write_combine)
		prot = pgprot_writecombine(prot);
	else if (pat_enabled() || boot_cpu_data.x86 > 3)
		prot = pgprot_noncached(prot);
	vma->vm_page_prot = prot;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot))
		return -EAGAIN;
	vma->vm_ops = &pci_mmap_ops;
	return 0;
}
