/*
 * The clock framework's tracepoints: around each provider operation of
 * gating, rate, parent and phase changes.
 */
#pragma once
#include <varno/tracepoint.h>

/* Lets probes bracket clock operations: each event has a twin ending in _complete with the same
   parameters, so a probe can match the two by the clk_core pointer. The structure stays opaque
   here because only pointers to it are passed. */
struct clk_core;

/* No event here carries a result code, so a _complete event alone does not tell whether the
   operation succeeded. Rate, parent and phase events also pass the value concerned; the gating and
   prepare events pass the clock alone. */
DECLARE_TRACE(clk_enable, TP_PROTO(struct clk_core *core), TP_ARGS(core))
DECLARE_TRACE(clk_enable_complete, TP_PROTO(struct clk_core *core), TP_ARGS(core))
DECLARE_TRACE(clk_disable, TP_PROTO(struct clk_core *core), TP_ARGS(core))
DECLARE_TRACE(clk_disable_complete, TP_PROTO(struct clk_core *core), TP_ARGS(core))
DECLARE_TRACE(clk_prepare, TP_PROTO(struct clk_core *core), TP_ARGS(core))
DECLARE_TRACE(clk_prepare_complete, TP_PROTO(struct clk_core *core), TP_ARGS(core))
DECLARE_TRACE(clk_unprepare, TP_PROTO(struct clk_core *core), TP_ARGS(core))
DECLARE_TRACE(clk_unprepare_complete, TP_PROTO(struct clk_core *core), TP_ARGS(core))
DECLARE_TRACE(clk_set_rate, TP_PROTO(struct clk_core *core, unsigned long rate), TP_ARGS(core, rate))
DECLARE_TRACE(clk_set_rate_complete, TP_PROTO(struct clk_core *core, unsigned long rate), TP_ARGS(core, rate))
DECLARE_TRACE(clk_set_parent, TP_PROTO(struct clk_core *core, struct clk_core *parent), TP_ARGS(core, parent))
DECLARE_TRACE(clk_set_parent_complete, TP_PROTO(struct clk_core *core, struct clk_core *parent),
	      TP_ARGS(core, parent))
DECLARE_TRACE(clk_set_phase, TP_PROTO(struct clk_core *core, int phase), TP_ARGS(core, phase))
DECLARE_TRACE(clk_set_phase_complete, TP_PROTO(struct clk_core *core, int phase), TP_ARGS(core, phase))
