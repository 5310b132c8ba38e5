/*
 * Resident-set counter kinds, and the running task's cache of its own
 * address space's counters (folded in by sync_mm_rss()).
 */
#pragma once

/* Resident-set counters, by kind of page. */
enum {
	MM_FILEPAGES = 0,   /* file pages not backed by swap */
	MM_ANONPAGES = 1,   /* anonymous pages */
	MM_SWAPENTS = 2,    /* swapped-out anonymous pages */
	MM_SHMEMPAGES = 3,  /* swap-backed file pages */
	NR_MM_COUNTERS
};

/* A task's unfolded deltas of its own address space's counters. */
struct task_rss_stat {
	int events;                 /* faults since the last fold */
	int count[NR_MM_COUNTERS];
};

/* Faults after which the cache is folded: the fold comes when the count before the increment exceeds it. */
#define TASK_RSS_EVENTS_THRESH 64
