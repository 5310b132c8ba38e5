/*
 * A frame number with its kind in the top bits: what vm_insert_mixed maps
 * and what a memory-like disk answers for a sector (direct access).
 */
#pragma once
#include <varno/types.h>

typedef struct {
	u64 val;
} pfn_t;
#define PFN_DEV (1ULL << 61)  /* device memory */
#define PFN_MAP (1ULL << 60)  /* device memory with page descriptors */
static inline pfn_t __pfn_to_pfn_t(unsigned long pfn, u64 flags) { return pfn_t{pfn | flags}; }
static inline unsigned long pfn_t_to_pfn(pfn_t pfn) { return (unsigned long)(pfn.val & ~(PFN_DEV | PFN_MAP)); }
static inline bool pfn_t_devmap(pfn_t pfn) { return (pfn.val & (PFN_DEV | PFN_MAP)) == (PFN_DEV | PFN_MAP); }
