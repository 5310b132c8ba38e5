/*
 * Where a new mapping goes when the caller leaves the choice to the kernel:
 * bottom-up from the legacy base, or top-down below the mapping base, with
 * the x86 rules for 32-bit tasks, MAP_32BIT and the cache-aliasing
 * alignment of file mappings. The address space is reached through a small
 * view (its bases, the mapping at an address, the gap searches), so that
 * the rules can be checked on their own.
 */
#pragma once

/* A gap search request. */
struct vm_unmapped_area_info {
	unsigned long flags; /* VM_UNMAPPED_AREA_TOPDOWN */
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
};
#define VM_UNMAPPED_AREA_TOPDOWN 1UL

/* The first mapping ending above an address. */
struct placement_vma {
	unsigned long start;
	unsigned long end;
	bool grows_down;
};

struct placement_space {
	unsigned long mmap_base;        /* top-down searches start below it */
	unsigned long mmap_legacy_base; /* bottom-up searches start here */
	/* The first mapping whose end lies above addr; false when there is none. */
	bool (*find_vma)(const struct placement_space *s, unsigned long addr, struct placement_vma *vma);
	/* Gap searches: the address found, or a value with low bits set (an error) when none fits. */
	unsigned long (*unmapped_area)(const struct placement_space *s, const struct vm_unmapped_area_info *info);
	unsigned long (*unmapped_area_topdown)(const struct placement_space *s,
					       const struct vm_unmapped_area_info *info);
	void *priv;
};

/* The asking task. */
struct placement_task {
	bool addr32;       /* a 32-bit address space (THREAD_FLAG_ADDR32) */
	bool limit_3gb;    /* its personality caps it at 3 GiB */
	bool randomize;    /* its layout may be randomised (PF_RANDOMIZE) */
	bool file;         /* the mapping has a file */
	unsigned long stack_guard_gap;
	/* A random page-aligned offset within range added to start (the MAP_32BIT start). */
	unsigned long (*randomize_page)(unsigned long start, unsigned long range);
};

/* The cache-aliasing alignment: flags -1 = not needed on this processor. */
struct va_alignment {
	int flags;
	unsigned long mask;
	unsigned long bits;
};
#define ALIGN_VA_32 (1 << 0)
#define ALIGN_VA_64 (1 << 1)

#define PLACEMENT_MAP_FIXED 0x10UL
#define PLACEMENT_MAP_32BIT 0x40UL
#define PLACEMENT_PAGE_SIZE 4096UL
#define PLACEMENT_ENOMEM    12UL

unsigned long placement_task_size(const struct placement_task *task);
unsigned long placement_align_mask(const struct va_alignment *va, const struct placement_task *task);
unsigned long placement_align_addr(const struct va_alignment *va, unsigned long addr);
/* The "align_va_addr" option: true when the value is understood. */
bool placement_parse_align_option(struct va_alignment *va, const char *str);

unsigned long placement_bottom_up(const struct placement_space *s, const struct placement_task *task,
				  const struct va_alignment *va, unsigned long addr, unsigned long len,
				  unsigned long pgoff, unsigned long flags);
unsigned long placement_top_down(const struct placement_space *s, const struct placement_task *task,
				 const struct va_alignment *va, unsigned long addr0, unsigned long len,
				 unsigned long pgoff, unsigned long flags);
