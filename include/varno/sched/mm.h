/*
 * The current process's address space as seen by the task code: who else
 * uses it.
 *
 * STAND-IN: user address spaces do not exist yet, so mm_struct carries only
 * its user count and the x86 context (the LDT); every task so far is a
 * kernel thread, whose mm is NULL.
 * The address-space code takes this structure over when it lands.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <asm/mmu.h>

struct mm_struct {
	atomic_t mm_users; /* threads and temporary users of the mappings */
	mm_context_t context; /* the LDT of the address space */
};

#ifdef __cplusplus
extern "C" {
#endif
struct user_namespace;
/* The user namespace that owns the address space. */
struct user_namespace *mm_user_ns(struct mm_struct *mm);
/* True when no other process or thread uses the current address space. */
bool current_is_single_threaded(void);
#ifdef __cplusplus
}
#endif
