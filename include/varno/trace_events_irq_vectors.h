/*
 * The local APIC's system vectors: entry to and exit from the handler of
 * each, with the vector. Their handlers are the tracing twins the tracing
 * descriptor table leads to, loaded on every processor while any of these
 * tracepoints (or a page-fault one) has a probe.
 */
#pragma once
#include <varno/tracepoint.h>

#define X86_IRQ_VECTOR_TRACE(name) DECLARE_TRACE(name, TP_PROTO(int vector), TP_ARGS(vector))
X86_IRQ_VECTOR_TRACE(local_timer_entry)
X86_IRQ_VECTOR_TRACE(local_timer_exit)
X86_IRQ_VECTOR_TRACE(reschedule_entry)
X86_IRQ_VECTOR_TRACE(reschedule_exit)
X86_IRQ_VECTOR_TRACE(call_function_entry)
X86_IRQ_VECTOR_TRACE(call_function_exit)
X86_IRQ_VECTOR_TRACE(call_function_single_entry)
X86_IRQ_VECTOR_TRACE(call_function_single_exit)
X86_IRQ_VECTOR_TRACE(irq_work_entry)
X86_IRQ_VECTOR_TRACE(irq_work_exit)
X86_IRQ_VECTOR_TRACE(x86_platform_ipi_entry)
X86_IRQ_VECTOR_TRACE(x86_platform_ipi_exit)
X86_IRQ_VECTOR_TRACE(thermal_apic_entry)
X86_IRQ_VECTOR_TRACE(thermal_apic_exit)
X86_IRQ_VECTOR_TRACE(threshold_apic_entry)
X86_IRQ_VECTOR_TRACE(threshold_apic_exit)
X86_IRQ_VECTOR_TRACE(deferred_error_apic_entry)
X86_IRQ_VECTOR_TRACE(deferred_error_apic_exit)
X86_IRQ_VECTOR_TRACE(error_apic_entry)
X86_IRQ_VECTOR_TRACE(error_apic_exit)
X86_IRQ_VECTOR_TRACE(spurious_apic_entry)
X86_IRQ_VECTOR_TRACE(spurious_apic_exit)
#undef X86_IRQ_VECTOR_TRACE
