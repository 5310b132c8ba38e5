/*
 * Futexes: the kernel side of user-space locks built on 32-bit words. The
 * system calls, the calls the exit and exec paths make, and the key a
 * futex is known by.
 */
#pragma once
#include <varno/types.h>
#include <varno/ktime.h>
#include <uapi/varno/futex.h>

struct task_struct;
struct inode;
struct mm_struct;
struct restart_block;
struct timespec;

/* What a futex is known by: three views of the same three words. */
union futex_key {
	struct {
		unsigned long pgoff;
		struct inode *inode;
		int offset;
	} shared;
	struct {
		unsigned long address;
		struct mm_struct *mm;
		int offset;
	} private_;
	struct {
		unsigned long word;
		void *ptr;
		int offset;
	} both;
};

/* Kind bits in futex_key::both.offset (the word offset keeps bits 0-1 free). */
#define FUT_OFF_INODE    1 /* an inode key holding an inode reference */
#define FUT_OFF_MMSHARED 2 /* an address-space key holding an address-space reference */

#define FUTEX_KEY_INIT {}

/* Internal operation flags. */
#define FUTEX_FL_SHARED      1
#define FUTEX_FL_CLOCKRT     2
#define FUTEX_FL_HAS_TIMEOUT 4

#ifdef __cplusplus
extern "C" {
#endif
extern int futex_cmpxchg_enabled;

long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2,
	      u32 val3);
long futex_wait_restart(struct restart_block *restart);

/* Exit and exec: the robust lists, then the PI states the task still owns. */
void exit_robust_list(struct task_struct *curr);
void compat_exit_robust_list(struct task_struct *curr);
void exit_pi_state_list(struct task_struct *curr);
/* All of the above, in order, for the tasks that have them. */
void futex_mm_release(struct task_struct *tsk);

int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, int pi);

long sys_futex(u32 __user *uaddr, int op, u32 val, struct timespec __user *utime,
	       u32 __user *uaddr2, u32 val3);
long compat_sys_futex(u32 __user *uaddr, int op, u32 val, void __user *utime, u32 __user *uaddr2,
		      u32 val3);
long sys_set_robust_list(struct robust_list_head __user *head, size_t len);
long sys_get_robust_list(int pid, struct robust_list_head __user *__user *head_ptr,
			 size_t __user *len_ptr);
long compat_sys_set_robust_list(struct compat_robust_list_head __user *head, u32 len);
long compat_sys_get_robust_list(int pid, u32 __user *head_ptr, u32 __user *len_ptr);
#ifdef __cplusplus
}
#endif
