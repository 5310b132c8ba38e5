/*
 * Calls whose owners have not landed them yet. Each is deleted by the
 * change that defines the real one.
 */
#include <varno/bug.h>
#include <varno/swap.h>

/* PENDING(L): the unevictable list's rescue of pages whose mapping became evictable again. */
void check_move_unevictable_pages(struct page **pages, int nr_pages) { BUG(); }
