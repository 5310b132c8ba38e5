/*
 * Mappings that reach past the guest's own memory: other domains' frames
 * in a user address space, and machine-contiguous regions for DMA.
 */
#pragma once

#include <varno/types.h>
#include <varno/xen/interface.h>
#include <asm/pgtable_types.h>

struct vm_area_struct;
struct page;

extern "C" {

int xen_create_contiguous_region(phys_addr_t pstart, unsigned int order, unsigned int address_bits,
				 dma_addr_t *dma_handle);
void xen_destroy_contiguous_region(phys_addr_t pstart, unsigned int order);
void xen_set_domain_pte(pte_t *ptep, pte_t pteval, unsigned int domid);

int xen_remap_domain_gfn_range(struct vm_area_struct *vma, unsigned long addr, xen_pfn_t gfn, int nr,
			       pgprot_t prot, unsigned int domid, struct page **pages);
int xen_remap_domain_gfn_array(struct vm_area_struct *vma, unsigned long addr, xen_pfn_t *gfn, int nr,
			       int *err_ptr, pgprot_t prot, unsigned int domid, struct page **pages);
int xen_unmap_domain_gfn_range(struct vm_area_struct *vma, int numpgs, struct page **pages);

/* The same for a guest whose physical addresses the hypervisor translates. */
int xen_xlate_remap_gfn_array(struct vm_area_struct *vma, unsigned long addr, xen_pfn_t *gfn, int nr,
			      int *err_ptr, pgprot_t prot, unsigned int domid, struct page **pages);
int xen_xlate_unmap_gfn_range(struct vm_area_struct *vma, int nr, struct page **pages);
int xen_xlate_map_ballooned_pages(xen_pfn_t **gfns, void **virt, unsigned long nr_grant_frames);

/* The architecture's steps around a suspend, and the vCPUs of a new domain. */
void xen_arch_pre_suspend(void);
void xen_arch_post_suspend(int suspend_cancelled);
void xen_arch_suspend(void);
void xen_arch_resume(void);
void xen_vcpu_restore(void);
/* Run-state time across a suspend: -1 before, 0 new domain, 1 same domain. */
void xen_manage_runstate_time(int action);
void xen_timer_resume(void);

} // extern "C"
