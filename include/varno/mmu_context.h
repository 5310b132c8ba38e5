/*
 * Borrowed address spaces: a kernel thread adopts a process's address
 * space for a while, so that user-memory accesses and faults work on it.
 * The caller holds a user reference (mm_users) on it throughout.
 */
#pragma once

struct mm_struct;

#ifdef __cplusplus
extern "C" {
#endif
void use_mm(struct mm_struct *mm);
/* mm must be the one given to use_mm. */
void unuse_mm(struct mm_struct *mm);
#ifdef __cplusplus
}
#endif
