/*
 * Socket messages inside the kernel: the message record every send and
 * receive passes to a family, the address transfer between programs and the
 * kernel, and the 32-bit forms of the message headers.
 */
#pragma once
#include <varno/types.h>
#include <varno/uio.h>
#include <uapi/varno/socket.h>

struct socket;
struct kiocb;
struct timespec64;

/* One message as the families see it. */
struct msghdr {
	void *msg_name;		/* the address (kernel memory) or null */
	int msg_namelen;
	struct iov_iter msg_iter; /* the data */
	void *msg_control;	/* control data, user or kernel memory */
	size_t msg_controllen;
	unsigned int msg_flags;
	struct kiocb *msg_iocb;	/* always null: no asynchronous sends */
};

static inline size_t msg_data_left(const struct msghdr *msg)
{
	return iov_iter_count(&msg->msg_iter);
}

/* The longest control data a header may give. */
#define INT_MAX_CONTROLLEN 0x7fffffffUL

/* A 32-bit program's message header and batch entry. */
struct compat_msghdr {
	u32 msg_name;
	s32 msg_namelen;
	u32 msg_iov;
	u32 msg_iovlen;
	u32 msg_control;
	u32 msg_controllen;
	u32 msg_flags;
};
static_assert(sizeof(struct compat_msghdr) == 28);

struct compat_mmsghdr {
	struct compat_msghdr msg_hdr;
	u32 msg_len;
};
static_assert(sizeof(struct compat_mmsghdr) == 32);
static_assert(sizeof(struct user_msghdr) == 56);
static_assert(sizeof(struct mmsghdr) == 64);
static_assert(sizeof(struct sockaddr_storage) == 128);

/* A control-message header and the space for one with 20 data bytes. */
struct cmsghdr {
	size_t cmsg_len;
	int cmsg_level;
	int cmsg_type;
};
#define CMSG_STACK_BYTES 36

/* Records start 8-byte aligned; a record's length counts its header and data, not the padding. */
#define CMSG_ALIGN(len)	(((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_LEN(len)	(CMSG_ALIGN(sizeof(struct cmsghdr)) + (len))
#define CMSG_SPACE(len)	(CMSG_ALIGN(sizeof(struct cmsghdr)) + CMSG_ALIGN(len))

static inline void *CMSG_DATA(struct cmsghdr *cmsg)
{
	return reinterpret_cast<unsigned char *>(cmsg) + CMSG_ALIGN(sizeof(struct cmsghdr));
}

/* Walking a kernel copy of the control data: null once no whole header fits. */
static inline struct cmsghdr *__cmsg_nxthdr(void *ctl, size_t size, struct cmsghdr *cmsg)
{
	size_t off = (size_t)(reinterpret_cast<unsigned char *>(cmsg) - static_cast<unsigned char *>(ctl)) +
		     CMSG_ALIGN(cmsg->cmsg_len);

	if (off + sizeof(struct cmsghdr) > size || off < CMSG_ALIGN(cmsg->cmsg_len))
		return nullptr;
	return reinterpret_cast<struct cmsghdr *>(static_cast<unsigned char *>(ctl) + off);
}

static inline struct cmsghdr *CMSG_FIRSTHDR(struct msghdr *msg)
{
	if (!msg->msg_control || msg->msg_controllen < sizeof(struct cmsghdr))
		return nullptr;
	return static_cast<struct cmsghdr *>(msg->msg_control);
}

static inline struct cmsghdr *CMSG_NXTHDR(struct msghdr *msg, struct cmsghdr *cmsg)
{
	return __cmsg_nxthdr(msg->msg_control, msg->msg_controllen, cmsg);
}

/* A record is sound when its length covers its header and stays inside the control data. */
static inline bool CMSG_OK(const struct msghdr *msg, const struct cmsghdr *cmsg)
{
	size_t off = (size_t)(reinterpret_cast<const unsigned char *>(cmsg) -
			      static_cast<const unsigned char *>(msg->msg_control));

	return cmsg->cmsg_len >= sizeof(struct cmsghdr) && cmsg->cmsg_len <= msg->msg_controllen - off;
}

#ifdef __cplusplus
extern "C" {
#endif
int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr);
int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void __user *uaddr,
		      int __user *ulen);
int copy_msghdr_from_user(struct msghdr *kmsg, struct user_msghdr __user *umsg,
			  struct sockaddr __user **save_addr, struct iovec **iov);
int get_compat_msghdr(struct msghdr *kmsg, struct compat_msghdr __user *umsg,
		      struct sockaddr __user **save_addr, struct iovec **iov);

long __sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags);
long __sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags);
int __sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   struct timespec64 *timeout);
int __sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags);
#ifdef __cplusplus
}
#endif
