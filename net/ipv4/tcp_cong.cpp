/*
 * Congestion control: the registry of algorithms (by name and by key), the
 * default, binding an algorithm to a socket, and Reno, which is always
 * built in: slow start, additive increase and halving on loss.
 */
#define pr_fmt(fmt) "TCP: " fmt

#include <varno/tcp.h>
#include <varno/spinlock.h>
#include <varno/rculist.h>
#include <varno/string.h>
#include <varno/jhash.h>
#include <varno/capability.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/bug.h>
#include "tcp_internal.h"

namespace {

constinit DEFINE_SPINLOCK(tcp_cong_list_lock);
constinit LIST_HEAD(tcp_cong_list);

/* Caller holds tcp_cong_list_lock or the RCU read lock. */
struct tcp_congestion_ops *tcp_ca_find(const char *name)
{
	struct tcp_congestion_ops *e;

	list_for_each_entry_rcu(e, &tcp_cong_list, list) {
		if (strcmp(e->name, name) == 0)
			return e;
	}
	return nullptr;
}


/*
 * Under the RCU read lock: the algorithm by name, loading its module
 * ("tcp_<name>") first when it is missing and the caller may administer
 * the network. The read lock is left while the module loads.
 */
struct tcp_congestion_ops *__tcp_ca_find_autoload(const char *name)
{
	struct tcp_congestion_ops *ca = tcp_ca_find(name);

	if (!ca && capable(CAP_NET_ADMIN)) {
		rcu_read_unlock();
		request_module("tcp_%s", name);
		rcu_read_lock();
		ca = tcp_ca_find(name);
	}
	return ca;
}

u32 ca_key_of(const char *name)
{
	return jhash(name, (u32)strlen(name), strlen(name));
}

} // namespace

/* Under RCU: the algorithm a route's metric names by its key. */
struct tcp_congestion_ops *tcp_ca_find_key(u32 key)
{
	struct tcp_congestion_ops *e;

	list_for_each_entry_rcu(e, &tcp_cong_list, list) {
		if (e->key == key)
			return e;
	}
	return nullptr;
}

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
	int ret = 0;

	/* Every acknowledgement calls one of the window operations, and every loss ssthresh. */
	if (!ca->ssthresh || !(ca->cong_avoid || ca->cong_control)) {
		pr_err("%s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	ca->key = ca_key_of(ca->name);
	SpinLock g(tcp_cong_list_lock);
	if (ca->key == 0 || tcp_ca_find_key(ca->key)) {
		pr_notice("%s already registered or non-unique key\n", ca->name);
		ret = -EEXIST;
	} else {
		list_add_tail_rcu(&ca->list, &tcp_cong_list);
		pr_debug("%s registered\n", ca->name);
	}
	return ret;
}
EXPORT_SYMBOL_GPL(tcp_register_congestion_control);

void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca)
{
	{
		SpinLock g(tcp_cong_list_lock);
		list_del_rcu(&ca->list);
	}
	synchronize_rcu();
}
EXPORT_SYMBOL_GPL(tcp_unregister_congestion_control);

u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca)
{
	u32 key = 0;

	rcu_read_lock();
	const struct tcp_congestion_ops *ca = __tcp_ca_find_autoload(name);

	if (ca) {
		key = ca->key;
		*ecn_ca = ca->flags & TCP_CONG_NEEDS_ECN;
	}
	rcu_read_unlock();
	return key;
}

/* The name of the algorithm with key into buffer (TCP_CA_NAME_MAX bytes); NULL when none has it. */
char *tcp_ca_get_name_by_key(u32 key, char *buffer)
{
	char *ret = nullptr;

	rcu_read_lock();
	const struct tcp_congestion_ops *ca = tcp_ca_find_key(key);

	if (ca) {
		strscpy(buffer, ca->name, TCP_CA_NAME_MAX);
		ret = buffer;
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL_GPL(tcp_ca_get_name_by_key);

/*
 * The first entry of the list is the default; when its module is going
 * away, the next one whose module stays. The socket holds a reference on
 * the module of its algorithm until it lets the algorithm go.
 */
void tcp_assign_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_congestion_ops *ca;

	rcu_read_lock();
	/* Reno is built in: its reference never fails. */
	icsk->icsk_ca_ops = &tcp_reno;
	list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
		if (likely(try_module_get(ca->owner))) {
			icsk->icsk_ca_ops = ca;
			break;
		}
	}
	rcu_read_unlock();
	memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
	tcp_ca_ect(sk);
}

void tcp_init_congestion_control(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	/* No reduction made under another algorithm may be undone under this one. */
	tcp_sk(sk)->prior_ssthresh = 0;
	if (icsk->icsk_ca_ops->init)
		icsk->icsk_ca_ops->init(sk);
	tcp_ca_ect(sk);
}

void tcp_cleanup_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (!icsk->icsk_ca_ops)
		return;
	if (icsk->icsk_ca_ops->release)
		icsk->icsk_ca_ops->release(sk);
	module_put(icsk->icsk_ca_ops->owner);
}

int tcp_set_congestion_control(struct sock *sk, const char *name)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_congestion_ops *ca;
	int err = 0;

	if (icsk->icsk_ca_dst_locked)
		return -EPERM;
	rcu_read_lock();
	ca = __tcp_ca_find_autoload(name);
	if (ca == icsk->icsk_ca_ops) {
		icsk->icsk_ca_setsockopt = 1;
		goto out;
	}
	if (!ca) {
		err = -ENOENT;
	} else if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
		err = -EPERM;
	} else if (!try_module_get(ca->owner)) {
		err = -EBUSY;
	} else {
		tcp_cleanup_congestion_control(sk);
		icsk->icsk_ca_ops = ca;
		icsk->icsk_ca_setsockopt = 1;
		memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
		if (sk->sk_state != TCP_CLOSE)
			tcp_init_congestion_control(sk);
	}
out:
	rcu_read_unlock();
	return err;
}

void tcp_get_default_congestion_control(char *name)
{
	const struct tcp_congestion_ops *ca = &tcp_reno;

	rcu_read_lock();
	if (!list_empty(&tcp_cong_list))
		ca = list_entry(tcp_cong_list.next, struct tcp_congestion_ops, list);
	strscpy(name, ca->name, TCP_CA_NAME_MAX);
	rcu_read_unlock();
}

int tcp_set_default_congestion_control(const char *name)
{
	struct tcp_congestion_ops *ca;

	spin_lock(&tcp_cong_list_lock);
	ca = tcp_ca_find(name);
	if (!ca && capable(CAP_NET_ADMIN)) {
		spin_unlock(&tcp_cong_list_lock);
		request_module("tcp_%s", name);
		spin_lock(&tcp_cong_list_lock);
		ca = tcp_ca_find(name);
	}
	if (ca) {
		list_move(&ca->list, &tcp_cong_list);
		/* Anybody may choose the default. */
		ca->flags |= TCP_CONG_NON_RESTRICTED;
		pr_info("%s set as default congestion control\n", ca->name);
	}
	spin_unlock(&tcp_cong_list_lock);
	return ca ? 0 : -ENOENT;
}

namespace {

/* The names of the algorithms (only the non-restricted ones when asked), in list order, blank-separated. */
void tcp_list_congestion_control(char *buf, size_t maxlen, bool allowed_only)
{
	struct tcp_congestion_ops *ca;
	size_t offs = 0;

	*buf = '\0';
	rcu_read_lock();
	list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
		if (allowed_only && !(ca->flags & TCP_CONG_NON_RESTRICTED))
			continue;
		if (offs >= maxlen)
			break;
		offs += (size_t)snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
	}
	rcu_read_unlock();
}

/* The next blank-separated name of *rest, or NULL at the end or at an empty token. */
char *next_ca_name(char **rest)
{
	char *name = strsep(rest, " ");

	return name && *name ? name : nullptr;
}

} // namespace

void tcp_get_available_congestion_control(char *buf, size_t maxlen)
{
	tcp_list_congestion_control(buf, maxlen, false);
}

void tcp_get_allowed_congestion_control(char *buf, size_t maxlen)
{
	tcp_list_congestion_control(buf, maxlen, true);
}

/* Only the named algorithms may be chosen by unprivileged sockets; every name must be registered. */
int tcp_set_allowed_congestion_control(char *val)
{
	struct tcp_congestion_ops *ca;
	char *saved_clone, *clone, *name;
	int ret = 0;

	saved_clone = clone = kstrdup(val, GFP_USER);
	if (!clone)
		return -ENOMEM;
	spin_lock(&tcp_cong_list_lock);
	while ((name = next_ca_name(&clone)) != nullptr) {
		if (!tcp_ca_find(name)) {
			ret = -ENOENT;
			goto out;
		}
	}
	list_for_each_entry_rcu(ca, &tcp_cong_list, list)
		ca->flags &= ~TCP_CONG_NON_RESTRICTED;
	while ((name = next_ca_name(&val)) != nullptr) {
		ca = tcp_ca_find(name);
		WARN_ON(!ca);
		if (ca)
			ca->flags |= TCP_CONG_NON_RESTRICTED;
	}
out:
	spin_unlock(&tcp_cong_list_lock);
	kfree(saved_clone);
	return ret;
}

/* ---- Reno ---- */

/* Slow start: one segment per segment acknowledged, up to ssthresh; the rest is returned. */
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked)
{
	/* The sum in 64 bits: a window near 2^32 (a route's initial window) must not wrap to a small one. */
	u64 cwnd = (u64)tp->snd_cwnd + acked;

	if (cwnd > tp->snd_ssthresh)
		cwnd = tp->snd_ssthresh;
	acked -= (u32)cwnd - tp->snd_cwnd;
	tp->snd_cwnd = cwnd < tp->snd_cwnd_clamp ? (u32)cwnd : tp->snd_cwnd_clamp;
	return acked;
}
EXPORT_SYMBOL_GPL(tcp_slow_start);

/* Additive increase: one segment per w segments acknowledged. */
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked)
{
	/* Grown in 64 bits: at a clamp of 2^32 - 1 the window must stay there, not wrap to 0. */
	u64 cwnd = tp->snd_cwnd;

	if (tp->snd_cwnd_cnt >= w) {
		tp->snd_cwnd_cnt = 0;
		cwnd++;
	}
	tp->snd_cwnd_cnt += acked;
	if (tp->snd_cwnd_cnt >= w) {
		u32 delta = tp->snd_cwnd_cnt / w;

		tp->snd_cwnd_cnt -= delta * w;
		cwnd += delta;
	}
	tp->snd_cwnd = cwnd < tp->snd_cwnd_clamp ? (u32)cwnd : tp->snd_cwnd_clamp;
}
EXPORT_SYMBOL_GPL(tcp_cong_avoid_ai);

void tcp_reno_cong_avoid(struct sock *sk, u32, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tcp_is_cwnd_limited(sk))
		return;
	if (tcp_in_slow_start(tp)) {
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	tcp_cong_avoid_ai(tp, tp->snd_cwnd, acked);
}
EXPORT_SYMBOL_GPL(tcp_reno_cong_avoid);

u32 tcp_reno_ssthresh(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 half = tp->snd_cwnd >> 1;

	return half > 2 ? half : 2;
}
EXPORT_SYMBOL_GPL(tcp_reno_ssthresh);

constinit struct tcp_congestion_ops tcp_reno = {
	.flags = TCP_CONG_NON_RESTRICTED,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.name = "reno",
};

/* Late in start-up, once the algorithms built in have registered: CUBIC is the default. */
static int __init tcp_congestion_default(void)
{
	return tcp_set_default_congestion_control("cubic");
}
late_initcall(tcp_congestion_default);
