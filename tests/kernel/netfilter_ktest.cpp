/*
 * The packet-filtering hook core: chains in priority order, thresholds,
 * verdicts (drop with and without an error, stop, repeat, stolen, queue
 * with and without bypass), hooks for every namespace reaching namespaces
 * made later, a queue handler's round trip through re-injection (with the
 * device and route references a queued packet holds), and the socket-option
 * ranges.
 */
#include <varno/ktest.h>
#include <varno/netfilter.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/binfmts.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/rw.h>
#include <varno/sprintf.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <uapi/varno/sched.h>
#include "ktest_procfs.h"
#include "ktest_testnet.h"
#include <varno/netdevice.h>
#include <varno/bottom_half.h>
#include <net/dst.h>
#include <varno/module.h>
#include <varno/kthread.h>
#include <varno/jiffies.h>

namespace {

/* Test hooks live in a family no packet path uses. */
constexpr u8 PF = NFPROTO_DECNET;
constexpr unsigned int HOOK = 2;

struct Recorder {
	char order[32];
	int repeats_left;
};

/* Each hook appends its tag to the recorder and answers its verdict. */
struct Tagged {
	char tag;
	unsigned int verdict;
	Recorder *rec;
};

unsigned int tagged_hook(void *priv, struct sk_buff *, const struct nf_hook_state *)
{
	auto *t = static_cast<Tagged *>(priv);
	const size_t n = strlen(t->rec->order);
	if (n + 1 < sizeof(t->rec->order)) {
		t->rec->order[n] = t->tag;
		t->rec->order[n + 1] = 0;
	}
	if (t->verdict == NF_REPEAT && t->rec->repeats_left-- <= 0)
		return NF_ACCEPT;
	return t->verdict;
}

int okfn_calls;
int count_okfn(struct net *, struct sock *, struct sk_buff *skb)
{
	okfn_calls++;
	kfree_skb(skb);
	return 0;
}

struct nf_hook_ops hook_ops(Tagged &t, int priority)
{
	struct nf_hook_ops ops = {};
	ops.hook = tagged_hook;
	ops.priv = &t;
	ops.pf = PF;
	ops.hooknum = HOOK;
	ops.priority = priority;
	return ops;
}

/* One traversal through the test chain: nf_hook's result (the packet is freed unless stolen). */
int traverse(struct net *net, int thresh = INT_MIN)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (!skb)
		return -1000;
	const int ret = nf_hook_thresh(PF, HOOK, net, nullptr, skb, nullptr, nullptr, count_okfn, thresh);
	if (ret == 1)
		kfree_skb(skb);
	return ret;
}

void chains_run_by_priority(struct ktest *t)
{
	Recorder rec = {};
	Tagged a = { 'a', NF_ACCEPT, &rec }, b = { 'b', NF_ACCEPT, &rec }, c = { 'c', NF_ACCEPT, &rec };
	struct nf_hook_ops ops[] = { hook_ops(a, 0), hook_ops(b, -100), hook_ops(c, 0) };

	KTEST_EXPECT_EQ(t, traverse(&init_net), 1);
	KTEST_ASSERT(t, nf_register_net_hooks(&init_net, ops, 3) == 0);
	KTEST_EXPECT_EQ(t, traverse(&init_net), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "bac");
	/* Below the threshold an entry is skipped. */
	rec.order[0] = 0;
	KTEST_EXPECT_EQ(t, traverse(&init_net, -50), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "ac");
	nf_unregister_net_hooks(&init_net, ops, 3);
	rec.order[0] = 0;
	KTEST_EXPECT_EQ(t, traverse(&init_net), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "");
}

/*
 * An array whose registration fails part-way leaves no element registered:
 * in a namespace's chain, and for every namespace alike.
 */
void failed_array_registration_rolls_back(struct ktest *t)
{
	Recorder rec = {};
	Tagged a = { 'a', NF_ACCEPT, &rec }, b = { 'b', NF_ACCEPT, &rec };
	struct nf_hook_ops ops[] = { hook_ops(a, 0), hook_ops(b, 10), hook_ops(b, 20) };
	/* A per-device hook without a device is refused. */
	ops[2].pf = NFPROTO_NETDEV;
	ops[2].hooknum = NF_NETDEV_INGRESS;

	KTEST_EXPECT_EQ(t, nf_register_net_hooks(&init_net, ops, 3), -EINVAL);
	KTEST_EXPECT_EQ(t, traverse(&init_net), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "");
	KTEST_EXPECT_EQ(t, nf_register_hooks(ops, 3), -EINVAL);
	KTEST_EXPECT_EQ(t, traverse(&init_net), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "");
	/* What was rolled back may be registered again, once. */
	KTEST_ASSERT(t, nf_register_net_hooks(&init_net, ops, 2) == 0);
	KTEST_EXPECT_EQ(t, traverse(&init_net), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "ab");
	nf_unregister_net_hooks(&init_net, ops, 2);
}

/* What a chain of a first hook with the verdict and a second accepting one gives. */
void verdicts(struct ktest *t)
{
	static const struct {
		unsigned int verdict;
		int result;
		const char *order;
	} cases[] = {
		{ NF_ACCEPT, 1, "vz" },
		{ NF_STOP, 1, "v" },
		{ NF_DROP, -EPERM, "v" },
		{ NF_DROP_ERR(-EPERM), -EPERM, "v" },
		{ NF_DROP_ERR(-EACCES), -EACCES, "v" },
		{ NF_REPEAT, 1, "vvvz" },
		{ NF_QUEUE_NR(7) | NF_VERDICT_FLAG_QUEUE_BYPASS, 1, "vz" },
		{ NF_QUEUE_NR(7), 0, "v" },
	};
	for (const auto &c : cases) {
		Recorder rec = { "", 2 };
		Tagged v = { 'v', c.verdict, &rec }, z = { 'z', NF_ACCEPT, &rec };
		struct nf_hook_ops ops[] = { hook_ops(v, 0), hook_ops(z, 10) };

		KTEST_ASSERT(t, nf_register_net_hooks(&init_net, ops, 2) == 0);
		const int ret = traverse(&init_net);
		nf_unregister_net_hooks(&init_net, ops, 2);
		if (ret != c.result || strcmp(rec.order, c.order))
			ktest_fail(t, __FILE__, __LINE__, "verdict %#x: result %d order \"%s\", want %d \"%s\"",
				   c.verdict, ret, rec.order, c.result, c.order);
	}
}

/*
 * A drop whose upper bits hold no positive error number (a hook that
 * encoded the number with the wrong sign, say) is still a drop: the packet
 * is gone, so the result must not tell the path to go on with it.
 */
void drops_without_a_usable_error(struct ktest *t)
{
	static const unsigned int cases[] = {
		(unsigned int)NF_DROP_ERR(EPERM), (unsigned int)NF_DROP_ERR(EACCES), 0xffff0000u | NF_DROP,
		0x80000000u | NF_DROP,
	};
	for (const unsigned int verdict : cases) {
		Recorder rec = { "", 0 };
		Tagged v = { 'v', verdict, &rec };
		struct nf_hook_ops ops = hook_ops(v, 0);
		KTEST_ASSERT(t, nf_register_net_hook(&init_net, &ops) == 0);
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		if (!skb) {
			nf_unregister_net_hook(&init_net, &ops);
			KTEST_ASSERT(t, skb);
		}
		/* Our own reference: the drop takes only the path's. */
		skb_get(skb);
		okfn_calls = 0;
		const int ret = nf_hook(PF, HOOK, &init_net, nullptr, skb, nullptr, nullptr, count_okfn);
		const int users = atomic_read(&skb->users);
		nf_unregister_net_hook(&init_net, &ops);
		if (ret != -EPERM || users != 1)
			ktest_fail(t, __FILE__, __LINE__, "verdict %#x: result %d, %d references left, want -1 and 1",
				   verdict, ret, users);
		kfree_skb(skb);
	}
}

unsigned int steal(void *, struct sk_buff *skb, const struct nf_hook_state *)
{
	kfree_skb(skb);
	return NF_STOLEN;
}

void stolen_and_not_found(struct ktest *t)
{
	struct nf_hook_ops ops = {};
	ops.hook = steal;
	ops.pf = PF;
	ops.hooknum = HOOK;
	KTEST_ASSERT(t, nf_register_net_hook(&init_net, &ops) == 0);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, nf_hook(PF, HOOK, &init_net, nullptr, skb, nullptr, nullptr, count_okfn), 0);
	nf_unregister_net_hook(&init_net, &ops);

	/* A per-device hook without a device is refused. */
	struct nf_hook_ops dev_ops = ops;
	dev_ops.pf = NFPROTO_NETDEV;
	dev_ops.hooknum = NF_NETDEV_INGRESS;
	KTEST_EXPECT_EQ(t, nf_register_net_hook(&init_net, &dev_ops), -EINVAL);
}

/* Never registered: a warning and no change ("hook not found!"). */
void unregistering_an_unknown_hook_warns(struct ktest *t)
{
	if (!ktest_named("netfilter_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	Recorder rec = {};
	Tagged a = { 'a', NF_ACCEPT, &rec }, never = { 'n', NF_ACCEPT, &rec };
	struct nf_hook_ops ops = hook_ops(a, 0), unknown = hook_ops(never, 0);
	KTEST_ASSERT(t, nf_register_net_hook(&init_net, &ops) == 0);
	nf_unregister_net_hook(&init_net, &unknown);
	KTEST_EXPECT_EQ(t, traverse(&init_net), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "a");
	nf_unregister_net_hook(&init_net, &ops);
}

void hooks_for_every_namespace(struct ktest *t)
{
	Recorder rec = {};
	Tagged a = { 'a', NF_ACCEPT, &rec };
	struct nf_hook_ops ops = hook_ops(a, 0);

	struct net *before = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(before));
	KTEST_ASSERT(t, nf_register_hook(&ops) == 0);
	struct net *after = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(after));
	KTEST_EXPECT_EQ(t, traverse(&init_net), 1);
	KTEST_EXPECT_EQ(t, traverse(before), 1);
	KTEST_EXPECT_EQ(t, traverse(after), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "aaa");
	nf_unregister_hook(&ops);
	rec.order[0] = 0;
	KTEST_EXPECT_EQ(t, traverse(after), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "");
	put_net(after);
	put_net(before);
}

/*
 * A subsystem that acts in the window where a namespace has its chains but
 * is not on the namespace list: while one is being made (after the hook
 * core's set-up) it registers a hook for every namespace, and while one is
 * leaving (before the hook core's tear-down) it removes that hook again and
 * looks whether the leaving namespace still has it.
 */
struct {
	struct nf_hook_ops *ops;
	bool register_in_init;
	int register_err;
	struct net *leaving;
	bool exit_done;
	bool left_behind;
} window;
DECLARE_WAIT_QUEUE_HEAD(window_wq);

int window_init(struct net *)
{
	if (window.register_in_init) {
		window.register_in_init = false;
		window.register_err = nf_register_hook(window.ops);
	}
	return 0;
}

void window_exit(struct net *net)
{
	if (net != window.leaving)
		return;
	nf_unregister_hook(window.ops);
	rcu_read_lock();
	for (const struct nf_hook_entry *e = rcu_dereference(net->nf.hooks[PF][HOOK]); e; e = rcu_dereference(e->next))
		if (e->orig_ops == window.ops)
			window.left_behind = true;
	rcu_read_unlock();
	window.exit_done = true;
	wake_up(&window_wq);
}

struct pernet_operations window_ops = {
	.init = window_init,
	.exit = window_exit,
};

void hooks_reach_namespaces_being_made_and_leaving(struct ktest *t)
{
	Recorder rec = {};
	Tagged a = { 'a', NF_ACCEPT, &rec };
	struct nf_hook_ops ops = hook_ops(a, 0);

	window = {};
	window.ops = &ops;
	KTEST_ASSERT(t, register_pernet_subsys(&window_ops) == 0);
	window.register_in_init = true;
	struct net *made = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(made));
	KTEST_EXPECT_EQ(t, window.register_err, 0);
	/* Registered while it was being made, and it has the hook. */
	KTEST_EXPECT_EQ(t, traverse(made), 1);
	KTEST_EXPECT_EQ(t, traverse(&init_net), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "aa");

	struct net *leaving = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(leaving));
	window.leaving = leaving;
	put_net(leaving);
	KTEST_EXPECT(t, wait_event_timeout(window_wq, window.exit_done, 10 * HZ) > 0);
	/* Removed while it was leaving: the leaving namespace lost it too. */
	KTEST_EXPECT(t, window.exit_done && !window.left_behind);
	window.leaving = nullptr;
	rec.order[0] = 0;
	KTEST_EXPECT_EQ(t, traverse(made), 1);
	KTEST_EXPECT_EQ(t, traverse(&init_net), 1);
	KTEST_EXPECT_STREQ(t, rec.order, "");
	put_net(made);
	unregister_pernet_subsys(&window_ops);
}

/* A queue handler that keeps one entry; the test gives it back with a verdict. */
struct nf_queue_entry *held;
unsigned int held_queue;
int hold(struct nf_queue_entry *entry, unsigned int queuenum)
{
	held = entry;
	held_queue = queuenum;
	return 0;
}
void drop_none(struct net *, const struct nf_hook_entry *) {}
const struct nf_queue_handler handler = { .outfn = hold, .nf_hook_drop = drop_none };

void save_nothing(const struct sk_buff *, struct nf_queue_entry *) {}
int route_again(struct net *, struct sk_buff *, const struct nf_queue_entry *)
{
	return 0;
}
const struct nf_afinfo test_afinfo = {
	.family = PF,
	.saveroute = save_nothing,
	.reroute = route_again,
	.route_key_size = 8,
};

void queue_and_reinject(struct ktest *t)
{
	static const struct {
		unsigned int back;     /* the handler's verdict */
		int okfn;              /* continuation calls */
		const char *order;     /* hooks run, the first traversal included */
		unsigned int requeued; /* queue number of a second queueing, 0 for none */
	} cases[] = {
		{ NF_ACCEPT, 1, "qz", 0 },
		{ NF_DROP, 0, "q", 0 },
		{ NF_REPEAT, 1, "qqz", 0 },
		{ NF_QUEUE_NR(9), 0, "q", 9 },
	};
	KTEST_ASSERT(t, nf_register_afinfo(&test_afinfo) == 0);
	nf_register_queue_handler(&init_net, &handler);
	for (const auto &c : cases) {
		Recorder rec = { "", 0 };
		/* The queueing hook queues the first time only; repeats accept. */
		Tagged q = { 'q', NF_QUEUE_NR(5), &rec }, z = { 'z', NF_ACCEPT, &rec };
		struct nf_hook_ops ops[] = { hook_ops(q, 0), hook_ops(z, 10) };
		KTEST_ASSERT(t, nf_register_net_hooks(&init_net, ops, 2) == 0);

		held = nullptr;
		okfn_calls = 0;
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, nf_hook(PF, HOOK, &init_net, nullptr, skb, nullptr, nullptr, count_okfn), 0);
		KTEST_ASSERT(t, held);
		KTEST_EXPECT_EQ(t, held_queue, 5);
		KTEST_EXPECT_EQ(t, held->size, sizeof(struct nf_queue_entry) + 8);
		q.verdict = NF_ACCEPT;
		struct nf_queue_entry *entry = held;
		held = nullptr;
		rcu_read_lock();
		nf_reinject(entry, c.back);
		rcu_read_unlock();
		if (c.requeued) {
			KTEST_EXPECT(t, held);
			KTEST_EXPECT_EQ(t, held_queue, c.requeued);
			if (held) {
				rcu_read_lock();
				nf_reinject(held, NF_DROP);
				rcu_read_unlock();
			}
		}
		KTEST_EXPECT_EQ(t, okfn_calls, c.okfn);
		KTEST_EXPECT_STREQ(t, rec.order, c.order);
		nf_unregister_net_hooks(&init_net, ops, 2);
	}
	nf_unregister_queue_handler(&init_net);
	nf_unregister_afinfo(&test_afinfo);
}

/*
 * While a packet is queued its devices stay referenced and its route, which
 * the sender only borrowed inside its read section, is held by the packet
 * itself: the route outlives the sender's own reference, and everything is
 * let go when the packet comes back.
 */
void queued_packet_holds_devices_and_route(struct ktest *t)
{
	struct net_device *lo = init_net.loopback_dev;
	CountedRoutes routes("ktest_nf_dst");
	KTEST_ASSERT(t, routes.ok());
	KTEST_ASSERT(t, nf_register_afinfo(&test_afinfo) == 0);
	nf_register_queue_handler(&init_net, &handler);
	Recorder rec = { "", 0 };
	Tagged q = { 'q', NF_QUEUE_NR(5), &rec };
	struct nf_hook_ops hook = hook_ops(q, 0);
	KTEST_ASSERT(t, nf_register_net_hook(&init_net, &hook) == 0);

	const int refs = netdev_refcnt_read(lo);
	struct dst_entry *dst = routes.alloc(lo);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	held = nullptr;
	if (dst && skb) {
		rcu_read_lock();
		skb_dst_set_noref(skb, dst);
		KTEST_EXPECT_EQ(t, nf_hook(PF, HOOK, &init_net, nullptr, skb, lo, lo, count_okfn), 0);
		rcu_read_unlock();
		KTEST_EXPECT(t, held);
		/* The route's reference and one for each of the hook's devices. */
		KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo), refs + 3);

		/* The sender lets its route go: the queued packet keeps it. */
		dst_release(dst);
		KTEST_EXPECT_EQ(t, routes.destroyed(), 0);
		if (held) {
			KTEST_EXPECT(t, !skb_dst_is_noref(held->skb));
			rcu_read_lock();
			nf_reinject(held, NF_DROP);
			rcu_read_unlock();
		}
		KTEST_EXPECT_EQ(t, routes.destroyed(), 1);
		KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo), refs);
	} else {
		kfree_skb(skb);
		if (dst)
			dst_release(dst);
	}
	nf_unregister_net_hook(&init_net, &hook);
	nf_unregister_queue_handler(&init_net);
	nf_unregister_afinfo(&test_afinfo);
}

/*
 * The flush a handler is asked for when a hook goes away: it names the
 * entry of the hook being removed, comes once that entry is off its chain
 * (no new packet can queue at it any more) and before it is freed, and
 * the packets it drops never come back through the removed hook.
 */
struct {
	int calls;
	bool was_hook; /* the entry named was the one of the hook removed */
	bool still_linked; /* that entry could still be reached from its chain */
	const struct nf_hook_ops *removing;
} queue_flush;

void drop_queued_at(struct net *net, const struct nf_hook_entry *entry)
{
	queue_flush.calls++;
	queue_flush.was_hook = entry->orig_ops == queue_flush.removing;
	for (const struct nf_hook_entry *e = rcu_dereference(net->nf.hooks[PF][HOOK]); e; e = rcu_dereference(e->next))
		if (e == entry)
			queue_flush.still_linked = true;
	if (held && rcu_access_pointer(held->state.hook_entries) == entry) {
		struct nf_queue_entry *gone = held;
		held = nullptr;
		nf_reinject(gone, NF_DROP);
	}
}
const struct nf_queue_handler flushing_handler = { .outfn = hold, .nf_hook_drop = drop_queued_at };

void unregistering_flushes_queued_packets(struct ktest *t)
{
	KTEST_ASSERT(t, nf_register_afinfo(&test_afinfo) == 0);
	nf_register_queue_handler(&init_net, &flushing_handler);
	Recorder rec = { "", 0 };
	Tagged q = { 'q', NF_QUEUE_NR(3), &rec };
	struct nf_hook_ops hook = hook_ops(q, 0);
	KTEST_ASSERT(t, nf_register_net_hook(&init_net, &hook) == 0);

	held = nullptr;
	okfn_calls = 0;
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, nf_hook(PF, HOOK, &init_net, nullptr, skb, nullptr, nullptr, count_okfn), 0);
	KTEST_EXPECT(t, held);

	queue_flush = {};
	queue_flush.removing = &hook;
	nf_unregister_net_hook(&init_net, &hook);
	KTEST_EXPECT_EQ(t, queue_flush.calls, 1);
	KTEST_EXPECT(t, queue_flush.was_hook);
	KTEST_EXPECT(t, !queue_flush.still_linked);
	KTEST_EXPECT(t, !held);
	KTEST_EXPECT_EQ(t, okfn_calls, 0);
	if (held) {
		rcu_read_lock();
		nf_reinject(held, NF_DROP);
		rcu_read_unlock();
	}
	nf_unregister_queue_handler(&init_net);
	nf_unregister_afinfo(&test_afinfo);
}

/*
 * A call reached from another thread that stays inside (preemptibly, in
 * the read section it was called in) until released or half a second has
 * passed: a removal racing it shows whether it waited for the call.
 */
struct {
	bool entered;
	bool left;
	bool release;
} lingering;
DECLARE_WAIT_QUEUE_HEAD(lingering_wq);

void linger()
{
	WRITE_ONCE(lingering.entered, true);
	wake_up(&lingering_wq);
	const unsigned long until = jiffies + HZ / 2;
	while (!READ_ONCE(lingering.release) && time_before(jiffies, until))
		cpu_relax();
	WRITE_ONCE(lingering.left, true);
}

/* Finds no listener after lingering: the packet is freed. */
int lingering_outfn(struct nf_queue_entry *, unsigned int)
{
	linger();
	return -ESRCH;
}
const struct nf_queue_handler lingering_handler = { .outfn = lingering_outfn, .nf_hook_drop = drop_none };

/* Sends one packet through the test chain, then waits to be stopped. */
int send_one(void *)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (skb && nf_hook(PF, HOOK, &init_net, nullptr, skb, nullptr, nullptr, count_okfn) == 1)
		kfree_skb(skb);
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/*
 * A packet that found the handler just before it was unregistered may
 * still be in its outfn: unregistration returns only once no packet can
 * be there, so the handler may then flush and go (else the packet would
 * run freed code, or land in a queue nobody flushes any more).
 */
void unregistering_the_handler_waits_for_packets_in_flight(struct ktest *t)
{
	KTEST_ASSERT(t, nf_register_afinfo(&test_afinfo) == 0);
	nf_register_queue_handler(&init_net, &lingering_handler);
	Recorder rec = { "", 0 };
	Tagged q = { 'q', NF_QUEUE_NR(4), &rec };
	struct nf_hook_ops hook = hook_ops(q, 0);
	KTEST_ASSERT(t, nf_register_net_hook(&init_net, &hook) == 0);

	lingering = {};
	struct task_struct *sender = kthread_run(send_one, nullptr, "ktest_nf_send");
	if (!IS_ERR(sender))
		KTEST_EXPECT(t, wait_event_timeout(lingering_wq, READ_ONCE(lingering.entered), 10 * HZ) > 0);
	nf_unregister_queue_handler(&init_net);
	const bool out_at_return = READ_ONCE(lingering.left);
	WRITE_ONCE(lingering.release, true);
	if (!IS_ERR(sender))
		kthread_stop(sender);
	KTEST_EXPECT(t, !IS_ERR(sender));
	KTEST_EXPECT(t, out_at_return);
	nf_unregister_net_hook(&init_net, &hook);
	nf_unregister_afinfo(&test_afinfo);
}

unsigned int lingering_hook(void *, struct sk_buff *, const struct nf_hook_state *)
{
	linger();
	return NF_ACCEPT;
}

struct nf_queue_entry *to_reinject;

/* Gives the held packet back with accept from outside any read section, then waits to be stopped. */
int reinject_held(void *)
{
	nf_reinject(to_reinject, NF_ACCEPT);
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/*
 * Re-injection runs the rest of the chain: a hook after the queueing one
 * that is unregistered while the re-injected packet is inside it must not
 * be freed under it, whatever context the handler gives the packet back
 * from.
 */
void reinjection_holds_off_removal_of_later_hooks(struct ktest *t)
{
	KTEST_ASSERT(t, nf_register_afinfo(&test_afinfo) == 0);
	nf_register_queue_handler(&init_net, &handler);
	Recorder rec = { "", 0 };
	Tagged q = { 'q', NF_QUEUE_NR(5), &rec };
	struct nf_hook_ops ops[] = { hook_ops(q, 0), hook_ops(q, 10) };
	ops[1].hook = lingering_hook;
	KTEST_ASSERT(t, nf_register_net_hooks(&init_net, ops, 2) == 0);

	held = nullptr;
	okfn_calls = 0;
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (skb)
		KTEST_EXPECT_EQ(t, nf_hook(PF, HOOK, &init_net, nullptr, skb, nullptr, nullptr, count_okfn), 0);
	bool out_at_return = false;
	struct task_struct *giver = nullptr;
	if (held) {
		lingering = {};
		to_reinject = held;
		held = nullptr;
		giver = kthread_run(reinject_held, nullptr, "ktest_nf_reinject");
		KTEST_EXPECT(t, !IS_ERR(giver));
		if (!IS_ERR(giver))
			KTEST_EXPECT(t, wait_event_timeout(lingering_wq, READ_ONCE(lingering.entered), 10 * HZ) > 0);
	}
	nf_unregister_net_hook(&init_net, &ops[1]);
	out_at_return = READ_ONCE(lingering.left);
	WRITE_ONCE(lingering.release, true);
	if (giver && !IS_ERR(giver))
		kthread_stop(giver);
	KTEST_EXPECT(t, giver && !IS_ERR(giver));
	KTEST_EXPECT(t, out_at_return);
	KTEST_EXPECT_EQ(t, okfn_calls, 1);
	nf_unregister_net_hook(&init_net, &ops[0]);
	nf_unregister_queue_handler(&init_net);
	nf_unregister_afinfo(&test_afinfo);
}

int opt_set(struct sock *, int optval, void __user *, unsigned int len)
{
	return optval * 1000 + (int)len;
}
int opt_get(struct sock *, int optval, void __user *, int *len)
{
	return -optval;
}
int opt_compat_set(struct sock *, int optval, void __user *, unsigned int)
{
	return 7;
}

void sockopt_ranges(struct ktest *t)
{
	struct nf_sockopt_ops a = {}, b = {}, clash = {}, other = {}, get_only = {};
	a.pf = NFPROTO_IPV4;
	a.set_optmin = 64;
	a.set_optmax = 70;
	a.set = opt_set;
	a.compat_set = opt_compat_set;
	a.get = opt_get;
	b = a;
	b.set_optmin = 70;
	b.set_optmax = 80;
	b.compat_set = nullptr;
	clash = a;
	clash.set_optmin = 69;
	clash.set_optmax = 80;
	other = clash;
	other.pf = NFPROTO_IPV6;
	/* Serves only gets; its empty set range lies inside a's and takes no number from it. */
	get_only = a;
	get_only.set_optmin = 66;
	get_only.set_optmax = 66;
	get_only.get_optmin = 100;
	get_only.get_optmax = 110;

	KTEST_ASSERT(t, nf_register_sockopt(&a) == 0);
	KTEST_EXPECT_EQ(t, nf_register_sockopt(&b), 0);
	KTEST_EXPECT_EQ(t, nf_register_sockopt(&clash), -EBUSY);
	KTEST_EXPECT_EQ(t, nf_register_sockopt(&other), 0);
	const int get_only_err = nf_register_sockopt(&get_only);
	KTEST_EXPECT_EQ(t, get_only_err, 0);

	KTEST_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 64, nullptr, 3), 64003);
	KTEST_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 66, nullptr, 3), 66003);
	KTEST_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 79, nullptr, 1), 79001);
	KTEST_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 80, nullptr, 1), -ENOPROTOOPT);
	KTEST_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_ARP, 64, nullptr, 1), -ENOPROTOOPT);
	/* The get ranges are empty: nothing is served. */
	int len = 4;
	KTEST_EXPECT_EQ(t, nf_getsockopt(nullptr, NFPROTO_IPV4, 64, nullptr, &len), -ENOPROTOOPT);
	KTEST_EXPECT_EQ(t, nf_getsockopt(nullptr, NFPROTO_IPV4, 105, nullptr, &len), -105);
	/* 32-bit callers get the compat function where there is one. */
	KTEST_EXPECT_EQ(t, compat_nf_setsockopt(nullptr, NFPROTO_IPV4, 65, nullptr, 2), 7);
	KTEST_EXPECT_EQ(t, compat_nf_setsockopt(nullptr, NFPROTO_IPV4, 75, nullptr, 2), 75002);

	if (!get_only_err)
		nf_unregister_sockopt(&get_only);
	nf_unregister_sockopt(&other);
	nf_unregister_sockopt(&b);
	nf_unregister_sockopt(&a);
	KTEST_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 64, nullptr, 3), -ENOPROTOOPT);
}

/* What the owner's reference count was while the call into it ran. */
struct module *pinned_owner;
int refs_during_call = -1;
int record_owner_refs(struct sock *, int, void __user *, unsigned int)
{
	refs_during_call = module_refcount(pinned_owner);
	return 1;
}

/*
 * A call into a registrant runs with its module pinned, and the pin goes
 * after it; once the module is on its way out the lookup stops at it, and
 * does not go on to an older registration of the family either.
 */
void sockopt_owner_pinned(struct ktest *t)
{
	auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	KTEST_ASSERT(t, mod);
	strscpy(mod->name, "ktest_nf_opts", sizeof(mod->name));
	mod->state = MODULE_STATE_LIVE;
	atomic_set(&mod->refcnt, MODULE_REF_BASE);
	pinned_owner = mod;

	struct nf_sockopt_ops older = {}, owned = {};
	older.pf = NFPROTO_IPV4;
	older.set_optmin = 200;
	older.set_optmax = 210;
	older.set = opt_set;
	owned = older;
	owned.set_optmin = 210;
	owned.set_optmax = 220;
	owned.set = record_owner_refs;
	owned.owner = mod;
	KTEST_ASSERT(t, nf_register_sockopt(&older) == 0);
	if (nf_register_sockopt(&owned)) {
		ktest_fail(t, __FILE__, __LINE__, "the owned range was refused");
	} else {
		KTEST_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 215, nullptr, 1), 1);
		KTEST_EXPECT_EQ(t, refs_during_call, 1);
		KTEST_EXPECT_EQ(t, module_refcount(mod), 0);
		KTEST_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 205, nullptr, 1), 205001);
		mod->state = MODULE_STATE_GOING;
		refs_during_call = -1;
		KTEST_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 215, nullptr, 1), -ENOPROTOOPT);
		KTEST_EXPECT_EQ(t, nf_setsockopt(nullptr, NFPROTO_IPV4, 205, nullptr, 1), -ENOPROTOOPT);
		KTEST_EXPECT_EQ(t, refs_during_call, -1);
		KTEST_EXPECT_EQ(t, module_refcount(mod), 0);
		nf_unregister_sockopt(&owned);
	}
	nf_unregister_sockopt(&older);
	pinned_owner = nullptr;
	kfree(mod);
}

const char *read_proc(const char *path)
{
	static char text[1024];
	return ktest_procfs::read(path, text, sizeof(text), false);
}

long write_proc(const char *path, const char *value)
{
	return ktest_procfs::write(path, value);
}

/* Leaves the stack below the caller full of c, as an earlier deeper call might. */
noinline void soil_stack(char c)
{
	char junk[2048];

	memset(junk, c, sizeof(junk));
	asm volatile("" : : "r"(junk) : "memory");
}

/*
 * A write of value at file offset pos straight into the handler of the
 * namespace's nf_log/<family> row, its frame laid over a stack full of c.
 */
noinline int write_log_row_at(struct net *net, int family, const char *value, loff_t pos, char c)
{
	struct ctl_table *row = &net->nf.nf_log_dir_header->ctl_table_arg[family];
	size_t len = strlen(value);
	mm_segment_t old_fs = get_fs();

	set_fs(KERNEL_DS);
	soil_stack(c);
	const int ret = row->proc_handler(row, 1, const_cast<char *>(value), &len, &pos);
	set_fs(old_fs);
	return ret;
}

char logged_prefix[128];
int logged;
void test_logfn(struct net *, u8, unsigned int, const struct sk_buff *, const struct net_device *,
		const struct net_device *, const struct nf_loginfo *, const char *prefix)
{
	logged++;
	strscpy(logged_prefix, prefix, sizeof(logged_prefix));
}

/* Loggers register per family and type, bind per namespace, and show in /proc and sysctl. */
void loggers(struct ktest *t)
{
	struct nf_logger log = { "ktestlog", NF_LOG_TYPE_LOG, test_logfn, nullptr };
	struct nf_logger ulog = { "ktestulog", NF_LOG_TYPE_ULOG, test_logfn, nullptr };
	struct nf_logger every = { "everywhere", NF_LOG_TYPE_LOG, test_logfn, nullptr };

	KTEST_EXPECT_EQ(t, nf_log_register(NFPROTO_NUMPROTO, &log), -EINVAL);
	KTEST_ASSERT(t, nf_log_register(NFPROTO_IPV4, &log) == 0);
	KTEST_EXPECT_EQ(t, nf_log_register(NFPROTO_IPV4, &log), -EEXIST);
	KTEST_EXPECT_EQ(t, nf_log_register(NFPROTO_UNSPEC, &every), -EEXIST);
	KTEST_ASSERT(t, nf_log_register(NFPROTO_IPV4, &ulog) == 0);
	KTEST_EXPECT_EQ(t, nf_log_set(&init_net, NFPROTO_UNSPEC, &log), -EOPNOTSUPP);

	/* Nothing bound: no logging without a type, the registered logger with one. */
	logged = 0;
	nf_log_packet(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "no %s", "one");
	KTEST_EXPECT_EQ(t, logged, 0);
	struct nf_loginfo li = {};
	li.type = NF_LOG_TYPE_ULOG;
	nf_log_packet(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, &li, "typed %d", 7);
	KTEST_EXPECT_EQ(t, logged, 1);
	KTEST_EXPECT_STREQ(t, logged_prefix, "typed 7");

	KTEST_EXPECT_EQ(t, nf_log_bind_pf(&init_net, NFPROTO_IPV4, &log), 0);
	nf_log_trace(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, &li, "trace");
	KTEST_EXPECT_EQ(t, logged, 2);
	KTEST_EXPECT_STREQ(t, logged_prefix, "trace");

	const char *text = read_proc("net/netfilter/nf_log");
	KTEST_EXPECT(t, strstr(text, " 0 NONE ()\n"));
	KTEST_EXPECT(t, strstr(text, " 2 ktestlog (ktestlog,ktestulog)\n"));
	KTEST_EXPECT(t, strstr(text, "12 NONE ()\n"));

	/* The sysctl rows: names match by prefix ignoring case; "NONE" unbinds. */
	KTEST_EXPECT_STREQ(t, read_proc("sys/net/netfilter/nf_log/2"), "ktestlog\n");
	KTEST_EXPECT_EQ(t, write_proc("sys/net/netfilter/nf_log/2", "NONE"), 4);
	KTEST_EXPECT_STREQ(t, read_proc("sys/net/netfilter/nf_log/2"), "NONE\n");
	KTEST_EXPECT_EQ(t, write_proc("sys/net/netfilter/nf_log/2", "nosuch"), -ENOENT);
	/* A logger of another family is not one of this family's. */
	struct nf_logger six = { "ktestsix", NF_LOG_TYPE_LOG, test_logfn, nullptr };
	KTEST_ASSERT(t, nf_log_register(NFPROTO_IPV6, &six) == 0);
	KTEST_EXPECT_EQ(t, write_proc("sys/net/netfilter/nf_log/2", "ktestsix"), -ENOENT);
	KTEST_EXPECT_STREQ(t, read_proc("sys/net/netfilter/nf_log/2"), "NONE\n");
	KTEST_EXPECT_EQ(t, write_proc("sys/net/netfilter/nf_log/10", "ktestsix\n"), 9);
	KTEST_EXPECT_STREQ(t, read_proc("sys/net/netfilter/nf_log/10"), "ktestsix\n");
	KTEST_EXPECT_EQ(t, write_proc("sys/net/netfilter/nf_log/10", "NONE\n"), 5);
	KTEST_EXPECT_STREQ(t, read_proc("sys/net/netfilter/nf_log/10"), "NONE\n");
	nf_log_unregister(&six);
	KTEST_EXPECT_EQ(t, write_proc("sys/net/netfilter/nf_log/2", "KTESTULOG-extra"), 15);
	KTEST_EXPECT_STREQ(t, read_proc("sys/net/netfilter/nf_log/2"), "ktestulog\n");
	/*
	 * A write past the start copies nothing in and names no logger: what
	 * the stack held (here a run of 'A's) may not stand in for the bytes
	 * it skips.
	 */
	struct nf_logger as = { "AAAA", NF_LOG_TYPE_LOG, test_logfn, nullptr };
	KTEST_ASSERT(t, nf_log_register(NFPROTO_DECNET, &as) == 0);
	KTEST_EXPECT_EQ(t, write_log_row_at(&init_net, NFPROTO_DECNET, "x", 8, 'A'), -ENOENT);
	KTEST_EXPECT_STREQ(t, read_proc("sys/net/netfilter/nf_log/12"), "NONE\n");
	nf_log_unset(&init_net, &as);
	nf_log_unregister(&as);

	nf_log_unset(&init_net, &ulog);
	KTEST_EXPECT_STREQ(t, read_proc("sys/net/netfilter/nf_log/2"), "NONE\n");
	nf_log_unregister(&ulog);
	nf_log_unregister(&log);
	KTEST_EXPECT(t, strstr(read_proc("net/netfilter/nf_log"), " 2 NONE ()\n"));
	KTEST_EXPECT_EQ(t, nf_log_register(NFPROTO_UNSPEC, &every), 0);
	KTEST_EXPECT(t, strstr(read_proc("net/netfilter/nf_log"), " 7 NONE (everywhere)\n"));
	nf_log_unregister(&every);
}

/*
 * Bindings are per namespace and family: a set binds only where nothing
 * is bound, a bind replaces, an unset clears only its own logger, and a
 * namespace's own nf_log rows bind in that namespace alone.
 */
void logger_bindings(struct ktest *t)
{
	struct nf_logger log = { "ktestlog", NF_LOG_TYPE_LOG, test_logfn, nullptr };
	struct nf_logger ulog = { "ktestulog", NF_LOG_TYPE_ULOG, test_logfn, nullptr };
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net *inner = tn.net();
	KTEST_ASSERT(t, nf_log_register(NFPROTO_IPV4, &log) == 0);
	KTEST_ASSERT(t, nf_log_register(NFPROTO_IPV4, &ulog) == 0);

	KTEST_EXPECT_EQ(t, nf_log_set(&init_net, NFPROTO_NUMPROTO, &log), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, nf_log_bind_pf(&init_net, NFPROTO_NUMPROTO, &log), -EINVAL);
	nf_log_unbind_pf(&init_net, NFPROTO_NUMPROTO);
	/* No IPv6 logger is registered under that name. */
	KTEST_EXPECT_EQ(t, nf_log_bind_pf(&init_net, NFPROTO_IPV6, &log), -ENOENT);
	KTEST_EXPECT(t, !init_net.nf.nf_loggers[NFPROTO_IPV6]);

	static const struct {
		const char *step;
		int op; /* 0 set, 1 bind, 2 unset, 3 write the inner namespace's row */
		bool in_inner;
		bool use_ulog;
		const char *init_bound, *inner_bound; /* names, NULL for none */
	} steps[] = {
		{ "set binds", 0, false, false, "ktestlog", nullptr },
		{ "set keeps a binding", 0, false, true, "ktestlog", nullptr },
		{ "bind replaces", 1, false, true, "ktestulog", nullptr },
		{ "the inner row binds there only", 3, true, false, "ktestulog", "ktestlog" },
		{ "unset of another logger", 2, true, true, "ktestulog", "ktestlog" },
		{ "unset there only", 2, true, false, "ktestulog", nullptr },
		{ "unset here", 2, false, true, nullptr, nullptr },
	};
	for (const auto &st : steps) {
		struct net *net = st.in_inner ? inner : &init_net;
		struct nf_logger *which = st.use_ulog ? &ulog : &log;
		switch (st.op) {
		case 0:
			KTEST_CASE_EQ(t, st.step, nf_log_set(net, NFPROTO_IPV4, which), 0);
			break;
		case 1:
			KTEST_CASE_EQ(t, st.step, nf_log_bind_pf(net, NFPROTO_IPV4, which), 0);
			break;
		case 2:
			nf_log_unset(net, which);
			break;
		default:
			KTEST_CASE_EQ(t, st.step, write_log_row_at(net, NFPROTO_IPV4, which->name, 0, 0), 0);
			break;
		}
		const struct nf_logger *here = init_net.nf.nf_loggers[NFPROTO_IPV4];
		const struct nf_logger *there = inner->nf.nf_loggers[NFPROTO_IPV4];
		KTEST_CASE_EQ(t, st.step, strcmp(here ? here->name : "", st.init_bound ? st.init_bound : ""), 0);
		KTEST_CASE_EQ(t, st.step, strcmp(there ? there->name : "", st.inner_bound ? st.inner_bound : ""), 0);
	}
	nf_log_unset(inner, &log);
	nf_log_unset(&init_net, &log);
	nf_log_unset(&init_net, &ulog);
	nf_log_unregister(&ulog);
	nf_log_unregister(&log);
}

/* A line holds 1,018 characters; more is cut at 1,019 and refused. */
void log_line_buffer(struct ktest *t)
{
	char piece[1020];

	memset(piece, 'x', sizeof(piece));
	piece[1018] = 0;
	struct nf_log_buf *m = nf_log_buf_open();
	KTEST_ASSERT(t, m);
	KTEST_EXPECT_EQ(t, nf_log_buf_add(m, "%s", piece), 0);
	KTEST_EXPECT_EQ(t, m->count, 1018);
	KTEST_EXPECT_EQ(t, nf_log_buf_add(m, "y"), -1);
	KTEST_EXPECT_EQ(t, m->count, 1019);
	KTEST_EXPECT_EQ(t, nf_log_buf_add(m, "z"), -1);
	KTEST_EXPECT_EQ(t, m->count, 1019);
	m->count = 4; /* only "xxxx" reaches the log */
	nf_log_buf_close(m);
}

/* ---- the device ingress hook ---- */

int ingress_seen, ingress_delivered;
unsigned int ingress_verdict;

unsigned int ingress_hook(void *, struct sk_buff *skb, const struct nf_hook_state *state)
{
	ingress_seen++;
	if (state->pf != NFPROTO_NETDEV || state->hook != NF_NETDEV_INGRESS || state->in != skb->dev)
		ingress_seen += 1000;
	if (ingress_verdict == NF_STOLEN)
		kfree_skb(skb);
	return ingress_verdict;
}

int ingress_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	ingress_delivered++;
	kfree_skb(skb);
	return 0;
}

/* A frame of a local experimental type received on dev, as a driver would hand it up. */
int receive_test_frame(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	if (!skb)
		return -ENOMEM;
	memset(skb_put(skb, 20), 0x42, 20);
	skb->dev = dev;
	skb->protocol = __builtin_bswap16(0x88b5);
	skb_reset_mac_header(skb);
	local_bh_disable();
	netif_receive_skb(skb);
	local_bh_enable();
	return 0;
}

/*
 * A hook at a device's ingress point sees every frame the device receives
 * before the protocol handlers: accepted frames go on, dropped and stolen
 * ones end there; a hook for a device of another namespace, or without a
 * device, is refused; once unregistered the hook sees nothing more.
 */
void device_ingress_hooks(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net_device *lo = tn.net()->loopback_dev;
	struct packet_type pt = {};

	pt.type = __builtin_bswap16(0x88b5);
	pt.dev = lo;
	pt.func = ingress_rcv;
	dev_add_pack(&pt);
	struct nf_hook_ops ops = {};

	ops.hook = ingress_hook;
	ops.pf = NFPROTO_NETDEV;
	ops.hooknum = NF_NETDEV_INGRESS;
	ops.dev = lo;
	KTEST_EXPECT_EQ(t, nf_register_net_hook(&init_net, &ops), -EINVAL);
	KTEST_ASSERT(t, nf_register_net_hook(tn.net(), &ops) == 0);
	static const struct {
		const char *name;
		unsigned int verdict;
		int delivered;
	} cases[] = {
		{ "accepted", NF_ACCEPT, 1 },
		{ "dropped", NF_DROP, 0 },
		{ "stolen", NF_STOLEN, 0 },
	};
	for (const auto &c : cases) {
		ingress_seen = ingress_delivered = 0;
		ingress_verdict = c.verdict;
		KTEST_ASSERT(t, receive_test_frame(lo) == 0);
		KTEST_CASE_EQ(t, c.name, ingress_seen, 1);
		KTEST_CASE_EQ(t, c.name, ingress_delivered, c.delivered);
	}
	nf_unregister_net_hook(tn.net(), &ops);
	ingress_seen = ingress_delivered = 0;
	ingress_verdict = NF_DROP;
	KTEST_ASSERT(t, receive_test_frame(lo) == 0);
	KTEST_EXPECT_EQ(t, ingress_seen, 0);
	KTEST_EXPECT_EQ(t, ingress_delivered, 1);
	dev_remove_pack(&pt);
}

} // namespace

KTEST_SUITE(netfilter, KTEST_CASE(device_ingress_hooks), KTEST_CASE(chains_run_by_priority),
	    KTEST_CASE(failed_array_registration_rolls_back), KTEST_CASE(verdicts), KTEST_CASE(stolen_and_not_found),
	    KTEST_CASE(hooks_for_every_namespace),
	    KTEST_CASE(hooks_reach_namespaces_being_made_and_leaving), KTEST_CASE(queue_and_reinject),
	    KTEST_CASE(queued_packet_holds_devices_and_route),
	    KTEST_CASE(unregistering_flushes_queued_packets), KTEST_CASE(sockopt_ranges),
	    KTEST_CASE(loggers), KTEST_CASE(logger_bindings), KTEST_CASE(log_line_buffer),
	    KTEST_CASE(sockopt_owner_pinned),
	    KTEST_CASE(drops_without_a_usable_error),
	    KTEST_CASE(unregistering_the_handler_waits_for_packets_in_flight),
	    KTEST_CASE(reinjection_holds_off_removal_of_later_hooks));
KTEST_SUITE(netfilter_warn, KTEST_CASE(unregistering_an_unknown_hook_warns));
