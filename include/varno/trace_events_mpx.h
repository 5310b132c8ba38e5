/*
 * Memory-protection extensions: a bound-range exception and the bound
 * register it involved, a new bounds table, and the search and zapping of
 * bounds tables when user memory is unmapped (arch/x86/mm/mpx.cpp).
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

struct mpx_bndcsr;
struct mpx_bndreg;

DECLARE_TRACE(bounds_exception_mpx, TP_PROTO(const struct mpx_bndcsr *bndcsr), TP_ARGS(bndcsr))
DECLARE_TRACE(mpx_bounds_register_exception, TP_PROTO(void *addr_referenced, const struct mpx_bndreg *bndreg),
	      TP_ARGS(addr_referenced, bndreg))
DECLARE_TRACE(mpx_new_bounds_table, TP_PROTO(unsigned long table_vaddr), TP_ARGS(table_vaddr))
DECLARE_TRACE(mpx_unmap_search, TP_PROTO(unsigned long start, unsigned long end), TP_ARGS(start, end))
DECLARE_TRACE(mpx_unmap_zap, TP_PROTO(unsigned long start, unsigned long end), TP_ARGS(start, end))
