/*
 * Kernel virtual areas: ranges of the vmalloc window handed out as
 * vmap_area records, vm_struct descriptions of what lives in them, and the
 * vmalloc family that fills them with separate pages.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/llist.h>
#include <varno/rbtree.h>

struct page;
struct notifier_block;
struct vm_area_struct;

/* VMALLOC_START/VMALLOC_END (moved by the layout randomisation) and the module area. */
#include <asm/pgtable_types.h>
#include <asm/pgtable_64.h>

/* vm_struct flags */
#define VM_IOREMAP       0x00000001UL
#define VM_ALLOC         0x00000002UL
#define VM_MAP           0x00000004UL
#define VM_USERMAP       0x00000008UL
#define VM_UNINITIALIZED 0x00000020UL
#define VM_NO_GUARD      0x00000040UL

/* vmap_area flags */
#define VM_VM_AREA 0x04UL

/* Per-CPU blocks serving small vm_map_ram() requests. */
#define VMAP_MAX_ALLOC   64
#define VMAP_BBMAP_BITS  1024
#define VMAP_BLOCK_SIZE  0x400000UL

struct vm_struct {
	struct vm_struct *next;
	void *addr;
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	unsigned long flags;
	struct rb_node rb_node;
	struct list_head list;
	struct llist_node purge_list;
	struct vm_struct *vm;
	struct callback_head callback_head;
};

/* Usable bytes of an area: its size without the trailing guard page. */
static inline size_t get_vm_area_size(const struct vm_struct *area)
{
	if (!(area->flags & VM_NO_GUARD))
		return area->size - 4096;
	return area->size;
}

#ifdef __cplusplus
extern "C" {
#endif
/* Address-range allocator. */
extern struct list_head vmap_area_list;
extern bool vmap_initialized;
extern unsigned long vmap_area_pcpu_hole;
extern struct vm_struct *vmlist;

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask);
struct vmap_area *find_vmap_area(unsigned long addr);
void __insert_vmap_area(struct vmap_area *va);
void __free_vmap_area(struct vmap_area *va);
void free_vmap_area_noflush(struct vmap_area *va);
void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, int sync, int force_flush);
unsigned long lazy_max_pages(void);
void vm_unmap_aliases(void);
void set_iounmap_nonlazy(void);
int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);
void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void *mem, unsigned int count);

/* Kernel page-table ranges (no flushing unless said). */
int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot, struct page **pages);
int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot, struct page **pages);
void vunmap_page_range(unsigned long addr, unsigned long end);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);

/* Areas. */
struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
				     unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
				     const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
/* An area with its page tables made but nothing mapped; each page's entry goes to ptes (when given). */
struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes);
int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page **pages);

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
			   unsigned long end, gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags,
			   int node, const void *caller);
/* The same, giving the area itself: its descriptor without a look-up by address. */
struct vm_struct *__vmalloc_node_range_area(unsigned long size, unsigned long align, unsigned long start,
					    unsigned long end, gfp_t gfp_mask, pgprot_t prot,
					    unsigned long vm_flags, int node, const void *caller);
/*
 * A kernel stack's area: __vmalloc_node_range_area of THREAD_SIZE bytes
 * aligned to THREAD_SIZE over the whole vmalloc range, accounted, high
 * memory allowed, not zeroed, kernel protection.
 */
struct vm_struct *vmalloc_thread_stack_area(int node, const void *caller);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_exec(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void vfree(const void *addr);

/* Maps user-mappable vmalloc memory (vmalloc_user) into a user area. */
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
				unsigned long size);
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);

long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);

struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
int is_vmalloc_or_module_addr(const void *x);

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
				     size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);

void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);
void vmalloc_init(void);
#ifdef __cplusplus
}
#endif

static inline bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	return addr >= VMALLOC_START && addr < VMALLOC_END;
}
