/*
 * Extended matches: a classifier's small boolean expression over a
 * packet, a flat array of terms joined by AND and OR, with inversion and
 * container terms that evaluate a later run of the array as one term.
 */
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/net_utils.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Turns a netlink description of an expression into an array of terms, evaluates that array
// against packets, writes it back to netlink and frees it. Kinds of term register their ops on
// ematch_ops, and ematch_mod_lock guards the list. tcf_em_tree_validate fills one term per list
// attribute through tcf_em_validate, and a term with ops holds a reference on the owning module
// until tcf_em_tree_destroy drops it. A kind missing from the list makes validation release the
// RTNL to load a module, so callers must hold that lock and be ready to start over on -EAGAIN.
LIST_HEAD(ematch_ops);
DECLARE_RWSEM(ematch_mod_lock);

// Returns the ops with a reference on their module, which the caller must put. An unknown kind and
// a module that is already going away both give null.
const struct tcf_ematch_ops *tcf_em_lookup(u16 kind)
{
	const struct tcf_ematch_ops *res = nullptr;
	struct tcf_ematch_ops *e;

	down_read(&ematch_mod_lock);
	list_for_each_entry(e, &ematch_ops, link) {
		if (kind == e->kind) {
			if (try_module_get(e->owner))
				res = e;
			break;
		}
	}
	up_read(&ematch_mod_lock);
	return res;
}

struct tcf_ematch *tcf_em_get_match(struct tcf_ematch_tree *tree, int index)
{
	return &tree->matches[index];
}

int tcf_em_validate(struct tcf_proto *tp, struct tcf_ematch_tree_hdr *tree_hdr, struct tcf_ematch *em,
		    struct nlattr *nla, int idx)
{
	auto *em_hdr = (struct tcf_ematch_hdr *)nla_data(nla);
	int data_len = nla_len(nla) - (int)sizeof(*em_hdr);
	void *data = (char *)em_hdr + sizeof(*em_hdr);
	struct net *net = dev_net(qdisc_dev(tp->q));

	if ((em_hdr->flags & TCF_EM_REL_MASK) == TCF_EM_REL_MASK)
		return -EINVAL;
	if (em_hdr->kind == TCF_EM_CONTAINER) {
		/* Only forward references: no loops. */
		if (data_len < (int)sizeof(u32))
			return -EINVAL;
		u32 ref = *(u32 *)data;
		// With nmatches 4, the term at index 1 may refer to 2 or 3; 1 and 4 are refused.
		if (ref >= tree_hdr->nmatches || ref <= (u32)idx)
			return -EINVAL;
		em->data = ref;
	} else {
		em->ops = tcf_em_lookup(em_hdr->kind);
		if (!em->ops) {
			// Loading can block, and the module's own init may need the RTNL. Whatever the caller
			// looked up under the lock may have changed meanwhile, so even a successful load ends
			// in -EAGAIN rather than carrying on.
			rtnl_unlock();
			request_module("ematch-kind-%u", em_hdr->kind);
			rtnl_lock();
			em->ops = tcf_em_lookup(em_hdr->kind);
			if (em->ops) {
				/* The module brought the kind: the request starts again. */
				module_put(em->ops->owner);
				// The reference has just been put. Leaving ops set would make tcf_em_tree_destroy
				// put it a second time.
				em->ops = nullptr;
				return -EAGAIN;
			}
			return -ENOENT;
		}
		if (em->ops->datalen && data_len < em->ops->datalen)
			return -EINVAL;
		if (em->ops->change) {
			/*
			 * A kind that parses its payload keeps what it made in
			 * data; marked simple, the term would be dumped as that
			 * data's low 32 bits and its copy never freed.
			 */
			if (em_hdr->flags & TCF_EM_SIMPLE)
				return -EINVAL;
			// On failure em->ops stays set, so the destroy path in tcf_em_tree_validate still
			// drops the module reference.
			int err = em->ops->change(net, data, data_len, em);
			if (err < 0)
				return err;
		} else if (data_len > 0) {
			if (em_hdr->flags & TCF_EM_SIMPLE) {
				if (data_len < (int)sizeof(u32))
					return -EINVAL;
				em->data = *(u32 *)data;
			} else {
				// The payload lies in the request message, which the term outlives, so it gets its
				// own copy; tcf_em_tree_destroy frees it when the kind has no destroy and the term
				// is not simple.
				void *v = kmemdup(data, (size_t)data_len, GFP_KERNEL);
				if (!v)
					return -ENOBUFS;
				em->data = (unsigned long)v;
			}
		}
	}
	em->matchid = em_hdr->matchid;
	em->flags = em_hdr->flags;
	em->datalen = (unsigned int)data_len;
	em->net = net;
	return 0;
}

const struct nla_policy em_policy[TCA_EMATCH_TREE_MAX + 1] = {
	[TCA_EMATCH_TREE_UNSPEC] = {},
	[TCA_EMATCH_TREE_HDR] = { .type = NLA_UNSPEC, .len = sizeof(struct tcf_ematch_tree_hdr) },
	[TCA_EMATCH_TREE_LIST] = { .type = NLA_NESTED },
};

} // namespace

extern "C" {

int tcf_em_register(struct tcf_ematch_ops *ops)
{
	struct tcf_ematch_ops *e;
	int err = -EEXIST;

	if (!ops->match)
		return -EINVAL;
	down_write(&ematch_mod_lock);
	list_for_each_entry(e, &ematch_ops, link)
		if (ops->kind == e->kind)
			goto out;
	list_add_tail(&ops->link, &ematch_ops);
	err = 0;
out:
	up_write(&ematch_mod_lock);
	return err;
}
EXPORT_SYMBOL(tcf_em_register);

void tcf_em_unregister(struct tcf_ematch_ops *ops)
{
	down_write(&ematch_mod_lock);
	// Unlinks without searching, so ops must be on the list: call this only after tcf_em_register
	// returned 0.
	list_del(&ops->link);
	up_write(&ematch_mod_lock);
}
EXPORT_SYMBOL(tcf_em_unregister);

int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree)
{
	struct nlattr *tb[TCA_EMATCH_TREE_MAX + 1];
	int idx = 0, err, list_len;

	// Cleared before anything can fail. A missing attribute is a valid empty tree, and
	// tcf_em_tree_destroy returns at once on its null matches.
	memset(tree, 0, sizeof(*tree));
	if (!nla)
		return 0;
	err = nla_parse(tb, TCA_EMATCH_TREE_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla), em_policy);
	if (err < 0)
		return err;
	if (!tb[TCA_EMATCH_TREE_HDR] || !tb[TCA_EMATCH_TREE_LIST])
		return -EINVAL;
	auto *tree_hdr = (struct tcf_ematch_tree_hdr *)nla_data(tb[TCA_EMATCH_TREE_HDR]);
	struct nlattr *rt_list = tb[TCA_EMATCH_TREE_LIST];
	memcpy(&tree->hdr, tree_hdr, sizeof(*tree_hdr));
	// Zeroed memory matters here: tcf_em_tree_destroy visits all nmatches entries after a failure
	// halfway, and a null ops tells it that an entry was not filled.
	tree->matches = (struct tcf_ematch *)kcalloc(tree_hdr->nmatches, sizeof(struct tcf_ematch), GFP_KERNEL);
	if (!tree->matches && tree_hdr->nmatches)
		return -EINVAL;

	list_len = nla_len(rt_list);
	{
		auto *rt_match = (struct nlattr *)nla_data(rt_list);
		while (nla_ok(rt_match, list_len)) {
			err = -EINVAL;
			// Attribute types must run 1, 2, 3 and so on in order, because a container refers to
			// terms by array index: type 3 fills matches[2].
			if (rt_match->nla_type != (idx + 1))
				goto errout;
			if (idx >= tree_hdr->nmatches)
				goto errout;
			if (nla_len(rt_match) < (int)sizeof(struct tcf_ematch_hdr))
				goto errout;
			err = tcf_em_validate(tp, tree_hdr, tcf_em_get_match(tree, idx), rt_match, idx);
			if (err < 0)
				goto errout;
			idx++;
			rt_match = nla_next(rt_match, &list_len);
		}
	}
	err = -EINVAL;
	// Fewer terms than the header announced would leave zeroed entries, which have no ops and
	// whose data of 0 points back to the start of the array.
	if (idx != tree_hdr->nmatches)
		goto errout;
	return 0;

errout:
	tcf_em_tree_destroy(tree);
	return err;
}
EXPORT_SYMBOL(tcf_em_tree_validate);

void tcf_em_tree_destroy(struct tcf_ematch_tree *tree)
{
	if (!tree->matches)
		return;
	for (int i = 0; i < tree->hdr.nmatches; i++) {
		struct tcf_ematch *em = tcf_em_get_match(tree, i);

		if (em->ops) {
			if (em->ops->destroy)
				em->ops->destroy(em);
			else if (!tcf_em_is_simple(em))
				kfree((void *)em->data);
			module_put(em->ops->owner);
		}
	}
	tree->hdr.nmatches = 0;
	kfree(tree->matches);
	tree->matches = nullptr;
}
EXPORT_SYMBOL(tcf_em_tree_destroy);

// On failure this returns -1 with the partly written attributes still in skb; trimming them is
// left to the caller.
int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv)
{
	struct nlattr *top_start = nla_nest_start(skb, tlv);
	struct nlattr *list_start;

	if (!top_start)
		return -1;
	if (nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr))
		return -1;
	list_start = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
	if (!list_start)
		return -1;
	for (int i = 0; i < tree->hdr.nmatches; i++) {
		struct tcf_ematch *em = tcf_em_get_match(tree, i);
		struct tcf_ematch_hdr em_hdr = { em->matchid, (u16)(em->ops ? em->ops->kind : TCF_EM_CONTAINER),
						  em->flags, 0 };
		/* A term is a header and a payload, not nested attributes: no nesting flag. */
		auto *match_start = (struct nlattr *)skb_tail_pointer(skb);
		if (nla_put(skb, i + 1, 0, nullptr) || nla_put_nohdr(skb, sizeof(em_hdr), &em_hdr))
			return -1;
		if (em->ops && em->ops->dump) {
			if (em->ops->dump(skb, em) < 0)
				return -1;
		} else if (tcf_em_is_container(em) || tcf_em_is_simple(em)) {
			u32 u = (u32)em->data;
			if (nla_put_nohdr(skb, sizeof(u), &u))
				return -1;
		} else if (em->datalen > 0) {
			if (nla_put_nohdr(skb, (int)em->datalen, (void *)em->data))
				return -1;
		}
		// nla_put wrote a length covering just the empty attribute. The header and payload were
		// appended behind it, so the length is set again from the distance to the tail.
		match_start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)match_start);
	}
	nla_nest_end(skb, list_start);
	nla_nest_end(skb, top_start);
	return 0;
}
EXPORT_SYMBOL(tcf_em_tree_dump);

static int tcf_em_match(struct sk_buff *skb, struct tcf_ematch *em, struct tcf_pkt_info *info)
{
	int r = em->ops->match(skb, em, info);

	return tcf_em_is_inverted(em) ? !r : r;
}

// Example: term 0 is a container for 2 joined by AND, 1 is X, 2 is A joined by OR, 3 is B. Index 0
// is pushed and A runs. If A fails, B decides; the pop brings back index 0 with that result, and
// if it is true X runs at index 1. The value is (A or B) and X.
int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info)
{
	int stackp = 0, match_idx = 0, res = 0;
	struct tcf_ematch *cur_match;
	int stack[NET_EMATCH_STACK];

proceed:
	while (match_idx < tree->hdr.nmatches) {
		cur_match = tcf_em_get_match(tree, match_idx);
		if (tcf_em_is_container(cur_match)) {
			if (unlikely(stackp >= NET_EMATCH_STACK))
				goto stack_overflow;
			stack[stackp++] = match_idx;
			match_idx = (int)cur_match->data;
			goto proceed;
		}
		res = tcf_em_match(skb, cur_match, info);
		if (tcf_em_early_end(cur_match, res))
			break;
		match_idx++;
	}

// Reached by an early end and by running off the array alike. The inner run's result becomes the
// container's own, is inverted if the container says so, and may in turn end the enclosing run,
// hence the repeated pop.
pop_stack:
	if (stackp > 0) {
		match_idx = stack[--stackp];
		cur_match = tcf_em_get_match(tree, match_idx);
		if (tcf_em_is_inverted(cur_match))
			res = !res;
		if (tcf_em_early_end(cur_match, res))
			goto pop_stack;
		match_idx++;
		goto proceed;
	}
	return res;

stack_overflow:
	if (net_ratelimit())
		pr_warn("tc ematch: local stack overflow, increase NET_EMATCH_STACK\n");
	return -1;
}
EXPORT_SYMBOL(__tcf_em_tree_match);

} // extern "C"
