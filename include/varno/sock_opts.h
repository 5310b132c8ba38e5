/*
 * Socket-level options and send-side control messages, receive-timestamp
 * switching, capability tests on sockets, and the forwarding and stock
 * operations families put into their operation tables.
 */
#pragma once
#include <varno/sock.h>
#include <varno/socket.h>
#include <uapi/varno/time.h>

struct user_namespace;
struct timespec;

/* The settings of one send taken from its control messages; start from sk_mark and sk_tsflags. */
struct sockcm_cookie {
	u32 mark;
	u16 tsflags;
};

static inline void sockcm_init(struct sockcm_cookie *sockc, const struct sock *sk)
{
	sockc->mark = sk->sk_mark;
	sockc->tsflags = sk->sk_tsflags;
}

#ifdef __cplusplus
extern "C" {
#endif
int sock_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
int sock_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int sock_set_timeout(long *timeo_p, char __user *optval, int optlen);
void sock_enable_timestamp(struct sock *sk, int flag);
void sock_disable_timestamp(struct sock *sk, unsigned long flags);
/* The last packet's time (now, for a packet that had none), switching stamping on; -ENOENT before any. */
int sock_last_stamp(struct sock *sk, ktime_t *stamp);
int sock_get_timestamp(struct sock *sk, struct timeval __user *userstamp);
int sock_get_timestampns(struct sock *sk, struct timespec __user *userstamp);
int __sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct cmsghdr *cmsg, struct sockcm_cookie *sockc);
int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sockcm_cookie *sockc);
/* Take the first error-queue buffer into msg with its extended error as a (level, type) control message. */
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type);
int sk_set_peek_off(struct sock *sk, int val);
void sock_warn_obsolete_bsdism(const char *name);
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap);
bool sk_capable(const struct sock *sk, int cap);
bool sk_net_capable(const struct sock *sk, int cap);

/* The 32-bit callers' forms. */
/*
 * The 32-bit multicast-group requests (group, source and filter records)
 * widened to the native records for the family's setsockopt; other options
 * go to it unchanged.
 */
int compat_mc_setsockopt(struct sock *sock, int level, int optname, char __user *optval, unsigned int optlen,
			 int (*setsockopt)(struct sock *, int, int, char __user *, unsigned int));
/* Only the filter record is converted when read: in, the caller's group; out, the family's answer. */
int compat_mc_getsockopt(struct sock *sock, int level, int optname, char __user *optval, int __user *optlen,
			 int (*getsockopt)(struct sock *, int, int, char __user *, int __user *));
int compat_sock_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   unsigned int optlen);
int compat_sock_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   int __user *optlen);
int compat_sock_get_timestamp(struct sock *sk, struct timeval __user *userstamp);
int compat_sock_get_timestampns(struct sock *sk, struct timespec __user *userstamp);

int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   int __user *optlen);
int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   unsigned int optlen);
int compat_sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
				  int __user *optlen);
int compat_sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
				  unsigned int optlen);
int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);

int sock_no_bind(struct socket *sock, struct sockaddr *addr, int len);
int sock_no_connect(struct socket *sock, struct sockaddr *addr, int len, int flags);
int sock_no_socketpair(struct socket *sock1, struct socket *sock2);
int sock_no_accept(struct socket *sock, struct socket *newsock, int flags);
int sock_no_getname(struct socket *sock, struct sockaddr *addr, int *len, int peer);
unsigned int sock_no_poll(struct file *file, struct socket *sock, struct poll_table_struct *pt);
int sock_no_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int sock_no_listen(struct socket *sock, int backlog);
int sock_no_shutdown(struct socket *sock, int how);
int sock_no_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen);
int sock_no_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int sock_no_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int sock_no_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
#ifdef __cplusplus
}
#endif
