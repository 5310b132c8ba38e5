/*
 * The page descriptor: one per physical page frame, 64 bytes, kept in the
 * virtual memory map (see <varno/mm.h> for pfn and address conversions).
 *
 * Most words are unions: what a word means depends on what the page is used
 * for at the moment (free in the buddy allocator, slab, page cache, page
 * table, compound tail...). Every user reads only the members of its own
 * role; the allocator leaves a page "clean" (mapping NULL, _mapcount -1,
 * _refcount 0, mem_cgroup NULL, no flags) between roles.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>

struct address_space;
struct kmem_cache;
struct mem_cgroup;
struct dev_pagemap;

typedef unsigned long pgoff_t;

struct page {
	/* Page-flag bits, last-cpupid, zone and node: see <varno/page-flags.h>. */
	unsigned long flags;

	union {
		/*
		 * Owning address_space. The low two bits mark an anonymous or a
		 * movable mapping; tail pages hold TAIL_MAPPING here.
		 */
		struct address_space *mapping;
		void *s_mem;                  /* slab: first object */
		atomic_t compound_mapcount;   /* first tail page of a compound page */
	};

	union {
		pgoff_t index;                /* offset in mapping; migrate type on a pcp list */
		void *freelist;               /* slab: first free object */
	};

	union {
		unsigned long counters;       /* slab: the whole word, for cmpxchg */
		struct {
			union {
				/*
				 * -1 when not mapped; PAGE_BUDDY_MAPCOUNT_VALUE on the
				 * head of a free buddy block; PAGE_KMEMCG_MAPCOUNT_VALUE
				 * on a page charged as kernel memory.
				 */
				atomic_t _mapcount;
				unsigned int active;  /* slab */
				struct {              /* slub */
					unsigned inuse : 16;
					unsigned objects : 15;
					unsigned frozen : 1;
				};
				int units;            /* slob */
			};
			/* 0 while free and in tail pages; 1 after allocation. */
			atomic_t _refcount;
		};
	};

	union {
		struct list_head lru;         /* free lists, pcp lists, LRU lists, slab lists */
		struct dev_pagemap *pgmap;    /* ZONE_DEVICE pages */
		struct {                      /* slub per-cpu partial pages */
			struct page *next;
			int pages;
			int pobjects;
		};
		struct callback_head callback_head; /* slab freed by RCU */
		struct {                      /* tail pages of a compound page */
			unsigned long compound_head; /* head address | 1 */
			unsigned int compound_dtor;
			unsigned int compound_order;
		};
	};

	union {
		/* "private" (a C++ keyword): order of a free buddy head; swap entry... */
		unsigned long private_;
		spinlock_t *ptl;              /* page-table page's split lock */
		struct kmem_cache *slab_cache;
	};

	struct mem_cgroup *mem_cgroup;
};

static_assert(sizeof(struct page) == 64, "struct page is 64 bytes");

