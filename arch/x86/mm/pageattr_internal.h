/* The processor side of page-attribute changes (pageattr_hw.cpp; host tests fake it). */
#pragma once
#include <varno/types.h>

extern "C" {
bool cpa_hw_has_clflush(void);
unsigned int cpa_hw_clflush_size(void);
bool cpa_hw_has_gbpages(void);
unsigned int cpa_hw_family(void);
/* This processor's TLB, global entries included. */
void cpa_hw_flush_tlb_local(void);
/* Write back and invalidate this processor's caches. */
void cpa_hw_wbinvd(void);
void cpa_hw_clflush(volatile void *p);
}
