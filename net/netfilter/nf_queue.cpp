/*
 * Handing packets to a queue handler and taking them back: the entry keeps
 * where in the chain the packet stopped, with references on its devices
 * and socket (and the packet a counted route), so that re-injection resumes
 * after the queueing hook. One handler per namespace, published under RCU.
 */
#include <varno/netfilter.h>
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/inet_hashtables.h>
#include <varno/netdevice.h>
#include <net/dst.h>

extern "C" {

void nf_register_queue_handler(struct net *net, const struct nf_queue_handler *qh)
{
	/* A second handler replaces the first. */
	WARN_ON(rcu_access_pointer(net->nf.queue_handler));
	rcu_assign_pointer(net->nf.queue_handler, qh);
}
EXPORT_SYMBOL(nf_register_queue_handler);

/*
 * A packet that read the slot just before it was cleared may still be in
 * the handler's outfn: the wait lets it finish there, so that once this
 * returns no packet reaches the handler and what it holds is all there
 * is for it to flush.
 */
void nf_unregister_queue_handler(struct net *net)
{
	RCU_INIT_POINTER(net->nf.queue_handler, nullptr);
	synchronize_net();
}
EXPORT_SYMBOL(nf_unregister_queue_handler);

/*
 * A queued packet keeps its devices and socket alive while it is away.
 * FIXME: the physical devices of bridge-filtering information are held
 * too once bridge filtering attaches that information to packets.
 */
void nf_queue_entry_release_refs(struct nf_queue_entry *entry)
{
	struct nf_hook_state *state = &entry->state;

	if (state->in)
		dev_put(state->in);
	if (state->out)
		dev_put(state->out);
	/* The hook's socket may be a request or time-wait socket: each kind has its own release. */
	if (state->sk)
		sock_gen_put(state->sk);
}
EXPORT_SYMBOL_GPL(nf_queue_entry_release_refs);

void nf_queue_entry_get_refs(struct nf_queue_entry *entry)
{
	struct nf_hook_state *state = &entry->state;

	if (state->in)
		dev_hold(state->in);
	if (state->out)
		dev_hold(state->out);
	if (state->sk)
		sock_hold(state->sk);
}
EXPORT_SYMBOL_GPL(nf_queue_entry_get_refs);

void nf_queue_nf_hook_drop(struct net *net, const struct nf_hook_entry *entry)
{
	rcu_read_lock();
	const struct nf_queue_handler *qh = rcu_dereference(net->nf.queue_handler);
	if (qh)
		qh->nf_hook_drop(net, entry);
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(nf_queue_nf_hook_drop);

} // extern "C"

namespace {

/* Hands the packet over; the status of a failure (-ESRCH: no handler or no listener). */
int __nf_queue(struct sk_buff *skb, const struct nf_hook_state *state, unsigned int queuenum)
{
	const struct nf_queue_handler *qh = rcu_dereference(state->net->nf.queue_handler);
	if (!qh)
		return -ESRCH;
	const struct nf_afinfo *afinfo = rcu_dereference(nf_afinfo[state->pf]);
	if (!afinfo)
		return -ENOENT;

	const size_t size = sizeof(struct nf_queue_entry) + afinfo->route_key_size;
	auto *entry = static_cast<struct nf_queue_entry *>(kzalloc(size, GFP_ATOMIC));
	if (!entry)
		return -ENOMEM;
	entry->skb = skb;
	entry->state = *state;
	entry->size = (u16)size;
	nf_queue_entry_get_refs(entry);
	/* The packet outlives the read section its route may be borrowed in. */
	skb_dst_force(skb);
	afinfo->saveroute(skb, entry);

	const int status = qh->outfn(entry, queuenum);
	if (status < 0) {
		nf_queue_entry_release_refs(entry);
		kfree(entry);
		return status;
	}
	return 0;
}

} // namespace

extern "C" {

int nf_queue(struct sk_buff *skb, struct nf_hook_state *state, struct nf_hook_entry **entryp,
	     unsigned int verdict)
{
	RCU_INIT_POINTER(state->hook_entries, *entryp);
	const int ret = __nf_queue(skb, state, verdict >> NF_VERDICT_QBITS);
	if (ret < 0) {
		if (ret == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)) {
			*entryp = rcu_dereference((*entryp)->next);
			return 1;
		}
		kfree_skb(skb);
	}
	return 0;
}
EXPORT_SYMBOL(nf_queue);

/*
 * A traversal like any other: the rest of the chain, the family helpers
 * and a second queueing are reached inside a read section of its own, so
 * that a hook or handler removed meanwhile waits for it whatever context
 * the handler gives the packet back from. (The saved hook itself is kept
 * by the handler's flush at that hook's removal.)
 */
void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict)
{
	rcu_read_lock();
	struct nf_hook_entry *hook_entry = rcu_dereference(entry->state.hook_entries);
	struct sk_buff *skb = entry->skb;
	const struct nf_afinfo *afinfo;

	nf_queue_entry_release_refs(entry);

	if (verdict == NF_REPEAT)
		verdict = hook_entry->ops.hook(hook_entry->ops.priv, skb, &entry->state);

	if (verdict == NF_ACCEPT) {
		afinfo = rcu_dereference(nf_afinfo[entry->state.pf]);
		if (!afinfo || afinfo->reroute(entry->state.net, skb, entry) < 0)
			verdict = NF_DROP;
	}

	entry->state.thresh = INT_MIN;
	if (verdict == NF_ACCEPT) {
		hook_entry = rcu_dereference(hook_entry->next);
		if (hook_entry)
			verdict = nf_iterate(skb, &entry->state, &hook_entry);
	}

	for (;;) {
		switch (verdict & NF_VERDICT_MASK) {
		case NF_ACCEPT:
		case NF_STOP: {
			BhDisableGuard bh;
			entry->state.okfn(entry->state.net, entry->state.sk, skb);
			break;
		}
		case NF_QUEUE:
			if (nf_queue(skb, &entry->state, &hook_entry, verdict) == 1) {
				if (!hook_entry) {
					verdict = NF_ACCEPT;
					continue;
				}
				verdict = nf_iterate(skb, &entry->state, &hook_entry);
				continue;
			}
			break;
		case NF_STOLEN:
			break;
		default:
			kfree_skb(skb);
			break;
		}
		break;
	}
	rcu_read_unlock();
	kfree(entry);
}
EXPORT_SYMBOL(nf_reinject);

} // extern "C"
