/*
 * Temporary kernel mappings of pages. Every page lies in the direct
 * mapping, so mapping is its address. The atomic form also pins the task to
 * its processor and makes page faults fail at once (a user copy inside it
 * returns short instead of sleeping), until it is unmapped.
 */
#pragma once
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/migrate_disable.h>

static inline void *kmap(struct page *page) { return page_address(page); }
static inline void kunmap(struct page *page) {}

static inline void *kmap_atomic(struct page *page)
{
	migrate_disable();
	pagefault_disable();
	return page_address(page);
}

static inline void kunmap_atomic(void *addr)
{
	pagefault_enable();
	migrate_enable();
}
