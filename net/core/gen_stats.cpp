/*
 * The statistics dump: a counter owner's figures written into a netlink
 * message as one nested statistics attribute, and for readers of the old
 * layout the flat tc_stats record and a copy of the application record
 * after it. A failed step releases the lock and frees the dump's memory:
 * the caller only cancels its message.
 */
#include <net/gen_stats.h>
#include <varno/export.h>
#include <varno/netlink.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Writes statistics in steps: start takes the lock, the copy calls add their records, and finish
// completes the message. The gnet_dump carries the state between them. A set tail asks for nested
// attributes and a set compat type for the flat records, which are gathered on the way and written
// at finish. A failed step cleans up through copy_failed, after which no further step may be
// called: d->lock stays set and would be released a second time.
int copy_failed(struct gnet_dump *d)
{
	if (d->lock)
		spin_unlock_bh(d->lock);
	kfree(d->xstats);
	d->xstats = nullptr;
	d->xstats_len = 0;
	return -1;
}

// On failure the lock and memory are already gone, so a caller has only to return the error.
int put(struct gnet_dump *d, int type, const void *buf, int size, int padattr)
{
	if (nla_put_64bit(d->skb, type, size, buf, padattr))
		return copy_failed(d);
	return 0;
}

} // namespace

extern "C" {

int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
				 spinlock_t *lock, struct gnet_dump *d, int padattr)
{
	// Nulls lock and xstats too, so a failure in the first write does not release something that
	// was never taken.
	memset(d, 0, sizeof(*d));
	if (type)
		d->tail = (struct nlattr *)skb_tail_pointer(skb);
	d->skb = skb;
	d->compat_tc_stats = tc_stats_type;
	d->compat_xstats = xstats_type;
	d->padattr = padattr;
	if (lock) {
		d->lock = lock;
		// Held with bottom halves off until finish or a failed step, so nothing in between may
		// sleep.
		spin_lock_bh(lock);
	}
	/* The nest header, its length fixed at finish. */
	if (d->tail)
		return put(d, type, nullptr, 0, padattr);
	return 0;
}
EXPORT_SYMBOL(gnet_stats_start_copy_compat);

int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d, int padattr)
{
	// Zero for both old-layout types leaves the flat records out.
	return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d, padattr);
}
EXPORT_SYMBOL(gnet_stats_start_copy);

// Per-cpu counters take precedence, and b is then not read. That path adds to out while the other
// two overwrite it, so out must be zeroed by the caller.
void __gnet_stats_copy_basic(const seqcount_t *running, struct gnet_stats_basic_packed *out,
			     struct gnet_stats_basic_cpu *cpu, const struct gnet_stats_basic_packed *b)
{
	if (cpu) {
		unsigned int i;

		for_each_possible_cpu(i) {
			const struct gnet_stats_basic_cpu *bcpu = per_cpu_ptr(cpu, i);
			out->bytes += bcpu->bstats.bytes;
			out->packets += bcpu->bstats.packets;
		}
		return;
	}
	if (running) {
		unsigned int seq;
		// A writer active during the copy changes the sequence and the pair is read again, so
		// bytes and packets belong to the same update.
		do {
			seq = read_seqcount_begin(running);
			out->bytes = b->bytes;
			out->packets = b->packets;
		} while (read_seqcount_retry(running, seq));
		return;
	}
	out->bytes = b->bytes;
	out->packets = b->packets;
}
EXPORT_SYMBOL(__gnet_stats_copy_basic);

int gnet_stats_copy_basic(const seqcount_t *running, struct gnet_dump *d, struct gnet_stats_basic_cpu *cpu,
			  const struct gnet_stats_basic_packed *b)
{
	struct gnet_stats_basic_packed bstats = {};

	__gnet_stats_copy_basic(running, &bstats, cpu, b);
	if (d->compat_tc_stats) {
		d->tc_stats.bytes = bstats.bytes;
		d->tc_stats.packets = bstats.packets;
	}
	if (d->tail) {
		struct gnet_stats_basic sb = {};
		sb.bytes = bstats.bytes;
		sb.packets = bstats.packets;
		return put(d, TCA_STATS_BASIC, &sb, sizeof(sb), TCA_STATS_PAD);
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_basic);

int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *bstats,
			     const struct gnet_stats_rate_est64 *rate_est)
{
	// Having no estimator is a success with no rate record written. A null bstats skips the check
	// and the rate is written regardless.
	if (bstats && !gen_estimator_active(bstats, rate_est))
		return 0;

	struct gnet_stats_rate_est est;
	// A rate of 5000000000 does not fit in 32 bits and is written as 4294967295.
	est.bps = rate_est->bps > 0xffffffffULL ? 0xffffffffU : (u32)rate_est->bps;
	/* The packet rate is only ever truncated. */
	est.pps = (u32)rate_est->pps;
	if (d->compat_tc_stats) {
		d->tc_stats.bps = est.bps;
		d->tc_stats.pps = est.pps;
	}
	if (d->tail) {
		int ret = put(d, TCA_STATS_RATE_EST, &est, sizeof(est), TCA_STATS_PAD);
		// Equal values mean that nothing was cut off and the 32-bit record is enough. For
		// 5000000000 they differ, and the full 64-bit record follows the capped one.
		if (ret < 0 || est.bps == rate_est->bps)
			return ret;
		return put(d, TCA_STATS_RATE_EST64, rate_est, sizeof(*rate_est), TCA_STATS_PAD);
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_rate_est);

int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue *cpu_q, const struct gnet_stats_queue *q,
			  u32 qlen)
{
	struct gnet_stats_queue qstats = {};

	if (cpu_q) {
		unsigned int i;

		// The sums run over possible CPUs, not just those online, so counts left by a CPU that has
		// gone offline are still included.
		for_each_possible_cpu(i) {
			const struct gnet_stats_queue *qcpu = per_cpu_ptr(cpu_q, i);
			qstats.backlog += qcpu->backlog;
			qstats.drops += qcpu->drops;
			qstats.requeues += qcpu->requeues;
			qstats.overlimits += qcpu->overlimits;
		}
	} else {
		qstats.backlog = q->backlog;
		qstats.drops = q->drops;
		qstats.requeues = q->requeues;
		qstats.overlimits = q->overlimits;
	}
	// The length comes from the caller in both cases; the qlen of the source records is not read.
	qstats.qlen = qlen;
	if (d->compat_tc_stats) {
		d->tc_stats.drops = qstats.drops;
		d->tc_stats.qlen = qstats.qlen;
		d->tc_stats.backlog = qstats.backlog;
		d->tc_stats.overlimits = qstats.overlimits;
	}
	if (d->tail)
		return put(d, TCA_STATS_QUEUE, &qstats, sizeof(qstats), TCA_STATS_PAD);
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_queue);

int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len)
{
	if (d->compat_xstats) {
		// A copy is kept because the flat record is written only at finish. GFP_ATOMIC is needed
		// because the dump's spinlock may be held.
		d->xstats = kmemdup(st, (size_t)len, GFP_ATOMIC);
		if (!d->xstats)
			return copy_failed(d);
		d->xstats_len = len;
	}
	if (d->tail)
		return put(d, TCA_STATS_APP, st, len, TCA_STATS_PAD);
	return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_app);

int gnet_stats_finish_copy(struct gnet_dump *d)
{
	if (d->tail)
		d->tail->nla_len = (u16)(skb_tail_pointer(d->skb) - (unsigned char *)d->tail);
	// If either flat write fails, copy_failed has already unlocked and freed, hence the bare
	// return.
	if (d->compat_tc_stats && put(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats), d->padattr) < 0)
		return -1;
	// xstats is null when no application record was added, and the flat one is then left out.
	if (d->compat_xstats && d->xstats && put(d, d->compat_xstats, d->xstats, d->xstats_len, d->padattr) < 0)
		return -1;
	if (d->lock)
		spin_unlock_bh(d->lock);
	kfree(d->xstats);
	d->xstats = nullptr;
	d->xstats_len = 0;
	return 0;
}
EXPORT_SYMBOL(gnet_stats_finish_copy);

} // extern "C"
