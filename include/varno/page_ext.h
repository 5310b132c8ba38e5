/*
 * Page extensions: a side record per page, kept per memory section, for
 * debugging clients (page poisoning). Each entry is the flags word followed
 * by the bytes the clients asked for.
 */
#pragma once
#include <varno/types.h>

struct page;
struct pglist_data;
struct notifier_block;

enum page_ext_flags {
	PAGE_EXT_DEBUG_POISON, /* the page was poisoned when freed */
	PAGE_EXT_DEBUG_GUARD,
	PAGE_EXT_OWNER,
};

struct page_ext {
	unsigned long flags;
};

/* A client: whether it needs extensions, its bytes in an entry, and its start-up. */
struct page_ext_operations {
	size_t offset; /* set at start-up: where the client's bytes begin in an entry */
	size_t size;
	bool (*need)(void);
	void (*init)(void);
};

/* What a memory-hotplug notification carries. */
struct memory_notify {
	unsigned long start_pfn;
	unsigned long nr_pages;
	int status_change_nid_normal;
	int status_change_nid_high;
	int status_change_nid;
};

/* Memory-hotplug notifier actions. */
#ifndef MEM_ONLINE
#define MEM_ONLINE  (1 << 0)
#define MEM_OFFLINE (1 << 2)
#endif
#define MEM_GOING_OFFLINE (1 << 1)
#define MEM_GOING_ONLINE  (1 << 3)
#define MEM_CANCEL_ONLINE (1 << 4)
#define MEM_CANCEL_OFFLINE (1 << 5)

/* Poison byte of freed pages. */
#define PAGE_POISON 0xaa

#ifdef __cplusplus
extern "C" {
#endif
extern struct page_ext_operations debug_guardpage_ops;
extern struct page_ext_operations page_poisoning_ops;

void page_ext_init(void);
void pgdat_page_ext_init(struct pglist_data *pgdat);
struct page_ext *lookup_page_ext(struct page *page);
int init_section_page_ext(unsigned long pfn, int nid);
void __free_page_ext(unsigned long pfn);
int page_ext_callback(struct notifier_block *self, unsigned long action, void *arg);

/* Page poisoning ("page_poison" boot option). */
extern bool want_page_poisoning;
extern bool __page_poisoning_enabled;
bool page_poisoning_enabled(void);
bool page_is_poisoned(struct page *page);
bool need_page_poisoning(void);
void init_page_poisoning(void);
void kernel_poison_pages(struct page *page, int numpages, int enable);
int early_page_poison_param(char *buf);
#ifdef __cplusplus
}
#endif
