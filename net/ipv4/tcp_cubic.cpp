/*
 * CUBIC congestion control: after a reduction the window grows along a
 * cubic curve centred on the window before the loss (fast at first, flat
 * near the old maximum, probing beyond it), at least as fast as Reno would,
 * with hybrid slow start (HyStart) ending slow start on ACK trains or
 * growing delay. All arithmetic is integer.
 */
/* Its settings read "tcp_cubic.beta" and so on. */
#define MODULE_PARAM_PREFIX "tcp_cubic."
#include <varno/tcp.h>
#include <varno/moduleparam.h>
#include <varno/timekeeping.h>
#include <varno/bitops.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include "tcp_internal.h"
#include "tcp_cubic_internal.h"

namespace {

constexpr u32 BICTCP_BETA_SCALE = 1024; /* beta is scaled by this */
constexpr u32 BICTCP_HZ = 10;		/* bic_K is in units of 1/2^BICTCP_HZ seconds */
constexpr int HYSTART_ACK_TRAIN = 0x1;
constexpr int HYSTART_DELAY = 0x2;
constexpr u32 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4U << 3;
constexpr u32 HYSTART_DELAY_MAX = 16U << 3;

u32 hystart_delay_thresh(u32 x)
{
	return x < HYSTART_DELAY_MIN ? HYSTART_DELAY_MIN : (x > HYSTART_DELAY_MAX ? HYSTART_DELAY_MAX : x);
}

/* Module parameters ("tcp_cubic.beta=..." on the command line, /sys/module/tcp_cubic/parameters). */
int fast_convergence = 1;
int beta = 717; /* = 717/1024 (BICTCP_BETA_SCALE) */
int initial_ssthresh;
int bic_scale = 41;
int tcp_friendliness = 1;
int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int hystart_ack_delta = 2;


} // namespace

namespace cubic {
int hystart = 1;
int hystart_low_window = 16;
} // namespace cubic

module_param(fast_convergence, int, 0644);
module_param(beta, int, 0644);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);
module_param_named(hystart, cubic::hystart, int, 0644);
module_param(hystart_detect, int, 0644);
module_param_named(hystart_low_window, cubic::hystart_low_window, int, 0644);
module_param(hystart_ack_delta, int, 0644);

namespace {

constinit u32 cube_rtt_scale;
constinit u32 beta_scale;
constinit u64 cube_factor;

void bictcp_reset(struct bictcp *ca)
{
	ca->cnt = 0;
	ca->last_max_cwnd = 0;
	ca->last_cwnd = 0;
	ca->last_time = 0;
	ca->bic_origin_point = 0;
	ca->bic_K = 0;
	ca->delay_min = 0;
	ca->epoch_start = 0;
	ca->ack_cnt = 0;
	ca->tcp_cwnd = 0;
	ca->found = 0;
}

/* HyStart's clock: milliseconds of the wall clock, finer than the tick. */
u32 bictcp_clock(void)
{
	return (u32)(ktime_get_real_ns() / 1000000);
}

void bictcp_hystart_reset(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	auto *ca = static_cast<struct bictcp *>(inet_csk_ca(sk));

	ca->round_start = ca->last_ack = bictcp_clock();
	ca->end_seq = tp->snd_nxt;
	ca->curr_rtt = 0;
	ca->sample_cnt = 0;
}

void bictcp_init(struct sock *sk)
{
	auto *ca = static_cast<struct bictcp *>(inet_csk_ca(sk));

	bictcp_reset(ca);
	ca->loss_cwnd = 0;
	if (cubic::hystart)
		bictcp_hystart_reset(sk);
	if (!cubic::hystart && initial_ssthresh)
		tcp_sk(sk)->snd_ssthresh = (u32)initial_ssthresh;
}

} // namespace

/* The three hooks of every send and ACK have external names: TCP calls them directly while CUBIC is the module. */
void bictcp_cwnd_event(struct sock *sk, enum tcp_ca_event event)
{
	bictcp_cwnd_event_inline(sk, event);
}

namespace {

void bictcp_update(struct bictcp *ca, u32 cwnd, u32 acked)
{
	u32 delta, bic_target, max_cnt;
	u64 offs, t, cube;

	ca->ack_cnt += acked;
	if (ca->last_cwnd == cwnd && (s32)(tcp_time_stamp() - ca->last_time) <= HZ / 32)
		return;
	/* At most one cubic update per tick: only the friendliness part runs again. */
	if (ca->epoch_start && tcp_time_stamp() == ca->last_time)
		goto tcp_friendliness_step;
	ca->last_cwnd = cwnd;
	ca->last_time = tcp_time_stamp();
	if (ca->epoch_start == 0) {
		ca->epoch_start = tcp_time_stamp();
		ca->ack_cnt = acked;
		ca->tcp_cwnd = cwnd;
		if (ca->last_max_cwnd <= cwnd) {
			ca->bic_K = 0;
			ca->bic_origin_point = cwnd;
		} else {
			ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
			ca->bic_origin_point = ca->last_max_cwnd;
		}
	}
	/* Time since the epoch began, plus the minimum delay, in 1/1024 s. */
	t = (s32)(tcp_time_stamp() - ca->epoch_start);
	t += msecs_to_jiffies(ca->delay_min >> 3);
	t <<= BICTCP_HZ;
	t /= HZ;
	if (t < ca->bic_K)
		offs = ca->bic_K - t;
	else
		offs = t - ca->bic_K;
	/*
	 * The cube in 128 bits: 64 hold it only up to about five minutes
	 * from the curve's centre, and a wrapped product would put the target
	 * anywhere below it. Beyond 32 bits of segments the target saturates.
	 */
	if (offs >> 32) {
		cube = U32_MAX;
	} else {
		const unsigned __int128 c =
			((unsigned __int128)(offs * offs) * offs * cube_rtt_scale) >> (10 + 3 * BICTCP_HZ);

		cube = c > U32_MAX ? U32_MAX : (u64)c;
	}
	if (t < ca->bic_K)
		bic_target = cube < ca->bic_origin_point ? ca->bic_origin_point - (u32)cube : 0;
	else
		bic_target = ca->bic_origin_point + cube > U32_MAX ? U32_MAX : ca->bic_origin_point + (u32)cube;
	if (bic_target > cwnd)
		ca->cnt = cwnd / (bic_target - cwnd);
	else
		ca->cnt = cwnd <= U32_MAX / 100 ? 100 * cwnd : U32_MAX;
	/* No maximum known yet: at least 5 % growth per round trip. */
	if (ca->last_max_cwnd == 0 && ca->cnt > 20)
		ca->cnt = 20;

tcp_friendliness_step:
	if (tcp_friendliness) {
		const u64 d = ((u64)cwnd * beta_scale) >> 3;

		/* Past 2^32 no count of acknowledged segments reaches it. */
		delta = d < U32_MAX ? (u32)d : U32_MAX;
		while (delta && ca->ack_cnt > delta) {
			ca->ack_cnt -= delta;
			ca->tcp_cwnd++;
		}
		if (ca->tcp_cwnd > cwnd) {
			delta = ca->tcp_cwnd - cwnd;
			max_cnt = cwnd / delta;
			if (ca->cnt > max_cnt)
				ca->cnt = max_cnt;
		}
	}
	/* Never faster than 1.5 times per round trip. */
	if (ca->cnt < 2)
		ca->cnt = 2;
}

} // namespace

void bictcp_cong_avoid_limited(struct sock *sk, u32 ack, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	auto *ca = static_cast<struct bictcp *>(inet_csk_ca(sk));

	if (tcp_in_slow_start(tp)) {
		if (cubic::hystart && after(ack, ca->end_seq))
			bictcp_hystart_reset(sk);
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	bictcp_update(ca, tp->snd_cwnd, acked);
	tcp_cong_avoid_ai(tp, ca->cnt, acked);
}

void bictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	if (!tcp_is_cwnd_limited(sk))
		return;
	bictcp_cong_avoid_limited(sk, ack, acked);
}

namespace {

u32 bictcp_recalc_ssthresh(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	auto *ca = static_cast<struct bictcp *>(inet_csk_ca(sk));

	ca->epoch_start = 0;
	/*
	 * Losses before the old maximum was reached: release more room to
	 * others. The products are taken in 64 bits: a window of millions of
	 * segments (a route's initial window) must not wrap.
	 */
	if (tp->snd_cwnd < ca->last_max_cwnd && fast_convergence)
		ca->last_max_cwnd =
			(u32)(((u64)tp->snd_cwnd * (BICTCP_BETA_SCALE + (u32)beta)) / (2 * BICTCP_BETA_SCALE));
	else
		ca->last_max_cwnd = tp->snd_cwnd;
	ca->loss_cwnd = tp->snd_cwnd;
	u32 ss = (u32)(((u64)tp->snd_cwnd * (u32)beta) / BICTCP_BETA_SCALE);

	return ss > 2 ? ss : 2;
}

u32 bictcp_undo_cwnd(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	auto *ca = static_cast<const struct bictcp *>(inet_csk_ca(sk));

	return tp->snd_cwnd > ca->loss_cwnd ? tp->snd_cwnd : ca->loss_cwnd;
}

void bictcp_state(struct sock *sk, u8 new_state)
{
	if (new_state == TCP_CA_Loss) {
		bictcp_reset(static_cast<struct bictcp *>(inet_csk_ca(sk)));
		bictcp_hystart_reset(sk);
	}
}

} // namespace

void hystart_update(struct sock *sk, u32 delay)
{
	struct tcp_sock *tp = tcp_sk(sk);
	auto *ca = static_cast<struct bictcp *>(inet_csk_ca(sk));

	if (ca->found & hystart_detect)
		return;
	if (hystart_detect & HYSTART_ACK_TRAIN) {
		u32 now = bictcp_clock();

		/* A train of closely spaced ACKs as long as half the minimum delay: the pipe is full. */
		if ((s32)(now - ca->last_ack) <= hystart_ack_delta) {
			ca->last_ack = now;
			if ((s32)(now - ca->round_start) > (s32)(ca->delay_min >> 4)) {
				ca->found |= HYSTART_ACK_TRAIN;
				NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPHYSTARTTRAINDETECT);
				NET_ADD_STATS(sock_net(sk), VARNO_MIB_TCPHYSTARTTRAINCWND, tp->snd_cwnd);
				tp->snd_ssthresh = tp->snd_cwnd;
			}
		}
	}
	if (hystart_detect & HYSTART_DELAY) {
		if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
			if (ca->curr_rtt == 0 || ca->curr_rtt > delay)
				ca->curr_rtt = delay;
			ca->sample_cnt++;
		} else if (ca->curr_rtt > ca->delay_min + hystart_delay_thresh(ca->delay_min >> 3)) {
			/* The delay grew by an eighth of its minimum: queues are building. */
			ca->found |= HYSTART_DELAY;
			NET_INC_STATS(sock_net(sk), VARNO_MIB_TCPHYSTARTDELAYDETECT);
			NET_ADD_STATS(sock_net(sk), VARNO_MIB_TCPHYSTARTDELAYCWND, tp->snd_cwnd);
			tp->snd_ssthresh = tp->snd_cwnd;
		}
	}
}

void bictcp_acked(struct sock *sk, const struct ack_sample *sample)
{
	bictcp_acked_inline(sk, sample);
}

namespace {

constinit struct tcp_congestion_ops cubictcp = {
	.flags = 0,
	.init = bictcp_init,
	.ssthresh = bictcp_recalc_ssthresh,
	.cong_avoid = bictcp_cong_avoid,
	.set_state = bictcp_state,
	.cwnd_event = bictcp_cwnd_event,
	.undo_cwnd = bictcp_undo_cwnd,
	.pkts_acked = bictcp_acked,
	.name = "cubic",
};

int __init cubictcp_register(void)
{
	/* The scales below divide by 1024 - beta and by bic_scale: settings that leave no curve register nothing. */
	bool bad_beta = beta < 0 || (u32)beta >= BICTCP_BETA_SCALE, bad_scale = bic_scale <= 0;
	if (bad_beta)
		pr_err("tcp_cubic: beta=%d out of range (0 to %u)\n", beta, BICTCP_BETA_SCALE - 1);
	if (bad_scale)
		pr_err("tcp_cubic: bic_scale=%d out of range (above 0)\n", bic_scale);
	if (bad_beta || bad_scale)
		return -EINVAL;
	beta_scale = 8 * (BICTCP_BETA_SCALE + (u32)beta) / 3 / (BICTCP_BETA_SCALE - (u32)beta);
	cube_rtt_scale = (u32)bic_scale * 10;
	/* 2^40 / (bic_scale * 10): bic_K in 1/1024 s is cbrt(cube_factor * (W_max - cwnd)). */
	cube_factor = 1ULL << (10 + 3 * BICTCP_HZ);
	cube_factor /= (u64)bic_scale * 10;
	/* It becomes the default late in start-up, once all built-in algorithms are in. */
	return tcp_register_congestion_control(&cubictcp);
}

/* Built in, the module stays: this runs only where the code is unloaded. */
void __exit cubictcp_unregister(void)
{
	tcp_unregister_congestion_control(&cubictcp);
}

} // namespace

device_initcall(cubictcp_register);
