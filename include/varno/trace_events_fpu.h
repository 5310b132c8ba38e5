/*
 * The floating-point state's tracepoints (system "x86_fpu"): a task's
 * register state saved, restored, made owner of the registers and given
 * them up, reset and activated, dropped, copied on fork, and a signal
 * frame whose extended state did not check out.
 */
#pragma once
#include <varno/tracepoint.h>

struct fpu;

DECLARE_TRACE(x86_fpu_state, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_before_save, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_after_save, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_before_restore, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_after_restore, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_regs_activated, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_regs_deactivated, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_activate_state, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_deactivate_state, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_init_state, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_dropped, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_copy_src, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_copy_dst, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
DECLARE_TRACE(x86_fpu_xstate_check_failed, TP_PROTO(struct fpu *fpu), TP_ARGS(fpu))
