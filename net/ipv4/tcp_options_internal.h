/*
 * The options of an established connection's segments and the sending
 * MSS they leave, shared by the segment builder and the send call, which
 * sizes its buffers with the same MSS on every write.
 */
#pragma once
#include <varno/tcp.h>
#include <varno/skbuff.h>
#include <net/dst.h>
#include "route_internal.h"

constexpr unsigned int TCP_SEG_LINEAR_MAX = SKB_WITH_OVERHEAD(8192) - MAX_TCP_HEADER;

/* Options a segment carries, computed before its header is written. */
struct tcp_out_options {
	u16 options;
	u8 ws;
	u8 num_sack_blocks;
	u16 mss;
	u32 tsval, tsecr;
	const struct tcp_fastopen_cookie *fastopen_cookie;
	/* Where the MD5 digest goes once the segment is complete. */
	u8 *hash_location;
};

#define OPTION_SACK_ADVERTISE	(1 << 0)
#define OPTION_TS		(1 << 1)
#define OPTION_MSS		(1 << 2)
#define OPTION_WSCALE		(1 << 3)
#define OPTION_MD5		(1 << 4)
#define OPTION_FAST_OPEN_COOKIE	(1 << 8)

/*
 * The options of a segment of a synchronised connection: the timestamp and
 * any SACK blocks. The timestamp's echo is filled in; its value is left to
 * the segment builder, which stamps it with the segment's own send time.
 */
static __always_inline unsigned int tcp_established_options(struct sock *sk, struct tcp_out_options *opts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned int size = 0;

	opts->options = 0;
	if (unlikely(tcp_sk_md5_key(sk) != nullptr)) {
		opts->options |= OPTION_MD5;
		size += TCPOLEN_MD5SIG_ALIGNED;
	}
	if (likely(tp->rx_opt.tstamp_ok)) {
		opts->options |= OPTION_TS;
		opts->tsecr = tp->rx_opt.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;

	if (unlikely(eff_sacks)) {
		const unsigned int remaining = MAX_TCP_OPTION_SPACE - size;
		/* A signature and timestamps leave no room for a block: no SACK option, not an empty one. */
		if (unlikely(remaining < TCPOLEN_SACK_BASE_ALIGNED + TCPOLEN_SACK_PERBLOCK))
			return size;
		unsigned int room = (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;

		opts->num_sack_blocks = (u8)(eff_sacks < room ? eff_sacks : room);
		size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
	}
	return size;
}

/*
 * The MSS a segment sent now may carry: mss_cache, synchronised again when
 * the route's MTU moved, less the options beyond what mss_cache allows for.
 */
static __always_inline unsigned int tcp_current_mss_inline(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = __sk_dst_get_raw(sk);
	u32 mss_now = tp->mss_cache;

	if (dst) {
		u32 mtu = ip_route_mtu(dst);

		if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
			mss_now = tcp_sync_mss(sk, mtu);
	}
	/* Options beyond what mss_cache allows for (SACK blocks) come off here. */
	struct tcp_out_options opts;

	__builtin_memset(&opts, 0, sizeof(opts));
	u32 header_len = tcp_established_options(sk, &opts) + sizeof(struct tcphdr);

	if (header_len != tp->tcp_header_len)
		mss_now -= (u32)((int)header_len - (int)tp->tcp_header_len);
	/* Without scatter-gather a segment is one linear buffer: keep it of a size the allocator serves well. */
	if (!(sk->sk_route_caps & NETIF_F_SG) && mss_now > TCP_SEG_LINEAR_MAX)
		mss_now = TCP_SEG_LINEAR_MAX;
	return mss_now;
}
