/*
 * Socket memory: every buffer a socket sends or receives is charged to it
 * by its true size, against its own send or receive limit and, for
 * protocols with a shared pool, against the pool in whole pages. A socket
 * keeps the bytes it drew from the pool and has not used yet in
 * sk_forward_alloc, so most charges touch no shared counter.
 *
 * Also here: send-buffer allocation with its wait for room, option memory,
 * the socket's page fragment for copying user data, the sockets allowed to
 * use the emergency reserves, and the common receive queueing paths.
 */
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/memcontrol.h>
#include <varno/net.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/wait.h>
#include <varno/bitops.h>
#include <varno/percpu_counter.h>
#include <varno/bug.h>
#include <varno/lockdep.h>
#include <varno/lock_guard.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <net/dst.h>
#include <asm/current.h>
#include <varno/trace_events_sock.h>
#include <varno/sock_lock_inline.h>
#include <varno/skbuff_alloc.h>

DEFINE_TRACE(sock_exceed_buf_limit);
DEFINE_TRACE(sock_rcvqueue_full);

/* A reserve of this much or more is trimmed at once, in steps of the second. */
constexpr int SK_RECLAIM_THRESHOLD = 1 << 21;
constexpr int SK_RECLAIM_CHUNK = 1 << 20;

/* A refill of the socket's page fragment asks for this much room at least. */
constexpr unsigned int SK_FRAG_MIN = 32;
/* First choice for a fragment page: 32 KiB. */
constexpr unsigned int SKB_FRAG_PAGE_ORDER = 3;

/* ---- buffer ownership ---- */

void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
	skb_orphan(skb);
	skb_charge_w(skb, sk);
}
EXPORT_SYMBOL(skb_set_owner_w);

/*
 * The last 1 of the charge keeps the socket alive while its writers are
 * woken; whoever brings the count to zero frees it.
 */
void sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	int len = (int)skb->truesize;

	if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
		atomic_sub(len - 1, &sk->sk_wmem_alloc);
		sk->sk_write_space(sk);
		len = 1;
	}
	if (atomic_sub_return(len, &sk->sk_wmem_alloc) == 0)
		__sk_free(sk);
}
EXPORT_SYMBOL(sock_wfree);

/* As sock_wfree, without waking writers. */
void __sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (atomic_sub_return((int)skb->truesize, &sk->sk_wmem_alloc) == 0)
		__sk_free(sk);
}

void sock_rfree(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	int len = (int)skb->truesize;

	atomic_sub(len, &sk->sk_rmem_alloc);
	if (!sk_has_account(sk))
		return;
	sk->sk_forward_alloc += len;
	if (sk->sk_forward_alloc >= SK_RECLAIM_THRESHOLD)
		__sk_mem_reclaim(sk, SK_RECLAIM_CHUNK);
}
EXPORT_SYMBOL(sock_rfree);

/* The buffer held a socket reference, not a charge. */
void sock_efree(struct sk_buff *skb)
{
	sock_put(skb->sk);
}
EXPORT_SYMBOL(sock_efree);

/* A reference unless the count already reached zero. */
static bool sock_hold_not_zero(struct sock *sk)
{
	return atomic_inc_not_zero(&sk->sk_refcnt);
}

/* Turn a transmit charge into a socket reference, or orphan the buffer; a pure ACK keeps its owner. */
void skb_orphan_partial(struct sk_buff *skb)
{
	if (skb->truesize == SKB_TRUESIZE_PURE_ACK)
		return;
	if (skb->destructor == sock_wfree || skb->destructor == tcp_wfree) {
		if (sock_hold_not_zero(skb->sk)) {
			atomic_sub((int)skb->truesize, &skb->sk->sk_wmem_alloc);
			skb->destructor = sock_efree;
		}
		return;
	}
	skb_orphan(skb);
}
EXPORT_SYMBOL(skb_orphan_partial);

/* ---- send buffers ---- */

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	if (force || atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf) {
		struct sk_buff *skb = alloc_skb((unsigned int)size, priority);

		if (skb) {
			skb_set_owner_w(skb, sk);
			return skb;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(sock_wmalloc);

/* Sleep until there is send room, the send side is shut, an error is pending, a signal or the time runs out. */
static long sock_wait_for_wmem(struct sock *sk, long timeo)
{
	DEFINE_WAIT(wait);

	if (sock_flag(sk, SOCK_FASYNC))
		clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
	for (;;) {
		if (!timeo)
			break;
		if (signal_pending(current))
			break;
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
		if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_sndbuf)
			break;
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			break;
		if (sk->sk_err)
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk_sleep(sk), &wait);
	return timeo;
}

/* The wait of a send allocation that found no room, an error or its send side shut (varno/skbuff_alloc.h). */
noinline int sock_wait_send_room(struct sock *sk, int noblock)
{
	long timeo = sock_sndtimeo(sk, noblock);

	for (;;) {
		int err = sock_error(sk);

		if (err != 0)
			return err;
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			return -EPIPE;
		if (sk_wmem_alloc_get(sk) < sk->sk_sndbuf)
			return 0;
		if (sock_flag(sk, SOCK_FASYNC))
			set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->wq->flags);
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		if (!timeo)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(timeo);
		timeo = sock_wait_for_wmem(sk, timeo);
	}
}

struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len,
				     unsigned long data_len, int noblock, int *errcode,
				     int max_page_order)
{
	return sock_alloc_send_inline(sk, header_len, data_len, noblock, errcode, max_page_order, _RET_IP_);
}
EXPORT_SYMBOL(sock_alloc_send_pskb);

struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
	return sock_alloc_send_inline(sk, size, 0, noblock, errcode, 0, _RET_IP_);
}
EXPORT_SYMBOL(sock_alloc_send_skb);

/* ---- option memory ---- */

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
	if ((unsigned int)size <= (unsigned int)sysctl_optmem_max &&
	    atomic_read(&sk->sk_omem_alloc) + size < sysctl_optmem_max) {
		/* Charged first: concurrent callers cannot pass the limit together. */
		atomic_add(size, &sk->sk_omem_alloc);
		void *mem = kmalloc((size_t)size, priority);
		if (mem)
			return mem;
		atomic_sub(size, &sk->sk_omem_alloc);
	}
	return nullptr;
}
EXPORT_SYMBOL(sock_kmalloc);

static void __sock_kfree_s(struct sock *sk, void *mem, int size, bool nullify)
{
	if (WARN_ON_ONCE(!mem))
		return;
	if (nullify)
		kzfree(mem);
	else
		kfree(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}

void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	__sock_kfree_s(sk, mem, size, false);
}
EXPORT_SYMBOL(sock_kfree_s);

void sock_kzfree_s(struct sock *sk, void *mem, int size)
{
	__sock_kfree_s(sk, mem, size, true);
}
EXPORT_SYMBOL(sock_kzfree_s);

/* ---- the protocol pool ---- */

static long sk_memory_allocated_add(struct sock *sk, int amt)
{
	return atomic_long_add_return(amt, sk->sk_prot->memory_allocated);
}

static void sk_memory_allocated_sub(struct sock *sk, int amt)
{
	atomic_long_add(-(long)amt, sk->sk_prot->memory_allocated);
}

static bool sk_under_memory_pressure(const struct sock *sk)
{
	if (!sk->sk_prot->memory_pressure)
		return false;
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg && mem_cgroup_under_socket_pressure(sk->sk_memcg))
		return true;
	return *sk->sk_prot->memory_pressure;
}

static void sk_enter_memory_pressure(struct sock *sk)
{
	if (sk->sk_prot->enter_memory_pressure)
		sk->sk_prot->enter_memory_pressure(sk);
}

static void sk_leave_memory_pressure(struct sock *sk)
{
	int *memory_pressure = sk->sk_prot->memory_pressure;

	if (memory_pressure && *memory_pressure)
		*memory_pressure = 0;
}

static long sk_prot_mem_limits(const struct sock *sk, int index)
{
	return sk->sk_prot->sysctl_mem[index];
}

/* A stream sender under pressure gives up send buffer down to half of what it has queued. */
static void sk_stream_moderate_sndbuf(struct sock *sk)
{
	if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
		int half = sk->sk_wmem_queued >> 1;
		int sndbuf = sk->sk_sndbuf < half ? sk->sk_sndbuf : half;

		sk->sk_sndbuf = (unsigned int)sndbuf > (unsigned int)SOCK_MIN_SNDBUF ? sndbuf
										     : SOCK_MIN_SNDBUF;
	}
}

/* Draw size bytes (in whole pages) from the protocol pool: 1 granted, 0 refused and undone. */
int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
	struct proto *prot = sk->sk_prot;
	int amt = sk_mem_pages(size);
	long allocated;

	sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
	allocated = sk_memory_allocated_add(sk, amt);

	/* A group over its limit keeps the charge, but the socket is treated as over the hard limit. */
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg && !mem_cgroup_charge_skmem(sk->sk_memcg, (unsigned int)amt))
		goto suppress_allocation;

	/* Under the low limit: no pressure. */
	if (allocated <= sk_prot_mem_limits(sk, 0)) {
		sk_leave_memory_pressure(sk);
		return 1;
	}
	if (allocated > sk_prot_mem_limits(sk, 1))
		sk_enter_memory_pressure(sk);
	if (allocated > sk_prot_mem_limits(sk, 2))
		goto suppress_allocation;

	/* The minimum every socket is granted even under pressure. */
	if (kind == SK_MEM_RECV) {
		if (atomic_read(&sk->sk_rmem_alloc) < prot->sysctl_rmem[0])
			return 1;
	} else if (sk->sk_type == SOCK_STREAM) {
		if (sk->sk_wmem_queued < prot->sysctl_wmem[0])
			return 1;
	} else if (atomic_read(&sk->sk_wmem_alloc) < prot->sysctl_wmem[0]) {
		return 1;
	}

	if (prot->memory_pressure) {
		if (!sk_under_memory_pressure(sk))
			return 1;
		s64 n = prot->sockets_allocated ? percpu_counter_read_positive(prot->sockets_allocated) : 0;
		int pages = sk_mem_pages(sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) +
					 sk->sk_forward_alloc);
		/* The product in 32 bits, as the limit check always took it. */
		auto product = (int)(u32)((u32)n * (u32)pages);
		if (sk_prot_mem_limits(sk, 2) > product)
			return 1;
	} else if (kind == SK_MEM_RECV) {
		goto refuse;
	}

suppress_allocation:
	if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
		sk_stream_moderate_sndbuf(sk);
		/* A stream with nothing much queued may still send its one buffer. */
		if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
			return 1;
	}

refuse:
	trace_sock_exceed_buf_limit(sk, prot, allocated);
	sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
	sk_memory_allocated_sub(sk, amt);
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
		mem_cgroup_uncharge_skmem(sk->sk_memcg, (unsigned int)amt);
	return 0;
}
EXPORT_SYMBOL(__sk_mem_schedule);

/* Give whole pages of amount back to the pool. */
void __sk_mem_reclaim(struct sock *sk, int amount)
{
	amount >>= SK_MEM_QUANTUM_SHIFT;
	sk_memory_allocated_sub(sk, amount);
	sk->sk_forward_alloc -= amount << SK_MEM_QUANTUM_SHIFT;
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg)
		mem_cgroup_uncharge_skmem(sk->sk_memcg, (unsigned int)amount);
	if (sk_under_memory_pressure(sk) &&
	    atomic_long_read(sk->sk_prot->memory_allocated) < sk_prot_mem_limits(sk, 0))
		sk_leave_memory_pressure(sk);
}
EXPORT_SYMBOL(__sk_mem_reclaim);

/* ---- page fragments ---- */

bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp)
{
	if (pfrag->page) {
		/*
		 * Nobody else holds the page: start it over, unless it came
		 * from the emergency reserves. Kept, it would mark everything
		 * copied into it later as reserve memory, which ordinary
		 * sockets drop; a new page says afresh where it came from.
		 */
		if (page_ref_count(pfrag->page) == 1) {
			if (likely(!skb_page_is_pfmemalloc(pfrag->page))) {
				pfrag->offset = 0;
				return true;
			}
		} else if (pfrag->offset + sz <= pfrag->size) {
			return true;
		}
		put_page(pfrag->page);
	}

	pfrag->offset = 0;
	pfrag->page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN |
					  __GFP_NORETRY,
				  SKB_FRAG_PAGE_ORDER);
	if (likely(pfrag->page)) {
		pfrag->size = PAGE_SIZE << SKB_FRAG_PAGE_ORDER;
		return true;
	}
	pfrag->page = alloc_page(gfp);
	if (likely(pfrag->page)) {
		pfrag->size = PAGE_SIZE;
		return true;
	}
	return false;
}
EXPORT_SYMBOL(skb_page_frag_refill);

bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag)
{
	if (likely(skb_page_frag_refill(SK_FRAG_MIN, pfrag, sk->sk_allocation)))
		return true;
	sk_enter_memory_pressure(sk);
	sk_stream_moderate_sndbuf(sk);
	return false;
}
EXPORT_SYMBOL(sk_page_frag_refill);

/* ---- emergency reserves ---- */

int sk_set_memalloc(struct sock *sk)
{
	sock_set_flag(sk, SOCK_MEMALLOC);
	sk->sk_allocation |= __GFP_MEMALLOC;
	static_key_slow_inc(&memalloc_socks);
	return 0;
}
EXPORT_SYMBOL_GPL(sk_set_memalloc);

void sk_clear_memalloc(struct sock *sk)
{
	sock_reset_flag(sk, SOCK_MEMALLOC);
	sk->sk_allocation &= ~__GFP_MEMALLOC;
	static_key_slow_dec(&memalloc_socks);
	/* What the socket drew while it could use the reserves goes back to the pool. */
	sk_mem_reclaim(sk);
}
EXPORT_SYMBOL_GPL(sk_clear_memalloc);

/* ---- receive queueing ---- */

/*
 * The drop count rides in the last four bytes of the control block. It is
 * recorded whether or not the reader asks for it yet: a reader that asks
 * only later still learns it for the buffers queued before.
 */
static void sock_skb_set_dropcount(const struct sock *sk, struct sk_buff *skb)
{
	u32 drops = (u32)atomic_read(&sk->sk_drops);

	memcpy(skb->cb + sizeof(skb->cb) - sizeof(u32), &drops, sizeof(drops));
}

int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
		atomic_inc(&sk->sk_drops);
		trace_sock_rcvqueue_full(sk, skb);
		return -ENOMEM;
	}
	if (!sk_rmem_schedule(sk, skb, (int)skb->truesize)) {
		atomic_inc(&sk->sk_drops);
		return -ENOBUFS;
	}

	skb->dev = nullptr;
	skb_set_owner_r(skb, sk);
	/* A route borrowed for the receive path must outlive it: the packet waits on the queue. */
	skb_dst_force(skb);
	{
		SpinLockIrqSave guard(sk->sk_receive_queue.lock);

		sock_skb_set_dropcount(sk, skb);
		__skb_queue_tail(&sk->sk_receive_queue, skb);
	}

	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk);
	return 0;
}
EXPORT_SYMBOL(__sock_queue_rcv_skb);

int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	int err = sk_filter(sk, skb);

	if (err)
		return err;
	return __sock_queue_rcv_skb(sk, skb);
}
EXPORT_SYMBOL(sock_queue_rcv_skb);

/* The common receive of connection-less protocols; a dropped buffer still gives 0. */
int __sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested, unsigned int trim_cap,
		     bool refcounted)
{
	int rc = 0;

	(void)nested;
	if (sk_filter_trim_cap(sk, skb, trim_cap)) {
		kfree_skb(skb);
		goto out;
	}
	skb->dev = nullptr;
	if (sk_rcvqueues_full(sk, (unsigned int)sk->sk_rcvbuf)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		goto out;
	}
	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		rc = sk_backlog_rcv(sk, skb);
	} else if (sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf)) {
		bh_unlock_sock(sk);
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		goto out;
	}
	bh_unlock_sock(sk);
out:
	if (refcounted)
		sock_put(sk);
	return rc;
}
EXPORT_SYMBOL(__sk_receive_skb);

/* The body is sk_wait_data_by (the socket lock's in-line turns), which TCP's receive takes in line. */
int sk_wait_data(struct sock *sk, long *timeo, const struct sk_buff *skb)
{
	return sk_wait_data_by(sk, timeo, skb, current);
}
EXPORT_SYMBOL(sk_wait_data);
