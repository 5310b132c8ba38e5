/*
 * Sockets for 32-bit programs: their message headers and control data are
 * converted at the edge, and their socket calls enter the native paths with
 * MSG_CMSG_COMPAT so that those read and write the 32-bit records.
 */
#include <varno/audit.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/compat.h>
#include <varno/filter.h>
#include <varno/uio.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/sock_opts.h>
#include <varno/scm.h>
#include <varno/file.h>
#include <varno/fcntl.h>
#include <varno/timekeeping.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <uapi/varno/in.h>
#include <asm/current.h>
#include "socket_internal.h"

namespace {

// The value is zero-extended, so a 32-bit null stays null and the callers' null checks still work.
void __user *compat_uptr(u32 uptr)
{
	return reinterpret_cast<void __user *>((unsigned long)uptr);
}

/* A 32-bit control-message header: 12 bytes, records 4-byte aligned. */
struct compat_cmsghdr {
	u32 cmsg_len;
	s32 cmsg_level;
	s32 cmsg_type;
};
static_assert(sizeof(struct compat_cmsghdr) == 12);

// Rounds up to 4, the record spacing of 32-bit programs: 13 becomes 16.
constexpr size_t cmsg_compat_align(size_t len)
{
	return (len + 3) & ~3UL;
}

// Rounds up to the size of a long, the native spacing: with 8-byte longs, 20 becomes 24.
constexpr size_t cmsg_align(size_t len)
{
	return (len + sizeof(long) - 1) & ~(sizeof(long) - 1);
}

} // namespace

// Fills the native header from the 32-bit one. A non-null save_addr marks a receive, which also
// decides the direction of the imported iovec. The control pointer is still a user address here; a
// sender's records are widened later by cmsghdr_from_user_compat_to_kern.
int get_compat_msghdr(struct msghdr *kmsg, struct compat_msghdr __user *umsg,
		      struct sockaddr __user **save_addr, struct iovec **iov)
{
	struct compat_msghdr msg;
	int err;

	if (copy_from_user(&msg, umsg, sizeof(msg)))
		return -EFAULT;

	kmsg->msg_control = compat_uptr(msg.msg_control);
	kmsg->msg_controllen = msg.msg_controllen;
	kmsg->msg_flags = msg.msg_flags;
	err = msghdr_set_name(kmsg, compat_uptr(msg.msg_name), msg.msg_namelen, save_addr);
	if (err < 0)
		return err;

	// The segment count comes straight from the caller, so it is bounded before the array is
	// imported.
	if (msg.msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	kmsg->msg_iocb = nullptr;
	return compat_import_iovec(save_addr ? READ : WRITE,
				   static_cast<const struct compat_iovec *>(compat_uptr(msg.msg_iov)),
				   msg.msg_iovlen, UIO_FASTIOV, iov, &kmsg->msg_iter);
}

/*
 * Widen a 32-bit sender's control data into native records (16-byte
 * headers, 8-byte alignment), in stackbuf when they fit, else in a socket
 * allocation; the message then points at the native copy.
 */
int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
				     int stackbuf_size)
{
	// The length and user address are kept in locals because kmsg is redirected to the native copy
	// at the end; until then a failure leaves kmsg unchanged.
	const size_t ctl_len = kmsg->msg_controllen;
	auto *ubase = static_cast<const unsigned char __user *>(kmsg->msg_control);
	struct compat_cmsghdr ucmsg;
	size_t off, kcmlen = 0;
	unsigned char *kbuf;
	int err = -EFAULT;

	if (ctl_len < sizeof(struct compat_cmsghdr) || !ubase)
		return -EINVAL;

	/*
	 * First pass: check each record and size the native buffer. A record
	 * starts wherever a byte of the buffer is left, so bytes after the
	 * last record too short for a header are a malformed record.
	 */
	for (off = 0; off < ctl_len; off += cmsg_compat_align(ucmsg.cmsg_len)) {
		if (ctl_len - off < sizeof(struct compat_cmsghdr))
			return -EINVAL;
		if (copy_from_user(&ucmsg, ubase + off, sizeof(ucmsg)))
			return -EFAULT;
		// The lower bound guarantees that each step moves forward by at least 12 bytes, so the
		// loop ends. The upper bound is written as a subtraction, which cannot wrap because off is
		// below ctl_len.
		if (ucmsg.cmsg_len < sizeof(struct compat_cmsghdr) || ucmsg.cmsg_len > ctl_len - off)
			return -EINVAL;
		// Each record grows by the difference between the two header sizes, then is padded. A
		// 32-bit record with one int is 16 bytes; 16 + 16 - 12 gives 20, which takes 24 in the
		// native buffer.
		kcmlen += cmsg_align(ucmsg.cmsg_len + sizeof(struct cmsghdr) - sizeof(struct compat_cmsghdr));
	}
	if (kcmlen == 0)
		return -EINVAL;

	kbuf = stackbuf;
	if (kcmlen > (size_t)stackbuf_size) {
		kbuf = static_cast<unsigned char *>(sock_kmalloc(sk, (int)kcmlen, GFP_KERNEL));
		if (!kbuf)
			return -ENOBUFS;
	}
	// The padding between records is never written below, so it is cleared rather than left with
	// old memory contents.
	memset(kbuf, 0, kcmlen);

	/* Second pass: the lengths are read again and must still fit. */
	size_t kpos = 0;
	for (off = 0; off < ctl_len; off += cmsg_compat_align(ucmsg.cmsg_len)) {
		err = -EINVAL;
		if (ctl_len - off < sizeof(struct compat_cmsghdr))
			goto fail;
		err = -EFAULT;
		if (copy_from_user(&ucmsg, ubase + off, sizeof(ucmsg)))
			goto fail;
		err = -EINVAL;
		if (ucmsg.cmsg_len < sizeof(struct compat_cmsghdr) || ucmsg.cmsg_len > ctl_len - off)
			goto fail;
		size_t data = ucmsg.cmsg_len - sizeof(struct compat_cmsghdr);
		size_t klen = data + sizeof(struct cmsghdr);
		// User memory can change between the passes, and a record may now be longer than the one
		// that was measured. This check keeps the header and the data inside the kcmlen bytes that
		// were set aside.
		if (kpos + cmsg_align(klen) > kcmlen)
			goto fail;
		auto *kcmsg = reinterpret_cast<struct cmsghdr *>(kbuf + kpos);
		// The stored length leaves out the padding, while kpos moves by the padded size: 20 and 24
		// for a record with one int.
		kcmsg->cmsg_len = klen;
		kcmsg->cmsg_level = ucmsg.cmsg_level;
		kcmsg->cmsg_type = ucmsg.cmsg_type;
		err = -EFAULT;
		if (copy_from_user(kbuf + kpos + sizeof(struct cmsghdr),
				   ubase + off + sizeof(struct compat_cmsghdr), data))
			goto fail;
		kpos += cmsg_align(klen);
	}

	// When kbuf is not the stack buffer it stays allocated on success, and msg_control is now the
	// only pointer to it.
	kmsg->msg_control = kbuf;
	kmsg->msg_controllen = kcmlen;
	return 0;

fail:
	// The size must equal the one allocated, because the socket's option memory is charged and
	// credited by it.
	if (kbuf != stackbuf)
		sock_kfree_s(sk, kbuf, (int)kcmlen);
	return err;
}

/* ---- the 32-bit socket calls ---- */

COMPAT_SYSCALL_DEFINE3(sendmsg, int, fd, struct compat_msghdr __user *, msg, unsigned int, flags)
{
	return ___sys_sendmsg_fd(fd, msg, flags | MSG_CMSG_COMPAT);
}

COMPAT_SYSCALL_DEFINE3(recvmsg, int, fd, struct compat_msghdr __user *, msg, unsigned int, flags)
{
	return ___sys_recvmsg_fd(fd, msg, flags | MSG_CMSG_COMPAT);
}

COMPAT_SYSCALL_DEFINE4(sendmmsg, int, fd, struct compat_mmsghdr __user *, mmsg, unsigned int, vlen,
		       unsigned int, flags)
{
	return ___sys_sendmmsg(fd, mmsg, vlen, flags | MSG_CMSG_COMPAT);
}

/* The timeout is a 32-bit time value (a 64-bit one for x32 callers). */
COMPAT_SYSCALL_DEFINE5(recvmmsg, int, fd, struct compat_mmsghdr __user *, mmsg, unsigned int, vlen,
		       unsigned int, flags, void __user *, timeout)
{
	int datagrams;
	struct timespec ts;
	struct timespec64 ts64;

	if (!timeout)
		return ___sys_recvmmsg(fd, mmsg, vlen, flags | MSG_CMSG_COMPAT, nullptr);
	if (compat_get_timespec(&ts, timeout))
		return -EFAULT;
	// The native path takes a timespec64, so the time is carried over field by field, and back
	// again afterwards.
	ts64.tv_sec = ts.tv_sec;
	ts64.tv_nsec = ts.tv_nsec;
	datagrams = ___sys_recvmmsg(fd, mmsg, vlen, flags | MSG_CMSG_COMPAT, &ts64);
	// The time is written back only when something was received. A fault in that write replaces
	// the datagram count with -EFAULT.
	if (datagrams > 0) {
		ts.tv_sec = ts64.tv_sec;
		ts.tv_nsec = ts64.tv_nsec;
		if (compat_put_timespec(&ts, timeout))
			datagrams = -EFAULT;
	}
	return datagrams;
}

COMPAT_SYSCALL_DEFINE6(recvfrom, int, fd, void __user *, buf, compat_size_t, len, unsigned int,
		       flags, struct sockaddr __user *, addr, int __user *, addrlen)
{
	return __sys_recvfrom(fd, buf, len, flags | MSG_CMSG_COMPAT, addr, addrlen);
}

/* ---- control records written to a 32-bit receiver ---- */

namespace {

void compat_cmsg_advance(struct msghdr *msg, size_t used)
{
	// The last record may fill the buffer without room for its padding. Without this cut the
	// unsigned length would wrap: with 14 bytes left and 16 used, the pointer moves 14 and 0
	// remain.
	if (used > msg->msg_controllen)
		used = msg->msg_controllen;
	msg->msg_control = static_cast<char __user *>(msg->msg_control) + used;
	msg->msg_controllen -= used;
}

} // namespace

// Writes one control record and moves the message's control pointer past it. Lack of room is not
// an error: MSG_CTRUNC is set and 0 returned. Only a failed copy gives -EFAULT.
extern "C" int put_cmsg_compat(struct msghdr *kmsg, int level, int type, int len, const void *data)
{
	auto __user *cm = static_cast<unsigned char __user *>(kmsg->msg_control);
	struct compat_cmsghdr cmhdr;
	struct compat_timeval ctv;
	struct compat_timespec cts[3];
	size_t cmlen;

	if (!cm || kmsg->msg_controllen < sizeof(struct compat_cmsghdr)) {
		kmsg->msg_flags |= MSG_CTRUNC;
		return 0;
	}
	// The socket-level time records hold native time values, which are narrowed for 32-bit
	// callers. For x32 callers they go out as they are.
	if (!in_x32_syscall() && level == SOL_SOCKET) {
		if (type == SCM_TIMESTAMP) {
			const auto *tv = static_cast<const struct timeval *>(data);

			ctv.tv_sec = (s32)tv->tv_sec;
			ctv.tv_usec = (s32)tv->tv_usec;
			data = &ctv;
			len = sizeof(ctv);
		} else if (type == SCM_TIMESTAMPNS || type == SCM_TIMESTAMPING) {
			// SCM_TIMESTAMPING carries three times and SCM_TIMESTAMPNS one, so the data shrinks to
			// 24 or 8 bytes. data and len are redirected to the narrowed copy, and the code below
			// needs no special case.
			int count = type == SCM_TIMESTAMPNS ? 1 : 3;
			const auto *ts = static_cast<const struct timespec *>(data);

			for (int i = 0; i < count; i++) {
				cts[i].tv_sec = (s32)ts[i].tv_sec;
				cts[i].tv_nsec = (s32)ts[i].tv_nsec;
			}
			data = cts;
			len = (int)(sizeof(cts[0]) * (size_t)count);
		}
	}
	cmlen = sizeof(struct compat_cmsghdr) + (size_t)len;
	// A record that does not fit is cut, not dropped, and its header gives the cut length. With 20
	// bytes left and 24 of data, cmlen falls from 36 to 20 and 8 data bytes are copied.
	if (kmsg->msg_controllen < cmlen) {
		kmsg->msg_flags |= MSG_CTRUNC;
		cmlen = kmsg->msg_controllen;
	}
	cmhdr.cmsg_level = level;
	cmhdr.cmsg_type = type;
	cmhdr.cmsg_len = (u32)cmlen;
	if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
		return -EFAULT;
	if (copy_to_user(cm + sizeof(cmhdr), data, cmlen - sizeof(cmhdr)))
		return -EFAULT;
	// The full padded size is passed even for a cut record; the advance limits it to what is left.
	compat_cmsg_advance(kmsg, sizeof(struct compat_cmsghdr) + cmsg_compat_align((size_t)len));
	return 0;
}

// Passes the received files to a 32-bit receiver as one SCM_RIGHTS record. The header is written
// for the expected count, descriptors are installed one by one, and the length is corrected if
// that stops early.
extern "C" void scm_detach_fds_compat(struct msghdr *kmsg, struct scm_cookie *scm)
{
	auto __user *cm = static_cast<unsigned char __user *>(kmsg->msg_control);
	int fdmax = 0;
	int fdnum = scm->fp->count;
	struct file **fp = scm->fp->fp;
	auto __user *cmfptr = reinterpret_cast<int __user *>(cm + sizeof(struct compat_cmsghdr));
	int i;

	// The comparison comes first so that the unsigned subtraction cannot wrap. The division drops
	// a partial slot: 22 bytes leave 10 after the header, which is room for 2 descriptors.
	if (kmsg->msg_controllen > sizeof(struct compat_cmsghdr))
		fdmax = (int)((kmsg->msg_controllen - sizeof(struct compat_cmsghdr)) / sizeof(int));
	if (fdnum < fdmax)
		fdmax = fdnum;
	/* The header first, as in the native form: none are installed for a receiver it cannot reach. */
	if (fdmax > 0) {
		struct compat_cmsghdr hdr;

		hdr.cmsg_len = (u32)(sizeof(struct compat_cmsghdr) + (size_t)fdmax * sizeof(int));
		hdr.cmsg_level = SOL_SOCKET;
		hdr.cmsg_type = SCM_RIGHTS;
		// With fdmax at 0 the loop below does not run, so no descriptor is installed that the
		// receiver would not learn about.
		if (copy_to_user(cm, &hdr, sizeof(hdr)))
			fdmax = 0;
	}
	for (i = 0; i < fdmax; i++, cmfptr++) {
		/* Unlike the native form, a passed socket's network class and priority stay. */
		if (scm_install_fd(kmsg, fp[i], cmfptr, false))
			break;
	}
	// From here i is the number really installed. The record needs no extra padding: 12 plus a
	// multiple of 4 is already aligned.
	if (i > 0) {
		const size_t cmlen = sizeof(struct compat_cmsghdr) + (size_t)i * sizeof(int);

		// The header already written promised fdmax descriptors, so its length is lowered to the
		// installed count.
		if (i < fdmax)
			put_user((u32)cmlen, &reinterpret_cast<struct compat_cmsghdr __user *>(cm)->cmsg_len);
		compat_cmsg_advance(kmsg, cmlen);
	}
	// Covers every reason for a shortfall: too small a buffer, a header that could not be written,
	// or an installation that failed.
	if (i < fdnum)
		kmsg->msg_flags |= MSG_CTRUNC;
	// Reached on every path, so the cookie's files are released whether or not they were
	// installed.
	__scm_destroy(scm);
}

/* ---- socket-level options of 32-bit callers: the time values are narrower ---- */

namespace {

int do_set_sock_timeout(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
	struct compat_timeval up;
	struct timeval ktime;

	if (optlen < sizeof(up))
		return -EINVAL;
	if (copy_from_user(&up, optval, sizeof(up)))
		return -EFAULT;
	ktime.tv_sec = up.tv_sec;
	ktime.tv_usec = up.tv_usec;
	// The widened value lives on the kernel stack, while sock_setsockopt copies from a user
	// pointer. Lifting the address limit around the call lets that copy accept a kernel address.
	return with_kernel_ds([&] {
		return sock_setsockopt(sock, level, optname, reinterpret_cast<char *>(&ktime), sizeof(ktime));
	});
}

int do_get_sock_timeout(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct compat_timeval up;
	struct timeval ktime;
	int len, klen = sizeof(ktime), err;

	if (get_user(len, optlen))
		return -EFAULT;
	// The cast keeps the comparison signed. Against a plain sizeof, a length of -1 would be
	// converted to a huge unsigned number and pass.
	if (len < (int)sizeof(up))
		return -EINVAL;
	err = with_kernel_ds([&] {
		return sock_getsockopt(sock, level, optname, reinterpret_cast<char *>(&ktime), &klen);
	});
	if (err)
		return err;
	up.tv_sec = (s32)ktime.tv_sec;
	up.tv_usec = (s32)ktime.tv_usec;
	// The length reported is that of the 32-bit record just written, not the native size left in
	// klen.
	if (put_user((int)sizeof(up), optlen) || copy_to_user(optval, &up, sizeof(up)))
		return -EFAULT;
	return 0;
}

} // namespace

/* A 32-bit program descriptor: a 16-bit instruction count, then a 32-bit pointer. */
struct compat_sock_fprog {
	u16 len;
	compat_uptr_t filter;
};

/* The 32-bit descriptor widened into a native one in the caller's scratch space; null on a fault. */
extern "C" struct sock_fprog __user *get_compat_bpf_fprog(char __user *optval)
{
	struct compat_sock_fprog f32;

	if (copy_from_user(&f32, optval, sizeof(f32)))
		return nullptr;
	struct sock_fprog fprog = { .len = f32.len, .filter = static_cast<struct sock_filter *>(compat_uptr(f32.filter)) };
	// The native descriptor is placed in user memory because sock_setsockopt reads it from there,
	// and because it holds a user pointer itself: the address limit need not be lifted, so the
	// filter address is still checked as a user address.
	auto *kfprog = static_cast<struct sock_fprog __user *>(compat_alloc_user_space(sizeof(fprog)));

	if (copy_to_user(kfprog, &fprog, sizeof(fprog)))
		return nullptr;
	return kfprog;
}

// Converts the options whose records differ for 32-bit callers, namely the classic filter
// descriptors and the two timeouts, and passes the rest on unchanged.
extern "C" int compat_sock_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
				      unsigned int optlen)
{
	if (optname == SO_ATTACH_FILTER || optname == SO_ATTACH_REUSEPORT_CBPF) {
		struct sock_fprog __user *kfprog = get_compat_bpf_fprog(optval);

		if (!kfprog)
			return -EFAULT;
		return sock_setsockopt(sock, level, optname, reinterpret_cast<char __user *>(kfprog),
				       sizeof(struct sock_fprog));
	}
	/* x32 programs have 64-bit time values: theirs is the native record. */
	if ((optname == SO_RCVTIMEO || optname == SO_SNDTIMEO) && !in_x32_syscall())
		return do_set_sock_timeout(sock, level, optname, optval, optlen);
	return sock_setsockopt(sock, level, optname, optval, optlen);
}

extern "C" int compat_sock_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
				      int __user *optlen)
{
	// Only the timeouts need converting on the way out; the other options go to the native routine
	// as they are.
	if ((optname == SO_RCVTIMEO || optname == SO_SNDTIMEO) && !in_x32_syscall())
		return do_get_sock_timeout(sock, level, optname, optval, optlen);
	return sock_getsockopt(sock, level, optname, optval, optlen);
}

namespace {

/* The last packet's time as the 32-bit ioctls read it: {seconds, sub-second} in 32-bit words. */
int compat_sock_stamp(struct sock *sk, u32 __user *out, bool ns)
{
	ktime_t kt;
	int err = sock_last_stamp(sk, &kt);

	if (err)
		return err;
	struct timespec ts = ktime_to_timespec(kt);

	// The second word lies 4 bytes after the first, where a native record would have its own
	// spacing. Without ns the fraction is cut to microseconds: 123456789 ns is stored as 123456.
	if (put_user((u32)ts.tv_sec, out) || put_user((u32)(ns ? ts.tv_nsec : ts.tv_nsec / 1000), out + 1))
		return -EFAULT;
	return 0;
}

} // namespace

extern "C" int compat_sock_get_timestamp(struct sock *sk, struct timeval __user *userstamp)
{
	// An x32 caller's record has the native layout, so the native routine fills it.
	if (in_x32_syscall())
		return sock_get_timestamp(sk, userstamp);
	return compat_sock_stamp(sk, reinterpret_cast<u32 __user *>(userstamp), false);
}
EXPORT_SYMBOL(compat_sock_get_timestamp);

extern "C" int compat_sock_get_timestampns(struct sock *sk, struct timespec __user *userstamp)
{
	if (in_x32_syscall())
		return sock_get_timestampns(sk, userstamp);
	return compat_sock_stamp(sk, reinterpret_cast<u32 __user *>(userstamp), true);
}
EXPORT_SYMBOL(compat_sock_get_timestampns);

/* The option calls of 32-bit programs: a family's own 32-bit handler when it has one. */
/* ---- multicast-group requests, whose 32-bit records pack the addresses at 4-byte alignment ---- */

namespace {

/* The addresses are sockaddr_storage bytes at 4-byte alignment. */
struct compat_group_req {
	u32 gr_interface;
	// A byte array has no alignment of its own, so it follows the interface at offset 4. A real
	// sockaddr_storage would be moved to offset 8, as in the native record.
	u8 gr_group[sizeof(struct sockaddr_storage)];
};

struct compat_group_source_req {
	u32 gsr_interface;
	u8 gsr_group[sizeof(struct sockaddr_storage)];
	u8 gsr_source[sizeof(struct sockaddr_storage)];
};

struct compat_group_filter {
	u32 gf_interface;
	u8 gf_group[sizeof(struct sockaddr_storage)];
	u32 gf_fmode;
	u32 gf_numsrc;
	// The first element of a list of gf_numsrc addresses that runs on past the end of the
	// structure.
	u8 gf_slist[sizeof(struct sockaddr_storage)];
};

// The addresses are 128 bytes: 4 + 128 is 132, against 8 + 128 natively. The filter header is 4 +
// 128 + 4 + 4, or 140, against 144. The conversions below rely on this constant difference of 4.
static_assert(sizeof(struct compat_group_req) == 132 && sizeof(struct group_req) == 136);
static_assert(sizeof(struct compat_group_source_req) == 260 && sizeof(struct group_source_req) == 264);
static_assert(__builtin_offsetof(struct compat_group_filter, gf_slist) == 140 &&
	      __builtin_offsetof(struct group_filter, gf_slist) == 144);

constexpr unsigned int COMPAT_GF_HEAD = __builtin_offsetof(struct compat_group_filter, gf_slist);
constexpr unsigned int GF_HEAD = __builtin_offsetof(struct group_filter, gf_slist);

} // namespace

/*
 * The native record is built in kernel memory and handed to the family's
 * routine with the address limit lifted: these records hold no pointers.
 */
extern "C" int compat_mc_setsockopt(struct sock *sock, int level, int optname, char __user *optval,
				    unsigned int optlen,
				    int (*setsockopt)(struct sock *, int, int, char __user *, unsigned int))
{
	switch (optname) {
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP: {
		struct compat_group_req cgr;
		// Zeroed so that the 4 padding bytes after the interface have a defined value; the field
		// copies below do not reach them.
		struct group_req gr = {};

		// A short option and a failed copy both give -EFAULT here, unlike MCAST_MSFILTER below,
		// where a short length gives -EINVAL.
		if (optlen < sizeof(cgr) || copy_from_user(&cgr, optval, sizeof(cgr)))
			return -EFAULT;
		gr.gr_interface = cgr.gr_interface;
		memcpy(&gr.gr_group, &cgr.gr_group, sizeof(gr.gr_group));
		return with_kernel_ds([&] {
			return setsockopt(sock, level, optname, reinterpret_cast<char __user *>(&gr), sizeof(gr));
		});
	}
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE: {
		struct compat_group_source_req cgsr;
		struct group_source_req gsr = {};

		if (optlen < sizeof(cgsr) || copy_from_user(&cgsr, optval, sizeof(cgsr)))
			return -EFAULT;
		gsr.gsr_interface = cgsr.gsr_interface;
		// The addresses are copied one at a time because each sits 4 bytes further on in the
		// native record.
		memcpy(&gsr.gsr_group, &cgsr.gsr_group, sizeof(gsr.gsr_group));
		memcpy(&gsr.gsr_source, &cgsr.gsr_source, sizeof(gsr.gsr_source));
		return with_kernel_ds([&] {
			return setsockopt(sock, level, optname, reinterpret_cast<char __user *>(&gsr), sizeof(gsr));
		});
	}
	case MCAST_MSFILTER: {
		auto __user *cgf = reinterpret_cast<struct compat_group_filter __user *>(optval);
		u32 interface, fmode, numsrc;

		/* Shorter than the header: too short for any number of sources. */
		if (optlen < COMPAT_GF_HEAD)
			return -EINVAL;
		if (get_user(interface, &cgf->gf_interface) || get_user(fmode, &cgf->gf_fmode) ||
		    get_user(numsrc, &cgf->gf_numsrc))
			return -EFAULT;
		// The length of the same filter in native layout. It is 64 bits wide so that an optlen
		// near the 32-bit limit cannot wrap to a small number.
		u64 koptlen = (u64)optlen + 4;

		// The stated count must fit in the stated length: 2 sources need 144 + 256, so an optlen
		// of 396 is just enough. The product is also 64 bits wide, so a huge count cannot wrap
		// past the check.
		if (koptlen < GF_HEAD + (u64)numsrc * sizeof(struct sockaddr_storage))
			return -EINVAL;
		// The allocation size comes from the caller, so it is held to the option memory limit plus
		// one header.
		if (koptlen > (u64)sysctl_optmem_max + GF_HEAD)
			return -ENOBUFS;
		auto *kgf = static_cast<struct group_filter *>(kzalloc((size_t)koptlen, GFP_KERNEL));
		if (!kgf)
			return -ENOMEM;
		kgf->gf_interface = interface;
		kgf->gf_fmode = fmode;
		// The value that was checked is stored, not read from user memory again: it could have
		// changed since, and the family's routine relies on it.
		kgf->gf_numsrc = numsrc;
		int err = 0;

		// numsrc was checked against koptlen, so the list fits in the allocation. With no sources
		// the second copy is skipped.
		if (copy_from_user(&kgf->gf_group, &cgf->gf_group, sizeof(kgf->gf_group)) ||
		    (numsrc && copy_from_user(kgf->gf_slist, optval + COMPAT_GF_HEAD,
					      numsrc * sizeof(struct sockaddr_storage))))
			err = -EFAULT;
		if (!err)
			err = with_kernel_ds([&] {
				return setsockopt(sock, level, optname, reinterpret_cast<char __user *>(kgf),
						  (unsigned int)koptlen);
			});
		kfree(kgf);
		return err;
	}
	default:
		// Other options go straight to the family with the caller's own pointer, and the address
		// limit stays in place.
		return setsockopt(sock, level, optname, optval, optlen);
	}
}
EXPORT_SYMBOL(compat_mc_setsockopt);

// Only MCAST_MSFILTER needs converting on a read. The header is both input and output: interface,
// group and count are read from the caller, and the family's answer is written back in the 32-bit
// layout.
extern "C" int compat_mc_getsockopt(struct sock *sock, int level, int optname, char __user *optval,
				    int __user *optlen,
				    int (*getsockopt)(struct sock *, int, int, char __user *, int __user *))
{
	if (optname != MCAST_MSFILTER)
		return getsockopt(sock, level, optname, optval, optlen);
	auto __user *cgf = reinterpret_cast<struct compat_group_filter __user *>(optval);
	int ulen;
	u32 interface, fmode, numsrc;

	if (get_user(ulen, optlen))
		return -EFAULT;
	/* The native record is 4 bytes longer: the address after the interface is 8-aligned. */
	long klen = (long)ulen + 4;

	// klen is a long, so adding 4 to the largest int does not overflow, and a negative length from
	// the caller also fails here.
	if (klen < (long)GF_HEAD)
		return -EINVAL;
	if (get_user(interface, &cgf->gf_interface) || get_user(fmode, &cgf->gf_fmode) ||
	    get_user(numsrc, &cgf->gf_numsrc))
		return -EFAULT;
	/*
	 * The family reads the header and writes as many sources as the
	 * record's count asks for (no more than it has), whatever the length
	 * says: the native record has room for that count, cut to what the
	 * option memory allows. The count written back tells the caller how
	 * many sources there are.
	 */
	int optmem = READ_ONCE(sysctl_optmem_max);
	// Each source takes 128 bytes, so a limit of 20480 allows 160. A negative setting counts as
	// zero.
	u32 kmax_src = (u32)(optmem > 0 ? optmem : 0) / (u32)sizeof(struct sockaddr_storage);
	u32 knumsrc = numsrc < kmax_src ? numsrc : kmax_src;

	// Sized by the count given to the family, not by the caller's length; the two are independent.
	auto *kgf = static_cast<struct group_filter *>(kzalloc(GROUP_FILTER_SIZE(knumsrc), GFP_KERNEL));
	if (!kgf)
		return -ENOMEM;
	kgf->gf_interface = interface;
	kgf->gf_fmode = fmode;
	kgf->gf_numsrc = knumsrc;
	int err = 0, kret_len = klen > INT_MAX ? INT_MAX : (int)klen;

	if (copy_from_user(&kgf->gf_group, &cgf->gf_group, sizeof(kgf->gf_group)))
		err = -EFAULT;
	if (!err)
		err = with_kernel_ds([&] {
			return getsockopt(sock, level, optname, reinterpret_cast<char __user *>(kgf),
					  reinterpret_cast<int __user *>(&kret_len));
		});
	if (!err) {
		/* The family wrote its length and the record; the 32-bit caller gets its own layout. */
		int out_len = kret_len - 4;

		// The difference of 4 is taken off again, so the caller sees a length that fits its own
		// layout.
		if (put_user(out_len, optlen) || put_user(kgf->gf_interface, &cgf->gf_interface) ||
		    put_user(kgf->gf_fmode, &cgf->gf_fmode) || put_user(kgf->gf_numsrc, &cgf->gf_numsrc))
			err = -EFAULT;
		if (!err && kgf->gf_numsrc && kret_len > (int)GF_HEAD) {
			// The count can exceed the addresses actually delivered, so the copy is limited by the
			// returned length as well. If the family reports 3 sources and a length of 400, n is
			// 384 but room is 256, and two addresses are copied.
			size_t n = (size_t)kgf->gf_numsrc * sizeof(struct sockaddr_storage);
			size_t room = (size_t)kret_len - GF_HEAD;

			if (copy_to_user(optval + COMPAT_GF_HEAD, kgf->gf_slist, n < room ? n : room))
				err = -EFAULT;
		}
	}
	// Every path after the allocation comes through here, including the failed copies.
	kfree(kgf);
	return err;
}
EXPORT_SYMBOL(compat_mc_getsockopt);

COMPAT_SYSCALL_DEFINE5(setsockopt, int, fd, int, level, int, optname, char __user *, optval,
		       unsigned int, optlen)
{
	int err;
	int fput_needed;
	struct socket *sock;

	// The native calls take the length as a signed int, so values with the top bit set are refused
	// before the socket is looked up.
	if ((int)optlen < 0)
		return -EINVAL;
	sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	// The security hook decides before any handler sees the option. Socket-level options then go
	// to the shared conversion, others to the family's 32-bit handler if it has one, else to its
	// native one.
	err = security_socket_setsockopt(sock, level, optname);
	if (!err) {
		if (level == SOL_SOCKET)
			err = compat_sock_setsockopt(sock, level, optname, optval, optlen);
		else if (sock->ops->compat_setsockopt)
			err = sock->ops->compat_setsockopt(sock, level, optname, optval, optlen);
		else
			err = sock->ops->setsockopt(sock, level, optname, optval, optlen);
	}
	// Pairs with the lookup; fput_needed says whether the lookup took a reference. Refusals by the
	// security hook pass through here too.
	fput_light_sock(sock, fput_needed);
	return err;
}

COMPAT_SYSCALL_DEFINE5(getsockopt, int, fd, int, level, int, optname, char __user *, optval,
		       int __user *, optlen)
{
	int err;
	int fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);

	if (!sock)
		return err;
	err = security_socket_getsockopt(sock, level, optname);
	if (!err) {
		// The same order of choice as in setsockopt above: socket level, the family's 32-bit
		// handler, its native handler.
		if (level == SOL_SOCKET)
			err = compat_sock_getsockopt(sock, level, optname, optval, optlen);
		else if (sock->ops->compat_getsockopt)
			err = sock->ops->compat_getsockopt(sock, level, optname, optval, optlen);
		else
			err = sock->ops->getsockopt(sock, level, optname, optval, optlen);
	}
	fput_light_sock(sock, fput_needed);
	return err;
}

/* The argument block's size of each call, four bytes an argument. */
static constexpr unsigned char nas[21] = {
	0, 3 * 4, 3 * 4, 3 * 4, 2 * 4, 3 * 4, 3 * 4, 3 * 4, 4 * 4, 4 * 4, 4 * 4,
	6 * 4, 6 * 4, 2 * 4, 5 * 4, 5 * 4, 3 * 4, 3 * 4, 4 * 4, 5 * 4, 4 * 4,
};

// One entry point for all the socket calls: args points to a block of 32-bit words whose number
// depends on the call. The block is copied once, and the audit and the call both use that copy.
COMPAT_SYSCALL_DEFINE2(socketcall, int, call, u32 __user *, args)
{
	u32 a[6];
	u32 a0, a1;

	// Must come before the table is indexed with call.
	if (call < SYS_SOCKET || call > SYS_SENDMMSG)
		return -EINVAL;
	// Copies only the words this call uses, at most 24 bytes, which is the size of a. Later
	// elements stay unset, so a case must not read beyond its entry in nas.
	if (copy_from_user(a, args, nas[call]))
		return -EFAULT;
	{
		// The audit code takes native longs, so the words are widened into a second array. For
		// SYS_LISTEN, 8 / 4 gives 2 arguments. A non-zero result ends the call.
		unsigned long la[6];
		int n = nas[call] / (int)sizeof(u32);
		for (int i = 0; i < n; i++)
			la[i] = a[i];
		int ret = audit_socketcall(n, la);
		if (ret)
			return ret;
	}
	// Each call has at least two arguments, so both are set whichever call it is.
	a0 = a[0];
	a1 = a[1];

	switch (call) {
	case SYS_SOCKET:
		return __sys_socket((int)a0, (int)a1, (int)a[2]);
	case SYS_BIND:
		return __sys_bind((int)a0, static_cast<struct sockaddr __user *>(compat_uptr(a1)), (int)a[2]);
	case SYS_CONNECT:
		return __sys_connect((int)a0, static_cast<struct sockaddr __user *>(compat_uptr(a1)),
				     (int)a[2]);
	case SYS_LISTEN:
		return __sys_listen((int)a0, (int)a1);
	case SYS_ACCEPT:
		// Plain accept is accept4 with no flags.
		return __sys_accept4((int)a0, static_cast<struct sockaddr __user *>(compat_uptr(a1)),
				     static_cast<int __user *>(compat_uptr(a[2])), 0);
	case SYS_GETSOCKNAME:
		return __sys_getsockname((int)a0, static_cast<struct sockaddr __user *>(compat_uptr(a1)),
					 static_cast<int __user *>(compat_uptr(a[2])));
	case SYS_GETPEERNAME:
		return __sys_getpeername((int)a0, static_cast<struct sockaddr __user *>(compat_uptr(a1)),
					 static_cast<int __user *>(compat_uptr(a[2])));
	case SYS_SOCKETPAIR:
		return __sys_socketpair((int)a0, (int)a1, (int)a[2],
					static_cast<int __user *>(compat_uptr(a[3])));
	case SYS_SEND:
		// send is sendto without an address.
		return __sys_sendto((int)a0, compat_uptr(a1), a[2], a[3], nullptr, 0);
	case SYS_SENDTO:
		return __sys_sendto((int)a0, compat_uptr(a1), a[2], a[3],
				    static_cast<struct sockaddr __user *>(compat_uptr(a[4])), (int)a[5]);
	case SYS_RECV:
		return __sys_recvfrom((int)a0, compat_uptr(a1), a[2], a[3] | MSG_CMSG_COMPAT, nullptr,
				      nullptr);
	case SYS_RECVFROM:
		return __sys_recvfrom((int)a0, compat_uptr(a1), a[2], a[3] | MSG_CMSG_COMPAT,
				      static_cast<struct sockaddr __user *>(compat_uptr(a[4])),
				      static_cast<int __user *>(compat_uptr(a[5])));
	case SYS_SHUTDOWN:
		return __sys_shutdown((int)a0, (int)a1);
	case SYS_SETSOCKOPT:
		// Goes through the 32-bit entry above, so option records are converted just as for a
		// direct call.
		return compat_sys_setsockopt((int)a0, (int)a1, (int)a[2],
					     static_cast<char __user *>(compat_uptr(a[3])), a[4]);
	case SYS_GETSOCKOPT:
		return compat_sys_getsockopt((int)a0, (int)a1, (int)a[2],
					     static_cast<char __user *>(compat_uptr(a[3])),
					     static_cast<int __user *>(compat_uptr(a[4])));
	case SYS_SENDMSG:
		// The flag is the kernel's own mark for a 32-bit caller. It is refused when the program
		// passes it, which has to happen before it is added below, since afterwards the two could
		// not be told apart.
		if (a[2] & MSG_CMSG_COMPAT)
			return -EINVAL;
		return ___sys_sendmsg_fd((int)a0, compat_uptr(a1), a[2] | MSG_CMSG_COMPAT);
	case SYS_RECVMSG:
		if (a[2] & MSG_CMSG_COMPAT)
			return -EINVAL;
		return ___sys_recvmsg_fd((int)a0, compat_uptr(a1), a[2] | MSG_CMSG_COMPAT);
	case SYS_RECVMMSG:
		if (a[3] & MSG_CMSG_COMPAT)
			return -EINVAL;
		// The 32-bit entry is called because it converts the timeout; it adds MSG_CMSG_COMPAT
		// itself, so the flags are passed unchanged.
		return compat_sys_recvmmsg((int)a0, static_cast<struct compat_mmsghdr __user *>(compat_uptr(a1)),
					   a[2], a[3], compat_uptr(a[4]));
	case SYS_SENDMMSG:
		if (a[3] & MSG_CMSG_COMPAT)
			return -EINVAL;
		return ___sys_sendmmsg((int)a0, compat_uptr(a1), a[2], a[3] | MSG_CMSG_COMPAT);
	case SYS_ACCEPT4:
		return __sys_accept4((int)a0, static_cast<struct sockaddr __user *>(compat_uptr(a1)),
				     static_cast<int __user *>(compat_uptr(a[2])), (int)a[3]);
	}
	return -EINVAL;
}
