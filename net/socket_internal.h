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
#include <uapi/varno/if.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/socket.h>
#include <uapi/varno/ethtool.h>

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

/*
 * The 32-bit layouts of the interface requests. A 32-bit caller's request
 * is 32 bytes (the union is 16 bytes, pointers are 32 bits); the native
 * one is 40.
 */
struct compat_ifmap {
	u32 mem_start;
	u32 mem_end;
	u16 base_addr;
	u8 irq;
	u8 dma;
	u8 port;
};

struct compat_ifreq {
	char ifr_name[IFNAMSIZ];
	union {
		struct ifreq_sockaddr ifru_addr;
		short ifru_flags;
		int ifru_ivalue;
		struct compat_ifmap ifru_map;
		u32 ifru_data;
		struct {
			u32 type;
			u32 size;
			u32 ifs_ifsu; /* settings of wide-area links: a pointer */
		} ifru_settings;
		char ifru_pad[16];
	};
};

struct compat_ifconf {
	s32 ifc_len;
	u32 ifcbuf;
};

struct rtentry32 {
	u32 rt_pad1;
	struct sockaddr rt_dst;
	struct sockaddr rt_gateway;
	struct sockaddr rt_genmask;
	unsigned short rt_flags;
	short rt_pad2;
	u32 rt_pad3;
	unsigned char rt_tos;
	unsigned char rt_class;
	short rt_pad4;
	short rt_metric;
	u32 rt_dev;
	u32 rt_mtu;
	u32 rt_window;
	unsigned short rt_irtt;
};

struct compat_in6_rtmsg {
	struct in6_addr rtmsg_dst;
	struct in6_addr rtmsg_src;
	struct in6_addr rtmsg_gateway;
	u32 rtmsg_type;
	u16 rtmsg_dst_len;
	u16 rtmsg_src_len;
	u32 rtmsg_metric;
	u32 rtmsg_info;
	u32 rtmsg_flags;
	s32 rtmsg_ifindex;
};

/* Receive classification records: a 64-bit field on 4-byte alignment moves the tail. */
struct compat_ethtool_rxnfc {
	u8 head[164]; /* cmd, flow_type, data and the rule up to its ring cookie: as native */
	u8 ring_cookie[8];
	u32 location;
	u32 rule_cnt;
	u32 rule_locs[];
} __attribute__((packed));

static_assert(sizeof(struct compat_ifmap) == 16 && offsetof(struct compat_ifmap, port) == 12);
static_assert(sizeof(struct compat_ifreq) == 32 && offsetof(struct compat_ifreq, ifru_settings.ifs_ifsu) == 24);
static_assert(sizeof(struct compat_ifconf) == 8);
static_assert(offsetof(struct rtentry32, rt_flags) == 52 && offsetof(struct rtentry32, rt_tos) == 60 &&
	      offsetof(struct rtentry32, rt_metric) == 64 && offsetof(struct rtentry32, rt_dev) == 68 &&
	      offsetof(struct rtentry32, rt_irtt) == 80 && sizeof(struct rtentry32) == 84);
static_assert(sizeof(struct compat_in6_rtmsg) == 72);
static_assert(sizeof(struct compat_ethtool_rxnfc) == 180);
static_assert(offsetof(struct ethtool_rxnfc, fs.ring_cookie) == 168 && offsetof(struct ethtool_rxnfc, rule_cnt) == 184 &&
	      offsetof(struct ethtool_rxnfc, rule_locs) == 188);

struct net;
struct socket;
int compat_ifr_data_ioctl(struct net *net, unsigned int cmd, struct compat_ifreq __user *u_ifreq32);
int routing_ioctl(struct net *net, struct socket *sock, unsigned int cmd, void __user *argp);
