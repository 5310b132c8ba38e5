/*
 * Writing into live kernel text.
 *
 * text_poke_early: direct copy, for text no other processor runs and that is
 * still writable (start-up patching, a module not yet running).
 * text_poke: through a temporary writable alias, so it works on text that is
 * already write-protected; callers serialise with text_mutex.
 * text_poke_bp: rewrites an instruction other processors may be executing,
 * first parking them on a breakpoint that sends them to handler.
 * text_poke_settle: after a write other processors may have been running
 * into, makes sure none of them goes on with the bytes from before it.
 */
#pragma once
#include <varno/types.h>

struct pt_regs;
struct mutex;

#ifdef __cplusplus
extern "C" {
#endif
extern struct mutex text_mutex;
extern bool bp_patching_in_progress;
extern void *bp_int3_addr;
extern void *bp_int3_handler;

void *text_poke_early(void *addr, const void *opcode, size_t len);
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler);
void text_poke_settle(void *addr, size_t len);
int poke_int3_handler(struct pt_regs *regs);
#ifdef __cplusplus
}
#endif
