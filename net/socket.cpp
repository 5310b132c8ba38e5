/*
 * The socket layer: socket objects on the internal "sockfs" file system,
 * the registry of address families, socket creation and release, the socket
 * file operations that hand reads, writes and polls to the family, the two
 * routines every message passes through, and the asynchronous
 * (signal-driven I/O) notice of a socket's readers and writers.
 *
 * A socket is the inode of a sockfs file with its `socket` record placed in
 * front of it in one allocation. Programs get a file on it at once; kernel
 * users keep it without one.
 */
#include <varno/ptp_classify.h>
#include <varno/netdevice.h>
#include <varno/net.h>
#include <varno/net_utils.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/net_namespace.h>
#include <varno/netfilter.h>
#include <varno/skbuff.h>
#include <varno/nsproxy.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/rw.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/xattr.h>
#include <varno/splice.h>
#include <varno/poll.h>
#include <net/busy_poll.h>
#include <varno/fcntl.h>
#include <varno/signal.h>
#include <varno/security.h>
#include <varno/lsm_hooks.h>
#include <varno/module.h>
#include <varno/kmod.h>
#include <varno/cred.h>
#include <varno/slab.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/ratelimit.h>
#include <varno/string.h>
#include <varno/bitops.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/lock_guard.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/uaccess.h>
#include <varno/mm.h>
#include <asm/current.h>
#include <uapi/varno/poll.h>
#include <uapi/varno/ioctls.h>
#include "socket_internal.h"

#define SOCKFS_MAGIC 0x534F434B

/* The socket and its inode in one allocation: each is found from the other. */
struct socket_alloc {
	struct socket socket;
	struct inode vfs_inode;
};

namespace {

/* Families by number; read under RCU, changed under net_family_lock. */
constinit const struct net_proto_family *net_families[NPROTO];
constinit DEFINE_SPINLOCK(net_family_lock);

constinit struct vfsmount *sock_mnt;
constinit struct kmem_cache *sock_inode_cachep;

DEFINE_PER_CPU(int, sockets_in_use);

} // namespace

struct socket *SOCKET_I(struct inode *inode)
{
	return &container_of(inode, struct socket_alloc, vfs_inode)->socket;
}

struct inode *SOCK_INODE(struct socket *socket)
{
	return &container_of(socket, struct socket_alloc, socket)->vfs_inode;
}

int sock_wake_async(struct socket_wq *wq, int how, int band)
{
	if (!wq || !wq->fasync_list)
		return -1;

	switch (how) {
	case SOCK_WAKE_WAITD:
		/* A reader already waits: it will see the data without a signal. */
		if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags))
			break;
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_SPACE:
		/* Once per sender that found no room. */
		if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags))
			break;
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_IO:
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&wq->fasync_list, SIGURG, band);
		break;
	}
	return 0;
}
EXPORT_SYMBOL(sock_wake_async);

/* ---- the socket file system ---- */

namespace {

struct inode *sock_alloc_inode(struct super_block *sb)
{
	auto *ei = static_cast<struct socket_alloc *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));

	if (!ei)
		return nullptr;
	auto *wq = static_cast<struct socket_wq *>(kmalloc(sizeof(struct socket_wq), GFP_KERNEL));
	if (!wq) {
		kmem_cache_free(sock_inode_cachep, ei);
		return nullptr;
	}
	init_waitqueue_head(&wq->wait);
	wq->fasync_list = nullptr;
	wq->flags = 0;
	ei->socket.wq = wq;

	ei->socket.state = SS_UNCONNECTED;
	ei->socket.flags = 0;
	ei->socket.ops = nullptr;
	ei->socket.sk = nullptr;
	ei->socket.file = nullptr;
	return &ei->vfs_inode;
}

/* Pollers and callbacks may still look at the wait record: it goes after a grace period. */
void sock_destroy_inode(struct inode *inode)
{
	struct socket_alloc *ei = container_of(inode, struct socket_alloc, vfs_inode);

	kfree_rcu(ei->socket.wq, rcu);
	kmem_cache_free(sock_inode_cachep, ei);
}

void init_once(void *foo)
{
	auto *ei = static_cast<struct socket_alloc *>(foo);

	inode_init_once(&ei->vfs_inode);
}

constinit const struct super_operations sockfs_ops = {
	.alloc_inode = sock_alloc_inode,
	.destroy_inode = sock_destroy_inode,
	.statfs = simple_statfs,
};

/* A socket's path reads "socket:[inode]". */
char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "socket:[%lu]", d_inode(dentry)->i_ino);
}

constinit const struct dentry_operations sockfs_dentry_operations = {
	.d_dname = sockfs_dname,
};

#define XATTR_SOCKPROTONAME_SUFFIX "sockprotoname"
#define XATTR_NAME_SOCKPROTONAME (XATTR_SYSTEM_PREFIX XATTR_SOCKPROTONAME_SUFFIX)

/* The protocol name given when the file was made, with its terminating zero. */
int sockfs_xattr_get(const struct xattr_handler *handler, struct dentry *dentry,
		     struct inode *inode, const char *suffix, void *value, size_t size)
{
	if (value) {
		if (dentry->d_name.len + 1 > size)
			return -ERANGE;
		memcpy(value, dentry->d_name.name, dentry->d_name.len + 1);
	}
	return (int)dentry->d_name.len + 1;
}

constinit const struct xattr_handler sockfs_xattr_handler = {
	.name = XATTR_NAME_SOCKPROTONAME,
	.get = sockfs_xattr_get,
};

/* The security module decides before a handler is reached; nothing gets past it to here. */
int sockfs_security_xattr_set(const struct xattr_handler *handler, struct dentry *dentry,
			      struct inode *inode, const char *suffix, const void *value,
			      size_t size, int flags)
{
	return -EAGAIN;
}

constinit const struct xattr_handler sockfs_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.set = sockfs_security_xattr_set,
};

constinit const struct xattr_handler *sockfs_xattr_handlers[] = {
	&sockfs_xattr_handler,
	&sockfs_security_xattr_handler,
	nullptr,
};

/* The security module's names, then "system.sockprotoname". */
ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	ssize_t len;
	ssize_t used = 0;

	len = security_inode_listsecurity(d_inode(dentry), buffer, size);
	if (len < 0)
		return len;
	used += len;
	if (buffer) {
		if (size < (size_t)used)
			return -ERANGE;
		buffer += len;
	}

	len = (ssize_t)sizeof(XATTR_NAME_SOCKPROTONAME);
	used += len;
	if (buffer) {
		if (size < (size_t)used)
			return -ERANGE;
		memcpy(buffer, XATTR_NAME_SOCKPROTONAME, (size_t)len);
	}
	return used;
}

constinit const struct inode_operations sockfs_inode_ops = {
	.listxattr = sockfs_listxattr,
};

struct dentry *sockfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
			    void *data)
{
	return mount_pseudo_xattr(fs_type, "socket:", &sockfs_ops, sockfs_xattr_handlers,
				  &sockfs_dentry_operations, SOCKFS_MAGIC);
}

struct file_system_type sock_fs_type = {
	.name = "sockfs",
	.mount = sockfs_mount,
	.kill_sb = kill_anon_super,
};

} // namespace

/* A new socket without a file: an inode of sockfs owned by the caller's file-system ids. */
struct socket *sock_alloc(void)
{
	struct inode *inode = new_inode_pseudo(sock_mnt->mnt_sb);

	if (!inode)
		return nullptr;
	struct socket *sock = SOCKET_I(inode);

	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFSOCK | S_IRWXUGO;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_op = &sockfs_inode_ops;
	this_cpu_add(sockets_in_use, 1);
	return sock;
}
EXPORT_SYMBOL(sock_alloc);

/* Release the protocol side; a fileless socket goes with it, a file's socket when the file does. */
void sock_release(struct socket *sock)
{
	if (sock->ops) {
		struct module *owner = sock->ops->owner;

		sock->ops->release(sock);
		sock->ops = nullptr;
		module_put(owner);
	}
	if (sock->wq->fasync_list)
		pr_err("%s: fasync list not empty!\n", __func__);
	this_cpu_sub(sockets_in_use, 1);
	if (!sock->file) {
		iput(SOCK_INODE(sock));
		return;
	}
	sock->file = nullptr;
}
EXPORT_SYMBOL(sock_release);

int sock_inuse_get(void)
{
	int res = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		res += per_cpu(sockets_in_use, cpu);
	/* Counts move between processors while summed: a negative total reads as none. */
	return res < 0 ? 0 : res;
}

void socket_seq_show(struct seq_file *seq)
{
	seq_printf(seq, "sockets: used %d\n", sock_inuse_get());
}

/* ---- the socket file ---- */

static __always_inline int sock_sendmsg_nosec_checked(struct socket *sock, struct msghdr *msg)
{
	int ret = sock->ops->sendmsg(sock, msg, msg_data_left(msg));

	/* No family queues a send for later completion. */
	BUG_ON(ret == -EIOCBQUEUED);
	return ret;
}

/*
 * The security checks of every send and receive, in line: with no module's
 * check registered there is nothing to ask (the hooks' answer is then 0).
 */
static __always_inline int sendmsg_permission(struct socket *sock, struct msghdr *msg)
{
	if (unlikely(!list_empty(&security_hook_heads.socket_sendmsg)))
		return security_socket_sendmsg(sock, msg, (int)msg_data_left(msg));
	return 0;
}

static __always_inline int recvmsg_permission(struct socket *sock, struct msghdr *msg, int flags)
{
	if (unlikely(!list_empty(&security_hook_heads.socket_recvmsg)))
		return security_socket_recvmsg(sock, msg, (int)msg_data_left(msg), flags);
	return 0;
}

/* sock_sendmsg, inline in the file's write as sock_recvmsg is in its read. */
static __always_inline int __sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
	int err = sendmsg_permission(sock, msg);

	return err ?: sock_sendmsg_nosec_checked(sock, msg);
}

namespace {

/*
 * The message of a read or write on a socket's file: the iterator, no
 * address or control data, MSG_DONTWAIT for a non-blocking file. Each
 * field is set once rather than the whole header zeroed first, since the
 * iterator is copied in anyway.
 */
inline void file_iter_msg(struct msghdr *msg, const struct iov_iter *iter, const struct file *file)
{
	msg->msg_name = nullptr;
	msg->msg_namelen = 0;
	msg->msg_iter = *iter;
	msg->msg_control = nullptr;
	msg->msg_controllen = 0;
	msg->msg_flags = (file->f_flags & O_NONBLOCK) ? (unsigned int)MSG_DONTWAIT : 0U;
	msg->msg_iocb = nullptr;
}

/*
 * The iterator back to the file's caller, as the send or receive left it:
 * every field but its kind, which neither changes.
 */
inline void file_iter_back(struct iov_iter *iter, const struct iov_iter *moved)
{
	iter->iov_offset = moved->iov_offset;
	iter->count = moved->count;
	iter->iov = moved->iov;
	iter->nr_segs = moved->nr_segs;
}

ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	auto *sock = static_cast<struct socket *>(file->private_data);
	struct msghdr msg;
	ssize_t res;

	file_iter_msg(&msg, to, file);
	if (iocb->ki_pos != 0)
		return -ESPIPE;
	if (!iov_iter_count(to))
		return 0;
	res = sock_recvmsg(sock, &msg, (int)msg.msg_flags);
	file_iter_back(to, &msg.msg_iter);
	return res;
}

ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	auto *sock = static_cast<struct socket *>(file->private_data);
	struct msghdr msg;
	ssize_t res;

	file_iter_msg(&msg, from, file);
	if (iocb->ki_pos != 0)
		return -ESPIPE;
	if (sock->type == SOCK_SEQPACKET)
		msg.msg_flags |= MSG_EOR;
	res = __sock_sendmsg(sock, &msg);
	file_iter_back(from, &msg.msg_iter);
	return res;
}

unsigned int sock_poll(struct file *file, poll_table *wait)
{
	auto *sock = static_cast<struct socket *>(file->private_data);
	unsigned int busy_flag = 0;

	if (sock->sk && sk_can_busy_loop(sock->sk)) {
		busy_flag = POLL_BUSY_LOOP;
		/* Once, without waiting: the caller's own loop decides whether to poll again. */
		if (poll_requested_events(wait) & POLL_BUSY_LOOP)
			sk_busy_loop(sock->sk, 1);
	}
	return busy_flag | sock->ops->poll(file, sock, wait);
}

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return sock_ioctl_dispatch(file, cmd, arg);
}

long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return compat_sock_ioctl_dispatch(file, cmd, arg);
}

int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *sock = static_cast<struct socket *>(file->private_data);

	return sock->ops->mmap(file, sock, vma);
}

int sock_close(struct inode *inode, struct file *filp)
{
	sock_release(SOCKET_I(inode));
	return 0;
}

/* The fasync list and the protocol socket's SOCK_FASYNC change together, under the socket lock. */
int sock_fasync(int fd, struct file *filp, int on)
{
	auto *sock = static_cast<struct socket *>(filp->private_data);
	struct sock *sk = sock->sk;
	struct socket_wq *wq;

	if (!sk)
		return -EINVAL;
	lock_sock(sk);
	wq = sock->wq;
	fasync_helper(fd, filp, on, &wq->fasync_list);
	if (!wq->fasync_list)
		sock_reset_flag(sk, SOCK_FASYNC);
	else
		sock_set_flag(sk, SOCK_FASYNC);
	release_sock(sk);
	return 0;
}

ssize_t sock_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *ppos,
		      int more)
{
	auto *sock = static_cast<struct socket *>(file->private_data);
	int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;

	/* MSG_MORE and MSG_SENDPAGE_NOTLAST from the splice side pass through. */
	flags |= more;
	return kernel_sendpage(sock, page, offset, size, flags);
}

ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int flags)
{
	auto *sock = static_cast<struct socket *>(file->private_data);

	if (unlikely(!sock->ops->splice_read))
		return -EINVAL;
	return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

} // namespace

/* Reached by name from sock_from_file and the tests; reads and writes go to the family. */
extern "C" const struct file_operations socket_file_ops;
constinit const struct file_operations socket_file_ops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read_iter = sock_read_iter,
	.write_iter = sock_write_iter,
	.poll = sock_poll,
	.unlocked_ioctl = sock_ioctl,
	.compat_ioctl = compat_sock_ioctl,
	.mmap = sock_mmap,
	.release = sock_close,
	.fasync = sock_fasync,
	.sendpage = sock_sendpage,
	.splice_write = generic_splice_sendpage,
	.splice_read = sock_splice_read,
};

/*
 * The socket's file, named after its protocol. On failure the inode keeps
 * one reference more than the path dropped, so the caller's sock_release
 * still frees it.
 */
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
	struct qstr name = {};
	struct path path;
	struct file *file;

	if (!dname)
		dname = sock->sk ? sock->sk->sk_prot_creator->name : "";
	name.name = reinterpret_cast<const unsigned char *>(dname);
	name.len = (u32)strlen(dname);
	path.dentry = d_alloc_pseudo(sock_mnt->mnt_sb, &name);
	if (unlikely(!path.dentry))
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	path.mnt = mntget(sock_mnt);

	d_instantiate(path.dentry, SOCK_INODE(sock));

	file = alloc_file(&path, FMODE_READ | FMODE_WRITE, &socket_file_ops);
	if (IS_ERR(file)) {
		ihold(d_inode(path.dentry));
		path_put(&path);
		return file;
	}
	sock->file = file;
	file->f_flags = O_RDWR | ((unsigned int)flags & O_NONBLOCK);
	file->private_data = sock;
	return file;
}
EXPORT_SYMBOL(sock_alloc_file);

int sock_map_fd(struct socket *sock, int flags)
{
	struct file *newfile;
	int fd = get_unused_fd_flags((unsigned int)flags);

	if (unlikely(fd < 0))
		return fd;
	newfile = sock_alloc_file(sock, flags, nullptr);
	if (likely(!IS_ERR(newfile))) {
		fd_install((unsigned int)fd, newfile);
		return fd;
	}
	put_unused_fd((unsigned int)fd);
	return (int)PTR_ERR(newfile);
}
EXPORT_SYMBOL(sock_map_fd);

struct socket *sock_from_file(struct file *file, int *err)
{
	if (file->f_op == &socket_file_ops)
		return static_cast<struct socket *>(file->private_data);
	*err = -ENOTSOCK;
	return nullptr;
}
EXPORT_SYMBOL(sock_from_file);

/* The socket of a descriptor with a file reference the caller drops (fput(sock->file)). */
struct socket *sockfd_lookup(int fd, int *err)
{
	struct file *file = fget((unsigned int)fd);
	struct socket *sock;

	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	sock = sock_from_file(file, err);
	if (!sock)
		fput(file);
	return sock;
}
EXPORT_SYMBOL(sockfd_lookup);

/* As sockfd_lookup, without a reference when the descriptor table is not shared. */
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed);
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
	struct fd f = fdget((unsigned int)fd);
	struct socket *sock;

	*err = -EBADF;
	if (f.file) {
		sock = sock_from_file(f.file, err);
		if (likely(sock)) {
			*fput_needed = (int)(f.flags & FDPUT_FPUT);
			return sock;
		}
		fdput(f);
	}
	return nullptr;
}

/* ---- the family registry ---- */

int sock_register(const struct net_proto_family *ops)
{
	int err;

	if (ops->family >= NPROTO) {
		pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	{
		SpinLock guard(net_family_lock);

		if (net_families[ops->family]) {
			err = -EEXIST;
		} else {
			rcu_assign_pointer(net_families[ops->family], ops);
			err = 0;
		}
	}
	pr_info("NET: Registered protocol family %d\n", ops->family);
	return err;
}
EXPORT_SYMBOL(sock_register);

/* After it returns no creation uses the family any more: its module may go. */
void sock_unregister(int family)
{
	BUG_ON(family < 0 || family >= NPROTO);
	{
		SpinLock guard(net_family_lock);

		RCU_INIT_POINTER(net_families[family], nullptr);
	}
	synchronize_rcu();
	pr_info("NET: Unregistered protocol family %d\n", family);
}
EXPORT_SYMBOL(sock_unregister);

/* ---- creation ---- */

int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern)
{
	int err;
	struct socket *sock;
	const struct net_proto_family *pf;

	if (family < 0 || family >= NPROTO)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;

	if (family == PF_INET && type == SOCK_PACKET) {
		static constinit bool warned = false;

		if (!warned) {
			warned = true;
			pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
		}
		family = PF_PACKET;
	}

	err = security_socket_create(family, type, protocol, kern);
	if (err)
		return err;

	sock = sock_alloc();
	if (!sock) {
		if (net_ratelimit())
			pr_warn("socket: no more sockets\n");
		return -ENFILE;
	}
	sock->type = (short)type;

	if (!READ_ONCE(net_families[family]))
		request_module("net-pf-%d", family);

	rcu_read_lock();
	pf = rcu_dereference(net_families[family]);
	err = -EAFNOSUPPORT;
	if (!pf)
		goto out_release;
	/* The family's module stays while its create routine runs. */
	if (!try_module_get(pf->owner))
		goto out_release;
	rcu_read_unlock();

	err = pf->create(net, sock, protocol, kern);
	if (err < 0)
		goto out_module_put;

	/* From here the socket pins its operations' module, not the family's. */
	if (!try_module_get(sock->ops->owner))
		goto out_module_busy;
	module_put(pf->owner);

	err = security_socket_post_create(sock, family, type, protocol, kern);
	if (err)
		goto out_sock_release;
	*res = sock;
	return 0;

out_module_busy:
	err = -EAFNOSUPPORT;
out_module_put:
	sock->ops = nullptr;
	module_put(pf->owner);
out_sock_release:
	sock_release(sock);
	return err;

out_release:
	rcu_read_unlock();
	goto out_sock_release;
}
EXPORT_SYMBOL(__sock_create);

int sock_create(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}
EXPORT_SYMBOL(sock_create);

int sock_create_kern(struct net *net, int family, int type, int protocol, struct socket **res)
{
	return __sock_create(net, family, type, protocol, res, 1);
}
EXPORT_SYMBOL(sock_create_kern);

/* A bare socket for an accept made inside the kernel: the caller sets its operations. */
int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
	int err;
	struct socket *sock = nullptr;

	err = security_socket_create(family, type, protocol, 1);
	if (err)
		goto out;
	sock = sock_alloc();
	if (!sock) {
		err = -ENOMEM;
		goto out;
	}
	sock->type = (short)type;
	err = security_socket_post_create(sock, family, type, protocol, 1);
	if (err) {
		sock_release(sock);
		sock = nullptr;
	}
out:
	*res = sock;
	return err;
}
EXPORT_SYMBOL(sock_create_lite);

/* ---- the two routines every message passes ---- */

/* Without the security check: a batch's later messages to the same destination. */
int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg);
int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg)
{
	return sock_sendmsg_nosec_checked(sock, msg);
}

int sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
	return __sock_sendmsg(sock, msg);
}
EXPORT_SYMBOL(sock_sendmsg);

int sock_recvmsg_nosec(struct socket *sock, struct msghdr *msg, int flags)
{
	return sock->ops->recvmsg(sock, msg, msg_data_left(msg), flags);
}
EXPORT_SYMBOL(sock_recvmsg_nosec);

int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags)
{
	int err = recvmsg_permission(sock, msg, flags);

	return err ?: sock_recvmsg_nosec(sock, msg, flags);
}
EXPORT_SYMBOL(sock_recvmsg);

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
	iov_iter_kvec(&msg->msg_iter, WRITE | ITER_KVEC, vec, num, size);
	return sock_sendmsg(sock, msg);
}
EXPORT_SYMBOL(kernel_sendmsg);

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size,
		   int flags)
{
	mm_segment_t oldfs = get_fs();
	int result;

	iov_iter_kvec(&msg->msg_iter, READ | ITER_KVEC, vec, num, size);
	set_fs(KERNEL_DS);
	result = sock_recvmsg(sock, msg, flags);
	set_fs(oldfs);
	return result;
}
EXPORT_SYMBOL(kernel_recvmsg);

/* ---- start-up ---- */

static int __init sock_init(void)
{
	/* The namespaces' /proc/sys/net roots come first: protocols register their tables there. */
	int err = net_sysctl_init();
	if (err)
		return err;
	/* The buffer caches: everything else allocates from them. */
	skb_init();

	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT,
					      init_once);
	if (!sock_inode_cachep)
		return -ENOMEM;
	err = register_filesystem(&sock_fs_type);
	if (err)
		return err;
	sock_mnt = kern_mount(&sock_fs_type);
	if (IS_ERR(sock_mnt)) {
		err = (int)PTR_ERR(sock_mnt);
		unregister_filesystem(&sock_fs_type);
		return err;
	}
	err = netfilter_init();
	if (err)
		return err;
	ptp_classifier_init();
	return 0;
}
core_initcall(sock_init);
