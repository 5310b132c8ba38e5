/*
 * Internals shared by the per-CPU allocator (percpu.cpp) and its chunk
 * backing in the vmalloc range (percpu-vm.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/percpu.h>

struct page;
struct vm_struct;
struct work_struct;

#define PCPU_DFL_MAP_ALLOC          16
#define PCPU_ATOMIC_MAP_MARGIN_LOW  32
#define PCPU_ATOMIC_MAP_MARGIN_HIGH 64
#define PCPU_EMPTY_POP_PAGES_LOW    2
#define PCPU_EMPTY_POP_PAGES_HIGH   4

struct pcpu_chunk {
	struct list_head list;          /* on its slot's list */
	int free_size;                  /* free bytes in the unit */
	int contig_hint;                /* upper bound of the largest free area */
	void *base_addr;                /* offset 0 of the unit at unit offset 0 */
	int map_used;                   /* areas in the map */
	int map_alloc;                  /* entries allocated for the map */
	int *map;                       /* area starts; bit 0 set while in use */
	struct list_head map_extend_list; /* on pcpu_map_extend_chunks */
	void *data;                     /* dynamic chunks: their vm_struct array */
	int first_free;                 /* no free area below this index */
	bool immutable;                 /* first chunks: never (de)populated */
	int nr_populated;               /* populated pages of the unit */
	unsigned long populated[];      /* one bit per page of the unit */
};

#ifdef __cplusplus
extern "C" {
#endif
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_slots;
extern size_t pcpu_chunk_struct_size;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;
extern const int *pcpu_unit_map;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_reserved_chunk_limit;
extern struct list_head *pcpu_slot;
extern int pcpu_nr_empty_pop_pages;
extern bool pcpu_async_enabled;
extern bool pcpu_atomic_alloc_failed;
extern struct mutex pcpu_alloc_mutex;
extern spinlock_t pcpu_lock;
extern struct list_head pcpu_map_extend_chunks;

void pcpu_balance_workfn(struct work_struct *work);
#ifdef __cplusplus
}
#endif

/* Allocator internals used by the chunk backing and by tests. */
void *pcpu_mem_zalloc(size_t size);
void pcpu_mem_free(void *ptr);
struct pcpu_chunk *pcpu_alloc_chunk(void);
void pcpu_free_chunk(struct pcpu_chunk *chunk);
int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align, bool pop_only, int *occ_pages_p);
void pcpu_free_area(struct pcpu_chunk *chunk, int freeme, int *occ_pages_p);
int pcpu_need_to_extend(struct pcpu_chunk *chunk, bool is_atomic);
int pcpu_chunk_slot(const struct pcpu_chunk *chunk);

/* The chunk backing: pages of dynamic chunks in congruent vmalloc areas. */
int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end);
struct pcpu_chunk *pcpu_create_chunk(void);
void pcpu_destroy_chunk(struct pcpu_chunk *chunk);
struct page *pcpu_addr_to_page(void *addr);
int __pcpu_map_pages(unsigned long addr, struct page **pages, int nr_pages);

static inline int pcpu_page_idx(unsigned int cpu, int page_idx)
{
	return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx;
}

static inline unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
	return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] + ((unsigned long)page_idx << 12);
}
