/*
 * STAND-IN definitions of services the panic, oops and warning paths call, for
 * subsystems that are not built yet. All are weak: the owner's definition
 * replaces each one without further change. Each does nothing because what
 * it serves does not exist yet (no tracer).
 */
#include <varno/compiler.h>
#include <varno/kernel.h>
#include <varno/kexec.h>
#include <varno/module.h>
#include <asm/ptrace.h>

/* STAND-IN: the tracer does not stop itself on warnings yet. */
extern "C" __weak void disable_trace_on_warning(void) {}

