/*
 * The address space as the task code sees it: its users and owners.
 */
#pragma once
#include <varno/types.h>
#include <varno/mm_space.h>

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
