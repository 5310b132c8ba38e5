/*
 * The per-CPU allocator's interface: dynamic per-CPU memory beyond what
 * percpu.h declares, the first-chunk layout built at boot, and the address
 * tests. Included by percpu.h (the kernel's and the host tests').
 */
#pragma once
#include <varno/types.h>

#define PCPU_MIN_UNIT_SIZE        (32 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (12 << 10)
/* Area-map entries of each first chunk while its map lives in boot memory. */
#define PERCPU_DYNAMIC_EARLY_SLOTS 128
/* Reserved for modules' static data and first dynamic region of the image's layout. */
#define PERCPU_MODULE_RESERVE (8 << 10)
#define PERCPU_DYNAMIC_RESERVE (28 << 10)

struct pcpu_group_info {
	int nr_units;              /* units of the group, a multiple of the units per block */
	unsigned long base_offset; /* offset of the group's first unit from the chunk base */
	unsigned int *cpu_map;     /* unit -> CPU, NR_CPUS for an unused unit */
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size; /* bytes of this description, for freeing it */
	int nr_groups;
	struct pcpu_group_info groups[];
};

enum pcpu_fc {
	PCPU_FC_AUTO = 0,
	PCPU_FC_EMBED = 1,
	PCPU_FC_PAGE = 2,
	PCPU_FC_NR = 3,
};

typedef void *(*pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (*pcpu_fc_free_fn_t)(void *ptr, size_t size);
typedef void (*pcpu_fc_populate_pte_fn_t)(unsigned long addr);
typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

#ifdef __cplusplus
extern "C" {
#endif
extern const char *const pcpu_fc_names[PCPU_FC_NR];
extern enum pcpu_fc pcpu_chosen_fc;
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
					      pcpu_fc_cpu_distance_fn_t *cpu_distance_fn);
int pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
			   pcpu_fc_free_fn_t free_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn,
			  pcpu_fc_populate_pte_fn_t populate_pte_fn);
int percpu_alloc_setup(char *str);
void percpu_init_late(void);

void *__alloc_reserved_percpu(size_t size, size_t align);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
#ifdef __cplusplus
}
#endif
