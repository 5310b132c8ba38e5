/*
 * A pagevec: a small batch of page pointers, so that per-page work that
 * needs a shared lock (the LRU lock, the page tree) is done in runs.
 */
#pragma once
#include <varno/types.h>

struct page;
struct address_space;

#define PAGEVEC_SIZE 14

struct pagevec {
	unsigned long nr;
	unsigned long cold;
	struct page *pages[PAGEVEC_SIZE];
};

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
	pvec->nr = 0;
	pvec->cold = (unsigned long)cold;
}
static inline void pagevec_reinit(struct pagevec *pvec) { pvec->nr = 0; }
static inline unsigned pagevec_count(struct pagevec *pvec) { return (unsigned)pvec->nr; }
static inline unsigned pagevec_space(struct pagevec *pvec) { return PAGEVEC_SIZE - (unsigned)pvec->nr; }
/* Adds a page; returns the room left (0: the batch is now full). */
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
	pvec->pages[pvec->nr++] = page;
	return pagevec_space(pvec);
}

#ifdef __cplusplus
extern "C" {
#endif
void __pagevec_release(struct pagevec *pvec);
void __pagevec_lru_add(struct pagevec *pvec);
unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, pgoff_t start, unsigned nr_pages);
unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index, int tag,
			    unsigned nr_pages);
unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
				unsigned nr_entries, pgoff_t *indices);
void pagevec_remove_exceptionals(struct pagevec *pvec);
#ifdef __cplusplus
}
#endif

static inline void pagevec_release(struct pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_release(pvec);
}
