/*
 * Control data of one send or receive: passed files and the sender's
 * credentials parsed from the sender's control messages, and the writers
 * of the records a receiver gets back.
 */
#pragma once
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/pid.h>

struct file;
struct sock;
struct sk_buff;
struct user_struct;

/* At most this many files travel in one message: the list fills one 2040-byte allocation. */
#define SCM_MAX_FD 253

/* Who sent a message: the pid as the sender gave it or as the reader sees it, and the ids. */
struct scm_creds {
	u32 pid;
	kuid_t uid;
	kgid_t gid;
};

struct scm_fp_list {
	short count;
	short max;
	struct user_struct *user;
	struct file *fp[SCM_MAX_FD];
};

struct scm_cookie {
	struct pid *pid;
	struct scm_fp_list *fp;
	struct scm_creds creds;
	u32 secid;
};

#ifdef __cplusplus
extern "C" {
#endif
int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm);
void __scm_destroy(struct scm_cookie *scm);
struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl);
void scm_detach_fds(struct msghdr *msg, struct scm_cookie *scm);
/* One passed file as a new descriptor of the receiver, its number written to slot. */
int scm_install_fd(struct msghdr *msg, struct file *file, int __user *slot, bool update_cgroup);
int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data);
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_tx_timestamp(u16 tsflags, u8 *tx_flags);
/* The 32-bit receiver's forms (MSG_CMSG_COMPAT). */
int put_cmsg_compat(struct msghdr *msg, int level, int type, int len, const void *data);
void scm_detach_fds_compat(struct msghdr *msg, struct scm_cookie *scm);
#ifdef __cplusplus
}
#endif

/* Drop the cookie's pid and files. */
static inline void scm_destroy(struct scm_cookie *scm)
{
	if (scm->pid) {
		put_pid(scm->pid);
		scm->pid = nullptr;
	}
	if (scm->fp)
		__scm_destroy(scm);
}

/* Replace the cookie's pid and identities. */
static inline void scm_set_cred(struct scm_cookie *scm, struct pid *pid, kuid_t uid, kgid_t gid)
{
	put_pid(scm->pid);
	scm->pid = get_pid(pid);
	scm->creds.pid = (u32)pid_vnr(pid);
	scm->creds.uid = uid;
	scm->creds.gid = gid;
}

/* A send's cookie: the sender's own identity, then whatever its control messages say. */
int scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, bool forcecreds);
/* Writes credentials (when asked for) and passed files to the receiver, then empties the cookie. */
void scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags);
