/*
 * The crash kernel: a second kernel loaded in advance and started from a
 * panic or a fatal oops to capture the state of the one that died.
 */
#pragma once

struct pt_regs;

#ifdef __cplusplus
extern "C" {
#endif
/* Starts the crash kernel when one is loaded; returns when none is. */
void __crash_kexec(struct pt_regs *regs);
/* Stops the other processors for the crash kernel, saving their registers. */
void crash_smp_send_stop(void);
#ifdef __cplusplus
}
#endif
