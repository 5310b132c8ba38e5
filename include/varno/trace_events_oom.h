/*
 * The out-of-memory killer's tracepoints (system "oom"): a process's score
 * adjustment changed through its proc file.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

struct task_struct;

DECLARE_TRACE(oom_score_adj_update, TP_PROTO(struct task_struct *task), TP_ARGS(task))
