/* Delivery-rate sampling: the external names of the steps in tcp_rate_internal.h. */
#include "tcp_rate_internal.h"
#include <varno/export.h>

void tcp_rate_skb_sent(struct sock *sk, struct sk_buff *skb)
{
	__tcp_rate_skb_sent(sk, skb);
}

void tcp_rate_skb_delivered(struct sock *sk, struct sk_buff *skb, struct rate_sample *rs)
{
	__tcp_rate_skb_delivered(sk, skb, rs);
}

void tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, const struct skb_mstamp *now,
		  struct rate_sample *rs)
{
	__tcp_rate_gen(sk, delivered, lost, is_sack_reneg, now, rs);
}

void tcp_rate_check_app_limited(struct sock *sk)
{
	__tcp_rate_check_app_limited(sk);
}
EXPORT_SYMBOL_GPL(tcp_rate_check_app_limited);
