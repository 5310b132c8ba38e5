/*
 * Page frames that hold corrupted data: memory_failure takes a poisoned frame
 * out of every use it can recover from and signals the processes that map
 * it; soft offlining moves a frame's contents away before retiring it, and
 * unpoisoning puts an unused poisoned frame back (for testing).
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

struct page;
struct work_struct;

/* mf_flags */
#define MF_COUNT_INCREASED	1	/* the caller holds a page reference */
#define MF_ACTION_REQUIRED	2	/* the current task consumed the error */
#define MF_MUST_KILL		4
#define MF_SOFT_OFFLINE		8

enum mf_result {
	MF_IGNORED = 0,
	MF_FAILED = 1,
	MF_DELAYED = 2,
	MF_RECOVERED = 3,
};

enum mf_action_page_type {
	MF_MSG_KERNEL = 0,
	MF_MSG_KERNEL_HIGH_ORDER,
	MF_MSG_SLAB,
	MF_MSG_DIFFERENT_COMPOUND,
	MF_MSG_POISONED_HUGE,
	MF_MSG_HUGE,
	MF_MSG_FREE_HUGE,
	MF_MSG_UNMAP_FAILED,
	MF_MSG_DIRTY_SWAPCACHE,
	MF_MSG_CLEAN_SWAPCACHE,
	MF_MSG_DIRTY_MLOCKED_LRU,
	MF_MSG_CLEAN_MLOCKED_LRU,
	MF_MSG_DIRTY_UNEVICTABLE_LRU,
	MF_MSG_CLEAN_UNEVICTABLE_LRU,
	MF_MSG_DIRTY_LRU,
	MF_MSG_CLEAN_LRU,
	MF_MSG_TRUNCATED_LRU,
	MF_MSG_BUDDY,
	MF_MSG_BUDDY_2ND,
	MF_MSG_UNKNOWN,
};

#ifdef __cplusplus
extern "C" {
#endif
/* Frames currently poisoned. */
extern atomic_long_t num_poisoned_pages;
extern int sysctl_memory_failure_early_kill;
extern int sysctl_memory_failure_recovery;

/* The injection filter (all off by default). */
extern u32 hwpoison_filter_enable;
extern u32 hwpoison_filter_dev_major;
extern u32 hwpoison_filter_dev_minor;
extern u64 hwpoison_filter_flags_mask;
extern u64 hwpoison_filter_flags_value;
extern u64 hwpoison_filter_memcg;

/* 0 handled or harmless, -ENXIO not memory, -EBUSY could not be isolated. */
int memory_failure(unsigned long pfn, int trapno, int flags);
/* From any context: handled later on this processor by its work item. */
void memory_failure_queue(unsigned long pfn, int trapno, int flags);
void memory_failure_work_func(struct work_struct *work);
void shake_page(struct page *p, int access);
int get_hwpoison_page(struct page *page);
int hwpoison_filter(struct page *p);

/* 0 when the frame was emptied and poisoned; -EBUSY, -EIO or a migration error otherwise. */
int soft_offline_page(struct page *page, int flags);
/* -ENXIO for an invalid frame, else 0 (whether or not it unpoisoned). */
int unpoison_memory(unsigned long pfn);
int get_any_page(struct page *page, unsigned long pfn, int flags);
#ifdef __cplusplus
}
#endif
