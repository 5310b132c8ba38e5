/*
 * Port-sharing (SO_REUSEPORT) groups. Every change to any group happens
 * under reuseport_lock; selection runs under RCU only and relies on a
 * member's slot being written before the count that covers it. Replaced
 * and emptied groups are freed after a grace period.
 */
#include <net/sock_reuseport.h>
#include <varno/bpf.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/kernel.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/spinlock.h>

namespace {

constexpr unsigned int INIT_SOCKS = 128;
constexpr unsigned int MAX_SOCKS = 65535; /* a u16 capacity: doubling past it is refused */

constinit DEFINE_SPINLOCK(reuseport_lock);

struct sock_reuseport *__reuseport_alloc(unsigned int max_socks)
{
	size_t size = sizeof(struct sock_reuseport) + sizeof(struct sock *) * max_socks;
	auto *reuse = static_cast<struct sock_reuseport *>(kzalloc(size, GFP_ATOMIC));

	if (!reuse)
		return nullptr;
	reuse->max_socks = (u16)max_socks;
	RCU_INIT_POINTER(reuse->prog, nullptr);
	return reuse;
}

struct sock_reuseport *reuseport_grow(struct sock_reuseport *reuse)
{
	unsigned int more_socks_size = reuse->max_socks * 2U;

	if (more_socks_size > MAX_SOCKS)
		return nullptr;
	struct sock_reuseport *more_reuse = __reuseport_alloc(more_socks_size);
	if (!more_reuse)
		return nullptr;
	more_reuse->max_socks = (u16)more_socks_size;
	more_reuse->num_socks = reuse->num_socks;
	more_reuse->prog = reuse->prog;
	memcpy(more_reuse->socks, reuse->socks, reuse->num_socks * sizeof(struct sock *));
	for (unsigned int i = 0; i < reuse->num_socks; ++i)
		rcu_assign_pointer(more_reuse->socks[i]->sk_reuseport_cb, more_reuse);
	/* The old record shares the program with the new one until it goes: it is freed alone. */
	kfree_rcu(reuse, rcu);
	return more_reuse;
}

void reuseport_free_rcu(struct callback_head *head)
{
	struct sock_reuseport *reuse = container_of(head, struct sock_reuseport, rcu);

	if (reuse->prog)
		bpf_prog_destroy(reuse->prog);
	kfree(reuse);
}

/* The member a program chose for the datagram, its data seen from past the protocol header. */
struct sock *run_bpf(struct sock_reuseport *reuse, u16 socks, struct bpf_prog *prog, struct sk_buff *skb,
		     int hdr_len)
{
	struct sk_buff *nskb = nullptr;

	if (skb_shared(skb)) {
		nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			return nullptr;
		skb = nskb;
	}
	/* Data beyond the header, in the linear part. */
	if (skb_headlen(skb) < (unsigned int)hdr_len && !pskb_may_pull(skb, (unsigned int)hdr_len)) {
		kfree_skb(nskb);
		return nullptr;
	}
	if ((unsigned int)hdr_len > skb->len) {
		kfree_skb(nskb);
		return nullptr;
	}
	skb_pull(skb, (unsigned int)hdr_len);
	unsigned int index = bpf_prog_run_save_cb(prog, skb);
	__skb_push(skb, (unsigned int)hdr_len);
	consume_skb(nskb);
	if (index >= socks)
		return nullptr;
	return reuse->socks[index];
}

} // namespace

extern "C" {

int reuseport_alloc(struct sock *sk)
{
	SpinLockBh g(reuseport_lock);

	/* A concurrent caller may have made the group already. */
	if (rcu_dereference_protected(sk->sk_reuseport_cb, lockdep_is_held(&reuseport_lock)))
		return 0;
	struct sock_reuseport *reuse = __reuseport_alloc(INIT_SOCKS);
	if (!reuse)
		return -ENOMEM;
	reuse->socks[0] = sk;
	reuse->num_socks = 1;
	rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
	return 0;
}
EXPORT_SYMBOL(reuseport_alloc);

/* sk joins sk2's group, which sk2 gets first if it has none. */
int reuseport_add_sock(struct sock *sk, struct sock *sk2)
{
	struct sock_reuseport *old_reuse, *reuse;

	if (!rcu_access_pointer(sk2->sk_reuseport_cb)) {
		int err = reuseport_alloc(sk2);

		if (err)
			return err;
	}
	{
		SpinLockBh g(reuseport_lock);
		reuse = rcu_dereference_protected(sk2->sk_reuseport_cb, lockdep_is_held(&reuseport_lock));
		old_reuse = rcu_dereference_protected(sk->sk_reuseport_cb, lockdep_is_held(&reuseport_lock));
		if (old_reuse && old_reuse->num_socks != 1)
			return -EBUSY;
		if (reuse->num_socks == reuse->max_socks) {
			reuse = reuseport_grow(reuse);
			if (!reuse)
				return -ENOMEM;
		}
		reuse->socks[reuse->num_socks] = sk;
		/* The slot first: lock-free selection reads the count, then the slots below it. */
		smp_wmb();
		reuse->num_socks++;
		rcu_assign_pointer(sk->sk_reuseport_cb, reuse);
	}
	if (old_reuse)
		call_rcu(&old_reuse->rcu, reuseport_free_rcu);
	return 0;
}
EXPORT_SYMBOL(reuseport_add_sock);

void reuseport_detach_sock(struct sock *sk)
{
	SpinLockBh g(reuseport_lock);
	struct sock_reuseport *reuse =
		rcu_dereference_protected(sk->sk_reuseport_cb, lockdep_is_held(&reuseport_lock));

	if (!reuse)
		return;
	rcu_assign_pointer(sk->sk_reuseport_cb, nullptr);
	for (unsigned int i = 0; i < reuse->num_socks; i++) {
		if (reuse->socks[i] == sk) {
			reuse->socks[i] = reuse->socks[reuse->num_socks - 1];
			reuse->num_socks--;
			if (reuse->num_socks == 0)
				call_rcu(&reuse->rcu, reuseport_free_rcu);
			break;
		}
	}
}
EXPORT_SYMBOL(reuseport_detach_sock);

/*
 * The member of sk's group for a datagram or connection: the program's
 * choice (none when it names no member), else the one the hash spreads
 * to. Called under RCU.
 */
struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct sk_buff *skb, int hdr_len)
{
	struct sock *sk2 = nullptr;

	rcu_read_lock();
	struct sock_reuseport *reuse = rcu_dereference(sk->sk_reuseport_cb);
	if (likely(reuse)) {
		u16 socks = READ_ONCE(reuse->num_socks);

		if (likely(socks)) {
			/* Pairs with the barrier of reuseport_add_sock. */
			smp_rmb();
			struct bpf_prog *prog = rcu_dereference(reuse->prog);
			if (prog && skb)
				sk2 = run_bpf(reuse, socks, prog, skb, hdr_len);
			else
				sk2 = reuse->socks[reciprocal_scale(hash, socks)];
		}
	}
	rcu_read_unlock();
	return sk2;
}
EXPORT_SYMBOL(reuseport_select_sock);

struct bpf_prog *reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog)
{
	SpinLockBh g(reuseport_lock);
	struct sock_reuseport *reuse =
		rcu_dereference_protected(sk->sk_reuseport_cb, lockdep_is_held(&reuseport_lock));
	struct bpf_prog *old_prog = rcu_dereference_protected(reuse->prog, lockdep_is_held(&reuseport_lock));

	rcu_assign_pointer(reuse->prog, prog);
	return old_prog;
}
EXPORT_SYMBOL(reuseport_attach_prog);

} // extern "C"
