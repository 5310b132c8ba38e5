/*
 * The tick's tracepoint: an idle processor stopped its periodic tick
 * (success 1, dependency 0: the only case this kernel reports).
 */
#pragma once
#include <varno/tracepoint.h>

DECLARE_TRACE(tick_stop, TP_PROTO(int success, int dependency), TP_ARGS(success, dependency))
