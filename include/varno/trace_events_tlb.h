/*
 * The translation-cache flush tracepoint: each local or remote flush with
 * its reason and the pages it flushed one by one (TLB_FLUSH_ALL for all).
 */
#pragma once
#include <varno/tracepoint.h>

DECLARE_TRACE(tlb_flush, TP_PROTO(int reason, unsigned long pages), TP_ARGS(reason, pages))
