/*
 * Temporary kernel mappings of pages.
 *
 * STAND-IN until the memory map exists: every page lies in the direct
 * mapping, so mapping is its address and unmapping does nothing. The atomic
 * form will also disable page faults and migration.
 */
#pragma once
#include <varno/mm.h>

static inline void *kmap(struct page *page) { return page_address(page); }
static inline void kunmap(struct page *page) {}
static inline void *kmap_atomic(struct page *page) { return page_address(page); }
static inline void kunmap_atomic(void *addr) {}
