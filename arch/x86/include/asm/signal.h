/*
 * The architecture's half of signals: frames, sigreturn and the 32-bit
 * siginfo form.
 */
#pragma once
#include <varno/types.h>
#include <varno/signal.h>
#include <varno/compat.h>

struct pt_regs;

#define RT_SIGFRAME_SIZE 440

#ifdef __cplusplus
extern "C" {
#endif
int __copy_siginfo_to_user32(void *to, const siginfo_t *from, bool x32_abi);
int copy_siginfo_to_user32(void *to, const siginfo_t *from);
int copy_siginfo_from_user32(siginfo_t *to, const void *from);

/* Builds the frame for ksig on regs' user stack and points regs at the handler. */
int setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs);
/* Acts on one signal that get_signal returned (restart rules, frame, mask). */
void handle_signal(struct ksignal *ksig, struct pt_regs *regs);
/* sigreturn's work on a given register frame; returns the restored ax. */
long do_rt_sigreturn(struct pt_regs *regs);
void signal_fault(struct pt_regs *regs, void *frame, const char *where);
long sys_rt_sigreturn(void);
long sys32_x32_rt_sigreturn(void);
long sys32_sigreturn(void);
long sys32_rt_sigreturn(void);
extern int show_unhandled_signals;
#ifdef __cplusplus
}
#endif
