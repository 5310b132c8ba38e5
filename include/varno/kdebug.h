/*
 * The die chain: trap and oops handlers offer each event (enum die_val) to
 * debuggers and monitors before acting on it. A block that returns
 * NOTIFIER_RESULT_STOP has handled the event and the handler skips its own
 * treatment. Callbacks run in the trapping context (exception, NMI, oops)
 * and must not sleep.
 */
#pragma once
#include <varno/types.h>
#include <varno/notifier.h>
#include <asm/kdebug.h>

struct pt_regs;

/* The data of a die-chain event. */
struct die_args {
	struct pt_regs *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct atomic_notifier_head die_chain;

int register_die_notifier(struct notifier_block *nb);
/* 0, or -ENOENT when the block was not registered. */
int unregister_die_notifier(struct notifier_block *nb);
/* The chain's result for the event: NOTIFIER_RESULT_STOP when a block handled it. */
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap,
	       int sig);
#ifdef __cplusplus
}
#endif
