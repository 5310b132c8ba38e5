/*
 * The LRU lists' tracepoints (system "pagemap"): a page put on an LRU list
 * and an inactive page activated.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

struct page;

DECLARE_TRACE(mm_lru_insertion, TP_PROTO(struct page *page, int lru), TP_ARGS(page, lru))
DECLARE_TRACE(mm_lru_activate, TP_PROTO(struct page *page), TP_ARGS(page))
