/*
 * STAND-IN body of the tracing core's buffer dump (kernel/rcu/trace_standin.cpp)
 * until the tracer exists; the declaration is <varno/ftrace_dump.h>.
 */
#pragma once
#include <varno/ftrace_dump.h>
