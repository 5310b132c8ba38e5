/*
 * Transmit timestamps and the socket error queue: a socket that asked to
 * learn when its data entered the queueing layer, left for the device or
 * was acknowledged gets a copy of the sent buffer (or an empty one with
 * only the stamp) on its error queue, with an extended error record.
 */
#include <net/errqueue.h>
#include <net/dst.h>
#include <varno/capability.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/ktime.h>
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/timekeeping.h>
#include <varno/user_namespace.h>
#include <varno/gfp.h>
#include <varno/mm.h>

/* Whether stamped copies may carry the sent data for anyone (else only for raw-network openers). */
constinit int sysctl_tstamp_allow_data = 1;

namespace {

/* The receive charge of an error-queue buffer goes back to its socket. */
void sock_rmem_free(struct sk_buff *skb)
{
	atomic_sub((int)skb->truesize, &skb->sk->sk_rmem_alloc);
}

} // namespace

extern "C" {

int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
	if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize >= sk->sk_rcvbuf)
		return -ENOMEM;
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rmem_free;
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
	/* The route may be held only for the RCU section of its sender. */
	skb_dst_force(skb);
	skb_queue_tail(&sk->sk_error_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk);
	return 0;
}
EXPORT_SYMBOL(sock_queue_err_skb);

/* The oldest error buffer; the socket's pending error becomes that of the next one. */
struct sk_buff *sock_dequeue_err_skb(struct sock *sk)
{
	struct sk_buff_head *q = &sk->sk_error_queue;
	struct sk_buff *skb;
	int err = 0;

	{
		/*
		 * The pending error is set with the queue still locked: two
		 * readers taking buffers at once then leave the error of the
		 * buffer that is really at the front, not of one already taken.
		 */
		SpinLockIrqSave g(q->lock);
		skb = __skb_dequeue(q);
		if (skb) {
			if (struct sk_buff *next = skb_peek(q))
				err = (int)SKB_EXT_ERR(next)->ee.ee_errno;
			WRITE_ONCE(sk->sk_err, err);
		}
	}
	if (err)
		sk->sk_error_report(sk);
	return skb;
}
EXPORT_SYMBOL(sock_dequeue_err_skb);

/* A clone that keeps its socket alive; null for a socket already going away. */
struct sk_buff *skb_clone_sk(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	if (!sk || !atomic_inc_not_zero(&sk->sk_refcnt))
		return nullptr;
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone) {
		sock_put(sk);
		return nullptr;
	}
	clone->sk = sk;
	clone->destructor = sock_efree;
	return clone;
}
EXPORT_SYMBOL(skb_clone_sk);

void __skb_complete_tx_timestamp(struct sk_buff *skb, struct sock *sk, int tstype)
{
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);

	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
	serr->ee.ee_info = (u32)tstype;
	serr->header.h4.iif = skb->dev ? skb->dev->ifindex : 0;
	if (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID) {
		serr->ee.ee_data = skb_shinfo(skb)->tskey;
		if (sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM)
			serr->ee.ee_data -= sk->sk_tskey;
	}
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}
EXPORT_SYMBOL_GPL(__skb_complete_tx_timestamp);

/* Data-carrying stamps go to sockets whose file was opened with raw-network rights (or to all, by setting). */
bool skb_may_tx_timestamp(struct sock *sk, bool tsonly)
{
	bool ret;

	if (likely(sysctl_tstamp_allow_data || tsonly))
		return true;
	local_bh_disable();
	read_lock(&sk->sk_callback_lock);
	ret = sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, &init_user_ns, CAP_NET_RAW);
	read_unlock(&sk->sk_callback_lock);
	local_bh_enable();
	return ret;
}
EXPORT_SYMBOL_GPL(skb_may_tx_timestamp);

void skb_complete_tx_timestamp(struct sk_buff *skb, struct skb_shared_hwtstamps *hwtstamps)
{
	struct sock *sk = skb->sk;

	if (!skb_may_tx_timestamp(sk, false) || !atomic_inc_not_zero(&sk->sk_refcnt)) {
		kfree_skb(skb);
		return;
	}
	*skb_hwtstamps(skb) = *hwtstamps;
	__skb_complete_tx_timestamp(skb, sk, SCM_TSTAMP_SND);
	sock_put(sk);
}
EXPORT_SYMBOL_GPL(skb_complete_tx_timestamp);

void __skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps, struct sock *sk, int tstype)
{
	struct sk_buff *skb;

	/* Only a full socket has an error queue and stamping flags to report to. */
	if (!sk || !sk_fullsock(sk))
		return;
	const bool tsonly = sk->sk_tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
	if (!skb_may_tx_timestamp(sk, tsonly))
		return;
	if (tsonly) {
		skb = alloc_skb(0, GFP_ATOMIC);
		if (!skb)
			return;
		skb_shinfo(skb)->tx_flags = skb_shinfo(orig_skb)->tx_flags;
		skb_shinfo(skb)->tskey = skb_shinfo(orig_skb)->tskey;
	} else {
		skb = skb_clone(orig_skb, GFP_ATOMIC);
		if (!skb)
			return;
	}
	if (hwtstamps)
		*skb_hwtstamps(skb) = *hwtstamps;
	else
		skb->tstamp = ktime_get_real();
	__skb_complete_tx_timestamp(skb, sk, tstype);
}
EXPORT_SYMBOL_GPL(__skb_tstamp_tx);

void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps)
{
	__skb_tstamp_tx(orig_skb, hwtstamps, orig_skb->sk, SCM_TSTAMP_SND);
}
EXPORT_SYMBOL_GPL(skb_tstamp_tx);

void skb_complete_wifi_ack(struct sk_buff *skb, bool acked)
{
	struct sock *sk = skb->sk;
	int err = 1;

	skb->wifi_acked_valid = 1;
	skb->wifi_acked = acked;
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TXSTATUS;
	if (atomic_inc_not_zero(&sk->sk_refcnt)) {
		err = sock_queue_err_skb(sk, skb);
		sock_put(sk);
	}
	if (err)
		kfree_skb(skb);
}
EXPORT_SYMBOL_GPL(skb_complete_wifi_ack);

} // extern "C"

struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
				     int *errcode, gfp_t gfp_mask)
{
	unsigned long chunk;
	struct sk_buff *skb;
	struct page *page;
	int npages, i;

	/*
	 * The size is tested before it is rounded to pages: a length near the
	 * top of the range would wrap in the rounding, or its page count in
	 * the int, and pass the test with too few pages.
	 */
	*errcode = -EMSGSIZE;
	if (data_len > (unsigned long)MAX_SKB_FRAGS * PAGE_SIZE)
		return nullptr;
	npages = (int)((data_len + (PAGE_SIZE - 1)) >> PAGE_SHIFT);
	*errcode = -ENOBUFS;
	/* A head no allocation can grant fails as one; cut to 32 bits it would be granted short. */
	if (header_len > UINT_MAX)
		return nullptr;
	skb = alloc_skb((unsigned int)header_len, skb_frags_head_gfp(gfp_mask));
	if (!skb)
		return nullptr;
	skb->truesize += (unsigned int)npages << PAGE_SHIFT;

	for (i = 0; npages > 0; i++) {
		int order = max_page_order;

		while (order) {
			if (npages >= 1 << order) {
				page = alloc_pages((gfp_mask & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN |
							   __GFP_NORETRY,
						   (unsigned int)order);
				if (page)
					goto fill_page;
				/* Do not retry other high order allocations. */
				order = 1;
				max_page_order = 0;
			}
			order--;
		}
		page = alloc_page(gfp_mask);
		if (!page)
			goto failure;
fill_page:
		chunk = min_t(unsigned long, data_len, PAGE_SIZE << order);
		skb_fill_page_desc(skb, i, page, 0, (int)chunk);
		data_len -= chunk;
		npages -= 1 << order;
	}
	return skb;

failure:
	kfree_skb(skb);
	return nullptr;
}
EXPORT_SYMBOL(alloc_skb_with_frags);
