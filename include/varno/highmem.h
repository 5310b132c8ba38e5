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
#ifndef __VARNO_HOST_TEST
#include <varno/sched/migrate_pin.h>
#else
/* Host tests have no pin fast path: the plain calls. */
#define migrate_disable_inline migrate_disable
#define migrate_enable_inline  migrate_enable
#endif

static inline void *kmap(struct page *page) { return page_address(page); }
static inline void kunmap(struct page *page) {}

/*
 * The pin's common case is inline: an atomic mapping is mostly taken in
 * task context, often with a sleeping spinlock already held (the pin then
 * only deepens), and the call to the full path cost more than that work.
 */
static inline void *kmap_atomic(struct page *page)
{
	migrate_disable_inline();
	pagefault_disable();
	return page_address(page);
}

static inline void kunmap_atomic(void *addr)
{
	pagefault_enable();
	migrate_enable_inline();
}
