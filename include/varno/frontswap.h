/*
 * Frontswap: back ends offered each page on its way to a swap area before
 * any block I/O (zswap is the only one). The swap code calls the hooks
 * only once a back end has registered.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

struct page;
struct swap_info_struct;

struct frontswap_ops {
	void (*init)(unsigned type);
	int (*store)(unsigned type, pgoff_t offset, struct page *page);
	int (*load)(unsigned type, pgoff_t offset, struct page *page);
	void (*invalidate_page)(unsigned type, pgoff_t offset);
	void (*invalidate_area)(unsigned type);
	struct frontswap_ops *next;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Back ends registered so far; the hooks do nothing while it is 0. */
extern atomic_t frontswap_enabled_key;
void frontswap_register_ops(struct frontswap_ops *ops);
void frontswap_writethrough(bool enable);
void frontswap_tmem_exclusive_gets(bool enable);
void __frontswap_init(unsigned type, unsigned long *map);
int __frontswap_store(struct page *page);
int __frontswap_load(struct page *page);
void __frontswap_invalidate_page(unsigned type, pgoff_t offset);
void __frontswap_invalidate_area(unsigned type);
bool __frontswap_test(struct swap_info_struct *sis, pgoff_t offset);
unsigned long frontswap_curr_pages(void);
void frontswap_shrink(unsigned long target_pages);
#ifdef __cplusplus
}
#endif

static inline bool frontswap_enabled(void) { return atomic_read(&frontswap_enabled_key) != 0; }
static inline int frontswap_store(struct page *page) { return frontswap_enabled() ? __frontswap_store(page) : -1; }
static inline int frontswap_load(struct page *page) { return frontswap_enabled() ? __frontswap_load(page) : -1; }
