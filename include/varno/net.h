/*
 * File-side sockets: the socket record a socket file carries, the
 * operations an address family gives its sockets, the family registry, the
 * wait and notification record the protocol side wakes, and the calls that
 * create, look up, drive and release sockets.
 */
#pragma once
#include <varno/types.h>
#include <varno/wait.h>
#include <varno/socket.h>

struct fasync_struct;
struct file;
struct inode;
struct module;
struct net;
struct page;
struct pipe_inode_info;
struct poll_table_struct;
struct sock;
struct sk_buff;
struct seq_file;
struct vm_area_struct;
struct kvec;
/* A reader's progress for the protocols' read_sock: what is left to take and where it goes. */
struct read_descriptor_t {
	size_t written;
	size_t count; /* bytes the reader still takes; 0 stops the read */
	union {
		char __user *buf;
		void *data;
	} arg;
	int error;
};
typedef int (*sk_read_actor_t)(struct read_descriptor_t *, struct sk_buff *, unsigned int, size_t);

/* socket_wq flags: bit numbers. */
#define SOCKWQ_ASYNC_NOSPACE	0 /* a sender found no room and wants a notice when there is */
#define SOCKWQ_ASYNC_WAITDATA	1 /* a reader waits for data */

/* How sock_wake_async notifies. */
enum {
	SOCK_WAKE_IO,
	SOCK_WAKE_WAITD,
	SOCK_WAKE_SPACE,
	SOCK_WAKE_URG,
};

/* Where readers, writers and pollers of a socket sleep; freed after a grace period. */
struct socket_wq {
	wait_queue_head_t wait;
	struct fasync_struct *fasync_list;
	unsigned long flags;
	struct callback_head rcu;
};

/* socket flags: bit numbers. */
#define SOCK_ASYNC_NOSPACE	0
#define SOCK_ASYNC_WAITDATA	1
#define SOCK_NOSPACE		2 /* a sender found no buffer space */
#define SOCK_PASSCRED		3
#define SOCK_PASSSEC		4

typedef enum {
	SS_FREE = 0,
	SS_UNCONNECTED,
	SS_CONNECTING,
	SS_CONNECTED,
	SS_DISCONNECTING,
} socket_state;

struct proto_ops;

/* The file-side socket; its inode follows it in one allocation (socket_alloc). */
struct socket {
	socket_state state;
	short type;
	unsigned long flags;
	struct socket_wq *wq;
	struct file *file;
	struct sock *sk;
	const struct proto_ops *ops;
};

/* A family's socket operations. */
struct proto_ops {
	int family;
	struct module *owner;
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
	int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
	int (*socketpair)(struct socket *sock1, struct socket *sock2);
	int (*accept)(struct socket *sock, struct socket *newsock, int flags);
	int (*getname)(struct socket *sock, struct sockaddr *addr, int *sockaddr_len, int peer);
	unsigned int (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*listen)(struct socket *sock, int len);
	int (*shutdown)(struct socket *sock, int flags);
	int (*setsockopt)(struct socket *sock, int level, int optname, char __user *optval,
			  unsigned int optlen);
	int (*getsockopt)(struct socket *sock, int level, int optname, char __user *optval,
			  int __user *optlen);
	int (*compat_setsockopt)(struct socket *sock, int level, int optname, char __user *optval,
				 unsigned int optlen);
	int (*compat_getsockopt)(struct socket *sock, int level, int optname, char __user *optval,
				 int __user *optlen);
	int (*sendmsg)(struct socket *sock, struct msghdr *m, size_t total_len);
	int (*recvmsg)(struct socket *sock, struct msghdr *m, size_t total_len, int flags);
	int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
	ssize_t (*sendpage)(struct socket *sock, struct page *page, int offset, size_t size, int flags);
	ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe,
			       size_t len, unsigned int flags);
	int (*set_peek_off)(struct sock *sk, int val);
	int (*peek_len)(struct socket *sock);
	int (*read_sock)(struct sock *sk, struct read_descriptor_t *desc, sk_read_actor_t recv_actor);
};

/* One address family's registration. */
struct net_proto_family {
	int family;
	int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
	struct module *owner;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Signal-driven I/O notice: -1 when nobody asked for one, else 0. */
int sock_wake_async(struct socket_wq *wq, int how, int band);

int sock_register(const struct net_proto_family *fam);
void sock_unregister(int family);
int __sock_create(struct net *net, int family, int type, int proto, struct socket **res, int kern);
int sock_create(int family, int type, int proto, struct socket **res);
int sock_create_kern(struct net *net, int family, int type, int proto, struct socket **res);
int sock_create_lite(int family, int type, int proto, struct socket **res);
struct socket *sock_alloc(void);
void sock_release(struct socket *sock);
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
int sock_map_fd(struct socket *sock, int flags);
struct socket *sock_from_file(struct file *file, int *err);
struct socket *sockfd_lookup(int fd, int *err);
/* Socket of an inode of the socket file system, and back. */
struct socket *SOCKET_I(struct inode *inode);
struct inode *SOCK_INODE(struct socket *socket);

int sock_sendmsg(struct socket *sock, struct msghdr *msg);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags);
int sock_recvmsg_nosec(struct socket *sock, struct msghdr *msg, int flags);
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len,
		   int flags);

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen);
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg);
/* The family's ioctl, then the device layer's for what the family does not claim. */
long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg);
/* Handlers of the bridge, VLAN and frame-relay requests, installed by their modules (null removes). */
typedef int (*br_ioctl_fn)(struct net *net, unsigned int cmd, void __user *arg);
typedef int (*vlan_ioctl_fn)(struct net *net, void __user *arg);
typedef int (*dlci_ioctl_fn)(unsigned int cmd, void __user *arg);
void brioctl_set(br_ioctl_fn hook);
void vlan_ioctl_set(vlan_ioctl_fn hook);
void dlci_ioctl_set(dlci_ioctl_fn hook);
int kernel_sock_shutdown(struct socket *sock, int how);
/* Live sockets summed over the processors (0 when the sum reads negative). */
int sock_inuse_get(void);
/* "sockets: used N", the first line of the IPv4 socket statistics. */
void socket_seq_show(struct seq_file *seq);
#ifdef __cplusplus
}
#endif
