/*
 * Zeroed boot-memory allocations returned as direct-map addresses, and the
 * boot-memory frees, in their usual shapes. All of them sit on the boot-time
 * memory blocks (varno/memblock.h).
 */
#pragma once
#include <varno/memblock.h>

/* Upper address bounds for the allocations below; the low variants pass ARCH_LOW_ADDRESS_LIMIT
   instead. */
#define BOOTMEM_ALLOC_ACCESSIBLE MEMBLOCK_ALLOC_ACCESSIBLE
#define BOOTMEM_ALLOC_ANYWHERE   MEMBLOCK_ALLOC_ANYWHERE
/* Bound of the "low" variants: what 32-bit devices can address. */
#define ARCH_LOW_ADDRESS_LIMIT   0xffffffffULL

/* Neither a floor (min address 0) nor a node is asked for. */
static inline void *memblock_virt_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_virt_alloc_try_nid(size, align, 0, BOOTMEM_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

static inline void *memblock_virt_alloc_nopanic(phys_addr_t size, phys_addr_t align)
{
	return memblock_virt_alloc_try_nid_nopanic(size, align, 0, BOOTMEM_ALLOC_ACCESSIBLE,
						   NUMA_NO_NODE);
}

/* The cap is 4 GiB - 1 whatever memory is accessible above it, so a request can fail here that
   memblock_virt_alloc would satisfy. */
static inline void *memblock_virt_alloc_low(phys_addr_t size, phys_addr_t align)
{
	return memblock_virt_alloc_try_nid(size, align, 0, ARCH_LOW_ADDRESS_LIMIT, NUMA_NO_NODE);
}

static inline void *memblock_virt_alloc_low_nopanic(phys_addr_t size, phys_addr_t align)
{
	return memblock_virt_alloc_try_nid_nopanic(size, align, 0, ARCH_LOW_ADDRESS_LIMIT,
						   NUMA_NO_NODE);
}

/* The one wrapper with a caller-chosen floor; the others pass 0 as the lowest address. */
static inline void *memblock_virt_alloc_from_nopanic(phys_addr_t size, phys_addr_t align,
						     phys_addr_t min_addr)
{
	return memblock_virt_alloc_try_nid_nopanic(size, align, min_addr, BOOTMEM_ALLOC_ACCESSIBLE,
						   NUMA_NO_NODE);
}

/* Takes no alignment: the 0 leaves the choice to the allocator, so a caller with its own
   requirement must call the try_nid form directly. */
static inline void *memblock_virt_alloc_node(phys_addr_t size, int nid)
{
	return memblock_virt_alloc_try_nid(size, 0, 0, BOOTMEM_ALLOC_ACCESSIBLE, nid);
}

static inline void *memblock_virt_alloc_node_nopanic(phys_addr_t size, int nid)
{
	return memblock_virt_alloc_try_nid_nopanic(size, 0, 0, BOOTMEM_ALLOC_ACCESSIBLE, nid);
}

/* Takes a physical base, whereas the allocations return direct-map pointers, so callers must
   convert first. */
static inline void memblock_free_early(phys_addr_t base, phys_addr_t size)
{
	__memblock_free_early(base, size);
}

/* nid is ignored; base and size alone select what is freed. */
static inline void memblock_free_early_nid(phys_addr_t base, phys_addr_t size, int nid)
{
	__memblock_free_early(base, size);
}

static inline void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	__memblock_free_late(base, size);
}
