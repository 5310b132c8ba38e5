/*
 * Sockets: the life of a protocol socket (allocation, the transmit bias,
 * clones, freeing), its memory limits and waits, and a small loopback
 * family registered for the test that carries data end to end through
 * sockfs and the socket system calls (called with kernel buffers).
 */
#include <varno/ktest.h>
#include <varno/sock.h>
#include <varno/net.h>
#include <varno/socket.h>
#include <varno/net_namespace.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/poll.h>
#include <varno/uaccess.h>
#include <varno/xattr.h>
#include <varno/fcntl.h>
#include <varno/lsm_hooks.h>
#include <varno/dcache.h>
#include <varno/kthread.h>
#include <varno/delay.h>
#include <varno/percpu_counter.h>
#include <varno/mm.h>
#include <varno/page_services.h>
#include <uapi/varno/poll.h>
#include <uapi/varno/in.h>
#include <uapi/varno/un.h>
#include <varno/tcp.h>
#include "ktest_threads.h"
#include "ktest_kernel_pointers.h"
#include "ktest_user_page.h"
#include "ktest_log.h"
#include "../../mm/slab.h"
#include <varno/inet_connection_sock.h>
#include <varno/inet_timewait_sock.h>
#include <net/transp_v6.h>

extern "C" {
long sys_socket(int family, int type, int protocol);
long sys_socketpair(int family, int type, int protocol, int *usockvec);
long sys_bind(int fd, struct sockaddr *umyaddr, int addrlen);
long sys_listen(int fd, int backlog);
long sys_accept4(int fd, struct sockaddr *upeer_sockaddr, int *upeer_addrlen, int flags);
long sys_connect(int fd, struct sockaddr *uservaddr, int addrlen);
long sys_getsockname(int fd, struct sockaddr *usockaddr, int *usockaddr_len);
long sys_getpeername(int fd, struct sockaddr *usockaddr, int *usockaddr_len);
long sys_sendto(int fd, void *buff, size_t len, unsigned int flags, struct sockaddr *addr, int addr_len);
long sys_recvfrom(int fd, void *ubuf, size_t size, unsigned int flags, struct sockaddr *addr,
		  int *addr_len);
long sys_shutdown(int fd, int how);
long sys_sendmsg(int fd, struct user_msghdr *msg, unsigned int flags);
long sys_recvmsg(int fd, struct user_msghdr *msg, unsigned int flags);
long sys_sendmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags);
long sys_recvmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags,
		  struct timespec *timeout);
long sys_setsockopt(int fd, int level, int optname, char *optval, int optlen);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
long sys_fgetxattr(int fd, const char *name, void *value, size_t size);
long sys_flistxattr(int fd, char *list, size_t size);
}

/* The socket layer's widening of a 32-bit sender's control data. */
int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
				     int stackbuf_size);

namespace {

/* ---- a protocol socket that counts its destruction ---- */

struct counted_sock {
	struct sock sk;
	int payload;
};

constinit atomic_t destructs = ATOMIC_INIT(0);

void count_destruct(struct sock *sk)
{
	atomic_inc(&destructs);
}

constinit struct proto life_proto = {
	.obj_size = sizeof(struct counted_sock),
	.name = "KTESTLIFE",
};

struct sock *life_sock(int kern)
{
	struct sock *sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &life_proto, kern);

	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	sk->sk_destruct = count_destruct;
	return sk;
}

/* New sockets: the defaults, and whether they hold the namespace. */
void alloc_sets_defaults_and_namespace_reference(struct ktest *t)
{
	static const struct {
		const char *name;
		int kern;
		int net_refs;
	} cases[] = {
		{ "user socket holds the namespace", 0, 1 },
		{ "kernel socket does not", 1, 0 },
	};

	for (const auto &c : cases) {
		int net0 = atomic_read(&init_net.count);
		int d0 = atomic_read(&destructs);
		struct sock *sk = life_sock(c.kern);

		KTEST_ASSERT(t, sk);
		KTEST_CASE_EQ(t, c.name, atomic_read(&init_net.count) - net0, c.net_refs);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_refcnt), 1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_wmem_alloc), 1);
		KTEST_CASE_EQ(t, c.name, sk_wmem_alloc_get(sk), 0);
		KTEST_CASE_EQ(t, c.name, (int)sk->sk_state, TCP_CLOSE);
		KTEST_CASE_EQ(t, c.name, sock_flag(sk, SOCK_ZAPPED), true);
		KTEST_CASE_EQ(t, c.name, sk->sk_rcvbuf, 212992);
		KTEST_CASE_EQ(t, c.name, sk->sk_sndbuf, 212992);
		KTEST_CASE_EQ(t, c.name, sk->sk_peek_off, -1);
		KTEST_CASE_EQ(t, c.name, sk->sk_rcvtimeo, MAX_SCHEDULE_TIMEOUT);
		KTEST_CASE_EQ(t, c.name, sk->sk_tx_queue_mapping, -1);
		KTEST_CASE_EQ(t, c.name, sk->sk_incoming_cpu, -1);
		KTEST_CASE_EQ(t, c.name, sk->sk_pacing_rate, ~0U);
		KTEST_CASE_EQ(t, c.name, sk->sk_prot_creator, &life_proto);
		KTEST_CASE_EQ(t, c.name, (long)sk->sk_wq, 0L);
		/* An orphan has no owner and no inode. */
		KTEST_CASE_EQ(t, c.name, __kuid_val(sock_i_uid(sk)), 0U);
		KTEST_CASE_EQ(t, c.name, sock_i_ino(sk), 0UL);
		sock_put(sk);
		KTEST_CASE_EQ(t, c.name, atomic_read(&destructs) - d0, 1);
		KTEST_CASE_EQ(t, c.name, atomic_read(&init_net.count), net0);
	}
}

/* A transmit buffer in flight keeps the socket after its last reference. */
void transmit_buffer_outlives_last_reference(struct ktest *t)
{
	int d0 = atomic_read(&destructs);
	struct sock *sk = life_sock(1);

	KTEST_ASSERT(t, sk);
	struct sk_buff *skb = sock_wmalloc(sk, 100, 0, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, sk_wmem_alloc_get(sk), (int)skb->truesize);
	sock_put(sk);
	KTEST_EXPECT_EQ(t, atomic_read(&destructs), d0);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), (int)skb->truesize);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, atomic_read(&destructs), d0 + 1);
}

/* A clone starts locked with two references, copies the protocol part and resets the accounting. */
void clone_starts_locked_with_two_references(struct ktest *t)
{
	int d0 = atomic_read(&destructs);
	struct sock *parent = life_sock(0);

	KTEST_ASSERT(t, parent);
	auto *cparent = container_of(parent, struct counted_sock, sk);
	cparent->payload = 0x5eed;
	parent->sk_userlocks = SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK | SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK;
	parent->sk_forward_alloc = 4096;
	parent->sk_err = 5;
	sock_set_flag(parent, SOCK_DONE);
	atomic_set(&parent->sk_drops, 3);

	struct sock *child = sk_clone_lock(parent, GFP_KERNEL);
	KTEST_ASSERT(t, child);
	KTEST_EXPECT(t, spin_is_locked(&child->sk_lock.slock));
	spin_unlock(&child->sk_lock.slock);
	KTEST_EXPECT_EQ(t, atomic_read(&child->sk_refcnt), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&child->sk_wmem_alloc), 1);
	KTEST_EXPECT_EQ(t, container_of(child, struct counted_sock, sk)->payload, 0x5eed);
	KTEST_EXPECT_EQ(t, (int)child->sk_userlocks, SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK | SOCK_BINDADDR_LOCK);
	KTEST_EXPECT_EQ(t, child->sk_forward_alloc, 0);
	KTEST_EXPECT_EQ(t, child->sk_err, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&child->sk_drops), 0);
	KTEST_EXPECT(t, !sock_flag(child, SOCK_DONE));
	KTEST_EXPECT_EQ(t, (long)child->sk_socket, 0L);
	KTEST_EXPECT_EQ(t, child->sk_receive_queue.qlen, 0U);
	KTEST_EXPECT(t, child->sk_receive_queue.next == (struct sk_buff *)&child->sk_receive_queue);

	sock_put(child);
	KTEST_EXPECT_EQ(t, atomic_read(&destructs), d0);
	sock_put(child);
	sock_put(parent);
	KTEST_EXPECT_EQ(t, atomic_read(&destructs), d0 + 2);
}

/* ---- memory accounting ---- */

void option_memory_limit(struct ktest *t)
{
	struct sock *sk = life_sock(1);

	KTEST_ASSERT(t, sk);
	static const struct {
		const char *name;
		int charged;
		int size;
		bool ok;
	} cases[] = {
		{ "small", 0, 64, true },
		{ "reaching the limit exactly", 20480 - 64, 64, false },
		{ "just under", 20480 - 65, 64, true },
		{ "larger than the limit", 0, 20481, false },
		{ "negative size", 0, -1, false },
	};
	for (const auto &c : cases) {
		atomic_set(&sk->sk_omem_alloc, c.charged);
		void *mem = sock_kmalloc(sk, c.size, GFP_KERNEL);
		KTEST_CASE_EQ(t, c.name, mem != nullptr, c.ok);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_omem_alloc), c.charged + (c.ok ? c.size : 0));
		if (mem)
			sock_kfree_s(sk, mem, c.size);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_omem_alloc), c.charged);
	}
	atomic_set(&sk->sk_omem_alloc, 0);
	sock_put(sk);
}

/*
 * A kernel socket with the file side a wait needs (a socket record and its
 * wait queue); detached and dropped at the end of the scope.
 */
struct attached_sock {
	struct sock *sk;
	struct socket sock;
	struct socket_wq wq;

	attached_sock() : sk(life_sock(1))
	{
		memset(&sock, 0, sizeof(sock));
		memset(&wq, 0, sizeof(wq));
		init_waitqueue_head(&wq.wait);
		sock.wq = &wq;
		sock.type = SOCK_DGRAM;
		if (!sk)
			return;
		sk->sk_socket = &sock;
		sk->sk_wq = &wq;
		sock.sk = sk;
	}
	~attached_sock()
	{
		if (!sk)
			return;
		sk->sk_socket = nullptr;
		sk->sk_wq = nullptr;
		sock_put(sk);
	}
	attached_sock(const attached_sock &) = delete;
	attached_sock &operator=(const attached_sock &) = delete;

	/* One forced buffer larger than a small send buffer: no room is left. */
	struct sk_buff *fill_send_buffer()
	{
		sk->sk_sndbuf = 2048;
		return sock_wmalloc(sk, 4000, 1, GFP_KERNEL);
	}
};

/*
 * A full send buffer: non-blocking fails at once, the reasons to give up
 * come first. With room, a pending error or a shut send side still fails
 * the allocation (the error taken), without the no-space mark.
 */
void send_buffer_full_refuses(struct ktest *t)
{
	attached_sock bs;
	struct sock *sk = bs.sk;

	KTEST_ASSERT(t, sk);
	struct sk_buff *hog = bs.fill_send_buffer();
	KTEST_ASSERT(t, hog);
	KTEST_EXPECT_EQ(t, (long)sock_wmalloc(sk, 10, 0, GFP_KERNEL), 0L);

	static const struct {
		const char *name;
		bool room;
		int err;
		unsigned char shutdown;
		int want;
	} cases[] = {
		{ "no room", false, 0, 0, -EAGAIN },
		{ "pending error first", false, ECONNRESET, SEND_SHUTDOWN, -ECONNRESET },
		{ "send side shut", false, 0, SEND_SHUTDOWN, -EPIPE },
		{ "pending error with room", true, ECONNRESET, 0, -ECONNRESET },
		{ "pending error before shut, with room", true, EPIPE, SEND_SHUTDOWN, -EPIPE },
		{ "send side shut with room", true, 0, SEND_SHUTDOWN, -EPIPE },
	};
	for (const auto &c : cases) {
		int err = 0;

		if (c.room && hog) {
			kfree_skb(hog);
			hog = nullptr;
		}
		clear_bit(SOCK_NOSPACE, &bs.sock.flags);
		sk->sk_err = c.err;
		sk->sk_shutdown = c.shutdown;
		KTEST_CASE_EQ(t, c.name, (long)sock_alloc_send_skb(sk, 10, 1, &err), 0L);
		KTEST_CASE_EQ(t, c.name, err, c.want);
		KTEST_CASE_EQ(t, c.name, test_bit(SOCK_NOSPACE, &bs.sock.flags), c.want == -EAGAIN);
		KTEST_CASE_EQ(t, c.name, sk->sk_err, 0);
	}
	sk->sk_shutdown = 0;
	kfree_skb(hog);
	int err = 0;
	struct sk_buff *skb = sock_alloc_send_skb(sk, 10, 1, &err);
	KTEST_EXPECT(t, skb);
	kfree_skb(skb);
}

struct waiter_args {
	struct sock *sk;
	int err;
	struct sk_buff *skb;
	bool done;
};

int send_waiter(void *data)
{
	auto *a = static_cast<waiter_args *>(data);

	a->skb = sock_alloc_send_skb(a->sk, 10, 0, &a->err);
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/* A blocked sender wakes when a transmit buffer is freed (sock_wfree calls sk_write_space). */
void blocked_sender_wakes_when_room_returns(struct ktest *t)
{
	attached_sock bs;
	struct sock *sk = bs.sk;

	KTEST_ASSERT(t, sk);
	struct sk_buff *hog = bs.fill_send_buffer();
	KTEST_ASSERT(t, hog);

	waiter_args a = { sk, 0, nullptr, false };
	struct task_struct *w = kthread_run(send_waiter, &a, "ktest_sndwait");
	KTEST_ASSERT(t, !IS_ERR(w));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(w); }));
	KTEST_EXPECT(t, !ktest_threads::is_done(a.done));
	KTEST_EXPECT(t, test_bit(SOCK_NOSPACE, &bs.sock.flags));
	kfree_skb(hog);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(a.done); }));
	kthread_stop(w);
	KTEST_EXPECT(t, a.skb);
	KTEST_EXPECT_EQ(t, a.err, 0);
	kfree_skb(a.skb);
}

int write_space_calls;
void count_write_space(struct sock *sk)
{
	write_space_calls++;
}

/* Freeing a transmit buffer wakes writers unless the protocol wakes them itself. */
void write_queue_sockets_wake_their_own_writers(struct ktest *t)
{
	static const struct {
		const char *name;
		bool use_write_queue;
		int calls;
	} cases[] = {
		{ "default", false, 1 },
		{ "SOCK_USE_WRITE_QUEUE", true, 0 },
	};
	for (const auto &c : cases) {
		struct sock *sk = life_sock(1);

		KTEST_ASSERT(t, sk);
		sk->sk_write_space = count_write_space;
		if (c.use_write_queue)
			sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		write_space_calls = 0;
		struct sk_buff *skb = sock_wmalloc(sk, 100, 0, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		kfree_skb(skb);
		KTEST_CASE_EQ(t, c.name, write_space_calls, c.calls);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_wmem_alloc), 1);
		sock_put(sk);
	}
}

/* A pure acknowledgement keeps its charge; other transmit buffers turn it into a reference. */
void orphan_partial(struct ktest *t)
{
	struct sock *sk = life_sock(1);

	KTEST_ASSERT(t, sk);
	struct sk_buff *skb = sock_wmalloc(sk, 100, 0, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	unsigned int truesize = skb->truesize;

	skb->truesize = 2;
	atomic_sub((int)truesize - 2, &sk->sk_wmem_alloc);
	skb_orphan_partial(skb);
	KTEST_EXPECT(t, skb->destructor == sock_wfree);
	skb->truesize = truesize;
	atomic_add((int)truesize - 2, &sk->sk_wmem_alloc);

	skb_orphan_partial(skb);
	KTEST_EXPECT(t, skb->destructor == sock_efree);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 2);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 1);
	sock_put(sk);
}

/* A protocol pool: 2, 4 and 6 pages, with a pressure flag. */
constinit atomic_long_t pool_pages = {};
constinit int pool_pressure = 0;
constinit long pool_limits[3] = { 2, 4, 6 };
constinit int pool_rmem[3] = { 4096, 87380, 6291456 };
constinit int pool_wmem[3] = { 4096, 16384, 4194304 };
int pressure_entries;
void enter_pressure(struct sock *sk)
{
	pressure_entries++;
	pool_pressure = 1;
}

constinit struct proto pool_proto = {
	.enter_memory_pressure = enter_pressure,
	.memory_allocated = &pool_pages,
	.memory_pressure = &pool_pressure,
	.sysctl_mem = pool_limits,
	.sysctl_wmem = pool_wmem,
	.sysctl_rmem = pool_rmem,
	.obj_size = sizeof(struct counted_sock),
	.name = "KTESTPOOL",
};

/* Charges against the pool's three limits: granted, granted under pressure, refused and undone. */
void pool_limits_and_pressure(struct ktest *t)
{
	static const struct {
		const char *name;
		long allocated;	/* pages already drawn by other sockets */
		int type;
		int rmem;	/* the socket's receive allocation */
		int queued;	/* its stream write queue */
		int kind;
		int size;
		int granted;
		bool pressure;	/* pressure flag afterwards */
		int sndbuf;	/* the send buffer afterwards */
	} cases[] = {
		{ "under the low limit", 0, SOCK_DGRAM, 0, 0, SK_MEM_RECV, 100, 1, false, 212992 },
		{ "between low and pressure", 2, SOCK_DGRAM, 0, 0, SK_MEM_RECV, 4096, 1, false, 212992 },
		{ "over pressure: minimum guarantee", 4, SOCK_DGRAM, 0, 0, SK_MEM_RECV, 100, 1, true, 212992 },
		{ "over pressure: above the minimum, few sockets", 4, SOCK_DGRAM, 8192, 0, SK_MEM_RECV, 100, 1,
		  true, 212992 },
		{ "over the high limit", 6, SOCK_DGRAM, 8192, 0, SK_MEM_RECV, 100, 0, true, 212992 },
		{ "over the high limit: datagram send", 6, SOCK_DGRAM, 0, 0, SK_MEM_SEND, 100, 0, true, 212992 },
		{ "over the high limit: stream with a full queue still sends", 6, SOCK_STREAM, 0, 5000,
		  SK_MEM_SEND, 100, 1, true, SOCK_MIN_SNDBUF },
		{ "over the high limit: stream with room is refused", 6, SOCK_STREAM, 0, 1000, SK_MEM_SEND, 100,
		  0, true, SOCK_MIN_SNDBUF },
	};

	for (const auto &c : cases) {
		struct sock *sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &pool_proto, 1);

		KTEST_ASSERT(t, sk);
		sock_init_data(nullptr, sk);
		sk->sk_type = (unsigned int)c.type;
		sk->sk_wmem_queued = c.queued;
		pool_pressure = 0;
		pressure_entries = 0;
		atomic_long_set(&pool_pages, c.allocated);
		atomic_set(&sk->sk_rmem_alloc, c.rmem);
		int got = __sk_mem_schedule(sk, c.size, c.kind);
		KTEST_CASE_EQ(t, c.name, got, c.granted);
		KTEST_CASE_EQ(t, c.name, pool_pressure != 0, c.pressure);
		KTEST_CASE_EQ(t, c.name, sk->sk_sndbuf, c.sndbuf);
		int pages = sk_mem_pages(c.size);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&pool_pages), c.allocated + (got ? pages : 0));
		KTEST_CASE_EQ(t, c.name, sk->sk_forward_alloc, got ? pages * SK_MEM_QUANTUM : 0);
		/* Whole pages only go back. */
		__sk_mem_reclaim(sk, sk->sk_forward_alloc + 100);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&pool_pages), c.allocated);
		KTEST_CASE_EQ(t, c.name, sk->sk_forward_alloc, 0);
		atomic_set(&sk->sk_rmem_alloc, 0);
		sk->sk_wmem_queued = 0;
		sock_put(sk);
	}
	atomic_long_set(&pool_pages, 0);
	pool_pressure = 0;
}

/*
 * Freeing a received buffer returns its charge to the reserve; a reserve
 * of 2 MiB or more then gives 1 MiB back to the pool at once.
 */
void receive_free_trims_a_large_reserve(struct ktest *t)
{
	static const struct {
		const char *name;
		int left;	  /* the reserve once the buffer's charge is back */
		int given_back;	  /* bytes returned to the pool */
	} cases[] = {
		{ "one byte under 2 MiB", (1 << 21) - 1, 0 },
		{ "exactly 2 MiB", 1 << 21, 1 << 20 },
		{ "over 2 MiB", (1 << 21) + 4096, 1 << 20 },
	};

	for (const auto &c : cases) {
		struct sock *sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &pool_proto, 1);

		KTEST_ASSERT(t, sk);
		sock_init_data(nullptr, sk);
		struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		const int truesize = (int)skb->truesize;
		const long pages = 1024;
		atomic_long_set(&pool_pages, pages);
		sk->sk_forward_alloc = c.left;
		skb_set_owner_r(skb, sk);
		KTEST_CASE_EQ(t, c.name, sk->sk_forward_alloc, c.left - truesize);
		kfree_skb(skb);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_rmem_alloc), 0);
		KTEST_CASE_EQ(t, c.name, sk->sk_forward_alloc, c.left - c.given_back);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&pool_pages), pages - (c.given_back >> SK_MEM_QUANTUM_SHIFT));
		sk->sk_forward_alloc = 0;
		sock_put(sk);
	}
	atomic_long_set(&pool_pages, 0);
	pool_pressure = 0;
}

int data_ready_calls;
void count_data_ready(struct sock *sk)
{
	data_ready_calls++;
}

/* Queueing received buffers: charged by true size until the receive limit, then dropped. */
void receive_queue_limit(struct ktest *t)
{
	attached_sock bs;
	struct sock *sk = bs.sk;

	KTEST_ASSERT(t, sk);
	sk->sk_data_ready = count_data_ready;
	data_ready_calls = 0;
	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	sk->sk_rcvbuf = (int)skb->truesize;
	KTEST_EXPECT_EQ(t, sock_queue_rcv_skb(sk, skb), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), (int)skb->truesize);
	KTEST_EXPECT_EQ(t, sk->sk_receive_queue.qlen, 1U);
	KTEST_EXPECT_EQ(t, data_ready_calls, 1);

	struct sk_buff *more = alloc_skb(100, GFP_KERNEL);
	KTEST_ASSERT(t, more);
	KTEST_EXPECT_EQ(t, sock_queue_rcv_skb(sk, more), -ENOMEM);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_drops), 1);
	KTEST_EXPECT_EQ(t, sk->sk_receive_queue.qlen, 1U);
	kfree_skb(more);

	/* Data arrived after the buffer named: no sleep. */
	long timeo = 1000;
	lock_sock(sk);
	KTEST_EXPECT_EQ(t, sk_wait_data(sk, &timeo, nullptr), 1);
	KTEST_EXPECT_EQ(t, timeo, 1000L);
	/* Nothing after the last one: sleeps out the (short) time. */
	timeo = 2;
	KTEST_EXPECT_EQ(t, sk_wait_data(sk, &timeo, skb), 0);
	KTEST_EXPECT_EQ(t, timeo, 0L);
	release_sock(sk);

	/* The buffer goes back through its destructor: the charge returns. */
	sk->sk_receive_queue.next = sk->sk_receive_queue.prev = (struct sk_buff *)&sk->sk_receive_queue;
	sk->sk_receive_queue.qlen = 0;
	skb->next = skb->prev = nullptr;
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);
}

/* A waiter's view of one wait for data, and the buffer a second thread brings while it sleeps. */
struct data_waiter {
	struct sock *sk;
	long timeo;
	int rc;
	bool queue_left_empty;
	long state_after;
	bool owned_after;
	bool done;
};

int wait_for_data(void *data)
{
	auto *w = static_cast<data_waiter *>(data);

	lock_sock(w->sk);
	w->rc = sk_wait_data(w->sk, &w->timeo, nullptr);
	w->queue_left_empty = !waitqueue_active(sk_sleep(w->sk));
	w->state_after = READ_ONCE(current->state);
	w->owned_after = sock_owned_by_user(w->sk);
	release_sock(w->sk);
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

/*
 * However the wait for data ends (data there already, a time-out, a
 * wake-up by a buffer that comes meanwhile), the waiter leaves the
 * socket's wait queue, runs again and owns the socket as before. A socket
 * with asynchronous notice on shows a waiting reader in its queue's flags
 * (so a buffer sends no signal then) only while the reader waits.
 */
void wait_for_data_leaves_the_queue(struct ktest *t)
{
	static const struct {
		const char *name;
		bool queued_before; /* a buffer waits already */
		bool brought;	    /* a buffer comes while the waiter sleeps */
		long timeo;
		int rc;
		bool fasync;	    /* asynchronous notice on */
	} cases[] = {
		{ "data there already", true, false, 1000, 1, false },
		{ "nothing comes", false, false, 2, 0, false },
		{ "a buffer comes", false, true, 100 * HZ, 1, false },
		{ "data there already, async notice", true, false, 1000, 1, true },
		{ "nothing comes, async notice", false, false, 2, 0, true },
		{ "a buffer comes, async notice", false, true, 100 * HZ, 1, true },
	};
	for (const auto &c : cases) {
		attached_sock bs;
		struct sock *sk = bs.sk;

		KTEST_ASSERT(t, sk);
		if (c.fasync)
			sock_set_flag(sk, SOCK_FASYNC);
		if (c.queued_before) {
			struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
			KTEST_ASSERT(t, skb);
			KTEST_CASE_EQ(t, c.name, sock_queue_rcv_skb(sk, skb), 0);
		}
		data_waiter w = { sk, c.timeo, -1, false, -1, false, false };
		struct task_struct *th = kthread_run(wait_for_data, &w, "ktest_skwait");
		KTEST_ASSERT(t, !IS_ERR(th));
		if (c.brought) {
			KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(th); }),
				      true);
			KTEST_CASE_EQ(t, c.name, ktest_threads::is_done(w.done), false);
			KTEST_CASE_EQ(t, c.name, test_bit(SOCKWQ_ASYNC_WAITDATA, &bs.wq.flags) != 0, c.fasync);
			struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
			KTEST_ASSERT(t, skb);
			KTEST_CASE_EQ(t, c.name, sock_queue_rcv_skb(sk, skb), 0);
		}
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&] { return ktest_threads::is_done(w.done); }),
			      true);
		kthread_stop(th);
		KTEST_CASE_EQ(t, c.name, w.rc, c.rc);
		KTEST_CASE_EQ(t, c.name, w.queue_left_empty, true);
		KTEST_CASE_EQ(t, c.name, w.state_after, (long)TASK_RUNNING);
		KTEST_CASE_EQ(t, c.name, w.owned_after, true);
		if (c.rc == 0)
			KTEST_CASE_EQ(t, c.name, w.timeo, 0L);
		else if (c.brought)
			KTEST_CASE_EQ(t, c.name, w.timeo > 0 && w.timeo <= c.timeo, true);
		else
			KTEST_CASE_EQ(t, c.name, w.timeo, c.timeo);
		KTEST_CASE_EQ(t, c.name, waitqueue_active(sk_sleep(sk)), false);
		KTEST_CASE_EQ(t, c.name, test_bit(SOCKWQ_ASYNC_WAITDATA, &bs.wq.flags) != 0, false);
		sock_reset_flag(sk, SOCK_FASYNC);
		skb_queue_purge(&sk->sk_receive_queue);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_rmem_alloc), 0);
	}
}

/* A 32-bit sender's control data widened to native records, on the stack or charged to the socket. */
void compat_control_data_widened(struct ktest *t)
{
	struct sock *sk = life_sock(1);

	KTEST_ASSERT(t, sk);
	KernelPointers kp;
	/* 32-bit records: length, level, type, data; each 4-byte aligned. */
	static const struct {
		const char *name;
		u32 words[8];
		size_t len;
		int want;
		size_t native_len;
		bool on_stack;
	} cases[] = {
		{ "one record", { 16, 1, 2, 0xabcd }, 16, 0, 24, true },
		{ "two records, too many for the stack", { 13, 1, 2, 0x11, 16, 3, 4, 0x22 }, 32, 0, 48, false },
		{ "record shorter than its header", { 11, 1, 2 }, 12, -EINVAL, 0, true },
		{ "record beyond the buffer", { 20, 1, 2, 0 }, 16, -EINVAL, 0, true },
		{ "buffer shorter than a header", { 16, 1, 2 }, 8, -EINVAL, 0, true },
	};
	for (const auto &c : cases) {
		unsigned char stack[CMSG_STACK_BYTES];
		struct msghdr msg = {};
		u32 words[8];

		memcpy(words, c.words, sizeof(words));
		msg.msg_control = words;
		msg.msg_controllen = c.len;
		int err = cmsghdr_from_user_compat_to_kern(&msg, sk, stack, sizeof(stack));
		KTEST_CASE_EQ(t, c.name, err, c.want);
		if (err)
			continue;
		KTEST_CASE_EQ(t, c.name, msg.msg_controllen, c.native_len);
		KTEST_CASE_EQ(t, c.name, msg.msg_control == stack, c.on_stack);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_omem_alloc), c.on_stack ? 0 : (int)c.native_len);
		auto *first = static_cast<struct cmsghdr *>(msg.msg_control);
		KTEST_CASE_EQ(t, c.name, first->cmsg_len, (size_t)c.words[0] + 4);
		KTEST_CASE_EQ(t, c.name, first->cmsg_level, 1);
		KTEST_CASE_EQ(t, c.name, first->cmsg_type, 2);
		KTEST_CASE_EQ(t, c.name, *(u32 *)(first + 1) & 0xff, c.words[3] & 0xff);
		if (!c.on_stack) {
			auto *second = reinterpret_cast<struct cmsghdr *>(static_cast<char *>(msg.msg_control) + 24);
			KTEST_CASE_EQ(t, c.name, second->cmsg_len, 20UL);
			KTEST_CASE_EQ(t, c.name, second->cmsg_type, 4);
			KTEST_CASE_EQ(t, c.name, *(u32 *)(second + 1), 0x22U);
			sock_kfree_s(sk, msg.msg_control, (int)msg.msg_controllen);
		}
	}
	sock_put(sk);
}

int hook_calls;
int count_hook(struct sock *sk, struct sk_buff *skb)
{
	hook_calls++;
	kfree_skb(skb);
	return 0;
}

/* The connection-less receive: at once, onto the owner's backlog, or dropped when full. */
void receive_hook_backlog_or_drop(struct ktest *t)
{
	struct sock *sk = life_sock(1);

	KTEST_ASSERT(t, sk);
	sk->sk_backlog_rcv = count_hook;
	hook_calls = 0;

	struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	sock_hold(sk);
	local_bh_disable();
	KTEST_EXPECT_EQ(t, __sk_receive_skb(sk, skb, 0, 1, true), 0);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, hook_calls, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 1);

	lock_sock(sk);
	skb = alloc_skb(100, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	/* Room for one: the limit is passed only when exceeded. */
	sk->sk_rcvbuf = (int)skb->truesize - 1;
	local_bh_disable();
	__sk_receive_skb(sk, skb, 0, 1, false);
	/* The backlog now holds the limit: the next one is dropped and counted. */
	struct sk_buff *over = alloc_skb(100, GFP_KERNEL);
	KTEST_ASSERT(t, over);
	__sk_receive_skb(sk, over, 0, 1, false);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, hook_calls, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&sk->sk_drops), 1);
	release_sock(sk);
	KTEST_EXPECT_EQ(t, hook_calls, 2);
	sock_put(sk);
}

/* The copy page: reused while nobody else holds it, else replaced by a 32 KiB one. */
void page_fragment_refill(struct ktest *t)
{
	struct page_frag pf = {};

	KTEST_ASSERT(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
	KTEST_EXPECT_EQ(t, pf.size, 32768U);
	KTEST_EXPECT_EQ(t, pf.offset, 0U);
	struct page *first = pf.page;

	pf.offset = 32768 - 16;
	KTEST_ASSERT(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
	KTEST_EXPECT(t, pf.page == first);
	KTEST_EXPECT_EQ(t, pf.offset, 0U);

	/* Somebody else holds it and it has no room: a new page. */
	get_page(first);
	pf.offset = 32768 - 16;
	KTEST_ASSERT(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
	KTEST_EXPECT(t, pf.page != first);
	put_page(first);
	/* Somebody else holds it but it has room: kept. */
	struct page *second = pf.page;
	get_page(second);
	pf.offset = 100;
	KTEST_ASSERT(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
	KTEST_EXPECT(t, pf.page == second);
	KTEST_EXPECT_EQ(t, pf.offset, 100U);
	put_page(second);
	put_page(pf.page);
}

/* Over the pool's high limit only a buffer from the emergency reserves is still taken. */
void reserve_buffers_pass_a_refusing_pool(struct ktest *t)
{
	static const struct {
		const char *name;
		bool pfmemalloc;
		int want;
	} cases[] = {
		{ "ordinary buffer", false, -ENOBUFS },
		{ "reserve buffer", true, 0 },
	};
	for (const auto &c : cases) {
		struct sock *sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, &pool_proto, 1);

		KTEST_ASSERT(t, sk);
		sock_init_data(nullptr, sk);
		sk->sk_data_ready = count_data_ready;
		atomic_long_set(&pool_pages, 6);
		atomic_set(&sk->sk_rmem_alloc, 0);
		struct sk_buff *skb = alloc_skb(100, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		/* Past the minimum guarantee: the pool has the last word. */
		pool_rmem[0] = 0;
		skb->pfmemalloc = c.pfmemalloc;
		/* Only a socket allowed to use the reserves takes their buffers at all. */
		if (c.pfmemalloc)
			sock_set_flag(sk, SOCK_MEMALLOC);
		int got = sock_queue_rcv_skb(sk, skb);
		pool_rmem[0] = 4096;
		KTEST_CASE_EQ(t, c.name, got, c.want);
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_drops), got ? 1 : 0);
		if (got) {
			kfree_skb(skb);
		} else {
			sk->sk_receive_queue.next = sk->sk_receive_queue.prev =
				(struct sk_buff *)&sk->sk_receive_queue;
			sk->sk_receive_queue.qlen = 0;
			skb->next = skb->prev = nullptr;
			kfree_skb(skb);
		}
		KTEST_CASE_EQ(t, c.name, atomic_read(&sk->sk_rmem_alloc), 0);
		KTEST_CASE_EQ(t, c.name, sk->sk_forward_alloc, 0);
		sock_put(sk);
	}
	atomic_long_set(&pool_pages, 0);
	pool_pressure = 0;
}

/*
 * A fragment cache whose block is used up and wholly given back: an ordinary
 * block is carved again, one from the emergency reserves is replaced, so the
 * buffers carved after the shortage are ordinary and an ordinary socket
 * takes them.
 */
void fragment_cache_gives_back_a_reserve_block(struct ktest *t)
{
	constexpr unsigned int FRAG = 2048;
	static const struct {
		const char *name;
		bool reserve;	/* the block is marked as the reserves mark it */
	} cases[] = {
		{ "ordinary block", false },
		{ "reserve block", true },
	};
	for (const auto &c : cases) {
		struct page_frag_cache nc = {};
		void *frags[32768 / FRAG];
		unsigned int n = 0;

		frags[n] = __alloc_page_frag(&nc, FRAG, GFP_KERNEL);
		KTEST_ASSERT(t, frags[n]);
		struct page *block = compound_head(virt_to_page(frags[n]));
		if (c.reserve) {
			block->index = ~0UL;
			nc.pfmemalloc = true;
		}
		for (n = 1; n < nc.size / FRAG; n++) {
			frags[n] = __alloc_page_frag(&nc, FRAG, GFP_KERNEL);
			KTEST_ASSERT(t, frags[n]);
			KTEST_ASSERT(t, compound_head(virt_to_page(frags[n])) == block);
		}
		for (unsigned int i = 0; i < n; i++)
			__free_page_frag(frags[i]);

		void *again = __alloc_page_frag(&nc, FRAG, GFP_KERNEL);
		KTEST_ASSERT(t, again);
		struct page *now = compound_head(virt_to_page(again));
		if (!c.reserve)
			KTEST_CASE_EQ(t, c.name, now == block, true);
		KTEST_CASE_EQ(t, c.name, (bool)nc.pfmemalloc, false);
		KTEST_CASE_EQ(t, c.name, skb_page_is_pfmemalloc(now), false);

		/* A receive carved there reaches an ordinary socket. */
		attached_sock bs;
		KTEST_ASSERT(t, bs.sk);
		struct sk_buff *skb = build_skb(again, FRAG);
		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, c.name, (int)skb->pfmemalloc, 0);
		skb_put(skb, 100);
		int got = sock_queue_rcv_skb(bs.sk, skb);
		KTEST_CASE_EQ(t, c.name, got, 0);
		KTEST_CASE_EQ(t, c.name, atomic_read(&bs.sk->sk_drops), 0);
		if (!got)
			skb = skb_dequeue(&bs.sk->sk_receive_queue);
		kfree_skb(skb);

		/* The cache's own references go with the last one dropped here. */
		page_ref_sub(now, (int)nc.pagecnt_bias - 1);
		__free_page_frag(nc.va);
	}
}

/*
 * The copy page restarted once nobody else holds it: an ordinary page is
 * kept, one from the emergency reserves is replaced, so later sends copy into
 * ordinary memory and an ordinary socket takes what they carry.
 */
void copy_page_gives_back_a_reserve_page(struct ktest *t)
{
	static const struct {
		const char *name;
		bool reserve;	/* the page is marked as the reserves mark it */
	} cases[] = {
		{ "ordinary page", false },
		{ "reserve page", true },
	};
	for (const auto &c : cases) {
		struct page_frag pf = {};

		KTEST_ASSERT(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
		struct page *first = pf.page;
		if (c.reserve)
			compound_head(first)->index = ~0UL;
		pf.offset = 100;
		KTEST_ASSERT(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
		KTEST_CASE_EQ(t, c.name, pf.offset, 0U);
		if (!c.reserve)
			KTEST_CASE_EQ(t, c.name, pf.page == first, true);
		KTEST_CASE_EQ(t, c.name, skb_page_is_pfmemalloc(pf.page), false);

		/* A buffer carrying the copied bytes reaches an ordinary socket. */
		attached_sock bs;
		KTEST_ASSERT(t, bs.sk);
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		get_page(pf.page);
		skb_fill_page_desc(skb, 0, pf.page, 0, 100);
		skb->len = skb->data_len = 100;
		skb->truesize += 100;
		KTEST_CASE_EQ(t, c.name, (int)skb->pfmemalloc, 0);
		int got = sock_queue_rcv_skb(bs.sk, skb);
		KTEST_CASE_EQ(t, c.name, got, 0);
		if (!got)
			skb = skb_dequeue(&bs.sk->sk_receive_queue);
		kfree_skb(skb);
		put_page(pf.page);
	}
}

/*
 * A socket allowed to use the emergency reserves: setting it counts the
 * socket and lets its allocations dip into them; clearing undoes both and
 * gives the whole pages of its reserve back to an accounting pool.
 */
void emergency_reserve_sockets(struct ktest *t)
{
	static const struct {
		const char *name;
		struct proto *prot;
		int forward;	/* the reserve when the flag is cleared */
		int left;	/* the reserve afterwards */
		long returned;	/* pages given back to the pool */
	} cases[] = {
		{ "pool: whole pages go back", &pool_proto, 3 * SK_MEM_QUANTUM + 100, 100, 3 },
		{ "pool: less than a page stays", &pool_proto, SK_MEM_QUANTUM - 1, SK_MEM_QUANTUM - 1, 0 },
		{ "no pool: nothing to give back", &life_proto, 3 * SK_MEM_QUANTUM, 3 * SK_MEM_QUANTUM, 0 },
	};

	for (const auto &c : cases) {
		struct sock *sk = sk_alloc(&init_net, AF_UNSPEC, GFP_KERNEL, c.prot, 1);

		KTEST_ASSERT(t, sk);
		sock_init_data(nullptr, sk);
		const int before = atomic_read(&memalloc_socks.enabled);
		const long pages = 10;

		KTEST_CASE_EQ(t, c.name, sk_set_memalloc(sk), 0);
		KTEST_CASE_EQ(t, c.name, sock_flag(sk, SOCK_MEMALLOC), true);
		KTEST_CASE_EQ(t, c.name, (sk->sk_allocation & __GFP_MEMALLOC) != 0, true);
		KTEST_CASE_EQ(t, c.name, atomic_read(&memalloc_socks.enabled), before + 1);
		KTEST_CASE_EQ(t, c.name, sk_memalloc_socks(), true);

		atomic_long_set(&pool_pages, pages);
		sk->sk_forward_alloc = c.forward;
		sk_clear_memalloc(sk);
		KTEST_CASE_EQ(t, c.name, sock_flag(sk, SOCK_MEMALLOC), false);
		KTEST_CASE_EQ(t, c.name, (sk->sk_allocation & __GFP_MEMALLOC) != 0, false);
		KTEST_CASE_EQ(t, c.name, atomic_read(&memalloc_socks.enabled), before);
		KTEST_CASE_EQ(t, c.name, sk->sk_forward_alloc, c.left);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&pool_pages), pages - c.returned);
		sk->sk_forward_alloc = 0;
		sock_put(sk);
	}
	atomic_long_set(&pool_pages, 0);
	pool_pressure = 0;
}

/* ---- a loopback family carried through sockfs ---- */

constexpr int TEST_PF = 40;
constexpr int REFUSED_PROTOCOL = 99;

struct tpf_sock {
	struct sock sk;
	struct sock *peer; /* a reference, under tpf_lock */
	struct sockaddr_storage addr;
	int addrlen;
	int backlog;
	struct sock *pending; /* a connected child waiting for accept, with a reference */
};

constinit DEFINE_SPINLOCK(tpf_lock);
constinit struct tpf_sock *listener; /* the one bound listener, under tpf_lock */

struct tpf_counts {
	atomic_t creates, releases, sends, recvs, polls, shutdowns, ioctls;
};
constinit tpf_counts calls = {};

/* The message flags of the last sends the family saw, by send number. */
constexpr int SENT_FLAGS_KEPT = 8;
constinit unsigned int sent_flags[SENT_FLAGS_KEPT];

tpf_sock *tpf(struct sock *sk)
{
	return container_of(sk, tpf_sock, sk);
}

/* Received buffers still queued go with the socket; the peer's reference is dropped. */
void tpf_destruct(struct sock *sk)
{
	struct sk_buff *skb;

	while ((skb = sk->sk_receive_queue.next) != (struct sk_buff *)&sk->sk_receive_queue) {
		sk->sk_receive_queue.next = skb->next;
		skb->next->prev = (struct sk_buff *)&sk->sk_receive_queue;
		sk->sk_receive_queue.qlen--;
		skb->next = skb->prev = nullptr;
		kfree_skb(skb);
	}
	atomic_inc(&destructs);
}

struct sk_buff *tpf_dequeue(struct sock *sk)
{
	SpinLockIrqSave guard(sk->sk_receive_queue.lock);
	struct sk_buff *skb = sk->sk_receive_queue.next;

	if (skb == (struct sk_buff *)&sk->sk_receive_queue)
		return nullptr;
	sk->sk_receive_queue.next = skb->next;
	skb->next->prev = (struct sk_buff *)&sk->sk_receive_queue;
	sk->sk_receive_queue.qlen--;
	skb->next = skb->prev = nullptr;
	return skb;
}

void tpf_enqueue(struct sock *sk, struct sk_buff *skb)
{
	{
		SpinLockIrqSave guard(sk->sk_receive_queue.lock);
		struct sk_buff *prev = sk->sk_receive_queue.prev;

		skb->next = (struct sk_buff *)&sk->sk_receive_queue;
		skb->prev = prev;
		prev->next = skb;
		sk->sk_receive_queue.prev = skb;
		sk->sk_receive_queue.qlen++;
	}
	sk->sk_data_ready(sk);
}

struct sock *tpf_get_peer(struct sock *sk)
{
	SpinLock guard(tpf_lock);
	struct sock *peer = tpf(sk)->peer;

	if (peer)
		sock_hold(peer);
	return peer;
}

void tpf_link(struct sock *a, struct sock *b)
{
	SpinLock guard(tpf_lock);

	sock_hold(b);
	tpf(a)->peer = b;
	sock_hold(a);
	tpf(b)->peer = a;
}

void tpf_shut(struct sock *sk, int how)
{
	lock_sock(sk);
	sk->sk_shutdown |= (u8)how;
	release_sock(sk);
	sk->sk_state_change(sk);
}

int tpf_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	atomic_inc(&calls.releases);
	if (!sk)
		return 0;
	struct sock *peer;
	struct sock *pending;
	{
		SpinLock guard(tpf_lock);

		peer = tpf(sk)->peer;
		tpf(sk)->peer = nullptr;
		if (peer)
			tpf(peer)->peer = nullptr;
		if (listener == tpf(sk))
			listener = nullptr;
		pending = tpf(sk)->pending;
		tpf(sk)->pending = nullptr;
	}
	if (peer) {
		tpf_shut(peer, SHUTDOWN_MASK);
		sock_put(peer); /* the one this socket held */
		sock_put(sk);   /* the one the peer held */
	}
	if (pending)
		sock_put(pending);
	sock_orphan(sk);
	sock->sk = nullptr;
	sock_put(sk);
	return 0;
}

int tpf_bind(struct socket *sock, struct sockaddr *addr, int len)
{
	if (len < (int)sizeof(sa_family_t) || addr->sa_family != TEST_PF)
		return -EINVAL;
	memcpy(&tpf(sock->sk)->addr, addr, (size_t)len);
	tpf(sock->sk)->addrlen = len;
	return 0;
}

int tpf_listen(struct socket *sock, int backlog)
{
	SpinLock guard(tpf_lock);

	if (listener)
		return -EADDRINUSE;
	tpf(sock->sk)->backlog = backlog;
	sock->sk->sk_state = TCP_LISTEN;
	listener = tpf(sock->sk);
	return 0;
}

/* The listener's clone becomes the peer; accept hands it out. */
int tpf_connect(struct socket *sock, struct sockaddr *addr, int len, int flags)
{
	struct sock *parent;
	{
		SpinLock guard(tpf_lock);

		if (!listener || listener->addrlen != len || memcmp(&listener->addr, addr, (size_t)len))
			return -ECONNREFUSED;
		if (listener->pending)
			return -EAGAIN;
		parent = &listener->sk;
		sock_hold(parent);
	}
	struct sock *child = sk_clone_lock(parent, GFP_KERNEL);
	if (!child) {
		sock_put(parent);
		return -ENOMEM;
	}
	spin_unlock(&child->sk_lock.slock);
	tpf(child)->peer = nullptr;
	tpf(child)->pending = nullptr;
	tpf_link(sock->sk, child);
	{
		SpinLock guard(tpf_lock);

		tpf(parent)->pending = child; /* one of the clone's two references */
	}
	sock->state = SS_CONNECTED;
	parent->sk_data_ready(parent);
	sock_put(parent);
	return 0;
}

int tpf_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *child;
	{
		SpinLock guard(tpf_lock);

		child = tpf(sock->sk)->pending;
		tpf(sock->sk)->pending = nullptr;
	}
	if (!child)
		return -EAGAIN;
	/* Graft the child onto the new socket; the clone's second reference is not needed. */
	local_bh_disable();
	write_lock(&child->sk_callback_lock);
	child->sk_wq = newsock->wq;
	child->sk_socket = newsock;
	write_unlock(&child->sk_callback_lock);
	local_bh_enable();
	newsock->sk = child;
	newsock->state = SS_CONNECTED;
	sock_put(child);
	return 0;
}

int tpf_socketpair(struct socket *a, struct socket *b)
{
	tpf_link(a->sk, b->sk);
	a->state = b->state = SS_CONNECTED;
	return 0;
}

int tpf_getname(struct socket *sock, struct sockaddr *addr, int *len, int peer)
{
	struct sock *sk = sock->sk;

	if (peer) {
		struct sock *p = tpf_get_peer(sk);

		if (!p)
			return -ENOTCONN;
		/* A peer without a name of its own answers with the family alone. */
		*len = tpf(p)->addrlen ? tpf(p)->addrlen : (int)sizeof(sa_family_t);
		memcpy(addr, &tpf(p)->addr, (size_t)*len);
		addr->sa_family = TEST_PF;
		sock_put(p);
		return 0;
	}
	*len = tpf(sk)->addrlen;
	memcpy(addr, &tpf(sk)->addr, (size_t)*len);
	return 0;
}

unsigned int poll_events_of(struct file *f)
{
	return f->f_op->poll(f, nullptr);
}

unsigned int tpf_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	unsigned int mask = 0;

	atomic_inc(&calls.polls);
	poll_wait(file, sk_sleep(sk), wait);
	if (sk->sk_receive_queue.qlen || tpf(sk)->pending)
		mask |= POLLIN | POLLRDNORM;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

constexpr unsigned int TPF_IOCTL_ANSWER = 0x7e57;

int tpf_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	atomic_inc(&calls.ioctls);
	return cmd == TPF_IOCTL_ANSWER ? 42 : -ENOIOCTLCMD;
}

int tpf_shutdown(struct socket *sock, int how)
{
	atomic_inc(&calls.shutdowns);
	if (how < SHUT_RD || how > SHUT_RDWR)
		return -EINVAL;
	int mask = how + 1;
	tpf_shut(sock->sk, mask);
	struct sock *peer = tpf_get_peer(sock->sk);
	if (peer) {
		/* What this side stops sending, the peer stops receiving, and back. */
		int peer_mask = ((mask & SEND_SHUTDOWN) ? RCV_SHUTDOWN : 0) |
				((mask & RCV_SHUTDOWN) ? SEND_SHUTDOWN : 0);
		tpf_shut(peer, peer_mask);
		sock_put(peer);
	}
	return 0;
}

int tpf_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
	return -ENOPROTOOPT;
}

int tpf_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	return -ENOPROTOOPT;
}

/* Each message is one buffer charged to the sender until the reader frees it. */
int tpf_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	int err;

	sent_flags[(atomic_inc_return(&calls.sends) - 1) % SENT_FLAGS_KEPT] = msg->msg_flags;
	if (msg->msg_name)
		return -EISCONN;
	if (sk->sk_shutdown & SEND_SHUTDOWN)
		return -EPIPE;
	struct sock *peer = tpf_get_peer(sk);
	if (!peer)
		return -ENOTCONN;
	struct sk_buff *skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out;
	err = -EFAULT;
	if (copy_from_iter(skb_put(skb, (unsigned int)len), len, &msg->msg_iter) != len) {
		kfree_skb(skb);
		goto out;
	}
	/* The end-of-record flag rides along for the reader to see. */
	skb->cb[0] = (msg->msg_flags & MSG_EOR) ? 1 : 0;
	tpf_enqueue(peer, skb);
	err = (int)len;
out:
	sock_put(peer);
	return err;
}

int tpf_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	struct sk_buff *skb;
	int err = 0;

	atomic_inc(&calls.recvs);
	lock_sock(sk);
	long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	while (!(skb = tpf_dequeue(sk))) {
		if (sk->sk_shutdown & RCV_SHUTDOWN)
			goto out;
		err = -EAGAIN;
		if (!timeo)
			goto out;
		if (signal_pending(current)) {
			err = sock_intr_errno(timeo);
			goto out;
		}
		sk_wait_data(sk, &timeo, nullptr);
		err = 0;
	}
	{
		size_t copy = size < skb->len ? size : skb->len;

		if (copy < skb->len)
			msg->msg_flags |= MSG_TRUNC;
		if (skb->cb[0])
			msg->msg_flags |= MSG_EOR;
		err = copy_to_iter(skb->data, copy, &msg->msg_iter) == copy ? (int)copy : -EFAULT;
		if (msg->msg_name) {
			auto *sa = static_cast<struct sockaddr *>(msg->msg_name);

			sa->sa_family = TEST_PF;
			memcpy(sa->sa_data, "peer", 4);
			msg->msg_namelen = (int)sizeof(sa_family_t) + 4;
		}
		consume_skb(skb);
	}
out:
	release_sock(sk);
	return err;
}

constinit const struct proto_ops tpf_ops = {
	.family = TEST_PF,
	.release = tpf_release,
	.bind = tpf_bind,
	.connect = tpf_connect,
	.socketpair = tpf_socketpair,
	.accept = tpf_accept,
	.getname = tpf_getname,
	.poll = tpf_poll,
	.ioctl = tpf_ioctl,
	.listen = tpf_listen,
	.shutdown = tpf_shutdown,
	.setsockopt = tpf_setsockopt,
	.getsockopt = tpf_getsockopt,
	.sendmsg = tpf_sendmsg,
	.recvmsg = tpf_recvmsg,
};

constinit struct proto tpf_proto = {
	.obj_size = sizeof(struct tpf_sock),
	.name = "KTESTPF",
};

int tpf_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	atomic_inc(&calls.creates);
	if (protocol == REFUSED_PROTOCOL)
		return -EPROTONOSUPPORT;
	struct sock *sk = sk_alloc(net, TEST_PF, GFP_KERNEL, &tpf_proto, kern);
	if (!sk)
		return -ENOMEM;
	sock->ops = &tpf_ops;
	sock_init_data(sock, sk);
	sk->sk_destruct = tpf_destruct;
	return 0;
}

constinit const struct net_proto_family tpf_family = {
	.family = TEST_PF,
	.create = tpf_create,
};

/* Registers the family for a case and takes it away again. */
class TestFamily {
public:
	explicit TestFamily(struct ktest *t) : t_(t) { ok_ = sock_register(&tpf_family) == 0; }
	~TestFamily()
	{
		if (ok_)
			sock_unregister(TEST_PF);
		flush_delayed_fput();
	}
	TestFamily(const TestFamily &) = delete;
	TestFamily &operator=(const TestFamily &) = delete;
	bool ok() const { return ok_; }

private:
	struct ktest *t_;
	bool ok_;
};

/*
 * The sockets in use on the whole system, once the releases earlier cases
 * left behind are done: a released namespace's control sockets go with its
 * clean-up, which runs later from a workqueue and would move the count in
 * the middle of a case.
 */
int settled_sock_inuse()
{
	net_ns_barrier();
	flush_delayed_fput();
	return sock_inuse_get();
}

/* The registry: duplicates and numbers out of range refused, a removed family gone. */
void registry_refuses_duplicates_and_unknown_families(struct ktest *t)
{
	static constinit const struct net_proto_family too_big = { .family = NPROTO, .create = tpf_create };
	struct socket *sock = nullptr;

	KTEST_EXPECT_EQ(t, sock_register(&too_big), -ENOBUFS);
	{
		TestFamily fam(t);

		KTEST_ASSERT(t, fam.ok());
		KTEST_EXPECT_EQ(t, sock_register(&tpf_family), -EEXIST);
		/* A refusing create leaves no socket behind. */
		int used = settled_sock_inuse();
		KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, TEST_PF, SOCK_DGRAM, REFUSED_PROTOCOL, &sock),
				-EPROTONOSUPPORT);
		KTEST_EXPECT_EQ(t, sock_inuse_get(), used);
		KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, TEST_PF, SOCK_PACKET + 1, 0, &sock), -EINVAL);
		KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, NPROTO, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
	}
	KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, TEST_PF, SOCK_DGRAM, 0, &sock), -EAFNOSUPPORT);
}

/* A kernel socket without a file: created, used and released through the in-kernel calls. */
void kernel_sockets_talk_through_the_in_kernel_calls(struct ktest *t)
{
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	struct socket *a, *lsn, *acc;
	int d0 = atomic_read(&destructs);
	int net0 = atomic_read(&init_net.count);

	KTEST_ASSERT(t, sock_create_kern(&init_net, TEST_PF, SOCK_STREAM, 0, &lsn) == 0);
	KTEST_ASSERT(t, sock_create_kern(&init_net, TEST_PF, SOCK_STREAM, 0, &a) == 0);
	/* Kernel sockets do not pin the namespace. */
	KTEST_EXPECT_EQ(t, atomic_read(&init_net.count), net0);
	struct sockaddr_storage addr = {};
	addr.ss_family = TEST_PF;
	memcpy(addr.__data, "srv", 3);
	int alen = (int)sizeof(sa_family_t) + 3;
	KTEST_EXPECT_EQ(t, kernel_bind(lsn, (struct sockaddr *)&addr, alen), 0);
	KTEST_EXPECT_EQ(t, kernel_listen(lsn, 5), 0);
	KTEST_EXPECT_EQ(t, kernel_connect(a, (struct sockaddr *)&addr, alen, 0), 0);
	KTEST_ASSERT(t, kernel_accept(lsn, &acc, 0) == 0);
	KTEST_EXPECT(t, acc->ops == &tpf_ops);
	/* The accepted socket is the listener's clone: it carries the listener's name. */
	struct sockaddr_storage got = {};
	int glen = 0;
	KTEST_EXPECT_EQ(t, kernel_getsockname(acc, (struct sockaddr *)&got, &glen), 0);
	KTEST_EXPECT_EQ(t, glen, alen);
	KTEST_EXPECT_EQ(t, memcmp(&got, &addr, (size_t)alen), 0);
	KTEST_EXPECT_EQ(t, kernel_getpeername(a, (struct sockaddr *)&got, &glen), 0);
	KTEST_EXPECT_EQ(t, memcmp(&got, &addr, (size_t)alen), 0);

	char out[] = "across the kernel";
	struct kvec v[2] = { { out, 7 }, { out + 7, sizeof(out) - 7 } };
	struct msghdr msg = {};
	KTEST_EXPECT_EQ(t, kernel_sendmsg(a, &msg, v, 2, sizeof(out)), (int)sizeof(out));
	char in[32] = {};
	struct kvec r = { in, sizeof(in) };
	struct msghdr rmsg = {};
	KTEST_EXPECT_EQ(t, kernel_recvmsg(acc, &rmsg, &r, 1, sizeof(in), 0), (int)sizeof(out));
	KTEST_EXPECT_STREQ(t, in, out);
	KTEST_EXPECT_EQ(t, kernel_recvmsg(acc, &rmsg, &r, 1, sizeof(in), MSG_DONTWAIT), -EAGAIN);
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(acc, TPF_IOCTL_ANSWER, 0), 42);
	KTEST_EXPECT_EQ(t, kernel_sock_shutdown(a, SHUT_WR), 0);
	/* The peer's receive side is shut: end of data, not a wait. */
	KTEST_EXPECT_EQ(t, kernel_recvmsg(acc, &rmsg, &r, 1, sizeof(in), 0), 0);

	sock_release(acc);
	sock_release(a);
	sock_release(lsn);
	/* Listener, connector and the accepted clone are all freed. */
	KTEST_EXPECT_EQ(t, atomic_read(&destructs) - d0, 3);
}

struct sockfd_pair {
	int fd[2] = { -1, -1 };
};

/* Two connected socket files made by socketpair(). */
bool make_pair(struct ktest *t, sockfd_pair &p, int type)
{
	KernelPointers kp;

	return sys_socketpair(TEST_PF, type, 0, p.fd) == 0;
}

/* The socket behind a descriptor; the descriptor's file keeps it. */
struct socket *socket_of(int fd)
{
	struct file *f = fget((unsigned int)fd);
	int err = 0;

	if (!f)
		return nullptr;
	struct socket *sock = sock_from_file(f, &err);
	fput(f);
	return sock;
}

/* Files: read, write, poll, ioctl, the name, pread, the protocol-name attribute and close reach the family. */
void socket_files_reach_the_family(struct ktest *t)
{
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	KernelPointers kp;
	int d0 = atomic_read(&destructs);
	int used0 = settled_sock_inuse();
	tpf_counts c0 = calls;
	sockfd_pair p;

	KTEST_ASSERT(t, make_pair(t, p, SOCK_SEQPACKET));
	KTEST_EXPECT_EQ(t, sock_inuse_get(), used0 + 2);
	KTEST_EXPECT_EQ(t, atomic_read(&calls.creates) - atomic_read(&c0.creates), 2);

	struct file *f0 = fget((unsigned int)p.fd[0]);
	KTEST_ASSERT(t, f0);
	int err = 0;
	struct socket *s0 = sock_from_file(f0, &err);
	KTEST_ASSERT(t, s0);
	KTEST_EXPECT_EQ(t, (int)(f0->f_flags & O_ACCMODE), O_RDWR);
	KTEST_EXPECT_EQ(t, poll_events_of(f0) & (POLLIN | POLLOUT), (unsigned int)POLLOUT);

	/* The file's name is socket:[inode]. */
	char name[64];
	char *path = d_path(&f0->f_path, name, sizeof(name));
	KTEST_ASSERT(t, !IS_ERR(path));
	char want[64];
	snprintf(want, sizeof(want), "socket:[%lu]", SOCK_INODE(s0)->i_ino);
	KTEST_EXPECT_STREQ(t, path, want);
	KTEST_EXPECT_EQ(t, sock_i_ino(s0->sk), SOCK_INODE(s0)->i_ino);
	/* Signal-driven I/O: the registration and the protocol socket's flag change together. */
	KTEST_EXPECT_EQ(t, f0->f_op->fasync(p.fd[0], f0, 1), 0);
	KTEST_EXPECT(t, s0->wq->fasync_list);
	KTEST_EXPECT(t, sock_flag(s0->sk, SOCK_FASYNC));
	KTEST_EXPECT_EQ(t, f0->f_op->fasync(p.fd[0], f0, 0), 0);
	KTEST_EXPECT(t, !s0->wq->fasync_list);
	KTEST_EXPECT(t, !sock_flag(s0->sk, SOCK_FASYNC));
	fput(f0);

	/* The protocol name with its zero byte; a buffer too short for it is refused. */
	char proto[16] = {};
	KTEST_EXPECT_EQ(t, sys_fgetxattr(p.fd[0], "system.sockprotoname", proto, sizeof(proto)), 8L);
	KTEST_EXPECT_STREQ(t, proto, "KTESTPF");
	KTEST_EXPECT_EQ(t, sys_fgetxattr(p.fd[0], "system.sockprotoname", proto, 7), (long)-ERANGE);
	/* The list: that one name and its zero byte; a short buffer is refused. */
	char names[32] = {};
	KTEST_EXPECT_EQ(t, sys_flistxattr(p.fd[0], nullptr, 0), 21L);
	KTEST_EXPECT_EQ(t, sys_flistxattr(p.fd[0], names, sizeof(names)), 21L);
	KTEST_EXPECT_STREQ(t, names, "system.sockprotoname");
	KTEST_EXPECT_EQ(t, sys_flistxattr(p.fd[0], names, 20), (long)-ERANGE);

	/* An empty read does not reach the family; a read at an offset is refused. */
	char buf[32];
	int recvs = atomic_read(&calls.recvs);
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)p.fd[1], buf, 0), 0L);
	KTEST_EXPECT_EQ(t, atomic_read(&calls.recvs), recvs);
	KTEST_EXPECT_EQ(t, sys_pread64((unsigned int)p.fd[1], buf, 4, 5), (long)-ESPIPE);

	KTEST_EXPECT_EQ(t, sys_write((unsigned int)p.fd[0], "hello", 5), 5L);
	f0 = fget((unsigned int)p.fd[1]);
	KTEST_ASSERT(t, f0);
	KTEST_EXPECT_EQ(t, poll_events_of(f0) & POLLIN, (unsigned int)POLLIN);
	fput(f0);
	memset(buf, 0, sizeof(buf));
	/* A write on a sequenced-packet socket always ends a record. */
	struct iovec iov = { buf, sizeof(buf) };
	struct user_msghdr um = {};
	um.msg_iov = &iov;
	um.msg_iovlen = 1;
	KTEST_EXPECT_EQ(t, sys_recvmsg(p.fd[1], &um, 0), 5L);
	KTEST_EXPECT_STREQ(t, buf, "hello");
	KTEST_EXPECT(t, um.msg_flags & MSG_EOR);

	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned int)p.fd[0], TPF_IOCTL_ANSWER, 0), 42L);
	KTEST_EXPECT_EQ(t, sys_ioctl((unsigned int)p.fd[0], 0x1, 0), (long)-ENOTTY);

	/* Socket-level options wait for the option layer; other levels reach the family. */
	int one = 1;
	KTEST_EXPECT_EQ(t, sys_setsockopt(p.fd[0], 6, 1, (char *)&one, -1), (long)-EINVAL);

	int releases = atomic_read(&calls.releases);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[0]), 0L);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[1]), 0L);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, atomic_read(&calls.releases) - releases, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&destructs) - d0, 2);
	KTEST_EXPECT_EQ(t, sock_inuse_get(), used0);
}

/* sendmsg and recvmsg with several segments, names, truncation and the batch calls. */
void messages_with_iovecs_and_batches(struct ktest *t)
{
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	KernelPointers kp;
	sockfd_pair p;
	KTEST_ASSERT(t, make_pair(t, p, SOCK_DGRAM));

	/* Three segments out, two in. */
	char a[] = "one-", b[] = "two-", c[] = "three";
	struct iovec out[3] = { { a, 4 }, { b, 4 }, { c, 5 } };
	struct user_msghdr m = {};
	m.msg_iov = out;
	m.msg_iovlen = 3;
	KTEST_EXPECT_EQ(t, sys_sendmsg(p.fd[0], &m, 0), 13L);
	char x[6] = {}, y[16] = {};
	struct iovec in[2] = { { x, 5 }, { y, sizeof(y) - 1 } };
	struct sockaddr_storage from = {};
	struct user_msghdr r = {};
	r.msg_name = &from;
	r.msg_namelen = sizeof(from);
	r.msg_iov = in;
	r.msg_iovlen = 2;
	r.msg_controllen = 99;
	KTEST_EXPECT_EQ(t, sys_recvmsg(p.fd[1], &r, 0), 13L);
	KTEST_EXPECT_STREQ(t, x, "one-t");
	KTEST_EXPECT_STREQ(t, y, "wo-three");
	KTEST_EXPECT_EQ(t, r.msg_namelen, 6);
	KTEST_EXPECT_EQ(t, (int)from.ss_family, TEST_PF);
	/* No control data written: the length says so. */
	KTEST_EXPECT_EQ(t, r.msg_controllen, 0UL);

	/* A short buffer: truncated, with the flag in the header. */
	KTEST_EXPECT_EQ(t, sys_sendto(p.fd[0], c, 5, 0, nullptr, 0), 5L);
	char small[3] = {};
	struct iovec one = { small, 2 };
	r = {};
	r.msg_iov = &one;
	r.msg_iovlen = 1;
	KTEST_EXPECT_EQ(t, sys_recvmsg(p.fd[1], &r, 0), 2L);
	KTEST_EXPECT(t, r.msg_flags & MSG_TRUNC);

	/* Header errors. */
	static const struct {
		const char *name;
		unsigned long iovlen;
		int namelen;
		long want;
	} cases[] = {
		{ "1025 segments", 1025, 0, -EMSGSIZE },
		{ "negative name length", 1, -1, -EINVAL },
		{ "name on a connected socket", 1, 200, -EISCONN },
	};
	for (const auto &cs : cases) {
		struct sockaddr_storage to = {};
		struct user_msghdr h = {};
		h.msg_iov = out;
		h.msg_iovlen = cs.iovlen;
		h.msg_name = &to;
		h.msg_namelen = cs.namelen;
		KTEST_CASE_EQ(t, cs.name, sys_sendmsg(p.fd[0], &h, 0), cs.want);
	}

	/* The most segments a header may carry: 1024 one-byte ones make one message. */
	auto *many = static_cast<struct iovec *>(kmalloc(UIO_MAXIOV * sizeof(struct iovec), GFP_KERNEL));
	auto *whole = static_cast<char *>(kmalloc(UIO_MAXIOV + 1, GFP_KERNEL));
	KTEST_ASSERT(t, many && whole);
	for (int i = 0; i < UIO_MAXIOV; i++)
		many[i] = { &a[i % 4], 1 };
	struct user_msghdr most = {};
	most.msg_iov = many;
	most.msg_iovlen = UIO_MAXIOV;
	KTEST_EXPECT_EQ(t, sys_sendmsg(p.fd[0], &most, 0), (long)UIO_MAXIOV);
	KTEST_EXPECT_EQ(t, sys_recvfrom(p.fd[1], whole, UIO_MAXIOV + 1, MSG_DONTWAIT, nullptr, nullptr),
			(long)UIO_MAXIOV);
	KTEST_EXPECT(t, whole[0] == 'o' && whole[3] == '-' && whole[UIO_MAXIOV - 1] == '-');
	kfree(whole);
	kfree(many);

	/* Nothing waiting: MSG_DONTWAIT answers at once. */
	KTEST_EXPECT_EQ(t, sys_recvfrom(p.fd[1], small, 2, MSG_DONTWAIT, nullptr, nullptr), (long)-EAGAIN);

	/* A batch of three out, then in with wait-for-one. */
	struct mmsghdr mm[3] = {};
	for (int i = 0; i < 3; i++) {
		mm[i].msg_hdr.msg_iov = &out[i];
		mm[i].msg_hdr.msg_iovlen = 1;
	}
	KTEST_EXPECT_EQ(t, sys_sendmmsg(p.fd[0], mm, 3, 0), 3L);
	KTEST_EXPECT_EQ(t, mm[2].msg_len, 5U);
	KTEST_EXPECT_EQ(t, sys_sendmmsg(p.fd[0], mm, 0, 0), 0L);
	char rb[3][8] = {};
	struct iovec riov[3] = { { rb[0], 8 }, { rb[1], 8 }, { rb[2], 8 } };
	struct mmsghdr rm[4] = {};
	for (int i = 0; i < 3; i++) {
		rm[i].msg_hdr.msg_iov = &riov[i];
		rm[i].msg_hdr.msg_iovlen = 1;
	}
	rm[3] = rm[2];
	KTEST_EXPECT_EQ(t, sys_recvmmsg(p.fd[1], rm, 4, MSG_WAITFORONE, nullptr), 3L);
	KTEST_EXPECT_EQ(t, rm[0].msg_len, 4U);
	KTEST_EXPECT_STREQ(t, rb[2], "three");
	/* The third header is refused: two sent, the third entry left as it was. */
	mm[2].msg_hdr.msg_iovlen = UIO_MAXIOV + 1;
	mm[2].msg_len = 77;
	KTEST_EXPECT_EQ(t, sys_sendmmsg(p.fd[0], mm, 3, 0), 2L);
	KTEST_EXPECT_EQ(t, mm[2].msg_len, 77U);
	mm[2].msg_hdr.msg_iovlen = 1;
	char drain[8];
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT_EQ(t, sys_recvfrom(p.fd[1], drain, sizeof(drain), 0, nullptr, nullptr), 4L);

	/* A pending error is reported before anything is received, once. */
	struct file *f = fget((unsigned int)p.fd[1]);
	KTEST_ASSERT(t, f);
	struct socket *s1 = static_cast<struct socket *>(f->private_data);
	s1->sk->sk_err = ECONNRESET;
	KTEST_EXPECT_EQ(t, sys_recvmmsg(p.fd[1], rm, 1, MSG_DONTWAIT, nullptr), (long)-ECONNRESET);
	KTEST_EXPECT_EQ(t, sys_recvmmsg(p.fd[1], rm, 1, MSG_DONTWAIT, nullptr), (long)-EAGAIN);
	fput(f);

	/* Shut for writing: the sender gets EPIPE, the reader end of data. */
	KTEST_EXPECT_EQ(t, sys_shutdown(p.fd[0], SHUT_WR), 0L);
	KTEST_EXPECT_EQ(t, sys_sendto(p.fd[0], c, 5, 0, nullptr, 0), (long)-EPIPE);
	KTEST_EXPECT_EQ(t, sys_recvfrom(p.fd[1], small, 2, 0, nullptr, nullptr), 0L);
	KTEST_EXPECT_EQ(t, sys_shutdown(p.fd[0], 3), (long)-EINVAL);

	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[0]), 0L);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[1]), 0L);
}

/*
 * The ends of a recvmmsg batch: the time limit, looked at after each
 * message (zero: the first message only) and written back as the time
 * left; an error after some messages kept as the socket's pending error
 * unless it only said "nothing more"; and the checks made before the
 * descriptor is looked up.
 */
void batch_receive_time_limit_and_late_errors(struct ktest *t)
{
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	KernelPointers kp;
	sockfd_pair p;
	KTEST_ASSERT(t, make_pair(t, p, SOCK_DGRAM));
	struct socket *rx = socket_of(p.fd[1]);
	KTEST_ASSERT(t, rx);
	char byte = 'm';

	static const struct {
		const char *name;
		int queued;
		unsigned int vlen, flags;
		long timeout_sec; /* -1: none */
		bool bad_second;  /* the second header has too many segments */
		long result;
		int kept; /* the pending error the batch leaves, 0: none */
		int left; /* messages still queued */
	} cases[] = {
		{ "nothing more after two", 2, 3, MSG_DONTWAIT, -1, false, 2, 0, 0 },
		{ "a bad second header", 2, 2, 0, -1, true, 1, EMSGSIZE, 1 },
		{ "no time: the first only", 2, 2, 0, 0, false, 1, 0, 1 },
		{ "time to spare", 2, 2, 0, 100, false, 2, 0, 0 },
	};
	for (const auto &c : cases) {
		for (int i = 0; i < c.queued; i++)
			KTEST_ASSERT(t, sys_sendto(p.fd[0], &byte, 1, 0, nullptr, 0) == 1);
		char rb[3][4];
		struct iovec riov[3] = { { rb[0], 4 }, { rb[1], 4 }, { rb[2], 4 } };
		struct mmsghdr rm[3] = {};
		for (int i = 0; i < 3; i++) {
			rm[i].msg_hdr.msg_iov = &riov[i];
			rm[i].msg_hdr.msg_iovlen = 1;
		}
		if (c.bad_second)
			rm[1].msg_hdr.msg_iovlen = UIO_MAXIOV + 1;
		struct timespec ts = { c.timeout_sec, 0 };

		KTEST_CASE_EQ(t, c.name, sys_recvmmsg(p.fd[1], rm, c.vlen, c.flags, c.timeout_sec < 0 ? nullptr : &ts),
			      c.result);
		if (c.timeout_sec >= 0) {
			const long long left = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;

			if (c.timeout_sec == 0)
				KTEST_CASE_EQ(t, c.name, left, 0LL);
			else
				KTEST_CASE_EQ(t, c.name, left > (c.timeout_sec - 1) * 1000000000LL &&
							 left <= c.timeout_sec * 1000000000LL, true);
		}
		KTEST_CASE_EQ(t, c.name, READ_ONCE(rx->sk->sk_err), c.kept);
		/* The kept error is the next call's answer, once. */
		if (c.kept)
			KTEST_CASE_EQ(t, c.name, sys_recvmmsg(p.fd[1], rm, 1, MSG_DONTWAIT, nullptr), (long)-c.kept);
		int left = 0;
		char buf[4];
		while (sys_recvfrom(p.fd[1], buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 1)
			left++;
		KTEST_CASE_EQ(t, c.name, left, c.left);
	}

	/* Refused before the lookup: a descriptor that is no socket does not answer first. */
	struct timespec bad_ns = { 0, 1000000000L }, negative = { -1, 0 };
	struct user_msghdr h = {};
	struct mmsghdr mm[1] = {};
	static const struct {
		const char *name;
		int call;
	} early[] = {
		{ "timeout nanoseconds out of range", 0 },
		{ "negative timeout", 1 },
		{ "32-bit marker on sendmsg", 2 },
		{ "32-bit marker on recvmsg", 3 },
		{ "32-bit marker on sendmmsg", 4 },
		{ "32-bit marker on recvmmsg", 5 },
	};
	for (const auto &e : early) {
		long got = 0;

		switch (e.call) {
		case 0: got = sys_recvmmsg(-1, mm, 1, 0, &bad_ns); break;
		case 1: got = sys_recvmmsg(-1, mm, 1, 0, &negative); break;
		case 2: got = sys_sendmsg(-1, &h, MSG_CMSG_COMPAT); break;
		case 3: got = sys_recvmsg(-1, &h, MSG_CMSG_COMPAT); break;
		case 4: got = sys_sendmmsg(-1, mm, 1, MSG_CMSG_COMPAT); break;
		case 5: got = sys_recvmmsg(-1, mm, 1, MSG_CMSG_COMPAT, nullptr); break;
		}
		KTEST_CASE_EQ(t, e.name, got, (long)-EINVAL);
	}

	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[0]), 0L);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[1]), 0L);
}

/*
 * A signal that cuts short the wait for a batch's second message ends the
 * batch with the one received; the interruption is no error of the socket:
 * neither the next call nor an error query sees it.
 */
void batch_receive_cut_by_a_signal_keeps_no_error(struct ktest *t)
{
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	KernelPointers kp;
	sockfd_pair p;
	KTEST_ASSERT(t, make_pair(t, p, SOCK_DGRAM));
	struct socket *rx = socket_of(p.fd[1]);
	KTEST_ASSERT(t, rx);
	char byte = 's';
	char rb[2][4];
	struct iovec riov[2] = { { rb[0], 4 }, { rb[1], 4 } };
	struct mmsghdr rm[2] = {};

	for (int i = 0; i < 2; i++) {
		rm[i].msg_hdr.msg_iov = &riov[i];
		rm[i].msg_hdr.msg_iovlen = 1;
	}
	KTEST_ASSERT(t, sys_sendto(p.fd[0], &byte, 1, 0, nullptr, 0) == 1);
	/* The family finds the queue empty for the second message with a signal pending: a restart code. */
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	long got = sys_recvmmsg(p.fd[1], rm, 2, 0, nullptr);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, got, 1L);
	KTEST_EXPECT_EQ(t, rm[0].msg_len, 1U);
	KTEST_EXPECT_EQ(t, READ_ONCE(rx->sk->sk_err), 0);
	KTEST_EXPECT_EQ(t, sys_recvmmsg(p.fd[1], rm, 1, MSG_DONTWAIT, nullptr), (long)-EAGAIN);

	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[0]), 0L);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[1]), 0L);
}

/*
 * The flags each message of a send batch reaches the family with: the
 * batch bit on every message but the last, even when the caller passed it
 * itself, and of a header's own flags only the end of record.
 */
void send_batch_flags_reach_the_family(struct ktest *t)
{
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	KernelPointers kp;
	sockfd_pair p;
	KTEST_ASSERT(t, make_pair(t, p, SOCK_DGRAM));

	static const struct {
		const char *name;
		unsigned int vlen, flags;
		unsigned int want[3]; /* the family's flags per message, less MSG_DONTWAIT */
	} cases[] = {
		{ "three messages", 3, 0, { MSG_BATCH, MSG_BATCH | MSG_EOR, 0 } },
		{ "the caller's batch bit", 3, MSG_BATCH, { MSG_BATCH, MSG_BATCH | MSG_EOR, 0 } },
		{ "the caller's other flags stay", 3, MSG_BATCH | MSG_NOSIGNAL,
		  { MSG_BATCH | MSG_NOSIGNAL, MSG_BATCH | MSG_NOSIGNAL | MSG_EOR, MSG_NOSIGNAL } },
		{ "a batch of one", 1, MSG_BATCH, { 0 } },
	};
	char byte = 'b';
	for (const auto &c : cases) {
		struct iovec iov = { &byte, 1 };
		struct mmsghdr mm[3] = {};

		for (auto &m : mm) {
			m.msg_hdr.msg_iov = &iov;
			m.msg_hdr.msg_iovlen = 1;
		}
		/* The header's end of record is taken, its out-of-band bit is not. */
		mm[1].msg_hdr.msg_flags = MSG_EOR | MSG_OOB;
		int first = atomic_read(&calls.sends);
		KTEST_CASE_EQ(t, c.name, sys_sendmmsg(p.fd[0], mm, c.vlen, c.flags), (long)c.vlen);
		KTEST_CASE_EQ(t, c.name, atomic_read(&calls.sends) - first, (int)c.vlen);
		for (unsigned int i = 0; i < c.vlen; i++)
			KTEST_CASE_EQ(t, c.name, sent_flags[(first + (int)i) % SENT_FLAGS_KEPT] & ~MSG_DONTWAIT,
				      c.want[i]);
		char drain[4];
		while (sys_recvfrom(p.fd[1], drain, sizeof(drain), MSG_DONTWAIT, nullptr, nullptr) == 1)
			;
	}

	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[0]), 0L);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[1]), 0L);
}

/* socket, bind, listen (backlog ceiling), connect, accept4 and the name calls through descriptors. */
void connection_calls_through_descriptors(struct ktest *t)
{
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	KernelPointers kp;
	int d0 = atomic_read(&destructs);

	int lfd = (int)sys_socket(TEST_PF, SOCK_STREAM | SOCK_CLOEXEC, 0);
	KTEST_ASSERT(t, lfd >= 0);
	KTEST_EXPECT(t, get_close_on_exec((unsigned int)lfd));
	KTEST_EXPECT_EQ(t, sys_socket(TEST_PF, SOCK_STREAM | 0x100, 0), (long)-EINVAL);
	int cfd = (int)sys_socket(TEST_PF, SOCK_STREAM | SOCK_NONBLOCK, 0);
	KTEST_ASSERT(t, cfd >= 0);

	struct sockaddr_storage addr = {};
	addr.ss_family = TEST_PF;
	memcpy(addr.__data, "svc", 3);
	int alen = (int)sizeof(sa_family_t) + 3;
	KTEST_EXPECT_EQ(t, sys_bind(lfd, (struct sockaddr *)&addr, 129), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys_bind(lfd, (struct sockaddr *)&addr, alen), 0L);
	KTEST_EXPECT_EQ(t, sys_listen(lfd, -1), 0L);
	struct file *lf = fget((unsigned int)lfd);
	KTEST_ASSERT(t, lf);
	auto *ls = static_cast<struct socket *>(lf->private_data);
	KTEST_EXPECT_EQ(t, tpf(ls->sk)->backlog, 128);
	fput(lf);

	/* Nothing to accept yet: the family says so; bad flags are refused before the lookup. */
	KTEST_EXPECT_EQ(t, sys_accept4(lfd, nullptr, nullptr, 0), (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, sys_accept4(-1, nullptr, nullptr, 1), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys_connect(cfd, (struct sockaddr *)&addr, alen), 0L);

	struct sockaddr_storage peer = {};
	int plen = sizeof(peer);
	int afd = (int)sys_accept4(lfd, (struct sockaddr *)&peer, &plen, SOCK_NONBLOCK);
	KTEST_ASSERT(t, afd >= 0);
	KTEST_EXPECT_EQ(t, plen, (int)sizeof(sa_family_t));
	struct file *af = fget((unsigned int)afd);
	KTEST_ASSERT(t, af);
	KTEST_EXPECT(t, af->f_flags & O_NONBLOCK);
	fput(af);
	char proto[16] = {};
	KTEST_EXPECT_EQ(t, sys_fgetxattr(afd, "system.sockprotoname", proto, sizeof(proto)), 8L);

	/* A short name buffer gets what fits and the full length back; a negative one is refused. */
	char shortname[2] = {};
	int slen = 2;
	KTEST_EXPECT_EQ(t, sys_getpeername(cfd, (struct sockaddr *)shortname, &slen), 0L);
	KTEST_EXPECT_EQ(t, slen, alen);
	KTEST_EXPECT_EQ(t, (int)*(sa_family_t *)shortname, TEST_PF);
	slen = -1;
	KTEST_EXPECT_EQ(t, sys_getsockname(afd, (struct sockaddr *)shortname, &slen), (long)-EINVAL);
	struct sockaddr_storage me = {};
	int mlen = sizeof(me);
	KTEST_EXPECT_EQ(t, sys_getsockname(afd, (struct sockaddr *)&me, &mlen), 0L);
	KTEST_EXPECT_EQ(t, mlen, alen);
	KTEST_EXPECT_EQ(t, memcmp(me.__data, "svc", 3), 0);

	KTEST_EXPECT_EQ(t, sys_sendto(cfd, (void *)"ping", 4, 0, nullptr, 0), 4L);
	char buf[8] = {};
	struct sockaddr_storage from = {};
	int flen = sizeof(from);
	KTEST_EXPECT_EQ(t, sys_recvfrom(afd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen), 4L);
	KTEST_EXPECT_STREQ(t, buf, "ping");
	KTEST_EXPECT_EQ(t, flen, 6);

	KTEST_EXPECT_EQ(t, sys_close((unsigned int)afd), 0L);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)cfd), 0L);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)lfd), 0L);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, atomic_read(&destructs) - d0, 3);
}

/*
 * accept4 and socketpair that fail once their files exist (a length word
 * or pair array the caller may not write): each new socket is released
 * once, with its file, and the reserved descriptors are given back.
 */
void late_failures_release_once_and_give_descriptors_back(struct ktest *t)
{
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	KernelPointers kp;

	int lfd = (int)sys_socket(TEST_PF, SOCK_STREAM, 0);
	int cfd = (int)sys_socket(TEST_PF, SOCK_STREAM, 0);
	KTEST_ASSERT(t, lfd >= 0 && cfd >= 0);
	struct sockaddr_storage addr = {};
	addr.ss_family = TEST_PF;
	memcpy(addr.__data, "late", 4);
	int alen = (int)sizeof(sa_family_t) + 4;
	KTEST_ASSERT(t, sys_bind(lfd, (struct sockaddr *)&addr, alen) == 0);
	KTEST_ASSERT(t, sys_listen(lfd, 4) == 0);
	KTEST_ASSERT(t, sys_connect(cfd, (struct sockaddr *)&addr, alen) == 0);

	/* The lowest free descriptor: the one each call reserves first. */
	int lowest = (int)sys_dup((unsigned int)lfd);
	KTEST_ASSERT(t, lowest >= 0);
	sys_close((unsigned int)lowest);
	int used = settled_sock_inuse();
	int releases = atomic_read(&calls.releases);
	int d0 = atomic_read(&destructs);

	static const struct {
		const char *name;
		bool pair;
		int new_sockets;
	} cases[] = {
		{ "accept4 with a length word past the limit", false, 1 },
		{ "socketpair with a pair array past the limit", true, 2 },
	};
	for (const auto &c : cases) {
		up.limit_at_end();
		long got = c.pair ? sys_socketpair(TEST_PF, SOCK_DGRAM, 0, reinterpret_cast<int *>(up.end()))
				  : sys_accept4(lfd, reinterpret_cast<struct sockaddr *>(up.page()),
						reinterpret_cast<int *>(up.end()), 0);
		up.kernel_limit();
		KTEST_CASE_EQ(t, c.name, got, (long)-EFAULT);
		flush_delayed_fput();
		KTEST_CASE_EQ(t, c.name, sock_inuse_get(), used);
		KTEST_CASE_EQ(t, c.name, atomic_read(&calls.releases) - releases, c.new_sockets);
		KTEST_CASE_EQ(t, c.name, atomic_read(&destructs) - d0, c.new_sockets);
		int again = (int)sys_dup((unsigned int)lfd);
		KTEST_CASE_EQ(t, c.name, again, lowest);
		if (again >= 0)
			sys_close((unsigned int)again);
		releases = atomic_read(&calls.releases);
		d0 = atomic_read(&destructs);
	}
	/* The accepted connection went with its socket: nothing is left to accept. */
	KTEST_EXPECT_EQ(t, sys_accept4(lfd, nullptr, nullptr, 0), (long)-EAGAIN);

	KTEST_EXPECT_EQ(t, sys_close((unsigned int)cfd), 0L);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)lfd), 0L);
}

struct reader_args {
	struct file *file;
	char buf[16];
	long ret;
	bool done;
};

int blocking_reader(void *data)
{
	auto *a = static_cast<reader_args *>(data);
	KernelPointers kp;

	loff_t pos = 0;

	a->ret = vfs_read(a->file, a->buf, sizeof(a->buf), &pos);
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/* A reader blocked in the family wakes with the data a write brings. */
void blocked_reader_wakes_on_data(struct ktest *t)
{
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	struct socket *a, *b;

	KTEST_ASSERT(t, sock_create_kern(&init_net, TEST_PF, SOCK_DGRAM, 0, &a) == 0);
	KTEST_ASSERT(t, sock_create_kern(&init_net, TEST_PF, SOCK_DGRAM, 0, &b) == 0);
	KTEST_ASSERT(t, tpf_socketpair(a, b) == 0);
	struct file *file = sock_alloc_file(b, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(file));

	reader_args r = { file, {}, 0, false };
	struct task_struct *w = kthread_run(blocking_reader, &r, "ktest_sockrd");
	KTEST_ASSERT(t, !IS_ERR(w));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(w); }));
	KTEST_EXPECT(t, !ktest_threads::is_done(r.done));
	char msg[] = "wake";
	struct kvec v = { msg, 4 };
	struct msghdr m = {};
	KTEST_EXPECT_EQ(t, kernel_sendmsg(a, &m, &v, 1, 4), 4);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(r.done); }));
	kthread_stop(w);
	KTEST_EXPECT_EQ(t, r.ret, 4L);
	KTEST_EXPECT_EQ(t, memcmp(r.buf, "wake", 4), 0);
	fput(file);
	flush_delayed_fput();
	sock_release(a);
}

/* ---- the security checks of a socket file's reads and writes ---- */

/*
 * What the checks saw of the one socket they watch, and their answer for
 * it: the refusal, once admit checks have passed.
 */
struct sec_seen {
	struct socket *target;
	int refusal;
	int admit;
	int sends, recvs, size, flags;
};
constinit sec_seen sec = {};

int sec_answer()
{
	return sec.sends + sec.recvs > sec.admit ? sec.refusal : 0;
}

int sec_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	if (sock != READ_ONCE(sec.target))
		return 0;
	sec.sends++;
	sec.size = size;
	sec.flags = (int)msg->msg_flags;
	return sec_answer();
}

int sec_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
	if (sock != READ_ONCE(sec.target))
		return 0;
	sec.recvs++;
	sec.size = size;
	sec.flags = flags;
	return sec_answer();
}

struct security_hook_list sec_hooks[] = {
	LSM_HOOK_INIT(socket_sendmsg, sec_sendmsg),
	LSM_HOOK_INIT(socket_recvmsg, sec_recvmsg),
};

/* The hooks stay once added; they answer only for sec.target. */
void install_sec_hooks()
{
	static bool installed;

	if (!installed) {
		security_add_hooks(sec_hooks, (int)ARRAY_SIZE(sec_hooks));
		installed = true;
	}
}

/*
 * A read or write on a socket's file asks the send or receive check with
 * the bytes requested and the message's flags; a refusal is the call's
 * result and the family is not reached.
 */
void file_transfers_ask_the_security_checks(struct ktest *t)
{
	install_sec_hooks();
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	KernelPointers kp;
	sockfd_pair p;
	KTEST_ASSERT(t, make_pair(t, p, SOCK_SEQPACKET));
	struct socket *socks[2];
	for (int n = 0; n < 2; n++) {
		struct file *f = fget((unsigned int)p.fd[n]);
		KTEST_ASSERT(t, f);
		int err = 0;
		socks[n] = sock_from_file(f, &err);
		fput(f);
		KTEST_ASSERT(t, socks[n]);
	}
	KTEST_EXPECT_EQ(t, sys_fcntl((unsigned int)p.fd[1], F_SETFL, O_NONBLOCK), 0L);

	static const struct {
		const char *name;
		bool write; /* a write of "hello" on the first file, or a read of up to 32 bytes on the second */
		int refusal;
		long result;
		int flags; /* the flags the check sees */
	} cases[] = {
		{ "refused write", true, -EACCES, -EACCES, MSG_EOR },
		{ "refused read", false, -EPERM, -EPERM, MSG_DONTWAIT },
		{ "admitted write", true, 0, 5, MSG_EOR },
		{ "admitted read", false, 0, 5, MSG_DONTWAIT },
	};
	for (const auto &c : cases) {
		char buf[32] = {};
		const int sends = atomic_read(&calls.sends), recvs = atomic_read(&calls.recvs);

		sec.sends = sec.recvs = sec.size = sec.flags = sec.admit = 0;
		sec.refusal = c.refusal;
		WRITE_ONCE(sec.target, socks[c.write ? 0 : 1]);
		long got = c.write ? sys_write((unsigned int)p.fd[0], "hello", 5)
				   : sys_read((unsigned int)p.fd[1], buf, sizeof(buf));
		WRITE_ONCE(sec.target, nullptr);

		KTEST_CASE_EQ(t, c.name, got, c.result);
		KTEST_CASE_EQ(t, c.name, c.write ? sec.sends : sec.recvs, 1);
		KTEST_CASE_EQ(t, c.name, c.write ? sec.recvs : sec.sends, 0);
		KTEST_CASE_EQ(t, c.name, sec.size, c.write ? 5 : (int)sizeof(buf));
		KTEST_CASE_EQ(t, c.name, sec.flags, c.flags);
		/* The family runs only past an admission. */
		KTEST_CASE_EQ(t, c.name, atomic_read(&calls.sends) - sends, c.write && !c.refusal ? 1 : 0);
		KTEST_CASE_EQ(t, c.name, atomic_read(&calls.recvs) - recvs, !c.write && !c.refusal ? 1 : 0);
		if (!c.write && !c.refusal)
			KTEST_CASE_EQ(t, c.name, memcmp(buf, "hello", 5), 0);
	}
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[0]), 0L);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p.fd[1]), 0L);
	flush_delayed_fput();
}

/*
 * A sendmmsg batch asks the send check again only when the destination
 * changes; the two names have one length, so a length alone does not tell
 * them apart. A refusal ends the batch with what was sent so far. A
 * recvmmsg batch asks the receive check for its first message only.
 */
void batches_ask_the_security_checks_once_per_destination(struct ktest *t)
{
	install_sec_hooks();
	KernelPointers kp;
	struct sockaddr_un names[2] = {};
	const int namelen = (int)offsetof(struct sockaddr_un, sun_path) + 14;
	int rx[2] = { -1, -1 };

	for (int n = 0; n < 2; n++) {
		names[n].sun_family = AF_UNIX;
		memcpy(names[n].sun_path, n ? "\0ktest-batch-b" : "\0ktest-batch-a", 14);
		rx[n] = (int)sys_socket(PF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
		KTEST_ASSERT(t, rx[n] >= 0);
		KTEST_ASSERT(t, sys_bind(rx[n], (struct sockaddr *)&names[n], namelen) == 0);
	}
	const int tx = (int)sys_socket(PF_UNIX, SOCK_DGRAM, 0);
	KTEST_ASSERT(t, tx >= 0);
	struct socket *tx_sock = socket_of(tx), *rx_sock = socket_of(rx[0]);
	KTEST_ASSERT(t, tx_sock && rx_sock);
	char byte = 'm';
	struct iovec iov = { &byte, 1 };
	/* The messages waiting at each name, taken away. */
	auto drain = [&](int n) {
		char buf[4];
		int got = 0;

		while (sys_recvfrom(rx[n], buf, sizeof(buf), 0, nullptr, nullptr) == 1)
			got++;
		return got;
	};

	static const struct {
		const char *name;
		const char *to; /* each message's destination: 'a' or 'b' */
		int admit;      /* checks admitted before the refusal */
		long result;
		int checks;
		int delivered[2];
	} sends[] = {
		{ "one destination", "aaa", 99, 3, 1, { 3, 0 } },
		{ "a new destination", "aab", 99, 3, 2, { 2, 1 } },
		{ "back to an earlier one", "aba", 99, 3, 3, { 2, 1 } },
		{ "refused at the change", "aab", 1, 2, 2, { 2, 0 } },
		{ "refused at the first", "aaa", 0, -EACCES, 1, { 0, 0 } },
	};
	for (const auto &c : sends) {
		struct mmsghdr mm[3] = {};

		for (int i = 0; i < 3; i++) {
			mm[i].msg_hdr.msg_name = &names[c.to[i] - 'a'];
			mm[i].msg_hdr.msg_namelen = namelen;
			mm[i].msg_hdr.msg_iov = &iov;
			mm[i].msg_hdr.msg_iovlen = 1;
		}
		sec.sends = sec.recvs = 0;
		sec.admit = c.admit;
		sec.refusal = -EACCES;
		WRITE_ONCE(sec.target, tx_sock);
		const long got = sys_sendmmsg(tx, mm, 3, 0);
		WRITE_ONCE(sec.target, nullptr);

		KTEST_CASE_EQ(t, c.name, got, c.result);
		KTEST_CASE_EQ(t, c.name, sec.sends, c.checks);
		for (int n = 0; n < 2; n++)
			KTEST_CASE_EQ(t, c.name, drain(n), c.delivered[n]);
	}

	static const struct {
		const char *name;
		int admit;
		long result;
		int left; /* messages still waiting after the batch */
	} receives[] = {
		{ "admitted batch", 99, 3, 0 },
		{ "refused batch", 0, -EACCES, 3 },
	};
	for (const auto &c : receives) {
		for (int i = 0; i < 3; i++)
			KTEST_ASSERT(t, sys_sendto(tx, &byte, 1, 0, (struct sockaddr *)&names[0], namelen) == 1);
		char rb[3][4];
		struct iovec riov[3] = { { rb[0], 4 }, { rb[1], 4 }, { rb[2], 4 } };
		struct mmsghdr rm[3] = {};
		for (int i = 0; i < 3; i++) {
			rm[i].msg_hdr.msg_iov = &riov[i];
			rm[i].msg_hdr.msg_iovlen = 1;
		}
		sec.sends = sec.recvs = 0;
		sec.admit = c.admit;
		sec.refusal = -EACCES;
		WRITE_ONCE(sec.target, rx_sock);
		const long got = sys_recvmmsg(rx[0], rm, 3, 0, nullptr);
		WRITE_ONCE(sec.target, nullptr);

		KTEST_CASE_EQ(t, c.name, got, c.result);
		KTEST_CASE_EQ(t, c.name, sec.recvs, 1);
		KTEST_CASE_EQ(t, c.name, drain(0), c.left);
	}
	sec.admit = 0;
	sec.refusal = 0;
	const int fds[] = { tx, rx[0], rx[1] };
	for (int fd : fds)
		KTEST_EXPECT_EQ(t, sys_close((unsigned int)fd), 0L);
	flush_delayed_fput();
}

/*
 * A file's write reaches the send its socket's operations hold, whichever
 * they are (a unix stream's, a unix datagram socket's, the test family's).
 * Each delivers the bytes; only the test family's send counts a call.
 */
void file_writes_reach_each_familys_send(struct ktest *t)
{
	TestFamily fam(t);
	KTEST_ASSERT(t, fam.ok());
	KernelPointers kp;

	static const struct {
		const char *name;
		int family, type;
		int family_sends; /* the test family's send calls a write makes */
	} cases[] = {
		{ "unix stream", PF_UNIX, SOCK_STREAM, 0 },
		{ "unix datagram", PF_UNIX, SOCK_DGRAM, 0 },
		{ "test family", TEST_PF, SOCK_SEQPACKET, 1 },
	};
	for (const auto &c : cases) {
		int fd[2] = { -1, -1 };
		char buf[16] = {};

		KTEST_ASSERT(t, sys_socketpair(c.family, c.type, 0, fd) == 0);
		const int sends = atomic_read(&calls.sends);
		KTEST_CASE_EQ(t, c.name, sys_write((unsigned int)fd[0], "ping", 4), 4L);
		KTEST_CASE_EQ(t, c.name, atomic_read(&calls.sends) - sends, c.family_sends);
		KTEST_CASE_EQ(t, c.name, sys_read((unsigned int)fd[1], buf, sizeof(buf)), 4L);
		KTEST_CASE_EQ(t, c.name, memcmp(buf, "ping", 4), 0);
		KTEST_CASE_EQ(t, c.name, sys_close((unsigned int)fd[0]), 0L);
		KTEST_CASE_EQ(t, c.name, sys_close((unsigned int)fd[1]), 0L);
	}
	flush_delayed_fput();
}

/* ---- the byte-stream waits ---- */

struct connect_waiter {
	struct sock *sk;
	int ret;
	bool done;
};

int wait_for_connection(void *data)
{
	auto *w = static_cast<struct connect_waiter *>(data);
	long timeo = 10 * HZ;

	lock_sock(w->sk);
	w->ret = sk_stream_wait_connect(w->sk, &timeo);
	release_sock(w->sk);
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A sender waiting for its connection returns 0 only once the connection
 * is up and no error is pending: a refused connection reports the refusal,
 * one that went away without an error the broken pipe.
 */
void connect_wait_reports_how_the_attempt_ended(struct ktest *t)
{
	static const struct {
		const char *name;
		int err;
		unsigned char state;
		int ret;
	} cases[] = {
		{ "refused", ECONNREFUSED, TCP_CLOSE, -ECONNREFUSED },
		{ "closed without an error", 0, TCP_CLOSE, -EPIPE },
		{ "established", 0, TCP_ESTABLISHED, 0 },
		{ "established with an error", ECONNRESET, TCP_ESTABLISHED, -ECONNRESET },
	};
	for (const auto &c : cases) {
		struct socket *sock;

		KTEST_ASSERT(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock) == 0);
		struct sock *sk = sock->sk;
		static struct connect_waiter w;

		w = { sk, 1, false };
		sk->sk_state = TCP_SYN_SENT;
		struct task_struct *th = kthread_run(wait_for_connection, &w, "ktest_cnwait");
		KTEST_ASSERT(t, !IS_ERR(th));
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(th); }), true);
		KTEST_CASE_EQ(t, c.name, ktest_threads::is_done(w.done), false);
		lock_sock(sk);
		sk->sk_err = c.err;
		sk->sk_state = c.state;
		sk->sk_state_change(sk);
		release_sock(sk);
		KTEST_CASE_EQ(t, c.name, ktest_threads::yield_until([&] { return ktest_threads::is_done(w.done); }),
			      true);
		kthread_stop(th);
		KTEST_CASE_EQ(t, c.name, w.ret, c.ret);
		sk->sk_err = 0;
		sk->sk_state = TCP_CLOSE;
		sock_release(sock);
	}
}

/*
 * Waiting for stream send memory: a non-blocking sender is marked as
 * waiting for space (so that freed space wakes its poll); a sender with
 * room in its own buffer (refused by the pool) first waits a short random
 * while, charged to its time-out.
 */
void stream_memory_wait(struct ktest *t)
{
	struct socket *sock;

	KTEST_ASSERT(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock) == 0);
	struct sock *sk = sock->sk;

	lock_sock(sk);
	clear_bit(SOCK_NOSPACE, &sock->flags);
	long timeo = 0;
	KTEST_EXPECT_EQ(t, sk_stream_wait_memory(sk, &timeo), -EAGAIN);
	KTEST_EXPECT(t, test_bit(SOCK_NOSPACE, &sock->flags));

	KTEST_ASSERT(t, sk_stream_memory_free(sk));
	timeo = 1000;
	const unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, sk_stream_wait_memory(sk, &timeo), 0);
	const long waited = (long)(jiffies - start);
	KTEST_EXPECT(t, waited >= 2);
	KTEST_EXPECT(t, timeo <= 998 && timeo >= 1000 - 51 - 1);

	/* Signal-driven I/O off: no async no-space mark is left behind. */
	clear_bit(SOCKWQ_ASYNC_NOSPACE, &sock->wq->flags);
	sk->sk_shutdown |= SEND_SHUTDOWN;
	KTEST_EXPECT_EQ(t, sk_stream_wait_memory(sk, &timeo), -EPIPE);
	KTEST_EXPECT(t, !test_bit(SOCKWQ_ASYNC_NOSPACE, &sock->wq->flags));
	sk->sk_shutdown = 0;
	release_sock(sk);
	sock_release(sock);
}


/* ---- caches the registry makes for requests and TIME-WAIT records ---- */

bool slab_cache_named(const char *name)
{
	struct kmem_cache *s;
	bool found = false;

	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		if (!strcmp(s->name, name))
			found = true;
	mutex_unlock(&slab_mutex);
	return found;
}

bool cache_is(const struct kmem_cache *s, const char *name, int size, unsigned long flags)
{
	return s && !strcmp(s->name, name) && s->object_size == size && (s->flags & flags) == flags;
}

/* TCP over both families gets its request and TIME-WAIT caches from its registration, reused only after a grace period. */
void registered_tcp_has_request_and_timewait_caches(struct ktest *t)
{
	static const struct {
		const struct proto *prot;
		const char *rsk_name;
		const char *tw_name;
	} cases[] = {
		{ &tcp_prot, "request_sock_TCP", "tw_sock_TCP" },
		{ &tcpv6_prot, "request_sock_TCPv6", "tw_sock_TCPv6" },
	};

	for (const auto &c : cases) {
		KTEST_ASSERT(t, c.prot->rsk_prot && c.prot->twsk_prot);
		KTEST_EXPECT(t, cache_is(c.prot->rsk_prot->slab, c.rsk_name, (int)sizeof(struct tcp_request_sock),
					 SLAB_DESTROY_BY_RCU));
		KTEST_EXPECT(t, cache_is(c.prot->twsk_prot->twsk_slab, c.tw_name,
					 (int)sizeof(struct tcp_timewait_sock), SLAB_DESTROY_BY_RCU));
		KTEST_EXPECT(t, c.prot->rsk_prot->slab_name && !strcmp(c.prot->rsk_prot->slab_name, c.rsk_name));
		KTEST_EXPECT(t, c.prot->twsk_prot->twsk_slab_name &&
					!strcmp(c.prot->twsk_prot->twsk_slab_name, c.tw_name));
	}
}

/*
 * A test protocol with its own request and TIME-WAIT operations: the
 * registry makes both caches with the protocol's name, sizes and flags,
 * and unregistering destroys them. A cache that cannot be made (an object
 * too large for any slab) fails the registration with -ENOBUFS and the
 * request-cache message, and leaves no cache or name behind.
 */
void registry_makes_and_destroys_request_and_timewait_caches(struct ktest *t)
{
	static struct request_sock_ops rsk = {};
	static struct timewait_sock_ops twsk = {};
	static struct proto p = {};
	static char text[32768], dict[256];
	static const struct {
		int rsk_size;
		unsigned int tw_size;
		int result;
		const char *message;
	} cases[] = {
		{ 136, 200, 0, nullptr },
		{ 1 << 30, 200, -ENOBUFS, "sock: KTESTREQ: Can't create request sock SLAB cache!" },
		{ 136, 1u << 30, -ENOBUFS, nullptr },
	};

	strscpy(p.name, "KTESTREQ", sizeof(p.name));
	p.obj_size = 256;
	p.slab_flags = SLAB_DESTROY_BY_RCU;
	p.rsk_prot = &rsk;
	p.twsk_prot = &twsk;
	for (const auto &c : cases) {
		rsk.obj_size = c.rsk_size;
		twsk.twsk_obj_size = c.tw_size;
		u64 seq = ktest_log::seq_now();
		KTEST_EXPECT_EQ(t, proto_register(&p, 1), c.result);
		if (c.result) {
			KTEST_EXPECT(t, !p.slab && !rsk.slab && !rsk.slab_name && !twsk.twsk_slab && !twsk.twsk_slab_name);
			KTEST_EXPECT(t, !slab_cache_named("KTESTREQ") && !slab_cache_named("request_sock_KTESTREQ") &&
						!slab_cache_named("tw_sock_KTESTREQ"));
			if (c.message) {
				ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
				KTEST_EXPECT(t, strstr(text, c.message));
			}
			continue;
		}
		KTEST_EXPECT(t, cache_is(rsk.slab, "request_sock_KTESTREQ", c.rsk_size, SLAB_DESTROY_BY_RCU));
		KTEST_EXPECT(t, cache_is(twsk.twsk_slab, "tw_sock_KTESTREQ", (int)c.tw_size, SLAB_DESTROY_BY_RCU));
		/* The protocol's flags alone: no cache-line alignment added to these two. */
		KTEST_EXPECT(t, rsk.slab && !(rsk.slab->flags & SLAB_HWCACHE_ALIGN));
		KTEST_EXPECT(t, twsk.twsk_slab && !(twsk.twsk_slab->flags & SLAB_HWCACHE_ALIGN));
		proto_unregister(&p);
		KTEST_EXPECT(t, !p.slab && !rsk.slab && !rsk.slab_name && !twsk.twsk_slab);
		KTEST_EXPECT(t, !slab_cache_named("request_sock_KTESTREQ") && !slab_cache_named("tw_sock_KTESTREQ"));
	}
}
} // namespace

KTEST_SUITE(sock_stream, KTEST_CASE(connect_wait_reports_how_the_attempt_ended), KTEST_CASE(stream_memory_wait));

KTEST_SUITE(sock_life, KTEST_CASE(alloc_sets_defaults_and_namespace_reference),
	    KTEST_CASE(transmit_buffer_outlives_last_reference),
	    KTEST_CASE(clone_starts_locked_with_two_references));
KTEST_SUITE(sock_mem, KTEST_CASE(option_memory_limit), KTEST_CASE(send_buffer_full_refuses),
	    KTEST_CASE(blocked_sender_wakes_when_room_returns),
	    KTEST_CASE(write_queue_sockets_wake_their_own_writers), KTEST_CASE(orphan_partial),
	    KTEST_CASE(pool_limits_and_pressure), KTEST_CASE(receive_free_trims_a_large_reserve),
	    KTEST_CASE(receive_queue_limit),
	    KTEST_CASE(wait_for_data_leaves_the_queue),
	    KTEST_CASE(compat_control_data_widened), KTEST_CASE(receive_hook_backlog_or_drop),
	    KTEST_CASE(page_fragment_refill), KTEST_CASE(reserve_buffers_pass_a_refusing_pool),
	    KTEST_CASE(emergency_reserve_sockets), KTEST_CASE(registered_tcp_has_request_and_timewait_caches),
	    KTEST_CASE(registry_makes_and_destroys_request_and_timewait_caches),
	    KTEST_CASE(fragment_cache_gives_back_a_reserve_block), KTEST_CASE(copy_page_gives_back_a_reserve_page));
KTEST_SUITE(sock_family, KTEST_CASE(registry_refuses_duplicates_and_unknown_families),
	    KTEST_CASE(kernel_sockets_talk_through_the_in_kernel_calls),
	    KTEST_CASE(socket_files_reach_the_family), KTEST_CASE(messages_with_iovecs_and_batches),
	    KTEST_CASE(batch_receive_time_limit_and_late_errors),
	    KTEST_CASE(connection_calls_through_descriptors), KTEST_CASE(blocked_reader_wakes_on_data),
	    KTEST_CASE(file_transfers_ask_the_security_checks),
	    KTEST_CASE(batches_ask_the_security_checks_once_per_destination),
	    KTEST_CASE(file_writes_reach_each_familys_send),
	    KTEST_CASE(batch_receive_cut_by_a_signal_keeps_no_error),
	    KTEST_CASE(late_failures_release_once_and_give_descriptors_back),
	    KTEST_CASE(send_batch_flags_reach_the_family));
