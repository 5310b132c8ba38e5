/*
 * Sparse memory model: physical memory is cut into 128 MiB sections, each
 * with its own page-descriptor array (inside the virtual memory map) and
 * pageblock-flag bitmap ("usemap").
 *
 * This header stands alone (mmzone.h includes it): it needs no zone or
 * page layout, only the descriptor size, which is fixed at 64 bytes.
 */
#pragma once
#include <varno/types.h>
#include <asm/page.h>

struct page;
struct page_ext;
struct zone;
struct vmem_altmap;

#define SECTION_SIZE_BITS   27
#define MAX_PHYSMEM_BITS    46
#define PFN_SECTION_SHIFT   (SECTION_SIZE_BITS - PAGE_SHIFT)
#define SECTIONS_SHIFT      (MAX_PHYSMEM_BITS - SECTION_SIZE_BITS)
#define NR_MEM_SECTIONS     (1UL << SECTIONS_SHIFT)
#define PAGES_PER_SECTION   (1UL << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK   (~(PAGES_PER_SECTION - 1))
#define SECTION_ALIGN_UP(pfn)   (((pfn) + PAGES_PER_SECTION - 1) & PAGE_SECTION_MASK)
#define SECTION_ALIGN_DOWN(pfn) ((pfn) & PAGE_SECTION_MASK)
/* Highest page frame number the model can describe, exclusive. */
#define SPARSEMEM_MAX_PFN   (1UL << (MAX_PHYSMEM_BITS - PAGE_SHIFT))

/* Descriptor size the model is built around; mm_types.h checks struct page. */
#define SPARSE_PAGE_DESC_SIZE 64UL
/* One section's memory map: 32768 descriptors, 2 MiB. */
#define SECTION_MEMMAP_BYTES  (PAGES_PER_SECTION * SPARSE_PAGE_DESC_SIZE)
/* One usemap: 64 pageblocks of 4 bits. */
#define SECTION_BLOCKFLAGS_BITS (64 * 4)
#define SECTION_USEMAP_BYTES    (SECTION_BLOCKFLAGS_BITS / 8)

/* Low bits of section_mem_map. */
#define SECTION_MARKED_PRESENT  (1UL << 0)
#define SECTION_HAS_MEM_MAP     (1UL << 1)
#define SECTION_MAP_LAST_BIT    (1UL << 2)
#define SECTION_MAP_MASK        (~(SECTION_MAP_LAST_BIT - 1))
#define SECTION_NID_SHIFT       2

struct mem_section {
	/*
	 * Before sparse_init: node id << 2 | flags. After: the address of
	 * the section's first descriptor minus the section's first pfn's
	 * offset, so any pfn of the section indexes it directly.
	 */
	unsigned long section_mem_map;
	unsigned long *pageblock_flags;
	struct page_ext *page_ext;
	/* Keeps an entry at 32 bytes: 128 of them fill one root block. */
	unsigned long pad;
};

#define SECTIONS_PER_ROOT   (PAGE_SIZE / sizeof(struct mem_section))
#define NR_SECTION_ROOTS    (NR_MEM_SECTIONS / SECTIONS_PER_ROOT)
#define SECTION_ROOT_MASK   (SECTIONS_PER_ROOT - 1)
#define SECTION_NR_TO_ROOT(sec) ((sec) / SECTIONS_PER_ROOT)

static_assert(sizeof(struct mem_section) == 32);
static_assert(SECTIONS_PER_ROOT == 128);
static_assert(NR_SECTION_ROOTS == 4096);
static_assert(SECTION_MEMMAP_BYTES == 0x200000);

extern "C" {
extern struct mem_section *mem_section[NR_SECTION_ROOTS];

void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_init(void);
int sparse_add_one_section(struct zone *zone, unsigned long start_pfn);
void sparse_remove_one_section(struct zone *zone, struct mem_section *ms,
			       unsigned long map_offset);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
unsigned long __section_nr(struct mem_section *ms);
unsigned long usemap_size(void);
unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn);
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn);

/* The virtual memory map (mm/sparse-vmemmap.cpp and the architecture). */
struct page *sparse_mem_map_populate(unsigned long pnum, int nid);
void *vmemmap_alloc_block(unsigned long size, int node);
void *__vmemmap_alloc_block_buf(unsigned long size, int node, struct vmem_altmap *altmap);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node);
void vmemmap_verify(void *pte, int node, unsigned long start, unsigned long end);
int vmemmap_populate(unsigned long start, unsigned long end, int node);
void vmemmap_free(unsigned long start, unsigned long end);
void vmemmap_populate_print_last(void);

extern void *vmemmap_buf;
extern void *vmemmap_buf_end;
}

static inline void *vmemmap_alloc_block_buf(unsigned long size, int node)
{
	return __vmemmap_alloc_block_buf(size, node, nullptr);
}

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	if (nr >= NR_MEM_SECTIONS)
		return nullptr;
	struct mem_section *root = mem_section[SECTION_NR_TO_ROOT(nr)];

	if (!root)
		return nullptr;
	return &root[nr & SECTION_ROOT_MASK];
}

static inline unsigned long pfn_to_section_nr(unsigned long pfn)
{
	return pfn >> PFN_SECTION_SHIFT;
}

static inline unsigned long section_nr_to_pfn(unsigned long sec)
{
	return sec << PFN_SECTION_SHIFT;
}

static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}

/*
 * The section of a pfn that has a memory map (the pfn of a struct page):
 * that section exists, so neither the range nor the root needs a test.
 */
static inline struct mem_section *__pfn_to_mapped_section(unsigned long pfn)
{
	const unsigned long nr = pfn_to_section_nr(pfn);

	return &mem_section[SECTION_NR_TO_ROOT(nr)][nr & SECTION_ROOT_MASK];
}

static inline int present_section(const struct mem_section *ms)
{
	return ms && (ms->section_mem_map & SECTION_MARKED_PRESENT);
}

static inline int present_section_nr(unsigned long nr)
{
	return present_section(__nr_to_section(nr));
}

static inline int valid_section(const struct mem_section *ms)
{
	return ms && (ms->section_mem_map & SECTION_HAS_MEM_MAP);
}

static inline int valid_section_nr(unsigned long nr)
{
	return valid_section(__nr_to_section(nr));
}

static inline struct page *__section_mem_map_addr(const struct mem_section *ms)
{
	return (struct page *)(ms->section_mem_map & SECTION_MAP_MASK);
}

/* The boot node recorded by memory_present, until sparse_init replaces it. */
static inline int sparse_early_nid(const struct mem_section *ms)
{
	return (int)(ms->section_mem_map >> SECTION_NID_SHIFT);
}

/* A pfn is valid when its section has a memory map. */
static inline int pfn_valid(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return 0;
	return valid_section(__pfn_to_section(pfn));
}

static inline int pfn_present(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return 0;
	return present_section(__pfn_to_section(pfn));
}

#define early_pfn_valid(pfn) pfn_valid(pfn)
