/*
 * Model-specific register reads and writes and performance-counter reads
 * through the kernel's accessors: the register (or counter) number, the
 * 64-bit value, and 0 or -EIO for an access that faulted and was caught.
 * The accessors call do_trace_read_msr(), do_trace_write_msr() and
 * do_trace_rdpmc() (<asm/special_insns.h>), which fire these.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

DECLARE_TRACE(read_msr, TP_PROTO(unsigned int msr, u64 val, int failed), TP_ARGS(msr, val, failed))
DECLARE_TRACE(write_msr, TP_PROTO(unsigned int msr, u64 val, int failed), TP_ARGS(msr, val, failed))
DECLARE_TRACE(rdpmc, TP_PROTO(unsigned int msr, u64 val, int failed), TP_ARGS(msr, val, failed))
