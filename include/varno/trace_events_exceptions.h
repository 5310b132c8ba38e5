/*
 * Page faults taken in user and in kernel mode, fired by the page-fault
 * handler of the tracing descriptor table before the fault is handled
 * (see trace_events_irq_vectors.h for when that table is loaded).
 */
#pragma once
#include <varno/tracepoint.h>

struct pt_regs;

DECLARE_TRACE(page_fault_user, TP_PROTO(unsigned long address, struct pt_regs *regs, unsigned long error_code),
	      TP_ARGS(address, regs, error_code))
DECLARE_TRACE(page_fault_kernel, TP_PROTO(unsigned long address, struct pt_regs *regs, unsigned long error_code),
	      TP_ARGS(address, regs, error_code))
