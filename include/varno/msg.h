/*
 * A message in kernel memory, as System V and POSIX message queues keep
 * it: a header with the first part of the text, then page-sized
 * continuation segments (ipc/msgutil.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

struct msg_msgseg;

struct msg_msg {
	struct list_head m_list;
	long m_type;           /* System V: the type (>= 1); POSIX: the priority */
	size_t m_ts;           /* text size */
	struct msg_msgseg *next;
	void *security;
	/* the text follows */
};

#ifdef __cplusplus
extern "C" {
#endif

/* A new message holding a copy of len bytes at src, or an error pointer. */
struct msg_msg *load_msg(const void __user *src, size_t len);
/* Copies len bytes of msg's text out: 0, or -1 when the copy faults. */
int store_msg(void __user *dest, struct msg_msg *msg, size_t len);
/* dst with src's type, size and text; -EINVAL when src does not fit dst. */
struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst);
void free_msg(struct msg_msg *msg);

#ifdef __cplusplus
}
#endif

struct msqid64_ds;

#ifdef __cplusplus
extern "C" {
#endif
long sys_msgget(int key, int msgflg);
long sys_msgsnd(int msqid, void __user *msgp, size_t msgsz, int msgflg);
long sys_msgrcv(int msqid, void __user *msgp, size_t msgsz, long msgtyp, int msgflg);
long sys_msgctl(int msqid, int cmd, struct msqid64_ds __user *buf);
#ifdef __cplusplus
}
#endif
