/* The kernel log's tracepoint: every text handed to the consoles. */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

DECLARE_TRACE(console, TP_PROTO(const char *text, size_t len), TP_ARGS(text, len))
