/*
 * The socket filter's receive step in line, for the receive path that
 * takes it once per segment (TCP's): sk_filter_trim_cap() is this same
 * body out of line for every other caller.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/filter.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/lsm_hooks.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/sock.h>

/*
 * 0 to keep the buffer (trimmed to what the filter allows, never below
 * cap), -EPERM when the filter drops it, -ENOMEM for a reserves buffer on
 * a socket that may not use them.
 */
static __always_inline int sk_filter_trim_cap_inline(struct sock *sk, struct sk_buff *skb, unsigned int cap)
{
	struct sk_filter *filter;
	int err = 0;

	if (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC))
		return -ENOMEM;
	/*
	 * The security module has its say on the buffer before the socket's own
	 * filter; with no module's check registered the answer is 0.
	 */
	if (unlikely(!list_empty(&security_hook_heads.socket_sock_rcv_skb))) {
		err = security_sock_rcv_skb(sk, skb);
		if (err)
			return err;
	}
	/* No filter is told from the pointer alone; one to run is taken again inside the read section. */
	if (likely(!rcu_access_pointer(sk->sk_filter)))
		return 0;
	rcu_read_lock();
	filter = rcu_dereference(sk->sk_filter);
	if (filter) {
		unsigned int pkt_len = bpf_prog_run_save_cb(filter->prog, skb);

		err = pkt_len ? pskb_trim(skb, max(cap, pkt_len)) : -EPERM;
	}
	rcu_read_unlock();
	return err;
}
