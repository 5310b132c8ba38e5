/*
 * The NMI tracepoint: each handler run for an NMI, with its running time
 * and what it returned.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

DECLARE_TRACE(nmi_handler, TP_PROTO(void *handler, s64 delta_ns, int handled), TP_ARGS(handler, delta_ns, handled))
