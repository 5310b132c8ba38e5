/*
 * Local (unix-domain) sockets: names, creation, lookup and release shared by
 * the three socket types, the table of bound and unbound sockets, the
 * /proc/net/unix listing and the family's start-up.
 *
 * Names: a file-system name is a socket node in the directory tree and is
 * hashed by the node's inode number; an abstract name (first byte zero)
 * lives only in the table and is hashed by a checksum of its bytes and the
 * socket type. Unbound sockets sit in the upper half of the table so that
 * the listing sees every socket.
 */
#include <varno/af_unix.h>
#include "af_unix_internal.h"
#include <varno/net_namespace.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/sysctl.h>
#include <varno/slab.h>
#include <varno/namei.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/dcache.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/checksum.h>
#include <varno/lock_guard.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/mount.h>
#include <varno/security.h>
#include <varno/datagram.h>
#include <varno/uio.h>
#include <varno/bottom_half.h>
#include <uapi/varno/ioctls.h>

// Sockets live in one global table guarded by unix_table_lock, and each entry holds a reference on
// its socket. unix_create1 files a new socket in the upper half by address; unix_bind or
// unix_autobind then gives it a name once and moves it to a lower bucket, where unix_find_other
// looks it up for a given name. unix_release_sock takes it out of the table, tells the peer and
// drops the references, and the destructor frees the address when the last one goes. The
// operations tables join these steps to the send, receive and connect code, and the /proc listing
// walks both halves under the table lock.
constinit struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
// Guards the buckets and the sk_node links. The /proc listing holds it from unix_seq_start to
// unix_seq_stop, so nothing done between those two may sleep.
constinit DEFINE_SPINLOCK(unix_table_lock);
// Raised at the start of unix_create1 and lowered in the destructor, so a closed socket still
// counts while someone holds a reference to it.
constinit atomic_long_t unix_nr_socks = { 0 };

namespace {

// obj_size makes sk_alloc hand out objects as large as a unix_sock, which is what lets unix_sk()
// be used on the sock it returns.
constinit struct proto unix_proto = {
	.obj_size = sizeof(struct unix_sock),
	.name = "UNIX",
};

/* The generated-name rover, shared by all namespaces; guarded by unix_table_lock. */
constinit unsigned int ordernum = 1;

/* Bucket of an unbound socket: the upper half, by the object's address. */
struct hlist_head *unix_sockets_unbound(void *addr)
{
	unsigned long hash = (unsigned long)addr;

	// Allocated objects are aligned, so their lowest address bits barely differ; folding higher
	// bits down spreads them before the modulo.
	hash ^= hash >> 16;
	hash ^= hash >> 8;
	hash %= UNIX_HASH_SIZE;
	return &unix_socket_table[UNIX_HASH_SIZE + hash];
}

/* Bucket of an abstract name: its folded checksum. */
unsigned int unix_hash_fold(__wsum n)
{
	unsigned int hash = (u16)csum_fold(n);

	hash ^= hash >> 8;
	return hash & (UNIX_HASH_SIZE - 1);
}

// unix_bind and unix_autobind start the count at one, so dropping that reference on an address
// nobody else holds frees it at once.
void unix_release_addr(struct unix_address *addr)
{
	if (atomic_dec_and_test(&addr->refcnt))
		kfree(addr);
}

// Harmless on a socket that is not in the table: hlist_del_init leaves the node unhashed, so a
// second call does nothing. __sock_put does not free at zero, so the caller must hold a reference
// besides the table's.
void __unix_remove_socket(struct sock *sk)
{
	if (!hlist_unhashed(&sk->sk_node)) {
		hlist_del_init(&sk->sk_node);
		__sock_put(sk);
	}
}

void unix_remove_socket(struct sock *sk)
{
	SpinLock g(unix_table_lock);
	__unix_remove_socket(sk);
}

} // namespace

/* Table primitives: the caller holds unix_table_lock. */
void __unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
	lockdep_assert_held(&unix_table_lock);
	WARN_ON(!hlist_unhashed(&sk->sk_node));
	hlist_add_head(&sk->sk_node, list);
	// The table's own reference, given back by __unix_remove_socket.
	sock_hold(sk);
}

// The caller passes the hash without the type, which is mixed in here. The type needs no test of
// its own: equal names have equal hashes, so two sockets of one name share a bucket only if their
// types are equal too. No reference is taken, so the result is good only while the lock is held.
struct sock *__unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname, int len, int type,
				       unsigned int hash)
{
	struct sock *s;

	lockdep_assert_held(&unix_table_lock);
	hlist_for_each_entry(s, &unix_socket_table[hash ^ (unsigned int)type], sk_node) {
		struct unix_sock *u = unix_sk(s);

		if (!net_eq(sock_net(s), net))
			continue;
		// u->addr is read without a null test because the lower half holds only named sockets. The
		// compared bytes include the family and the first path byte, so a file-system name in the
		// same bucket never matches an abstract one.
		if (u->addr->len == len && !memcmp(u->addr->name, sunname, (size_t)len))
			return s;
	}
	return nullptr;
}

/*
 * Check an address and give its effective length. A file-system name is
 * cut at its first zero byte (the caller's buffer is a whole address
 * storage, so the terminator always fits); an abstract name keeps all its
 * bytes and gets its bucket.
 */
int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned int *hashp)
{
	// A bare family is refused here as well; unix_bind turns that length into an autobind before
	// it calls.
	if (len <= (int)sizeof(short) || len > (int)sizeof(*sunaddr))
		return -EINVAL;
	if (!sunaddr || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	if (sunaddr->sun_path[0]) {
		reinterpret_cast<char *>(sunaddr)[len] = 0;
		// The length counts the family field, the path and its terminator: "/tmp/s" gives 6 + 1 +
		// 2 = 9, whatever length the caller passed. The hash is left unset, since such names are
		// looked up by inode.
		return (int)strlen(sunaddr->sun_path) + 1 + (int)sizeof(short);
	}
	*hashp = unix_hash_fold(csum_partial(sunaddr, len, 0));
	return len;
}

// The reference is taken under the state lock, so the peer cannot be let go between reading the
// pointer and holding it. The caller must sock_put a non-null result.
struct sock *unix_peer_get(struct sock *s)
{
	struct sock *peer;

	unix_state_lock(s);
	peer = unix_peer(s);
	if (peer)
		sock_hold(peer);
	unix_state_unlock(s);
	return peer;
}
EXPORT_SYMBOL_GPL(unix_peer_get);

namespace {

/*
 * The socket's peer process and credentials replaced under the callback
 * lock, which SO_PEERCRED reads them under (a listen again or a connect
 * may replace them while another thread asks); the old ones go after.
 */
void set_peercred(struct sock *sk, struct pid *pid, const struct cred *cred)
{
	local_bh_disable();
	write_lock(&sk->sk_callback_lock);
	struct pid *old_pid = sk->sk_peer_pid;
	const struct cred *old_cred = sk->sk_peer_cred;

	// Takes over the references the caller brings; the old ones are dropped only after the lock is
	// released.
	sk->sk_peer_pid = pid;
	sk->sk_peer_cred = cred;
	write_unlock(&sk->sk_callback_lock);
	local_bh_enable();
	put_pid(old_pid);
	if (old_cred)
		put_cred(old_cred);
}

} // namespace

/* The calling process becomes the socket's peer as the other side will see it. */
void init_peercred(struct sock *sk)
{
	set_peercred(sk, get_pid(task_tgid(current)), get_cred(current_cred()));
}

/* The same for a socket no other task can reach yet (a new pair, a connection's new end): no lock to take. */
void init_peercred_new(struct sock *sk)
{
	sk->sk_peer_pid = get_pid(task_tgid(current));
	sk->sk_peer_cred = get_cred(current_cred());
}

// Takes references of its own, so the two sockets can be freed in either order. A peer without
// credentials passes on null.
void copy_peercred(struct sock *sk, struct sock *peersk)
{
	set_peercred(sk, get_pid(peersk->sk_peer_pid), peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr);
}

namespace {

// Runs when the last reference is gone, so the socket must by then be out of the table, detached
// from its struct socket and free of charged send memory.
void unix_sock_destructor(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);

	skb_queue_purge(&sk->sk_receive_queue);
	WARN_ON(atomic_read(&sk->sk_wmem_alloc));
	WARN_ON(!hlist_unhashed(&sk->sk_node));
	WARN_ON(sk->sk_socket);
	// A socket that was never orphaned is only reported; its address and the counts stay as they
	// are.
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
		return;
	}
	if (u->addr)
		unix_release_addr(u->addr);
	atomic_long_add(-1, &unix_nr_socks);
	local_bh_disable();
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	local_bh_enable();
}

} // namespace

// Returns a socket with two references: one from sk_alloc for the creator and one from the table.
// unix_release_sock gives back both. Null means the limit was reached or memory ran out.
struct sock *unix_create1(struct net *net, struct socket *sock, int kern)
{
	struct sock *sk;
	struct unix_sock *u;

	// Counting before comparing makes parallel creators see each other. With a file limit of 1000,
	// the 2001st socket is refused, and the out label takes its count back.
	if (atomic_long_inc_return(&unix_nr_socks) > 2 * (long)get_max_files())
		goto out;
	sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, &unix_proto, kern);
	if (!sk)
		goto out;
	sock_init_data(sock, sk);
	sk->sk_allocation = GFP_KERNEL_ACCOUNT;
	sk->sk_write_space = unix_write_space;
	// Copied once at creation, so a later change of the namespace's setting does not reach this
	// socket.
	sk->sk_max_ack_backlog = (u32)net->unx.sysctl_max_dgram_qlen;
	sk->sk_destruct = unix_sock_destructor;
	u = unix_sk(sk);
	u->path.dentry = nullptr;
	u->path.mnt = nullptr;
	spin_lock_init(&u->lock);
	atomic_long_set(&u->inflight, 0);
	INIT_LIST_HEAD(&u->link);
	mutex_init(&u->iolock);
	mutex_init(&u->bindlock);
	init_waitqueue_head(&u->peer_wait);
	// Only prepared here: the entry is not on any queue yet, and the null private_data set next
	// says so.
	init_waitqueue_func_entry(&u->peer_wake, unix_dgram_peer_wake_relay);
	u->peer_wake.private_data = nullptr;
	{
		SpinLock g(unix_table_lock);
		// Comes after the fields are set up, because from here on the /proc listing can reach the
		// socket.
		__unix_insert_socket(unix_sockets_unbound(sk), sk);
	}
	local_bh_disable();
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	local_bh_enable();
	return sk;
out:
	atomic_long_add(-1, &unix_nr_socks);
	return nullptr;
}

namespace {

// Protocol 0 and PF_UNIX are both accepted. The operations table is chosen before unix_create1,
// which does not look at the type itself.
int unix_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	if (protocol && protocol != PF_UNIX)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;
	switch (sock->type) {
	case SOCK_STREAM:
		sock->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		/* A raw local socket is a datagram socket. */
		sock->type = SOCK_DGRAM;
		[[fallthrough]];
	case SOCK_DGRAM:
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		sock->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	return unix_create1(net, sock, kern) ? 0 : -ENOMEM;
}

} // namespace

// Shared by close and by the clean-up of connections nobody accepted; embrion is nonzero for the
// latter. It uses up the creator's reference, so the caller must not touch sk afterwards unless it
// holds another.
void unix_release_sock(struct sock *sk, int embrion)
{
	struct unix_sock *u = unix_sk(sk);
	struct path path;
	struct sock *skpair;
	struct sk_buff *skb;
	int state;

	// First of all, so that no lookup by name or inode can find the socket while it is being taken
	// apart.
	unix_remove_socket(sk);

	unix_state_lock(sk);
	sock_orphan(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	// The path moves to a local under the lock and is put near the end, since path_put may sleep
	// and must not run under a spinlock.
	path = u->path;
	u->path.dentry = nullptr;
	u->path.mnt = nullptr;
	// Kept because the next line overwrites it, and the loop below must still know whether this
	// was a listener.
	state = sk->sk_state;
	sk->sk_state = TCP_CLOSE;
	unix_state_unlock(sk);

	// Tasks waiting on this socket's queue must wake to find it closed.
	wake_up_interruptible_all(&u->peer_wait);

	skpair = unix_peer(sk);
	if (skpair) {
		// Only connected types shut the other side down. Unread data here, or a connection never
		// accepted, means the peer's bytes were lost, so it gets ECONNRESET rather than a plain
		// end of file.
		if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
			unix_state_lock(skpair);
			skpair->sk_shutdown = SHUTDOWN_MASK;
			if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
				skpair->sk_err = ECONNRESET;
			unix_state_unlock(skpair);
			skpair->sk_state_change(skpair);
			unix_wake_async(skpair, SOCK_WAKE_WAITD, FASYNC_POLL_HUP);
		}
		unix_dgram_peer_wake_disconnect(sk, skpair);
		// Drops the reference that the peer pointer held.
		sock_put(skpair);
		unix_peer(sk) = nullptr;
	}

	/* Pending connections of a listener are embryos: reset their clients. */
	while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
		// skb->sk is the new end of a pending connection. The recursion is one level deep, because
		// such an end is not itself listening.
		if (state == TCP_LISTEN)
			unix_release_sock(skb->sk, 1);
		UNIXCB(skb).consumed = skb->len;
		kfree_skb(skb);
	}

	if (path.dentry)
		path_put(&path);
	sock_put(sk);
	/* Sockets passed in buffers may have lost their last outside reference with this one. */
	if (READ_ONCE(unix_tot_inflight))
		unix_gc();
}

namespace {

int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (!sk)
		return 0;
	unix_release_sock(sk, 0);
	sock->sk = nullptr;
	return 0;
}

/* Publish the address and move the socket from its unbound bucket; table lock held. */
void unix_publish_locked(struct sock *sk, struct unix_address *addr, struct hlist_head *list)
{
	// Removal and insertion happen under one hold of the lock, so lookups and the listing never
	// see the socket missing or in two buckets.
	lockdep_assert_held(&unix_table_lock);
	__unix_remove_socket(sk);
	// The release store pairs with the acquire load in unix_getname: whoever sees the pointer
	// without the lock also sees the filled-in address.
	__atomic_store_n(&unix_sk(sk)->addr, addr, __ATOMIC_RELEASE);
	__unix_insert_socket(list, sk);
}

} // namespace

// Gives an unnamed socket an abstract name of five hex digits. A socket that already has a name
// keeps it and the call returns 0.
int unix_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk);
	unsigned int retries = 0;
	struct unix_address *addr;
	int err;

	err = mutex_lock_interruptible(&u->bindlock);
	if (err)
		return err;
	err = 0;
	// Tested under bindlock, so two threads binding the same socket cannot both give it a name.
	if (u->addr)
		goto out;
	err = -ENOMEM;
	addr = static_cast<struct unix_address *>(kzalloc(sizeof(*addr) + sizeof(short) + 16, GFP_KERNEL));
	if (!addr)
		goto out;
	addr->name->sun_family = AF_UNIX;
	atomic_set(&addr->refcnt, 1);

	for (;;) {
		// snprintf returns 5, the leading zero byte adds 1 and the family 2, so each generated
		// name is 8 long. For rover value 1 the path is a zero byte followed by "00001"; kzalloc
		// supplied the zero.
		addr->len = snprintf(addr->name->sun_path + 1, 6, "%05x", ordernum) + 1 + (int)sizeof(short);
		addr->hash = unix_hash_fold(csum_partial(addr->name, addr->len, 0));

		spin_lock(&unix_table_lock);
		// Moves on even when the name is taken, so the next try differs; 0xFFFFF wraps to 0.
		ordernum = (ordernum + 1) & 0xFFFFF;
		if (!__unix_find_socket_byname(net, addr->name, addr->len, sock->type, addr->hash)) {
			// The type is mixed in only now, because the lookup above does that itself and would
			// otherwise undo it.
			addr->hash ^= (unsigned int)sk->sk_type;
			unix_publish_locked(sk, addr, &unix_socket_table[addr->hash]);
			spin_unlock(&unix_table_lock);
			err = 0;
			goto out;
		}
		spin_unlock(&unix_table_lock);
		// Gives up after 0x100000 failed tries, as many as there are five-digit names.
		if (++retries > 0xFFFFF) {
			kfree(addr);
			err = -ENOSPC;
			goto out;
		}
	}
out:
	/* Explicit unlock: the loop above leaves through several exits that share it. */
	mutex_unlock(&u->bindlock);
	return err;
}

namespace {

/* Create the socket node of a file-system name; the kept path is returned in res. */
int unix_mknod(const char *sun_path, umode_t mode, struct path *res)
{
	struct dentry *dentry;
	struct path path;
	int err;

	// On success the parent directory stays locked until done_path_create, which also drops the
	// references in path and dentry.
	dentry = kern_path_create(AT_FDCWD, sun_path, &path, 0);
	err = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		return err;
	err = security_path_mknod(&path, dentry, mode, 0);
	if (!err) {
		err = vfs_mknod(d_inode(path.dentry), dentry, mode, 0);
		if (!err) {
			// References of the caller's own, since done_path_create is about to drop the ones
			// used here. They are taken only when the node was made, so a failure leaves res
			// untouched.
			res->mnt = mntget(path.mnt);
			res->dentry = dget(dentry);
		}
	}
	done_path_create(&path, dentry);
	return err;
}

// A file-system name is claimed by creating its node, an abstract one by a search and insert in
// the table. In both cases the address is published under bindlock and unix_table_lock.
int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	struct unix_sock *u = unix_sk(sk);
	auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);
	char *sun_path = sunaddr->sun_path;
	struct unix_address *addr;
	struct hlist_head *list;
	struct path path = { nullptr, nullptr };
	unsigned int hash = 0;
	int err;

	if (addr_len < (int)sizeof(short) || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	// A family with no path asks for a generated name.
	if (addr_len == (int)sizeof(short))
		return unix_autobind(sock);

	err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		return err;
	addr_len = err;

	if (sun_path[0]) {
		umode_t mode = S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~current_umask());

		err = unix_mknod(sun_path, mode, &path);
		if (err) {
			// The directory tree decides whether a file-system name is free, which is why the
			// table is not searched for one below.
			if (err == -EEXIST)
				err = -EADDRINUSE;
			return err;
		}
	}

	err = mutex_lock_interruptible(&u->bindlock);
	if (err)
		goto out_put;
	err = -EINVAL;
	// A socket is named once; a second bind gets EINVAL.
	if (u->addr)
		goto out_up;

	err = -ENOMEM;
	addr = static_cast<struct unix_address *>(kmalloc(sizeof(*addr) + (size_t)addr_len, GFP_KERNEL));
	if (!addr)
		goto out_up;
	memcpy(addr->name, sunaddr, (size_t)addr_len);
	addr->len = addr_len;
	addr->hash = hash ^ (unsigned int)sk->sk_type;
	atomic_set(&addr->refcnt, 1);

	if (sun_path[0]) {
		// An address with a node carries UNIX_HASH_SIZE in place of a name hash; its bucket comes
		// from the inode number, the same way unix_find_socket_byinode computes it.
		addr->hash = UNIX_HASH_SIZE;
		hash = (unsigned int)d_backing_inode(path.dentry)->i_ino & (UNIX_HASH_SIZE - 1);
		spin_lock(&unix_table_lock);
		// The socket takes over the path reference here; unix_release_sock puts it.
		u->path = path;
		list = &unix_socket_table[hash];
	} else {
		spin_lock(&unix_table_lock);
		err = -EADDRINUSE;
		// Search and insert share one hold of the lock, so two sockets of one type in a namespace
		// cannot both win the same name.
		if (__unix_find_socket_byname(net, sunaddr, addr_len, sk->sk_type, hash)) {
			unix_release_addr(addr);
			goto out_unlock;
		}
		list = &unix_socket_table[addr->hash];
	}
	err = 0;
	unix_publish_locked(sk, addr, list);
out_unlock:
	spin_unlock(&unix_table_lock);
out_up:
	mutex_unlock(&u->bindlock);
out_put:
	// On failure the references from unix_mknod are still ours to drop; an abstract name has none
	// and leaves dentry null.
	if (err && path.dentry)
		path_put(&path);
	return err;
}

// Returns the socket with a reference, or null when nobody has the node bound.
struct sock *unix_find_socket_byinode(struct inode *i)
{
	struct sock *s;

	SpinLock g(unix_table_lock);
	hlist_for_each_entry(s, &unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)], sk_node) {
		struct dentry *dentry = unix_sk(s)->path.dentry;

		// Inode numbers repeat across file systems and abstract names share these buckets, so the
		// inode pointer itself must match and a null dentry is passed over.
		if (dentry && d_backing_inode(dentry) == i) {
			sock_hold(s);
			return s;
		}
	}
	return nullptr;
}

} // namespace

// Finds the socket behind a name and returns it with a reference the caller must put; on failure
// it returns null and sets *error. The namespace limits abstract names only: a file-system name
// reaches whatever socket is bound to that node.
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type,
			     unsigned int hash, int *error)
{
	struct sock *u;
	struct path path;
	int err;

	if (sunname->sun_path[0]) {
		struct inode *inode;

		err = kern_path(sunname->sun_path, LK_FOLLOW, &path);
		if (err)
			goto fail;
		inode = d_backing_inode(path.dentry);
		// Connecting or sending to a named socket needs write permission on its node.
		err = inode_permission(inode, MAY_WRITE);
		if (err)
			goto put_fail;
		err = -ECONNREFUSED;
		if (!S_ISSOCK(inode->i_mode))
			goto put_fail;
		u = unix_find_socket_byinode(inode);
		// A node whose socket has been closed stays in the directory; it ends here with
		// ECONNREFUSED.
		if (!u)
			goto put_fail;
		if (u->sk_type == type)
			touch_atime(&path);
		path_put(&path);
		err = -EPROTOTYPE;
		// The path is already put, so this leaves through fail and not put_fail. An abstract name
		// of another type is simply not found and gives ECONNREFUSED instead of EPROTOTYPE.
		if (u->sk_type != type) {
			sock_put(u);
			goto fail;
		}
	} else {
		err = -ECONNREFUSED;
		spin_lock(&unix_table_lock);
		u = __unix_find_socket_byname(net, sunname, len, type, hash);
		// Held before the lock is dropped, or the socket could be freed in between.
		if (u)
			sock_hold(u);
		spin_unlock(&unix_table_lock);
		if (!u)
			goto fail;
	}
	return u;

put_fail:
	path_put(&path);
fail:
	*error = err;
	return nullptr;
}

namespace {

int unix_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	struct unix_address *addr;
	auto *sunaddr = reinterpret_cast<struct sockaddr_un *>(uaddr);

	if (peer) {
		sk = unix_peer_get(sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		// Matches the reference unix_peer_get returns, so both cases end in the same sock_put.
		sock_hold(sk);
	}
	// No lock is needed: the address is freed only by the destructor, which cannot run while the
	// socket is held. An unbound socket reports the family alone, length 2.
	addr = __atomic_load_n(&unix_sk(sk)->addr, __ATOMIC_ACQUIRE);
	if (!addr) {
		sunaddr->sun_family = AF_UNIX;
		sunaddr->sun_path[0] = 0;
		*uaddr_len = (int)sizeof(short);
	} else {
		*uaddr_len = addr->len;
		memcpy(sunaddr, addr->name, (size_t)addr->len);
	}
	sock_put(sk);
	return 0;
}

int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	long amount;

	switch (cmd) {
	case TIOCOUTQ:
		amount = unix_outq_len(sk);
		return put_user((int)amount, reinterpret_cast<int __user *>(arg));
	case TIOCINQ:
		amount = unix_inq_len(sk);
		if (amount < 0)
			return (int)amount;
		return put_user((int)amount, reinterpret_cast<int __user *>(arg));
	default:
		return -ENOIOCTLCMD;
	}
}

int unix_set_peek_off(struct sock *sk, int val)
{
	struct unix_sock *u = unix_sk(sk);

	// Waits its turn behind whoever holds iolock; a signal during the wait gives EINTR and leaves
	// the offset unchanged.
	if (mutex_lock_interruptible(&u->iolock))
		return -EINTR;
	sk->sk_peek_off = val;
	mutex_unlock(&u->iolock);
	return 0;
}

} // namespace

// Counts the memory charged for sent buffers not yet freed, bookkeeping included, so it can exceed
// the number of bytes written.
long unix_outq_len(struct sock *sk)
{
	return sk_wmem_alloc_get(sk);
}
EXPORT_SYMBOL_GPL(unix_outq_len);

// Stream and seqpacket sockets report all unread bytes: buffers of 100 with 30 consumed and of 50
// give 120. A datagram socket reports only its first message, or 0 if none waits.
long unix_inq_len(struct sock *sk)
{
	struct sk_buff *skb;
	long amount = 0;

	// A listener's queue holds pending connections, not data.
	if (sk->sk_state == TCP_LISTEN)
		return -EINVAL;
	SpinLockIrqSave g(sk->sk_receive_queue.lock);
	if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
		skb_queue_walk(&sk->sk_receive_queue, skb)
			amount += skb->len - UNIXCB(skb).consumed;
	} else {
		skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = skb->len;
	}
	return amount;
}
EXPORT_SYMBOL_GPL(unix_inq_len);

/* ---- data buffers ---- */

/* The paged case of unix_skb_fill_from_msg. */
int __unix_skb_fill_from_msg(struct sk_buff *skb, size_t linear, size_t paged, struct msghdr *msg)
{
	// The lengths must be set before the copy, which follows them. With linear 1000 and paged
	// 8192, len becomes 9192 and data_len 8192, leaving 1000 bytes in the head; the page fragments
	// must already be attached.
	skb_put(skb, (unsigned int)linear);
	skb->data_len = (unsigned int)paged;
	skb->len += (unsigned int)paged;
	return skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, (int)(linear + paged));
}

/* The case of unix_skb_copy_to_iter that reaches into the page fragments. */
int __unix_skb_copy_to_iter(const struct sk_buff *skb, unsigned int off, struct iov_iter *to, unsigned int len)
{
	unsigned int start = 0, end = skb_headlen(skb);
	const char *seg = reinterpret_cast<const char *>(skb->data);

	// Pass -1 is the linear head, later ones the fragments; start and end are positions in the
	// whole buffer. With a head of 100, a first fragment of 4096, off 150 and len 200, the head is
	// skipped and 200 bytes are copied from byte 50 of the fragment.
	for (int i = -1; len && i < (int)skb_shinfo(skb)->nr_frags; i++) {
		if (i >= 0) {
			const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

			start = end;
			end = start + skb_frag_size(frag);
			seg = static_cast<const char *>(page_address(skb_frag_page(frag))) + frag->page_offset;
		}
		if (off >= end)
			continue;
		unsigned int n = min(len, end - off);

		if (copy_to_iter(seg + (off - start), n, to) != n)
			return -EFAULT;
		off += n;
		len -= n;
	}
	// Bytes still wanted after the last fragment mean the range ran past the buffer. Earlier
	// pieces may already have been copied when an error is returned.
	return len ? -EFAULT : 0;
}

/* ---- the three operations tables ---- */

namespace {

int unix_no_accept(struct socket *, struct socket *, int) { return -EOPNOTSUPP; }
int unix_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
int unix_no_setsockopt(struct socket *, int, int, char __user *, unsigned int) { return -EOPNOTSUPP; }
int unix_no_getsockopt(struct socket *, int, int, char __user *, int __user *) { return -EOPNOTSUPP; }
int unix_no_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -ENODEV; }

} // namespace

// The connected byte stream, and the only one of the three tables with sendpage and splice_read.
const struct proto_ops unix_stream_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = nullptr,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = unix_no_setsockopt,
	.getsockopt = unix_no_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.mmap = unix_no_mmap,
	.sendpage = unix_stream_sendpage,
	.splice_read = unix_stream_splice_read,
	.set_peek_off = unix_set_peek_off,
	.peek_len = nullptr,
	.read_sock = nullptr,
};

// Datagram sockets have no connections to wait for, so accept and listen are refused.
const struct proto_ops unix_dgram_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = unix_no_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = nullptr,
	.listen = unix_no_listen,
	.shutdown = unix_shutdown,
	.setsockopt = unix_no_setsockopt,
	.getsockopt = unix_no_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = unix_dgram_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = unix_no_mmap,
	.sendpage = nullptr,
	.splice_read = nullptr,
	.set_peek_off = unix_set_peek_off,
	.peek_len = nullptr,
	.read_sock = nullptr,
};

// Connects, listens and accepts like a stream, but polls like a datagram socket and has its own
// send and receive.
const struct proto_ops unix_seqpacket_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = nullptr,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = unix_no_setsockopt,
	.getsockopt = unix_no_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = unix_seqpacket_sendmsg,
	.recvmsg = unix_seqpacket_recvmsg,
	.mmap = unix_no_mmap,
	.sendpage = nullptr,
	.splice_read = nullptr,
	.set_peek_off = unix_set_peek_off,
	.peek_len = nullptr,
	.read_sock = nullptr,
};

/* ---- /proc/net/unix ---- */

namespace {

// A listing position packs the bucket number above an offset within it. UNIX_HASH_BITS + 1 bits
// cover both halves of the table, and one more is left out to keep the position from going
// negative.
#define BUCKET_SPACE (64 - (UNIX_HASH_BITS + 1) - 1)
#define get_bucket(x) ((x) >> BUCKET_SPACE)
#define get_offset(x) ((x) & ((1L << BUCKET_SPACE) - 1))
// Offsets count from 1: bucket 3 with offset 1 is the first socket of bucket 3 that belongs to the
// reader's namespace.
#define set_bucket_offset(b, o) ((long)(b) << BUCKET_SPACE | (o))

struct sock *unix_from_bucket(struct seq_file *seq, loff_t *pos)
{
	unsigned long offset = get_offset(*pos);
	unsigned long bucket = get_bucket(*pos);
	struct sock *sk;
	unsigned long count = 0;

	for (sk = hlist_empty(&unix_socket_table[bucket]) ? nullptr
		  : hlist_entry(unix_socket_table[bucket].first, struct sock, sk_node);
	     sk; sk = sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node) : nullptr) {
		if (sock_net(sk) != seq_file_net(seq))
			continue;
		// Only sockets of the reader's namespace count towards the offset. An offset past the last
		// one runs off the chain and returns null.
		if (++count == offset)
			break;
	}
	return sk;
}

struct sock *unix_next_socket(struct seq_file *seq, struct sock *sk, loff_t *pos)
{
	unsigned long bucket;

	// With a socket in hand, the walk goes on along its chain; with null, as after the heading or
	// on a new read, the place is found again from *pos.
	while (sk) {
		sk = sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node) : nullptr;
		if (!sk)
			goto next_bucket;
		if (sock_net(sk) == seq_file_net(seq))
			return sk;
	}
	do {
		sk = unix_from_bucket(seq, pos);
		if (sk)
			return sk;
next_bucket:
		// The chain is used up, so the position jumps to the first entry of the next bucket. After
		// the last bucket it lies beyond the table, which unix_seq_start recognises as the end.
		bucket = get_bucket(*pos) + 1;
		*pos = set_bucket_offset(bucket, 1);
	} while (bucket < (unsigned long)ARRAY_SIZE(unix_socket_table));
	return nullptr;
}

void *unix_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Taken before any return, even the null one, because seq_file calls unix_seq_stop in every
	// case and that unlocks.
	spin_lock(&unix_table_lock);
	// Position 0 is the heading line. The step after it makes the position 1, which is bucket 0,
	// offset 1.
	if (!*pos)
		return SEQ_START_TOKEN;
	if ((unsigned long)get_bucket(*pos) >= ARRAY_SIZE(unix_socket_table))
		return nullptr;
	return unix_next_socket(seq, nullptr, pos);
}

void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return unix_next_socket(seq, v == SEQ_START_TOKEN ? nullptr : static_cast<struct sock *>(v), pos);
}

void unix_seq_stop(struct seq_file *, void *)
{
	spin_unlock(&unix_table_lock);
}

int unix_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}
	auto *s = static_cast<struct sock *>(v);
	struct unix_sock *u = unix_sk(s);

	// The state lock is taken inside the table lock here, so code holding a state lock must not go
	// on to take the table lock.
	unix_state_lock(s);
	seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, (unsigned int)atomic_read(&s->sk_refcnt), 0u,
		   s->sk_state == TCP_LISTEN ? 0x10000u : 0u, (unsigned int)s->sk_type,
		   s->sk_socket ? (s->sk_state == TCP_ESTABLISHED ? 3u : 1u)
				: (s->sk_state == TCP_ESTABLISHED ? 2u : 4u),
		   sock_i_ino(s));
	if (u->addr) {
		int len = u->addr->len - (int)sizeof(short);
		int i = 0;

		seq_putc(seq, ' ');
		if (u->addr->name->sun_path[0]) {
			// Leaves out the terminator of a file-system name: "/tmp/s" is stored with length 9,
			// which gives 7 here and 6 characters printed.
			len--;
		} else {
			// Stands for the leading zero byte of an abstract name, which is then skipped; zero
			// bytes further on are printed as '@' too.
			seq_putc(seq, '@');
			i++;
		}
		for (; i < len; i++)
			seq_putc(seq, u->addr->name->sun_path[i] ?: '@');
	}
	unix_state_unlock(s);
	seq_putc(seq, '\n');
	return 0;
}

const struct seq_operations unix_seq_ops = {
	.start = unix_seq_start,
	.stop = unix_seq_stop,
	.next = unix_seq_next,
	.show = unix_seq_show,
};

int unix_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &unix_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations unix_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = unix_seq_open,
	.release = seq_release_net,
};

/* ---- per-namespace set-up and the family's start ---- */

int unix_net_init(struct net *net)
{
	// Set before any socket can be created in the namespace, since unix_create1 copies it into
	// each new one.
	net->unx.sysctl_max_dgram_qlen = 10;
	if (unix_sysctl_register(net))
		return -ENOMEM;
	if (!proc_create("unix", 0, net->proc_net, &unix_seq_fops)) {
		// Undoes the step before, so a failed set-up leaves nothing registered.
		unix_sysctl_unregister(net);
		return -ENOMEM;
	}
	return 0;
}

void unix_net_exit(struct net *net)
{
	unix_sysctl_unregister(net);
	remove_proc_entry("unix", net->proc_net);
}

struct pernet_operations unix_net_ops = {
	.list = {},
	.init = unix_net_init,
	.exit = unix_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

const struct net_proto_family unix_family_ops = {
	.family = PF_UNIX,
	.create = unix_create,
	.owner = nullptr,
};

int af_unix_init()
{
	// The object cache must exist before sock_register, which opens the way to unix_create1 and
	// its sk_alloc.
	int rc = proto_register(&unix_proto, 1);

	if (rc) {
		pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
		return rc;
	}
	sock_register(&unix_family_ops);
	register_pernet_subsys(&unix_net_ops);
	return 0;
}

/* Built in, the family stays: this runs only where the code is unloaded. */
void __exit af_unix_exit()
{
	// The family goes first, so no new socket can be asked for while the cache behind it is taken
	// away.
	sock_unregister(PF_UNIX);
	proto_unregister(&unix_proto);
	unregister_pernet_subsys(&unix_net_ops);
}

} // namespace

fs_initcall(af_unix_init);
