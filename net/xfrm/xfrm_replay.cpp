/*
 * Anti-replay windows and output sequence numbers of associations: the
 * legacy 32-packet window, a bitmap window of any size and extended
 * (64-bit) sequence numbers. Every operation runs under the association's
 * lock.
 */
#include "xfrm_internal.h"
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

u32 host(__be32 v)
{
	return __builtin_bswap32(v);
}

/*
 * Replay events go to the listeners of the namespace's IPsec configuration
 * socket in the replay-event group (5); that socket (xfrm_user.cpp) offers
 * the groups up to the policy group (4) only, so nobody can listen there
 * and events are always off.
 */
bool xfrm_aevent_is_on(struct net *)
{
	return false;
}

void notify_common(struct xfrm_state *x, int event, void *rec, void *snap, size_t len, u32 dseq, u32 doseq)
{
	switch (event) {
	case XFRM_AE_CR:
		if (!x->replay_maxdiff || (dseq < x->replay_maxdiff && doseq < x->replay_maxdiff)) {
			if (x->xflags & XFRM_TIME_DEFER)
				event = XFRM_AE_CE;
			else
				return;
		}
		break;
	case XFRM_AE_CE:
		if (!memcmp(rec, snap, len)) {
			x->xflags |= XFRM_TIME_DEFER;
			return;
		}
		break;
	}
	memcpy(snap, rec, len);
	struct km_event c = {};

	c.data.aevent = (u32)event;
	c.event = XFRM_MSG_NEWAE;
	km_state_notify(x, &c);
	if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
		x->xflags &= ~XFRM_TIME_DEFER;
}

void xfrm_replay_notify(struct xfrm_state *x, int event)
{
	notify_common(x, event, &x->replay, &x->preplay, sizeof(x->replay), x->replay.seq - x->preplay.seq,
		      x->replay.oseq - x->preplay.oseq);
}

size_t esn_size(const struct xfrm_replay_state_esn *r)
{
	return sizeof(*r) + r->bmp_len * sizeof(u32);
}

void xfrm_replay_notify_bmp(struct xfrm_state *x, int event)
{
	notify_common(x, event, x->replay_esn, x->preplay_esn, esn_size(x->replay_esn),
		      x->replay_esn->seq - x->preplay_esn->seq, x->replay_esn->oseq - x->preplay_esn->oseq);
}

/* Extended numbers: the same record, the distances taken on the low halves. */
void xfrm_replay_notify_esn(struct xfrm_state *x, int event)
{
	xfrm_replay_notify_bmp(x, event);
}

int reject(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	xfrm_audit_state_replay(x, skb, net_seq);
	return -EINVAL;
}

int xfrm_replay_check(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	u32 seq = host(net_seq), w = x->props.replay_window;

	if (!w)
		return 0;
	if (!seq)
		return reject(x, skb, net_seq);
	if (seq > x->replay.seq)
		return 0;
	u32 diff = x->replay.seq - seq;
	if (diff >= w) {
		x->stats.replay_window++;
		return reject(x, skb, net_seq);
	}
	if (x->replay.bitmap & (1U << diff)) {
		x->stats.replay++;
		return reject(x, skb, net_seq);
	}
	return 0;
}

void xfrm_replay_advance(struct xfrm_state *x, __be32 net_seq)
{
	u32 seq = host(net_seq), w = x->props.replay_window;

	if (!w)
		return;
	if (seq > x->replay.seq) {
		u32 diff = seq - x->replay.seq;
		x->replay.bitmap = diff < w ? ((x->replay.bitmap << diff) | 1) : 1;
		x->replay.seq = seq;
	} else {
		x->replay.bitmap |= 1U << (x->replay.seq - seq);
	}
	if (xfrm_aevent_is_on(x->xs_net))
		x->repl->notify(x, XFRM_AE_CR);
}

int xfrm_replay_overflow(struct xfrm_state *x, struct sk_buff *skb)
{
	if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT))
		return 0;
	XFRM_SKB_CB(skb)->seq.output.low = ++x->replay.oseq;
	XFRM_SKB_CB(skb)->seq.output.hi = 0;
	if (!x->replay.oseq) {
		x->replay.oseq--;
		xfrm_audit_state_replay_overflow(x, skb);
		return -EOVERFLOW;
	}
	if (xfrm_aevent_is_on(x->xs_net))
		x->repl->notify(x, XFRM_AE_CR);
	return 0;
}

/*
 * The bit of the window's top: number n lives at bit (n - 1) mod W, taken
 * on the whole number (both halves with extended numbers) and with "no
 * packet yet" (0) just below 1. Reducing the 32-bit low half alone would
 * move the bits of a window whose size does not divide 2^32 whenever the
 * low half wraps or the first packet arrives: the top's bit would no
 * longer be where the check looks, and that packet could be replayed.
 */
u32 top_pos(const struct xfrm_state *x)
{
	const struct xfrm_replay_state_esn *r = x->replay_esn;
	u64 top = r->seq;

	if (x->props.flags & XFRM_STATE_ESN)
		top |= (u64)r->seq_hi << 32;
	return top ? (u32)((top - 1) % r->replay_window) : r->replay_window - 1;
}

/* The bit of sequence number top - diff in a circular window of w bits whose top is at pos. */
u32 bit_of(u32 pos, u32 diff, u32 w)
{
	return pos >= diff ? pos - diff : w - (diff - pos);
}

bool test_bit32(const u32 *bmp, u32 nr)
{
	return bmp[nr >> 5] & (1U << (nr & 31));
}

void set_bit32(u32 *bmp, u32 nr)
{
	bmp[nr >> 5] |= 1U << (nr & 31);
}

void clear_bit32(u32 *bmp, u32 nr)
{
	bmp[nr >> 5] &= ~(1U << (nr & 31));
}

int check_in_window(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq, u32 diff)
{
	struct xfrm_replay_state_esn *r = x->replay_esn;

	if (diff >= r->replay_window) {
		x->stats.replay_window++;
		return reject(x, skb, net_seq);
	}
	if (test_bit32(r->bmp, bit_of(top_pos(x), diff, r->replay_window))) {
		x->stats.replay++;
		return reject(x, skb, net_seq);
	}
	return 0;
}

int xfrm_replay_check_bmp(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	struct xfrm_replay_state_esn *r = x->replay_esn;
	u32 seq = host(net_seq);

	if (!r->replay_window)
		return 0;
	if (!seq)
		return reject(x, skb, net_seq);
	if (seq > r->seq)
		return 0;
	return check_in_window(x, skb, net_seq, r->seq - seq);
}

/* Moves the top of the window forward by diff and gives the new top's bit. */
u32 move_window(struct xfrm_state *x, u32 diff)
{
	struct xfrm_replay_state_esn *r = x->replay_esn;
	const u32 w = r->replay_window, pos = top_pos(x);

	if (diff < w) {
		for (u32 i = 1; i < diff; i++)
			clear_bit32(r->bmp, (pos + i) % w);
	} else {
		for (u32 i = 0; i <= (w - 1) >> 5; i++)
			r->bmp[i] = 0;
	}
	return (u32)(((u64)pos + diff) % w);
}

void xfrm_replay_advance_bmp(struct xfrm_state *x, __be32 net_seq)
{
	struct xfrm_replay_state_esn *r = x->replay_esn;
	u32 seq = host(net_seq), nr;

	if (!r->replay_window)
		return;
	if (seq > r->seq) {
		nr = move_window(x, seq - r->seq);
		r->seq = seq;
	} else {
		nr = bit_of(top_pos(x), r->seq - seq, r->replay_window);
	}
	set_bit32(r->bmp, nr);
	if (xfrm_aevent_is_on(x->xs_net))
		x->repl->notify(x, XFRM_AE_CR);
}

int xfrm_replay_overflow_bmp(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_replay_state_esn *r = x->replay_esn;

	if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT))
		return 0;
	XFRM_SKB_CB(skb)->seq.output.low = ++r->oseq;
	XFRM_SKB_CB(skb)->seq.output.hi = 0;
	if (!r->oseq) {
		r->oseq--;
		xfrm_audit_state_replay_overflow(x, skb);
		return -EOVERFLOW;
	}
	if (xfrm_aevent_is_on(x->xs_net))
		x->repl->notify(x, XFRM_AE_CR);
	return 0;
}

int xfrm_replay_check_esn(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	struct xfrm_replay_state_esn *r = x->replay_esn;
	u32 seq = host(net_seq), w = r->replay_window, top = r->seq, bottom = top - w + 1;

	if (!w)
		return 0;
	if (!seq && !r->seq_hi && top < w - 1)
		return reject(x, skb, net_seq);
	u32 diff = top - seq;
	if (top >= w - 1) {
		if (seq > top || seq < bottom)
			return 0;
	} else if (seq > top && seq < bottom) {
		return 0;
	}
	return check_in_window(x, skb, net_seq, diff);
}

int xfrm_replay_recheck_esn(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
	if (XFRM_SKB_CB(skb)->seq.input.hi != __builtin_bswap32(xfrm_replay_seqhi(x, net_seq))) {
		x->stats.replay_window++;
		return -EINVAL;
	}
	return xfrm_replay_check_esn(x, skb, net_seq);
}

void xfrm_replay_advance_esn(struct xfrm_state *x, __be32 net_seq)
{
	struct xfrm_replay_state_esn *r = x->replay_esn;
	u32 seq = host(net_seq), nr;

	if (!r->replay_window)
		return;
	u32 hi = xfrm_replay_seqhi(x, net_seq);
	int wrap = (int)(hi - r->seq_hi);
	if ((!wrap && seq > r->seq) || wrap > 0) {
		nr = move_window(x, seq - r->seq);
		r->seq = seq;
		if (wrap > 0)
			r->seq_hi++;
	} else {
		nr = bit_of(top_pos(x), r->seq - seq, r->replay_window);
	}
	set_bit32(r->bmp, nr);
	if (xfrm_aevent_is_on(x->xs_net))
		x->repl->notify(x, XFRM_AE_CR);
}

int xfrm_replay_overflow_esn(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_replay_state_esn *r = x->replay_esn;

	if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT))
		return 0;
	XFRM_SKB_CB(skb)->seq.output.low = ++r->oseq;
	XFRM_SKB_CB(skb)->seq.output.hi = r->oseq_hi;
	if (!r->oseq) {
		XFRM_SKB_CB(skb)->seq.output.hi = ++r->oseq_hi;
		if (!r->oseq_hi) {
			r->oseq--;
			r->oseq_hi--;
			xfrm_audit_state_replay_overflow(x, skb);
			return -EOVERFLOW;
		}
	}
	if (xfrm_aevent_is_on(x->xs_net))
		x->repl->notify(x, XFRM_AE_CR);
	return 0;
}

constinit const struct xfrm_replay xfrm_replay_legacy = {
	.advance = xfrm_replay_advance,
	.check = xfrm_replay_check,
	.recheck = xfrm_replay_check,
	.notify = xfrm_replay_notify,
	.overflow = xfrm_replay_overflow,
};

constinit const struct xfrm_replay xfrm_replay_bmp = {
	.advance = xfrm_replay_advance_bmp,
	.check = xfrm_replay_check_bmp,
	.recheck = xfrm_replay_check_bmp,
	.notify = xfrm_replay_notify_bmp,
	.overflow = xfrm_replay_overflow_bmp,
};

constinit const struct xfrm_replay xfrm_replay_esn = {
	.advance = xfrm_replay_advance_esn,
	.check = xfrm_replay_check_esn,
	.recheck = xfrm_replay_recheck_esn,
	.notify = xfrm_replay_notify_esn,
	.overflow = xfrm_replay_overflow_esn,
};

} // namespace

u32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq)
{
	struct xfrm_replay_state_esn *r = x->replay_esn;

	if (!(x->props.flags & XFRM_STATE_ESN) || !r)
		return 0;
	u32 seq = host(net_seq), w = r->replay_window, top = r->seq, bottom = top - w + 1;
	if (top >= w - 1)
		return seq < bottom ? r->seq_hi + 1 : r->seq_hi;
	return seq >= bottom ? r->seq_hi - 1 : r->seq_hi;
}

int xfrm_init_replay(struct xfrm_state *x)
{
	struct xfrm_replay_state_esn *r = x->replay_esn;

	if (!r) {
		/* The legacy record keeps 32 bits: a wider window would shift past the bitmap. */
		if (x->props.replay_window > 32)
			return -EINVAL;
		x->repl = &xfrm_replay_legacy;
		return 0;
	}
	if (r->replay_window > r->bmp_len * 32)
		return -EINVAL;
	if (x->props.flags & XFRM_STATE_ESN) {
		if (!r->replay_window)
			return -EINVAL;
		x->repl = &xfrm_replay_esn;
	} else {
		x->repl = &xfrm_replay_bmp;
	}
	return 0;
}
EXPORT_SYMBOL(xfrm_init_replay);

void xfrm_replay_timer_handler(unsigned long data)
{
	auto *x = reinterpret_cast<struct xfrm_state *>(data);

	spin_lock(&x->lock);
	if (x->km.state == XFRM_STATE_VALID) {
		if (xfrm_aevent_is_on(x->xs_net))
			x->repl->notify(x, XFRM_AE_CE);
		else
			x->xflags |= XFRM_TIME_DEFER;
	}
	spin_unlock(&x->lock);
}
