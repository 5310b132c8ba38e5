/*
 * Page-attribute table: programming of the PAT register, the translation
 * between cache modes and entry bits, and the bookkeeping of memory types
 * reserved on physical ranges.
 */
#pragma once
#include <varno/types.h>
#include <asm/pgtable_types.h>
#include <asm/msr-index.h>

/* Memory types of the PAT register fields. */
#define PAT_UC       0
#define PAT_WC       1
#define PAT_WT       4
#define PAT_WP       5
#define PAT_WB       6
#define PAT_UC_MINUS 7


/* What the set-up needs to know about a processor. */
struct pat_cpuinfo {
	u32 vendor;          /* 0 Intel, as the MTRR code numbers vendors */
	u32 family, model;
	bool has_pat;        /* CPUID leaf 1, EDX bit 16 */
};

struct resource;
struct vm_area_struct;
struct file;

extern "C" {
bool pat_enabled(void);
void pat_disable(const char *reason);
void pat_init(void);
void init_cache_modes(void);
void __init_cache_modes(u64 pat);
void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache);

pgprot_t pgprot_writecombine(pgprot_t prot);
pgprot_t pgprot_writethrough(pgprot_t prot);

/* Processor access (arch/x86/mm/pat_hw.cpp; host tests bring their own). */
void pat_hw_identify(struct pat_cpuinfo *c);
u64 pat_hw_read(void);
void pat_hw_write(u64 pat);

/* Memory-type reservations. */
extern int pat_debug_enable;
int reserve_memtype(u64 start, u64 end, enum page_cache_mode req_type,
		    enum page_cache_mode *new_type);
int free_memtype(u64 start, u64 end);
enum page_cache_mode lookup_memtype(u64 paddr);
int io_reserve_memtype(resource_size_t start, resource_size_t end,
		       enum page_cache_mode *type);
void io_free_memtype(resource_size_t start, resource_size_t end);
int arch_io_reserve_memtype_wc(resource_size_t start, resource_size_t size);
void arch_io_free_memtype_wc(resource_size_t start, resource_size_t size);
int kernel_map_sync_memtype(u64 base, unsigned long size, enum page_cache_mode pcm);
bool is_new_memtype_allowed(u64 paddr, unsigned long size, enum page_cache_mode pcm,
			    enum page_cache_mode new_pcm);
int pat_pagerange_is_ram(resource_size_t start, resource_size_t end);
const char *cattr_name(enum page_cache_mode pcm);
int pat_debug_setup(char *str);
/* The debugfs listing of the records (a late initcall). */
int pat_memtype_list_init(void);

/*
 * PFN mappings of user areas (remap, insert, fork's copy, unmapping, mremap)
 * and /dev/mem. reserve_pfn_range: 0 or a negative error; with strict_prot
 * only exactly the type of *vma_prot is accepted, else an acceptable other
 * type is granted and written into *vma_prot.
 */
int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot);
void free_pfn_range(u64 paddr, unsigned long size);
int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
		    unsigned long addr, unsigned long size);
int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn);
int track_pfn_copy(struct vm_area_struct *vma);
void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size);
void untrack_pfn_moved(struct vm_area_struct *vma);
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size, pgprot_t vma_prot);
int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				 pgprot_t *vma_prot);
}
