/*
 * What the socket layer's files share: the light descriptor lookup, the
 * send without a security check, and the message, address and call
 * routines the 32-bit entry points reuse with MSG_CMSG_COMPAT.
 */
#pragma once
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/time64.h>
#include <varno/uaccess.h>

struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed);
int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg);

/* The address part of a message header, shared by both layouts. */
int msghdr_set_name(struct msghdr *kmsg, void __user *uname, int namelen,
		    struct sockaddr __user **save_addr);

/* Drops what sockfd_lookup_light took. */
void fput_light_sock(struct socket *sock, int fput_needed);

/* The destination of the last message a batch sent. */
struct used_address {
	struct sockaddr_storage name;
	unsigned int name_len;
};

/* 32-bit control data into native records on the stack buffer or a socket allocation. */
int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
				     int stackbuf_size);

int __sys_socket(int family, int type, int protocol);
int __sys_socketpair(int family, int type, int protocol, int __user *usockvec);
int __sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen);
int __sys_listen(int fd, int backlog);
int __sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen,
		  int flags);
int __sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen);
int __sys_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
int __sys_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
int __sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags,
		 struct sockaddr __user *addr, int addr_len);
int __sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags,
		   struct sockaddr __user *addr, int __user *addr_len);
int __sys_setsockopt(int fd, int level, int optname, char __user *optval, int optlen);
int __sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen);
int __sys_shutdown(int fd, int how);
/* The message calls with the flags as given (MSG_CMSG_COMPAT: 32-bit records). */
long ___sys_sendmsg_fd(int fd, void __user *msg, unsigned int flags);
long ___sys_recvmsg_fd(int fd, void __user *msg, unsigned int flags);
int ___sys_sendmmsg(int fd, void __user *mmsg, unsigned int vlen, unsigned int flags);
int ___sys_recvmmsg(int fd, void __user *mmsg, unsigned int vlen, unsigned int flags,
		    struct timespec64 *timeout);

struct compat_msghdr;
struct compat_mmsghdr;
struct timespec;

/* The system-call handlers (reached through the tables). */
extern "C" {
long sys_socket(int family, int type, int protocol);
long sys_socketpair(int family, int type, int protocol, int __user *usockvec);
long sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen);
long sys_listen(int fd, int backlog);
long sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen, int flags);
long sys_accept(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen);
long sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen);
long sys_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
long sys_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
long sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
		int addr_len);
long sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags,
		  struct sockaddr __user *addr, int __user *addr_len);
long sys_setsockopt(int fd, int level, int optname, char __user *optval, int optlen);
long sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen);
long sys_shutdown(int fd, int how);
long sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags);
long sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags);
long sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags);
long sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		  struct timespec __user *timeout);
long compat_sys_sendmsg(int fd, struct compat_msghdr __user *msg, unsigned int flags);
long compat_sys_recvmsg(int fd, struct compat_msghdr __user *msg, unsigned int flags);
long compat_sys_sendmmsg(int fd, struct compat_mmsghdr __user *mmsg, unsigned int vlen,
			 unsigned int flags);
long compat_sys_recvmmsg(int fd, struct compat_mmsghdr __user *mmsg, unsigned int vlen,
			 unsigned int flags, void __user *timeout);
long compat_sys_recvfrom(int fd, void __user *buf, compat_size_t len, unsigned int flags,
			 struct sockaddr __user *addr, int __user *addrlen);
long compat_sys_setsockopt(int fd, int level, int optname, char __user *optval, unsigned int optlen);
long compat_sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen);
long compat_sys_socketcall(int call, u32 __user *args);
}

/* The socket file's ioctl, native and 32-bit (sock_ioctl.cpp). */
long sock_ioctl_dispatch(struct file *file, unsigned int cmd, unsigned long arg);
long compat_sock_ioctl_dispatch(struct file *file, unsigned int cmd, unsigned long arg);

/* Runs op with the user-address limit lifted, so that "user" pointers may be kernel ones. */
template <typename Op>
static inline int with_kernel_ds(Op op)
{
	mm_segment_t oldfs = get_fs();

	set_fs(KERNEL_DS);
	int err = op();
	set_fs(oldfs);
	return err;
}
