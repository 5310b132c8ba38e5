/* The POSIX message-queue system calls (ipc/mqueue.cpp). */
#pragma once
#include <varno/types.h>

struct mq_attr;
struct sigevent;
struct timespec;

#ifdef __cplusplus
extern "C" {
#endif
long sys_mq_open(const char __user *u_name, int oflag, u16 mode, struct mq_attr __user *u_attr);
long sys_mq_unlink(const char __user *u_name);
long sys_mq_timedsend(int mqdes, const char __user *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
		      const struct timespec __user *u_abs_timeout);
long sys_mq_timedreceive(int mqdes, char __user *u_msg_ptr, size_t msg_len, unsigned int __user *u_msg_prio,
			 const struct timespec __user *u_abs_timeout);
long sys_mq_notify(int mqdes, const struct sigevent __user *u_notification);
long sys_mq_getsetattr(int mqdes, const struct mq_attr __user *u_mqstat, struct mq_attr __user *u_omqstat);
#ifdef __cplusplus
}
#endif

/* The 32-bit entries (ipc/compat_mq.cpp). */
struct compat_mq_attr;
struct compat_timespec;
struct compat_sigevent;

#ifdef __cplusplus
extern "C" {
#endif
long compat_sys_mq_open(const char __user *u_name, int oflag, u16 mode, struct compat_mq_attr __user *u_attr);
long compat_sys_mq_timedsend(int mqdes, const char __user *u_msg_ptr, u32 msg_len, u32 msg_prio,
			     const struct compat_timespec __user *u_abs_timeout);
long compat_sys_mq_timedreceive(int mqdes, char __user *u_msg_ptr, u32 msg_len, unsigned int __user *u_msg_prio,
				const struct compat_timespec __user *u_abs_timeout);
long compat_sys_mq_notify(int mqdes, const struct compat_sigevent __user *u_notification);
long compat_sys_mq_getsetattr(int mqdes, const struct compat_mq_attr __user *u_mqstat,
			      struct compat_mq_attr __user *u_omqstat);
#ifdef __cplusplus
}
#endif
