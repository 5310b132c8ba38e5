/*
 * The page cache's tracepoints (system "filemap"): a page added to a
 * file's page cache and a page removed from it.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

struct page;

DECLARE_TRACE(mm_filemap_add_to_page_cache, TP_PROTO(struct page *page), TP_ARGS(page))
DECLARE_TRACE(mm_filemap_delete_from_page_cache, TP_PROTO(struct page *page), TP_ARGS(page))
