/*
 * The socket system calls: creation, naming, connecting, single messages
 * and the message calls with their batches, the option calls, shutdown;
 * the socket-address transfer between programs and the kernel; and the
 * in-kernel calls for kernel code that owns a socket.
 *
 * Every call resolves its descriptor first (a bad descriptor wins over a
 * bad address) and drops the lookup's file reference on every exit.
 */
#include <varno/audit.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/sock_opts.h>
#include <varno/net_namespace.h>
#include <varno/nsproxy.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/security.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/uio.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/timekeeping.h>
#include <varno/time64.h>
#include <varno/poll.h>
#include <varno/mm.h>
#include <varno/export.h>
#include <asm/current.h>
#include "socket_internal.h"

// Turns calls from programs into calls on a socket's ops table. A typical path wraps the
// descriptor in SockFd, copies the arguments into kernel memory, asks the security hook and then
// runs the family's operation, whose results go back through move_addr_to_user and put_user.
// Single messages and batches share ___sys_sendmsg and ___sys_recvmsg, with MSG_CMSG_COMPAT
// choosing the layout of the user's header and the batch loops carrying state from one message to
// the next. Where a new socket gets a descriptor, fd_install comes last, because from then on
// other threads can use or close the file.
void fput_light_sock(struct socket *sock, int fput_needed)
{
	// Nonzero only when sockfd_lookup_light took a file reference; with an unshared descriptor
	// table it takes none, and an fput here would drop one that belongs to the table.
	if (fput_needed)
		fput(sock->file);
}

namespace {

/* Holds a light lookup's socket and drops its file reference on every exit. */
class SockFd {
public:
	// The lookup writes fput_needed_ as well as returning the socket. It also stores -EBADF in
	// *err before it knows the outcome, so after a successful lookup err still holds that value
	// and must be set again before it is returned.
	SockFd(int fd, int *err) : sock_(sockfd_lookup_light(fd, err, &fput_needed_)) {}
	~SockFd()
	{
		// A failed lookup has already dropped whatever it took, so a null socket leaves nothing to
		// release.
		if (sock_)
			fput_light_sock(sock_, fput_needed_);
	}
	// A copy would drop the same file reference a second time.
	SockFd(const SockFd &) = delete;
	SockFd &operator=(const SockFd &) = delete;
	struct socket *get() const { return sock_; }

private:
	// Must stay declared before sock_: members are initialized in declaration order, and the
	// lookup that initializes sock_ fills this one in. The other way round, the 0 would overwrite
	// the lookup's answer and the reference would leak.
	int fput_needed_ = 0;
	struct socket *sock_;
};

/* Look the socket up and run op(socket) on it; the lookup's error otherwise. */
template <typename Op>
long with_sock(int fd, Op op)
{
	int err;
	SockFd s(fd, &err);

	// err is read only when the lookup failed, the case in which sockfd_lookup_light has set it to
	// the reason.
	return s.get() ? op(s.get()) : err;
}

} // namespace

/* ---- socket addresses ---- */

int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr)
{
	// The sign is tested before the cast. This bound is what lets callers pass a sockaddr_storage
	// on their stack without checking the length themselves.
	if (ulen < 0 || (size_t)ulen > sizeof(struct sockaddr_storage))
		return -EINVAL;
	// Nothing is written to kaddr for a zero length, so whoever receives the address has to go by
	// the length and not by the contents.
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, (unsigned long)ulen))
		return -EFAULT;
	// The audit result becomes the return value, which is why callers test for a negative result
	// after a copy that itself succeeded.
	return audit_sockaddr(ulen, kaddr);
}

/* Copy at most the user's room; the full length is written back so a short buffer shows. */
int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void __user *uaddr,
		      int __user *ulen)
{
	int err;
	int len;

	// klen comes from the family, not from the program: a larger value would mean the kernel's own
	// buffer had been overrun. A negative one is caught too, since the cast makes it huge.
	BUG_ON((size_t)klen > sizeof(struct sockaddr_storage));
	err = get_user(len, ulen);
	if (err)
		return err;
	// With room for 8 bytes and a 16-byte address, len becomes 8, the first 8 bytes are copied and
	// 16 is written back. A room of 0 copies nothing but still reports 16.
	if (len > klen)
		len = klen;
	// The signed comparison above leaves a negative room as it is, so it has to be refused here
	// before the cast to unsigned long in the copy.
	if (len < 0)
		return -EINVAL;
	if (len) {
		if (audit_sockaddr(klen, kaddr))
			return -ENOMEM;
		if (copy_to_user(uaddr, kaddr, (unsigned long)len))
			return -EFAULT;
	}
	return put_user(klen, ulen);
}

/* ---- creation ---- */

/* The flags socket, socketpair and accept4 take beside the type. */
static bool sock_flags_valid(int flags)
{
	// Any bit outside the two leaves a nonzero remainder, so an unknown flag is refused rather
	// than ignored.
	return !(flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK));
}

int __sys_socket(int family, int type, int protocol)
{
	struct socket *sock;
	// The type argument carries two things: SOCK_STREAM | SOCK_CLOEXEC splits into flags
	// SOCK_CLOEXEC here and type SOCK_STREAM below. The flags must be taken before type is masked.
	int flags = type & ~SOCK_TYPE_MASK;
	int retval;

	// The SOCK_ flags are handed unchanged to code that expects the O_ ones, so the values have to
	// be equal.
	static_assert(SOCK_CLOEXEC == O_CLOEXEC && SOCK_NONBLOCK == O_NONBLOCK);
	if (!sock_flags_valid(flags))
		return -EINVAL;
	type &= SOCK_TYPE_MASK;

	retval = sock_create(family, type, protocol, &sock);
	if (retval < 0)
		return retval;
	// On success the descriptor owns the file and the file owns the socket. On failure the socket
	// still has no file, so sock_release frees it completely.
	retval = sock_map_fd(sock, flags & (O_CLOEXEC | O_NONBLOCK));
	if (retval < 0)
		sock_release(sock);
	return retval;
}

SYSCALL_DEFINE3(socket, int, family, int, type, int, protocol)
{
	return __sys_socket(family, type, protocol);
}

int __sys_socketpair(int family, int type, int protocol, int __user *usockvec)
{
	struct socket *sock1, *sock2;
	int fd1, fd2, err;
	struct file *newfile1, *newfile2;
	int flags = type & ~SOCK_TYPE_MASK;

	if (!sock_flags_valid(flags))
		return -EINVAL;
	type &= SOCK_TYPE_MASK;

	err = sock_create(family, type, protocol, &sock1);
	if (err < 0)
		goto out;
	err = sock_create(family, type, protocol, &sock2);
	if (err < 0)
		goto out_release_1;
	// The two sockets are joined before any descriptor or file exists, so a family that refuses
	// costs only the two releases.
	err = sock1->ops->socketpair(sock1, sock2);
	if (err < 0)
		goto out_release_both;

	// Reserving a number does not make it usable: until fd_install a lookup of it finds no file,
	// and put_unused_fd can still hand it back.
	fd1 = get_unused_fd_flags((unsigned int)flags);
	if (unlikely(fd1 < 0)) {
		err = fd1;
		goto out_release_both;
	}
	fd2 = get_unused_fd_flags((unsigned int)flags);
	if (unlikely(fd2 < 0)) {
		err = fd2;
		goto out_put_unused_1;
	}

	newfile1 = sock_alloc_file(sock1, flags, nullptr);
	if (IS_ERR(newfile1)) {
		err = (int)PTR_ERR(newfile1);
		goto out_put_unused_both;
	}
	newfile2 = sock_alloc_file(sock2, flags, nullptr);
	if (IS_ERR(newfile2)) {
		err = (int)PTR_ERR(newfile2);
		goto out_fput_1;
	}

	// The numbers are copied out before the files are installed. If the copy faults, everything
	// can still be undone; after installation another thread might already be using the
	// descriptors.
	err = put_user(fd1, &usockvec[0]);
	if (err)
		goto out_fput_both;
	err = put_user(fd2, &usockvec[1]);
	if (err)
		goto out_fput_both;

	audit_fd_pair(fd1, fd2);
	// From here nothing may fail: each file now belongs to the descriptor table, and this function
	// must not drop it.
	fd_install((unsigned int)fd1, newfile1);
	fd_install((unsigned int)fd2, newfile2);
	return 0;

	/* A file releases its socket when it goes; only the fileless ones are released directly. */
out_fput_both:
	// Dropping a file runs sock_close, which releases its socket. Falling through to the release
	// labels would release both sockets twice, hence the jump to out.
	fput(newfile2);
	fput(newfile1);
	put_unused_fd((unsigned int)fd2);
	put_unused_fd((unsigned int)fd1);
	goto out;
// Here sock1 has a file and sock2 has none, so the first goes with its file and the second is
// released directly.
out_fput_1:
	fput(newfile1);
	put_unused_fd((unsigned int)fd2);
	put_unused_fd((unsigned int)fd1);
	sock_release(sock2);
	goto out;
// From this label down the steps fall through, undoing the set-up in reverse order. Each label is
// entered with exactly the resources below it still held.
out_put_unused_both:
	put_unused_fd((unsigned int)fd2);
out_put_unused_1:
	put_unused_fd((unsigned int)fd1);
out_release_both:
	sock_release(sock2);
out_release_1:
	sock_release(sock1);
out:
	return err;
}

SYSCALL_DEFINE4(socketpair, int, family, int, type, int, protocol, int __user *, usockvec)
{
	return __sys_socketpair(family, type, protocol, usockvec);
}

/* ---- naming, listening, connecting ---- */

/* Look the socket up, copy the address in, then op(socket, address). */
template <typename Op>
static int with_kernel_addr(int fd, struct sockaddr __user *uaddr, int addrlen, Op op)
{
	struct sockaddr_storage address;
	int err;
	SockFd s(fd, &err);

	if (!s.get())
		return err;
	// A result of 0 with addrlen 0 leaves address unfilled, and op still runs. The address lives
	// on this stack frame, so op may use it only until it returns.
	err = move_addr_to_kernel(uaddr, addrlen, &address);
	if (err < 0)
		return err;
	return op(s.get(), (struct sockaddr *)&address);
}

int __sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen)
{
	return with_kernel_addr(fd, umyaddr, addrlen, [&](struct socket *sock, struct sockaddr *addr) {
		// addrlen has passed move_addr_to_kernel by now, so both the hook and the family see a
		// length between 0 and the size of sockaddr_storage.
		int err = security_socket_bind(sock, addr, addrlen);

		return err ?: sock->ops->bind(sock, addr, addrlen);
	});
}

SYSCALL_DEFINE3(bind, int, fd, struct sockaddr __user *, umyaddr, int, addrlen)
{
	return __sys_bind(fd, umyaddr, addrlen);
}

int __sys_listen(int fd, int backlog)
{
	int err;
	SockFd s(fd, &err);
	struct socket *sock = s.get();

	if (!sock)
		return err;
	/* Compared unsigned: a negative backlog also becomes the ceiling. */
	int somaxconn = sock_net(sock->sk)->core.sysctl_somaxconn;
	// With a ceiling of 128, a backlog of -1 reads as 4294967295 and becomes 128, while 0 and 50
	// pass unchanged.
	if ((unsigned int)backlog > (unsigned int)somaxconn)
		backlog = somaxconn;
	err = security_socket_listen(sock, backlog);
	if (err)
		return err;
	return sock->ops->listen(sock, backlog);
}

SYSCALL_DEFINE2(listen, int, fd, int, backlog)
{
	return __sys_listen(fd, backlog);
}

int __sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen,
		  int flags)
{
	struct socket *newsock;
	struct file *newfile;
	int err, len, newfd;
	struct sockaddr_storage address;

	if (!sock_flags_valid(flags))
		return -EINVAL;

	SockFd s(fd, &err);
	struct socket *sock = s.get();

	if (!sock)
		return err;

	newsock = sock_alloc();
	if (!newsock)
		return -ENFILE;
	// Type and operations are copied from the listening socket because no family create routine
	// runs for this one; accept below attaches the protocol side.
	newsock->type = sock->type;
	newsock->ops = sock->ops;
	/* The new socket holds the operations' module like any other. */
	__module_get(newsock->ops->owner);

	newfd = get_unused_fd_flags((unsigned int)flags);
	if (unlikely(newfd < 0)) {
		// With ops already set, sock_release calls the family's release and drops the module
		// reference taken above, so that reference needs no separate put.
		sock_release(newsock);
		return newfd;
	}
	// The name is taken from the listening socket since newsock has no sk yet; given a null name,
	// sock_alloc_file would fall back to an empty one.
	newfile = sock_alloc_file(newsock, flags, sock->sk->sk_prot_creator->name);
	if (IS_ERR(newfile)) {
		put_unused_fd((unsigned int)newfd);
		sock_release(newsock);
		return (int)PTR_ERR(newfile);
	}

	err = security_socket_accept(sock, newsock);
	if (err)
		goto out_fd;
	// Whether accept waits depends on the listening file's O_NONBLOCK. The flags argument applies
	// only to the new descriptor and its file.
	err = sock->ops->accept(sock, newsock, (int)sock->file->f_flags);
	if (err < 0)
		goto out_fd;

	// Without an address buffer the peer is not looked up and upeer_addrlen is not touched.
	if (upeer_sockaddr) {
		if (newsock->ops->getname(newsock, (struct sockaddr *)&address, &len, 2) < 0) {
			err = -ECONNABORTED;
			goto out_fd;
		}
		// A fault here comes after the connection was accepted: the error path drops the new file,
		// which closes that connection, and the program gets the error.
		err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
		if (err < 0)
			goto out_fd;
	}

	fd_install((unsigned int)newfd, newfile);
	return newfd;

out_fd:
	// The file owns newsock by now, so dropping it is enough; a sock_release as well would release
	// the socket twice.
	fput(newfile);
	put_unused_fd((unsigned int)newfd);
	return err;
}

SYSCALL_DEFINE4(accept4, int, fd, struct sockaddr __user *, upeer_sockaddr, int __user *,
		upeer_addrlen, int, flags)
{
	return __sys_accept4(fd, upeer_sockaddr, upeer_addrlen, flags);
}

SYSCALL_DEFINE3(accept, int, fd, struct sockaddr __user *, upeer_sockaddr, int __user *,
		upeer_addrlen)
{
	return __sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

int __sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen)
{
	return with_kernel_addr(fd, uservaddr, addrlen, [&](struct socket *sock, struct sockaddr *addr) {
		int err = security_socket_connect(sock, addr, addrlen);

		/* A non-blocking file connects without waiting. */
		return err ?: sock->ops->connect(sock, addr, addrlen, (int)sock->file->f_flags);
	});
}

SYSCALL_DEFINE3(connect, int, fd, struct sockaddr __user *, uservaddr, int, addrlen)
{
	return __sys_connect(fd, uservaddr, addrlen);
}

/* getsockname (peer 0) and getpeername (peer 1). */
static int sys_getname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len,
		       int peer)
{
	struct sockaddr_storage address;
	int len, err;
	SockFd s(fd, &err);
	struct socket *sock = s.get();

	if (!sock)
		return err;
	err = peer ? security_socket_getpeername(sock) : security_socket_getsockname(sock);
	if (err)
		return err;
	// Any nonzero result counts as failure here, so a family's getname has to return 0 on success
	// and give the length through len.
	err = sock->ops->getname(sock, (struct sockaddr *)&address, &len, peer);
	if (err)
		return err;
	return move_addr_to_user(&address, len, usockaddr, usockaddr_len);
}

int __sys_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len)
{
	return sys_getname(fd, usockaddr, usockaddr_len, 0);
}

SYSCALL_DEFINE3(getsockname, int, fd, struct sockaddr __user *, usockaddr, int __user *,
		usockaddr_len)
{
	return __sys_getsockname(fd, usockaddr, usockaddr_len);
}

int __sys_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len)
{
	return sys_getname(fd, usockaddr, usockaddr_len, 1);
}

SYSCALL_DEFINE3(getpeername, int, fd, struct sockaddr __user *, usockaddr, int __user *,
		usockaddr_len)
{
	return __sys_getpeername(fd, usockaddr, usockaddr_len);
}

/* ---- single messages ---- */

int __sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags,
		 struct sockaddr __user *addr, int addr_len)
{
	struct sockaddr_storage address;
	struct msghdr msg = {};
	struct iovec iov;
	int err;

	// Done before the lookup, so a failure has no file reference to drop. msg_iter refers to iov,
	// which therefore has to live as long as the send.
	err = import_single_range(WRITE, buff, len, &iov, &msg.msg_iter);
	if (unlikely(err))
		return err;

	SockFd s(fd, &err);
	struct socket *sock = s.get();

	if (!sock)
		return err;
	// With no address msg_name stays null from the zeroed header, which leaves the destination to
	// the family, such as the connected peer.
	if (addr) {
		err = move_addr_to_kernel(addr, addr_len, &address);
		if (err < 0)
			return err;
		msg.msg_name = (struct sockaddr *)&address;
		msg.msg_namelen = addr_len;
	}
	// The file's non-blocking mode is turned into a flag of this one message, because the family's
	// sendmsg gets the message and not the file's flags.
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	msg.msg_flags = flags;
	return sock_sendmsg(sock, &msg);
}

SYSCALL_DEFINE6(sendto, int, fd, void __user *, buff, size_t, len, unsigned int, flags,
		struct sockaddr __user *, addr, int, addr_len)
{
	return __sys_sendto(fd, buff, len, flags, addr, addr_len);
}

int __sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags,
		   struct sockaddr __user *addr, int __user *addr_len)
{
	struct sockaddr_storage address;
	struct msghdr msg = {};
	struct iovec iov;
	int err, err2;

	err = import_single_range(READ, ubuf, size, &iov, &msg.msg_iter);
	if (unlikely(err))
		return err;

	SockFd s(fd, &err);
	struct socket *sock = s.get();

	if (!sock)
		return err;
	/* The family stores the sender's address length here. */
	msg.msg_name = addr ? (struct sockaddr *)&address : nullptr;
	msg.msg_namelen = 0;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = sock_recvmsg(sock, &msg, (int)flags);
	// A zero-length result still reports the sender, since an empty datagram has one. If the
	// address cannot be copied out, that error replaces the byte count.
	if (err >= 0 && addr) {
		err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
		if (err2 < 0)
			err = err2;
	}
	return err;
}

SYSCALL_DEFINE6(recvfrom, int, fd, void __user *, ubuf, size_t, size, unsigned int, flags,
		struct sockaddr __user *, addr, int __user *, addr_len)
{
	return __sys_recvfrom(fd, ubuf, size, flags, addr, addr_len);
}

/* ---- options and shutdown ---- */

int __sys_setsockopt(int fd, int level, int optname, char __user *optval, int optlen)
{
	int err;

	// Has to come before the casts below, where -1 would turn into a length of 4294967295.
	if (optlen < 0)
		return -EINVAL;

	SockFd s(fd, &err);
	struct socket *sock = s.get();

	if (!sock)
		return err;
	err = security_socket_setsockopt(sock, level, optname);
	if (err)
		return err;
	// Options at the SOL_SOCKET level are common to all families and handled in one place; other
	// levels go to the socket's own operations.
	if (level == SOL_SOCKET)
		return sock_setsockopt(sock, level, optname, optval, (unsigned int)optlen);
	return sock->ops->setsockopt(sock, level, optname, optval, (unsigned int)optlen);
}

SYSCALL_DEFINE5(setsockopt, int, fd, int, level, int, optname, char __user *, optval, int, optlen)
{
	return __sys_setsockopt(fd, level, optname, optval, optlen);
}

int __sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen)
{
	return (int)with_sock(fd, [&](struct socket *sock) {
		int err = security_socket_getsockopt(sock, level, optname);

		if (err)
			return err;
		if (level == SOL_SOCKET)
			return sock_getsockopt(sock, level, optname, optval, optlen);
		return sock->ops->getsockopt(sock, level, optname, optval, optlen);
	});
}

SYSCALL_DEFINE5(getsockopt, int, fd, int, level, int, optname, char __user *, optval, int __user *,
		optlen)
{
	return __sys_getsockopt(fd, level, optname, optval, optlen);
}

int __sys_shutdown(int fd, int how)
{
	return (int)with_sock(fd, [&](struct socket *sock) {
		int err = security_socket_shutdown(sock, how);

		return err ?: sock->ops->shutdown(sock, how);
	});
}

SYSCALL_DEFINE2(shutdown, int, fd, int, how)
{
	return __sys_shutdown(fd, how);
}

/* ---- message headers ---- */

/*
 * The address of a message header: a negative length refused, a longer one
 * cut to 128 bytes; on receive (save_addr) the user's buffer is handed
 * back, on send the address is copied in.
 */
int msghdr_set_name(struct msghdr *kmsg, void __user *uname, int namelen,
		    struct sockaddr __user **save_addr)
{
	int err;

	// A null address forces the length to 0 whatever the header said, so a stray negative length
	// beside it is not an error.
	kmsg->msg_namelen = uname ? namelen : 0;
	if (kmsg->msg_namelen < 0)
		return -EINVAL;
	// A length of 200 is cut to 128 here, whereas move_addr_to_kernel called directly would refuse
	// it. The cut comes first, so that call does not fail on size.
	if ((size_t)kmsg->msg_namelen > sizeof(struct sockaddr_storage))
		kmsg->msg_namelen = sizeof(struct sockaddr_storage);

	if (save_addr)
		*save_addr = static_cast<struct sockaddr __user *>(uname);
	if (uname && kmsg->msg_namelen) {
		if (!save_addr) {
			err = move_addr_to_kernel(uname, kmsg->msg_namelen,
						  static_cast<struct sockaddr_storage *>(kmsg->msg_name));
			if (err < 0)
				return err;
		}
	} else {
		// Reached for a null address or a zero length. Clearing msg_name stops the family from
		// reading the caller's unfilled stack buffer as an address.
		kmsg->msg_name = nullptr;
		kmsg->msg_namelen = 0;
	}
	return 0;
}

int copy_msghdr_from_user(struct msghdr *kmsg, struct user_msghdr __user *umsg,
			  struct sockaddr __user **save_addr, struct iovec **iov)
{
	struct user_msghdr msg;
	int err;

	if (copy_from_user(&msg, umsg, sizeof(*umsg)))
		return -EFAULT;

	// This is still the program's pointer; ___sys_sendmsg replaces it with a kernel copy, while on
	// receive the family writes through it.
	kmsg->msg_control = msg.msg_control;
	kmsg->msg_controllen = msg.msg_controllen;
	kmsg->msg_flags = msg.msg_flags;
	err = msghdr_set_name(kmsg, msg.msg_name, msg.msg_namelen, save_addr);
	if (err < 0)
		return err;

	// Compared at full width before the cast to unsigned int below, which could otherwise cut a
	// huge count down to a small valid one.
	if (msg.msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	kmsg->msg_iocb = nullptr;
	// save_addr doubles as the direction: receive passes it, send does not. On return iov is null
	// if the caller's array was used and otherwise an allocation the caller must free.
	return import_iovec(save_addr ? READ : WRITE, msg.msg_iov, (unsigned int)msg.msg_iovlen,
			    UIO_FASTIOV, iov, &kmsg->msg_iter);
}

/* The user header of either layout: what the message calls read and write back. */
static int read_msghdr(struct msghdr *kmsg, void __user *umsg, unsigned int flags,
		       struct sockaddr __user **save_addr, struct iovec **iov)
{
	if (flags & MSG_CMSG_COMPAT)
		return get_compat_msghdr(kmsg, static_cast<struct compat_msghdr __user *>(umsg),
					 save_addr, iov);
	return copy_msghdr_from_user(kmsg, static_cast<struct user_msghdr __user *>(umsg), save_addr,
				     iov);
}

static long ___sys_sendmsg(struct socket *sock, void __user *umsg, struct msghdr *msg_sys,
			   unsigned int flags, struct used_address *used_address,
			   unsigned int allowed_msghdr_flags)
{
	struct sockaddr_storage address;
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	// Small control data stays on the stack. The alignment is needed because the bytes are read as
	// control headers, which begin with a size_t.
	unsigned char ctl[CMSG_STACK_BYTES] __aligned(sizeof(size_t));
	unsigned char *ctl_buf = ctl;
	size_t ctl_len;
	long err;

	msg_sys->msg_name = &address;
	err = read_msghdr(msg_sys, umsg, flags, nullptr, &iov);
	// No kfree here: iov may still point at iovstack, and import_iovec leaves no allocation behind
	// when it fails.
	if (err < 0)
		return err;

	err = -ENOBUFS;
	if (msg_sys->msg_controllen > INT_MAX_CONTROLLEN)
		goto out_freeiov;
	// The flags in the user's header count only as far as the caller allows: a batch admits
	// MSG_EOR per message, a single sendmsg admits none.
	flags |= (msg_sys->msg_flags & allowed_msghdr_flags);
	ctl_len = msg_sys->msg_controllen;
	if ((flags & MSG_CMSG_COMPAT) && ctl_len) {
		err = cmsghdr_from_user_compat_to_kern(msg_sys, sock->sk, ctl, sizeof(ctl));
		if (err)
			goto out_freeiov;
		// The conversion may have moved the data to a larger buffer, so both pointer and length
		// are read again; the cleanup below must free that buffer with its new size.
		ctl_buf = static_cast<unsigned char *>(msg_sys->msg_control);
		ctl_len = msg_sys->msg_controllen;
	} else if (ctl_len) {
		if (ctl_len > sizeof(ctl)) {
			// Charged to the socket's option memory, so sock_kfree_s has to be given the same
			// length to take the charge off again.
			ctl_buf = static_cast<unsigned char *>(sock_kmalloc(sock->sk, (int)ctl_len, GFP_KERNEL));
			if (!ctl_buf)
				goto out_freeiov;
		}
		err = -EFAULT;
		if (copy_from_user(ctl_buf, msg_sys->msg_control, ctl_len))
			goto out_freectl;
		msg_sys->msg_control = ctl_buf;
	}
	msg_sys->msg_flags = flags;
	if (sock->file->f_flags & O_NONBLOCK)
		msg_sys->msg_flags |= MSG_DONTWAIT;

	/* A batch asks the security module again only when the destination changes. */
	if (used_address && msg_sys->msg_name && used_address->name_len == (unsigned int)msg_sys->msg_namelen &&
	    !memcmp(&used_address->name, msg_sys->msg_name, used_address->name_len)) {
		// For destinations A, A, B the check runs for the first and third message only. Messages
		// without an address have a null msg_name and so go through the checked path each time.
		err = sock_sendmsg_nosec(sock, msg_sys);
		goto out_freectl;
	}
	err = sock_sendmsg(sock, msg_sys);
	// Recorded only after a successful send, so a destination the security module refused can
	// never match later.
	if (used_address && err >= 0) {
		used_address->name_len = (unsigned int)msg_sys->msg_namelen;
		if (msg_sys->msg_name)
			memcpy(&used_address->name, msg_sys->msg_name, used_address->name_len);
	}

out_freectl:
	if (ctl_buf != ctl)
		sock_kfree_s(sock->sk, ctl_buf, (int)ctl_len);
out_freeiov:
	kfree(iov);
	return err;
}

long ___sys_sendmsg_fd(int fd, void __user *msg, unsigned int flags)
{
	return with_sock(fd, [&](struct socket *sock) {
		struct msghdr msg_sys;

		return ___sys_sendmsg(sock, msg, &msg_sys, flags, nullptr, 0);
	});
}

long __sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags)
{
	return ___sys_sendmsg_fd(fd, msg, flags);
}

SYSCALL_DEFINE3(sendmsg, int, fd, struct user_msghdr __user *, msg, unsigned int, flags)
{
	// The bit says that the header has the compat layout. Only the compat entry may choose that,
	// so a native program that sets it is refused.
	if (flags & MSG_CMSG_COMPAT)
		return -EINVAL;
	return __sys_sendmsg(fd, msg, flags);
}

/* Where the result flags, control length and name length go in either layout. */
static unsigned int __user *msghdr_flags_ptr(void __user *umsg, unsigned int flags)
{
	if (flags & MSG_CMSG_COMPAT)
		return &static_cast<struct compat_msghdr __user *>(umsg)->msg_flags;
	return &static_cast<struct user_msghdr __user *>(umsg)->msg_flags;
}

static int __user *msghdr_namelen_ptr(void __user *umsg, unsigned int flags)
{
	if (flags & MSG_CMSG_COMPAT)
		return &static_cast<struct compat_msghdr __user *>(umsg)->msg_namelen;
	return &static_cast<struct user_msghdr __user *>(umsg)->msg_namelen;
}

static int put_msghdr_controllen(void __user *umsg, unsigned int flags, unsigned long used)
{
	if (flags & MSG_CMSG_COMPAT)
		return put_user((u32)used, &static_cast<struct compat_msghdr __user *>(umsg)->msg_controllen);
	return put_user(used, &static_cast<struct user_msghdr __user *>(umsg)->msg_controllen);
}

static long ___sys_recvmsg(struct socket *sock, void __user *umsg, struct msghdr *msg_sys,
			   unsigned int flags, int nosec)
{
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	// Start of the control area, kept to work out its use afterwards: a pointer moved from 0x1000
	// to 0x1018 means 24 bytes were written.
	unsigned long cmsg_ptr;
	int len;
	long err;
	struct sockaddr_storage addr;
	struct sockaddr __user *uaddr;

	msg_sys->msg_name = &addr;
	err = read_msghdr(msg_sys, umsg, flags, &uaddr, &iov);
	if (err < 0)
		return err;

	/* The families write their control messages through put_cmsg, which moves msg_control on. */
	cmsg_ptr = (unsigned long)msg_sys->msg_control;
	// Replaces the header's flags, which are output on receive. These two bits are kept because
	// the control-message code looks at them while it writes.
	msg_sys->msg_flags = flags & (MSG_CMSG_CLOEXEC | MSG_CMSG_COMPAT);
	// If the family stores no address, the length reported is then 0 and not the one the program
	// passed in.
	msg_sys->msg_namelen = 0;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = nosec ? sock_recvmsg_nosec(sock, msg_sys, (int)flags) : sock_recvmsg(sock, msg_sys, (int)flags);
	if (err < 0)
		goto out_freeiov;
	// The byte count is set aside because err is reused by the copies to the user below.
	len = (int)err;

	if (uaddr) {
		err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr, msghdr_namelen_ptr(umsg, flags));
		if (err < 0)
			goto out_freeiov;
	}
	// MSG_CMSG_COMPAT is internal to the kernel and is hidden from the program.
	err = put_user(msg_sys->msg_flags & ~MSG_CMSG_COMPAT, msghdr_flags_ptr(umsg, flags));
	if (err)
		goto out_freeiov;
	/* The control bytes the family wrote: how far it moved the control pointer. */
	err = put_msghdr_controllen(umsg, flags, (unsigned long)msg_sys->msg_control - cmsg_ptr);
	if (err)
		goto out_freeiov;
	err = len;

out_freeiov:
	kfree(iov);
	return err;
}

long ___sys_recvmsg_fd(int fd, void __user *msg, unsigned int flags)
{
	return with_sock(fd, [&](struct socket *sock) {
		struct msghdr msg_sys;

		return ___sys_recvmsg(sock, msg, &msg_sys, flags, 0);
	});
}

long __sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags)
{
	return ___sys_recvmsg_fd(fd, msg, flags);
}

SYSCALL_DEFINE3(recvmsg, int, fd, struct user_msghdr __user *, msg, unsigned int, flags)
{
	if (flags & MSG_CMSG_COMPAT)
		return -EINVAL;
	return __sys_recvmsg(fd, msg, flags);
}

/* ---- batches ---- */

/* The i-th entry of a batch and its msg_len field, in either layout. */
static void __user *mmsg_entry(void __user *mmsg, unsigned int i, unsigned int flags)
{
	// The cast comes before the addition because the entries of the two layouts differ in size.
	// This only computes a user address; nothing is read.
	if (flags & MSG_CMSG_COMPAT)
		return static_cast<struct compat_mmsghdr __user *>(mmsg) + i;
	return static_cast<struct mmsghdr __user *>(mmsg) + i;
}

static int put_mmsg_len(void __user *entry, unsigned int flags, unsigned int len)
{
	if (flags & MSG_CMSG_COMPAT)
		return put_user(len, &static_cast<struct compat_mmsghdr __user *>(entry)->msg_len);
	return put_user(len, &static_cast<struct mmsghdr __user *>(entry)->msg_len);
}

int ___sys_sendmmsg(int fd, void __user *mmsg, unsigned int vlen, unsigned int flags)
{
	int err, datagrams;
	struct msghdr msg_sys;
	struct used_address used_address;
	/* The last message goes without the batch bit, whoever set it: nothing follows it. */
	unsigned int oflags = flags & ~MSG_BATCH;

	// A longer batch is shortened without an error; the program learns of it from the count
	// returned.
	if (vlen > UIO_MAXIOV)
		vlen = UIO_MAXIOV;
	datagrams = 0;

	SockFd s(fd, &err);
	struct socket *sock = s.get();

	if (!sock)
		return err;

	/* The first message never matches. */
	used_address.name_len = UINT_MAX;
	// The lookup left -EBADF here, and with vlen 0 the loop never runs, so without this line an
	// empty batch would return that error.
	err = 0;
	flags |= MSG_BATCH;

	while ((unsigned int)datagrams < vlen) {
		void __user *entry = mmsg_entry(mmsg, (unsigned int)datagrams, flags);

		// With vlen 3, entries 0 and 1 carry MSG_BATCH and entry 2 does not. oflags still holds
		// MSG_CMSG_COMPAT, so the layout stays the same for put_mmsg_len.
		if ((unsigned int)datagrams == vlen - 1)
			flags = oflags;
		long sent = ___sys_sendmsg(sock, entry, &msg_sys, flags, &used_address, MSG_EOR);
		if (sent < 0) {
			err = (int)sent;
			break;
		}
		err = put_mmsg_len(entry, flags, (unsigned int)sent);
		if (err)
			break;
		++datagrams;
		/* A message sent only in part ends the batch. */
		if (msg_data_left(&msg_sys))
			break;
	}

	// Once something was sent the count wins and the error is dropped; a program that goes on from
	// the first unsent entry meets it again if it persists.
	if (datagrams != 0)
		return datagrams;
	return err;
}

int __sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags)
{
	return ___sys_sendmmsg(fd, mmsg, vlen, flags);
}

SYSCALL_DEFINE4(sendmmsg, int, fd, struct mmsghdr __user *, mmsg, unsigned int, vlen, unsigned int,
		flags)
{
	if (flags & MSG_CMSG_COMPAT)
		return -EINVAL;
	return __sys_sendmmsg(fd, mmsg, vlen, flags);
}

/* The codes by which an interrupted wait asks for its call to be made again. */
static bool restart_code(int err)
{
	return err == -ERESTARTSYS || err == -ERESTARTNOINTR || err == -ERESTARTNOHAND ||
	       err == -ERESTART_RESTARTBLOCK;
}

/* Takes a relative timeout (or none) and leaves the time left in it. */
int ___sys_recvmmsg(int fd, void __user *mmsg, unsigned int vlen, unsigned int flags,
		    struct timespec64 *timeout)
{
	int err = 0, datagrams;
	struct msghdr msg_sys;
	struct timespec64 end_time = {};

	// Turned into an absolute end time once, so that time spent on earlier messages counts against
	// the later ones.
	if (timeout && poll_select_set_timeout(&end_time, timeout->tv_sec, timeout->tv_nsec))
		return -EINVAL;
	datagrams = 0;

	SockFd s(fd, &err);
	struct socket *sock = s.get();

	if (!sock)
		return err;

	/* A pending error is reported before anything is received. */
	err = sock_error(sock->sk);
	if (err)
		return err;

	while ((unsigned int)datagrams < vlen) {
		void __user *entry = mmsg_entry(mmsg, (unsigned int)datagrams, flags);
		long got = ___sys_recvmsg(sock, entry, &msg_sys, flags & ~MSG_WAITFORONE, datagrams);

		if (got < 0) {
			err = (int)got;
			break;
		}
		err = put_mmsg_len(entry, flags, (unsigned int)got);
		if (err)
			break;
		++datagrams;

		/* After the first, take only what is already there. */
		if (flags & MSG_WAITFORONE)
			flags |= MSG_DONTWAIT;

		// The clock is read only after a message has arrived, so the timeout does not cut short a
		// receive that is still waiting. With 5 seconds given and a message after 2, the loop goes
		// on with 3 left.
		if (timeout) {
			struct timespec64 now;

			ktime_get_ts64(&now);
			*timeout = timespec64_sub(end_time, now);
			// Testing the seconds is enough: an overrun of 0.2 s is held as -1 s plus 800000000
			// ns. It is stored as zero so that the program never sees a negative time.
			if (timeout->tv_sec < 0) {
				timeout->tv_sec = timeout->tv_nsec = 0;
				break;
			}
			if (timeout->tv_nsec == 0 && timeout->tv_sec == 0)
				break;
		}
		/* Out-of-band data ends the batch. */
		if (msg_sys.msg_flags & MSG_OOB)
			break;
	}

	// Also reached when the time ran out or out-of-band data ended the loop, as neither sets err.
	if (err == 0)
		return datagrams;
	if (datagrams == 0)
		return err;
	/*
	 * Keep the error for the next call or an error query, unless it only
	 * said "nothing more" or that a signal cut the wait short: a restart
	 * code is no error of the socket, and no program may ever see one.
	 */
	if (err != -EAGAIN && !restart_code(err))
		sock->sk->sk_err = -err;
	return datagrams;
}

int __sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   struct timespec64 *timeout)
{
	return ___sys_recvmmsg(fd, mmsg, vlen, flags, timeout);
}

SYSCALL_DEFINE5(recvmmsg, int, fd, struct mmsghdr __user *, mmsg, unsigned int, vlen, unsigned int,
		flags, struct timespec __user *, timeout)
{
	int datagrams;
	struct timespec ts;
	struct timespec64 ts64;

	if (flags & MSG_CMSG_COMPAT)
		return -EINVAL;
	if (!timeout)
		return __sys_recvmmsg(fd, mmsg, vlen, flags, nullptr);
	if (copy_from_user(&ts, timeout, sizeof(ts)))
		return -EFAULT;
	// Copied field by field because the two structures need not have the same layout.
	ts64.tv_sec = ts.tv_sec;
	ts64.tv_nsec = ts.tv_nsec;
	datagrams = __sys_recvmmsg(fd, mmsg, vlen, flags, &ts64);
	// The time left is written back only if a message was received. If that copy fails, the count
	// is replaced by -EFAULT.
	if (datagrams > 0) {
		ts.tv_sec = ts64.tv_sec;
		ts.tv_nsec = ts64.tv_nsec;
		if (copy_to_user(timeout, &ts, sizeof(ts)))
			datagrams = -EFAULT;
	}
	return datagrams;
}

/* ---- in-kernel calls: no descriptor, no security check ---- */

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
	return sock->ops->bind(sock, addr, addrlen);
}
EXPORT_SYMBOL(kernel_bind);

int kernel_listen(struct socket *sock, int backlog)
{
	// Unlike the system call, this does not limit the backlog to the namespace's somaxconn.
	return sock->ops->listen(sock, backlog);
}
EXPORT_SYMBOL(kernel_listen);

int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	struct sock *sk = sock->sk;
	int err;

	// On failure sock_create_lite has stored null in *newsock, so the caller is not left with a
	// stale pointer.
	err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
	if (err < 0)
		return err;
	err = sock->ops->accept(sock, *newsock, flags);
	if (err < 0) {
		// The new socket's ops are still null here, so sock_release frees the inode without
		// dropping a module reference that was never taken.
		sock_release(*newsock);
		*newsock = nullptr;
		return err;
	}
	(*newsock)->ops = sock->ops;
	// Balances the module_put in sock_release. The listening socket already holds the module, so
	// it cannot go away before this reference is taken.
	__module_get((*newsock)->ops->owner);
	return err;
}
EXPORT_SYMBOL(kernel_accept);

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
	return sock->ops->connect(sock, addr, addrlen, flags);
}
EXPORT_SYMBOL(kernel_connect);

int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
	return sock->ops->getname(sock, addr, addrlen, 0);
}
EXPORT_SYMBOL(kernel_getsockname);

int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
	return sock->ops->getname(sock, addr, addrlen, 1);
}
EXPORT_SYMBOL(kernel_getpeername);

int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	// These handlers also serve the system call and take user pointers; optval and optlen are
	// kernel pointers here, hence the detour through with_kernel_ds.
	if (level == SOL_SOCKET)
		return with_kernel_ds([&] { return sock_getsockopt(sock, level, optname, optval, optlen); });
	return with_kernel_ds([&] { return sock->ops->getsockopt(sock, level, optname, optval, optlen); });
}
EXPORT_SYMBOL(kernel_getsockopt);

int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
	if (level == SOL_SOCKET)
		return with_kernel_ds([&] { return sock_setsockopt(sock, level, optname, optval, optlen); });
	return with_kernel_ds([&] { return sock->ops->setsockopt(sock, level, optname, optval, optlen); });
}
EXPORT_SYMBOL(kernel_setsockopt);

int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	// sendpage is optional in the ops table; a family without it is served by sock_no_sendpage, so
	// callers need not test for it.
	if (sock->ops->sendpage)
		return (int)sock->ops->sendpage(sock, page, offset, size, flags);
	return sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(kernel_sendpage);

int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg)
{
	return with_kernel_ds([&] { return sock->ops->ioctl(sock, (unsigned int)cmd, arg); });
}
EXPORT_SYMBOL(kernel_sock_ioctl);

int kernel_sock_shutdown(struct socket *sock, int how)
{
	return sock->ops->shutdown(sock, how);
}
EXPORT_SYMBOL(kernel_sock_shutdown);
