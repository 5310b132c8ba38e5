/*
 * Services futex keys and fault handling need from subsystems that are not
 * built yet (kernel/futex/futex_standin.cpp).
 */
#pragma once
#include <varno/futex.h>

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif
/* The address space a private futex of the current task is keyed on. */
struct mm_struct *futex_key_owner(void);
/* The key of a shared futex word of a task without an mm; 0 or -EFAULT. */
int futex_get_shared_key(unsigned long address, union futex_key *key, bool for_write);
/* A task without an mm: whether the word is writable; 0 or an error. */
int futex_fault_in_kernel_word(u32 __user *uaddr);
/* Makes the word's page present and writable, as a write fault would; 0 or an error. */
int fault_in_user_writeable(u32 __user *uaddr);
#ifdef __cplusplus
}
#endif
