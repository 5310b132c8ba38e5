/*
 * Network namespaces: the order registrations run in, a registration whose
 * init fails part-way, clean-up in batches, private blocks growing with
 * their ids, the ids namespaces give their peers and announce, the lookups by
 * process, and the /proc/net a task sees after it changes namespace.
 */
#include <varno/ktest.h>
#include <varno/net_namespace.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/lock_guard.h>
#include <varno/mutex.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/cpumask.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/rw.h>
#include <varno/binfmts.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/proc_fs.h>
#include <varno/sprintf.h>
#include <varno/sysctl.h>
#include <varno/seq_file_net.h>
#include <uapi/varno/sched.h>
#include <varno/net.h>
#include <varno/netlink.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/capability.h>
#include <varno/fdtable.h>
#include "ktest_nlsock.h"
#include "ktest_procfs.h"
#include "ktest_user_page.h"
#include <varno/seq_file.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/delay.h>
#include "ktest_pcpu.h"

namespace {

DECLARE_WAIT_QUEUE_HEAD(exits_wq);

/* What one test registration saw: init and exit calls in order, and the batches. */
struct Watch {
	struct pernet_operations ops = {};
	char tag = '?';
	char *log = nullptr; /* shared by the registrations of one case */
	int inits = 0;
	int exits = 0;
	int batches = 0;
	int last_batch_size = 0;
	int fail_at = 0; /* the init call that fails (0: none) */
	struct net *exited[16] = {}; /* room for namespaces of earlier cases still being cleaned up */
	int seen = 0; /* exits whose batch has ended: what a waiter may look at */
	/* When set, only this namespace's exits go into the log: namespaces released by
	 * earlier cases may be cleaned up in the same batch. */
	const struct net *log_only = nullptr;
};

Watch *watches[4];

void log_char(Watch *w, char c)
{
	if (w->log) {
		size_t n = strlen(w->log);
		if (n < 62) {
			w->log[n] = c;
			w->log[n + 1] = 0;
		}
	}
}

/* The routines are shared: each finds its Watch through a table of live registrations. */
template <int N> int watch_init(struct net *net)
{
	Watch *w = watches[N];
	if (++w->inits == w->fail_at)
		return -ENOMEM;
	log_char(w, w->tag);
	return 0;
}

template <int N> void watch_exit(struct net *net)
{
	Watch *w = watches[N];
	if (w->exits < (int)ARRAY_SIZE(w->exited))
		w->exited[w->exits] = net;
	w->exits++;
	if (!w->log_only || w->log_only == net)
		log_char(w, (char)(w->tag - 'A' + 'a'));
}

template <int N> void watch_exit_batch(struct list_head *list)
{
	Watch *w = watches[N];
	struct net *net;
	int n = 0;

	list_for_each_entry(net, list, exit_list)
		n++;
	w->last_batch_size = n;
	w->batches++;
	/* Everything of the batch is recorded before a waiter sees its exits. */
	__atomic_store_n(&w->seen, w->exits, __ATOMIC_RELEASE);
	wake_up(&exits_wq);
}

template <int N> void setup_watch(Watch &w, char tag, char *log)
{
	w.tag = tag;
	w.log = log;
	w.ops.init = watch_init<N>;
	w.ops.exit = watch_exit<N>;
	w.ops.exit_batch = watch_exit_batch<N>;
	watches[N] = &w;
}

void clear_watches()
{
	for (Watch *&w : watches)
		w = nullptr;
}

struct net *new_net()
{
	return copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
}

bool exited(const Watch &w, const struct net *net)
{
	const int seen = __atomic_load_n(&w.seen, __ATOMIC_ACQUIRE);

	for (int i = 0; i < seen && i < (int)ARRAY_SIZE(w.exited); i++)
		if (w.exited[i] == net)
			return true;
	return false;
}

/* Waits (up to 10 s) until w saw net's exit. */
bool wait_exit(const Watch &w, const struct net *net)
{
	return wait_event_timeout(exits_wq, exited(w, net), 10 * HZ) > 0;
}

/* Subsystems run before devices in a new namespace, whenever they registered; exits in reverse. */
void registrations_run_in_order(struct ktest *t)
{
	char log[64] = "";
	Watch dev, sub;

	setup_watch<0>(dev, 'D', log);
	setup_watch<1>(sub, 'S', log);
	KTEST_ASSERT(t, register_pernet_device(&dev.ops) == 0);
	KTEST_EXPECT(t, register_pernet_subsys(&sub.ops) == 0);
	/* Registration ran them for the namespaces that existed (the initial one at least). */
	KTEST_EXPECT(t, dev.inits >= 1 && sub.inits == dev.inits);

	log[0] = 0;
	struct net *net = new_net();
	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_EXPECT_STREQ(t, log, "SD");
	log[0] = 0;
	dev.log_only = sub.log_only = net;
	put_net(net);
	KTEST_EXPECT(t, wait_exit(sub, net));
	KTEST_EXPECT_STREQ(t, log, "ds");

	unregister_pernet_subsys(&sub.ops);
	unregister_pernet_device(&dev.ops);
	clear_watches();
}

/* An init failing for the third namespace: the first two get their exits, and the id comes back. */
void failed_registration_leaves_no_trace(struct ktest *t)
{
	struct net *nets[5];
	int id = 0, id_again = 0, count = 0;
	Watch w;
	struct net *net;

	for (auto &n : nets) {
		n = new_net();
		KTEST_ASSERT(t, !IS_ERR(n));
	}
	setup_watch<0>(w, 'W', nullptr);
	w.fail_at = 3;
	w.ops.id = &id;
	w.ops.size = 16;
	KTEST_EXPECT_EQ(t, register_pernet_subsys(&w.ops), -ENOMEM);
	KTEST_EXPECT_EQ(t, w.exits, 2);
	KTEST_EXPECT_EQ(t, w.batches, 1);
	KTEST_EXPECT_EQ(t, w.last_batch_size, 2);

	/* Nothing of it is left running: a new namespace does not call it. */
	const int inits = w.inits;
	struct net *later = new_net();
	KTEST_ASSERT(t, !IS_ERR(later));
	KTEST_EXPECT_EQ(t, w.inits, inits);

	Watch again;
	setup_watch<1>(again, 'A', nullptr);
	again.ops.id = &id_again;
	again.ops.size = 16;
	KTEST_EXPECT_EQ(t, register_pernet_subsys(&again.ops), 0);
	KTEST_EXPECT_EQ(t, id_again, id);
	{
		MutexGuard guard(net_mutex);
		for_each_net(net)
			count++;
	}
	KTEST_EXPECT_EQ(t, again.inits, count);
	unregister_pernet_subsys(&again.ops);
	KTEST_EXPECT_EQ(t, again.exits, count);

	put_net(later);
	for (auto *n : nets)
		put_net(n);
	clear_watches();
}

/* Namespaces whose last references go together are cleaned up in one batch. */
void drops_share_one_batch(struct ktest *t)
{
	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "the clean-up worker may start between the two drops on another processor");
	Watch w;
	setup_watch<0>(w, 'B', nullptr);
	KTEST_ASSERT(t, register_pernet_subsys(&w.ops) == 0);
	/*
	 * Clean-ups still running for earlier cases end before this one counts
	 * batches; so do the namespaces that files of earlier cases, whose
	 * last put a worker finishes later, still hold.
	 */
	flush_delayed_fput();
	struct net *first = new_net();
	KTEST_ASSERT(t, !IS_ERR(first));
	put_net(first);
	KTEST_ASSERT(t, wait_exit(w, first));
	struct net *a = new_net(), *b = new_net();
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));

	/* Above the clean-up worker, neither drop lets it run before the other. */
	struct sched_param high = { .sched_priority = 50 }, normal = { .sched_priority = 0 };
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &high) == 0);
	const int batches = w.batches;
	put_net(a);
	put_net(b);
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);

	KTEST_EXPECT(t, wait_exit(w, a) && wait_exit(w, b));
	KTEST_EXPECT_EQ(t, w.batches, batches + 1);
	KTEST_EXPECT_EQ(t, w.last_batch_size, 2);
	unregister_pernet_subsys(&w.ops);
	clear_watches();
}

/* Private blocks: zeroed, one per id and namespace, the array growing past its first length. */
struct Block {
	struct pernet_operations ops;
	int id;
};

constexpr int NBLOCKS = 16;
Block blocks[NBLOCKS];

int block_init(struct net *net)
{
	for (Block &b : blocks) {
		if (!b.id)
			continue;
		auto *p = static_cast<unsigned long *>(net_generic(net, b.id));
		if (p && !p[0] && !p[1]) {
			p[0] = (unsigned long)net;
			p[1] = (unsigned long)b.id;
		}
	}
	return 0;
}

void generic_blocks_follow_their_ids(struct ktest *t)
{
	struct net *early = new_net();
	KTEST_ASSERT(t, !IS_ERR(early));
	int registered = 0;
	for (Block &b : blocks) {
		b = {};
		b.ops.id = &b.id;
		b.ops.size = 2 * sizeof(unsigned long);
		b.ops.init = block_init;
		if (register_pernet_subsys(&b.ops))
			break;
		registered++;
	}
	KTEST_EXPECT_EQ(t, registered, NBLOCKS);
	struct net *late = new_net();
	KTEST_ASSERT(t, !IS_ERR(late));

	struct net *const nets[] = { &init_net, early, late };
	for (struct net *net : nets) {
		bool ok = true;
		rcu_read_lock();
		for (int i = 0; i < registered; i++) {
			auto *p = static_cast<unsigned long *>(net_generic(net, blocks[i].id));
			ok &= p && p[0] == (unsigned long)net && p[1] == (unsigned long)blocks[i].id;
		}
		rcu_read_unlock();
		KTEST_EXPECT(t, ok);
	}
	for (int i = 0; i < registered; i++)
		KTEST_EXPECT(t, blocks[i].id >= 1 && (i == 0 || blocks[i].id != blocks[i - 1].id));
	for (int i = registered - 1; i >= 0; i--)
		unregister_pernet_subsys(&blocks[i].ops);
	put_net(late);
	put_net(early);
}

/* A route socket of net listening to its namespace-id announcements; null on failure. */
struct socket *nsid_listener(struct net *net)
{
	struct socket *s = nullptr;
	struct sockaddr_nl addr = { AF_NETLINK, 0, 0, 1U << (RTNLGRP_NSID - 1) };

	if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s))
		return nullptr;
	if (kernel_bind(s, (struct sockaddr *)&addr, sizeof(addr))) {
		sock_release(s);
		return nullptr;
	}
	return s;
}

/* One announcement: the header's type, length, port, sequence and flags, the family and the id. */
struct Announcement {
	int type = 0; /* 0: nothing was waiting */
	u32 len = 0, portid = 0, seq = 0;
	int flags = 0, family = -1, id = -1000;
};

Announcement next_announcement(struct socket *s)
{
	alignas(8) unsigned char buf[128];
	struct kvec v = { buf, sizeof(buf) };
	struct msghdr msg = {};
	Announcement a;

	const int n = kernel_recvmsg(s, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
	if (n < (int)NLMSG_HDRLEN)
		return a;
	const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf);
	a.type = h->nlmsg_type;
	a.len = h->nlmsg_len;
	a.portid = h->nlmsg_pid;
	a.seq = h->nlmsg_seq;
	a.flags = h->nlmsg_flags;
	if (n >= 28) {
		const auto *attr = reinterpret_cast<const struct nlattr *>(buf + NLMSG_HDRLEN + 4);

		a.family = buf[NLMSG_HDRLEN];
		if (attr->nla_type == NETNSA_NSID && attr->nla_len == 8)
			memcpy(&a.id, attr + 1, sizeof(a.id));
	}
	return a;
}

/*
 * The announcements a listener of net finds, in order, against the
 * expected (type, id) pairs; each a 28-byte message from the kernel
 * (port 0, sequence 0, no flags) for family 0. Then nothing more.
 */
void expect_announcements(struct ktest *t, const char *name, struct socket *s,
			  const int (*want)[2], int count)
{
	for (int i = 0; i < count; i++) {
		const Announcement a = next_announcement(s);

		KTEST_CASE_EQ(t, name, a.type, want[i][0]);
		KTEST_CASE_EQ(t, name, a.id, want[i][1]);
		KTEST_CASE_EQ(t, name, a.len, 28U);
		KTEST_CASE_EQ(t, name, a.portid | a.seq | (u32)a.flags, 0U);
		KTEST_CASE_EQ(t, name, a.family, 0);
	}
	KTEST_CASE_EQ(t, name, next_announcement(s).type, 0);
}

/* Ids from 0, lowest free first; a dying peer's id is taken back from every namespace. */
void peer_ids(struct ktest *t)
{
	Watch w;
	setup_watch<0>(w, 'P', nullptr);
	KTEST_ASSERT(t, register_pernet_subsys(&w.ops) == 0);
	struct net *a = new_net(), *b = new_net(), *c = new_net(), *d = new_net();
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c) && !IS_ERR(d));
	/* What a's listeners are told: each new id, and the id of a peer that died. */
	struct socket *heard = nsid_listener(a);
	KTEST_ASSERT(t, heard);

	KTEST_EXPECT_EQ(t, peernet2id(a, b), -1);
	KTEST_EXPECT(t, !peernet_has_id(a, b));
	KTEST_EXPECT_EQ(t, peernet2id_alloc(a, b), 0);
	KTEST_EXPECT_EQ(t, peernet2id_alloc(a, c), 1);
	KTEST_EXPECT_EQ(t, peernet2id_alloc(a, b), 0);
	KTEST_EXPECT_EQ(t, peernet2id(a, c), 1);
	KTEST_EXPECT(t, peernet_has_id(a, c));
	KTEST_EXPECT_EQ(t, peernet2id_alloc(c, a), 0);
	static const int given[][2] = { { RTM_NEWNSID, 0 }, { RTM_NEWNSID, 1 } };
	expect_announcements(t, "ids given", heard, given, 2);

	struct net *found = get_net_ns_by_id(a, 1);
	KTEST_EXPECT(t, found == c);
	if (found)
		put_net(found);
	KTEST_EXPECT(t, get_net_ns_by_id(a, 2) == nullptr);
	KTEST_EXPECT(t, get_net_ns_by_id(a, -1) == nullptr);

	put_net(c);
	KTEST_EXPECT(t, wait_exit(w, c));
	KTEST_EXPECT(t, get_net_ns_by_id(a, 1) == nullptr);
	KTEST_EXPECT_EQ(t, peernet2id(a, b), 0);
	/* The freed id is the lowest free one again. */
	KTEST_EXPECT_EQ(t, peernet2id_alloc(a, d), 1);
	static const int taken_back[][2] = { { RTM_DELNSID, 1 }, { RTM_NEWNSID, 1 } };
	expect_announcements(t, "a peer died", heard, taken_back, 2);
	sock_release(heard);

	put_net(d);
	put_net(b);
	put_net(a);
	KTEST_EXPECT(t, wait_exit(w, a));
	unregister_pernet_subsys(&w.ops);
	clear_watches();
}

void lookup_by_process(struct ktest *t)
{
	struct net *net = get_net_ns_by_pid(task_pid_vnr(current));
	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_EXPECT(t, net == current->nsproxy->net_ns);
	put_net(net);
	KTEST_EXPECT_EQ(t, PTR_ERR(get_net_ns_by_pid(-5)), -ESRCH);
	KTEST_EXPECT_EQ(t, PTR_ERR(get_net_ns_by_fd(-1)), -EBADF);
}

const char *read_sysctl(const char *path)
{
	static char text[64];
	char name[96];

	snprintf(name, sizeof(name), "sys/%s", path);
	return ktest_procfs::read(name, text, sizeof(text), true);
}

/* Each namespace sees its own /proc/sys/net tables; the namespace's root rules their modes and owners. */
void sysctl_tables_per_namespace(struct ktest *t)
{
	int outer_value = 11, inner_value = 22;
	struct ctl_table outer[] = {
		{ .procname = "value", .data = &outer_value, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{ .procname = "fixed", .data = &outer_value, .maxlen = sizeof(int), .mode = 0444,
		  .proc_handler = proc_dointvec },
		{},
	};
	struct ctl_table inner[] = {
		{ .procname = "value", .data = &inner_value, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{},
	};
	struct ctl_table_header *outer_head = register_net_sysctl(&init_net, "net/ktest_netns", outer);
	KTEST_ASSERT(t, outer_head);
	KTEST_EXPECT_STREQ(t, read_sysctl("net/ktest_netns/value"), "11");

	/* With CAP_NET_ADMIN over the namespace the owner's bits go to everyone; 0444 stays. */
	KTEST_EXPECT_EQ(t, outer_head->root->permissions(outer_head, &outer[0]), 0666);
	KTEST_EXPECT_EQ(t, outer_head->root->permissions(outer_head, &outer[1]), 0444);
	kuid_t uid = KUIDT_INIT(1234);
	kgid_t gid = KGIDT_INIT(1234);
	outer_head->root->set_ownership(outer_head, &outer[0], &uid, &gid);
	KTEST_EXPECT(t, uid_eq(uid, GLOBAL_ROOT_UID) && gid_eq(gid, GLOBAL_ROOT_GID));

	struct nsproxy *old = current->nsproxy, *fresh = nullptr;
	get_nsproxy(old);
	KTEST_ASSERT(t, unshare_nsproxy_namespaces(CLONE_NEWNET, &fresh, nullptr, nullptr) == 0 && fresh);
	switch_task_namespaces(current, fresh);
	struct net *net = current->nsproxy->net_ns;
	struct ctl_table_header *inner_head = register_net_sysctl(net, "net/ktest_netns", inner);
	KTEST_EXPECT(t, inner_head);
	KTEST_EXPECT_STREQ(t, read_sysctl("net/ktest_netns/value"), "22");
	KTEST_EXPECT_STREQ(t, read_sysctl("net/ktest_netns/fixed"), "");
	if (inner_head)
		unregister_net_sysctl_table(inner_head);
	switch_task_namespaces(current, old);

	KTEST_EXPECT_STREQ(t, read_sysctl("net/ktest_netns/value"), "11");
	KTEST_EXPECT_STREQ(t, read_sysctl("net/ktest_netns/fixed"), "11");
	unregister_net_sysctl_table(outer_head);
	KTEST_EXPECT_STREQ(t, read_sysctl("net/ktest_netns/value"), "");
}

/* Writes text into a uid or gid map of target, as a privileged opener would. */
long write_map(struct user_namespace *target, ssize_t (*fn)(struct file *, const char __user *, size_t, loff_t *),
	       const char *text)
{
	struct file file{};
	struct seq_file seq{};
	loff_t pos = 0;

	seq.private_ = target;
	seq.file = &file;
	file.private_data = &seq;
	file.f_cred = current_cred();
	ktest_user::KernelAccess ka;
	return fn(&file, text, strlen(text), &pos);
}

/*
 * In a namespace owned by a child user namespace, the entries (its /proc/net
 * ones too) belong to the ids that namespace's root maps to (the proposed
 * owner, or root for /proc/net, where it maps none); a holder of CAP_NET_ADMIN there gets the owner's bits for
 * everyone (0444 stays), one without it the mode as it is.
 */
void sysctl_entries_of_a_child_user_namespace(struct ktest *t)
{
	int value = 5;
	struct ctl_table rows[] = {
		{ .procname = "value", .data = &value, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{ .procname = "fixed", .data = &value, .maxlen = sizeof(int), .mode = 0444,
		  .proc_handler = proc_dointvec },
		{},
	};
	struct cred *owners[2] = { prepare_creds(), prepare_creds() }; /* mapped, unmapped */
	struct cred *outsider = prepare_creds();
	struct net *nets[2] = {};
	struct ctl_table_header *heads[2] = {};

	for (int i = 0; i < 2; i++) {
		KTEST_ASSERT(t, owners[i] && create_user_ns(owners[i]) == 0);
		if (i == 0) {
			KTEST_EXPECT_EQ(t, write_map(owners[0]->user_ns, proc_uid_map_write, "0 100000 10"), 11);
			KTEST_EXPECT_EQ(t, write_map(owners[0]->user_ns, proc_gid_map_write, "0 200000 10"), 11);
		}
		nets[i] = copy_net_ns(CLONE_NEWNET, owners[i]->user_ns, &init_net);
		KTEST_ASSERT(t, !IS_ERR(nets[i]));
		heads[i] = register_net_sysctl(nets[i], "net/ktest_owned", rows);
		KTEST_ASSERT(t, heads[i]);
	}
	/* Neither the initial root nor the owner of the child namespaces: no right over them. */
	KTEST_ASSERT(t, outsider);
	outsider->uid = outsider->euid = outsider->fsuid = KUIDT_INIT(1000);
	outsider->cap_effective = outsider->cap_permitted = CAP_EMPTY_SET;

	static const struct {
		const char *name;
		int net;       /* 0: root mapped to 100000/200000, 1: nothing mapped */
		bool holder;   /* as the owner inside (every right there), else as the outsider */
		int row;
		int mode;
		unsigned int uid, gid;
	} cases[] = {
		{ "holder, 0644", 0, true, 0, 0666, 100000, 200000 },
		{ "holder, 0444", 0, true, 1, 0444, 100000, 200000 },
		{ "without the right", 0, false, 0, 0644, 100000, 200000 },
		{ "root unmapped", 1, true, 0, 0666, 1234, 1234 },
	};
	for (const auto &c : cases) {
		struct ctl_table_header *head = heads[c.net];
		kuid_t uid = KUIDT_INIT(1234);
		kgid_t gid = KGIDT_INIT(1234);

		const struct cred *old = override_creds(c.holder ? owners[c.net] : outsider);
		const int mode = head->root->permissions(head, &rows[c.row]);
		revert_creds(old);
		head->root->set_ownership(head, &rows[c.row], &uid, &gid);
		KTEST_CASE_EQ(t, c.name, mode, c.mode);
		KTEST_CASE_EQ(t, c.name, uid.val, c.uid);
		KTEST_CASE_EQ(t, c.name, gid.val, c.gid);
	}
	/* The namespace's /proc/net entries: its root's where mapped, else the initial root's. */
	static const unsigned int proc_net_owner[2][2] = { { 100000, 200000 }, { 0, 0 } };
	for (int i = 0; i < 2; i++) {
		const struct proc_dir_entry *des[] = { nets[i]->proc_net, nets[i]->proc_net_stat };
		for (const struct proc_dir_entry *de : des) {
			KTEST_CASE_EQ(t, de->name, de->uid.val, proc_net_owner[i][0]);
			KTEST_CASE_EQ(t, de->name, de->gid.val, proc_net_owner[i][1]);
		}
	}
	for (int i = 0; i < 2; i++) {
		unregister_net_sysctl_table(heads[i]);
		put_net(nets[i]);
		put_cred(owners[i]);
	}
	put_cred(outsider);
}

/* /proc/<path> opened as a task of net (switched to for the call), or an error pointer. */
struct file *open_in(struct net *net, const char *path)
{
	struct nsproxy *old = current->nsproxy;
	struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), current->fs);

	if (IS_ERR(np))
		return reinterpret_cast<struct file *>(np);
	put_net(np->net_ns);
	np->net_ns = get_net(net);
	get_nsproxy(old);
	switch_task_namespaces(current, np);
	struct file *f = ktest_procfs::open(path, O_RDONLY);
	switch_task_namespaces(current, old);
	return f;
}

/* Whether f is a /proc/net file of net. */
bool file_of(struct file *f, struct net *net)
{
	if (IS_ERR(f))
		return false;
	struct net *of = get_proc_net(file_inode(f));
	if (of)
		put_net(of);
	return of == net;
}

/*
 * A task that changes namespace sees the /proc/net of its new one, even while
 * a file of the same name in the old one is still open (its name then still
 * cached): at the top of /proc/net and in a directory below it.
 */
void proc_net_follows_the_namespace(struct ktest *t)
{
	struct net *a = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(a));
	struct net *b = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	if (IS_ERR(b)) {
		put_net(a);
		KTEST_ASSERT(t, !IS_ERR(b));
	}
	static const char *const paths[] = { "net/dev", "net/netfilter/nf_log" };
	for (const char *path : paths) {
		struct file *f[3];

		f[0] = open_in(a, path);
		KTEST_CASE_EQ(t, path, file_of(f[0], a), true);
		f[1] = open_in(b, path);
		KTEST_CASE_EQ(t, path, file_of(f[1], b), true);
		/* And back, with both still open. */
		f[2] = open_in(a, path);
		KTEST_CASE_EQ(t, path, file_of(f[2], a), true);
		for (struct file *g : f)
			if (!IS_ERR(g))
				fput(g);
	}
	put_net(b);
	put_net(a);
}


/*
 * A registration whose init fails while a namespace is made: the ones
 * before it get their exits in the reverse order (and one batch with just
 * that namespace), the ones after it never run; the next namespace runs
 * them all.
 */
void failed_creation_undoes_what_ran(struct ktest *t)
{
	char log[64] = "";
	Watch a, b, c, d;
	int id = 0;

	setup_watch<0>(a, 'A', log);
	setup_watch<1>(b, 'B', log);
	setup_watch<2>(c, 'C', log);
	setup_watch<3>(d, 'D', log);
	a.ops.id = &id;
	a.ops.size = 16;
	KTEST_ASSERT(t, register_pernet_subsys(&a.ops) == 0);
	KTEST_ASSERT(t, register_pernet_subsys(&b.ops) == 0);
	KTEST_ASSERT(t, register_pernet_device(&d.ops) == 0);
	KTEST_ASSERT(t, register_pernet_subsys(&c.ops) == 0);
	/* Namespaces of earlier cases finish their clean-up before the log starts. */
	flush_delayed_fput();
	net_ns_barrier();

	const int a_batches = a.batches, b_batches = b.batches, c_exits = c.exits, d_inits = d.inits;
	c.fail_at = c.inits + 1;
	log[0] = 0;
	struct net *net = new_net();
	KTEST_EXPECT_EQ(t, IS_ERR(net) ? PTR_ERR(net) : 0L, (long)-ENOMEM);
	KTEST_EXPECT_STREQ(t, log, "ABba");
	KTEST_EXPECT_EQ(t, a.batches - a_batches, 1);
	KTEST_EXPECT_EQ(t, b.batches - b_batches, 1);
	KTEST_EXPECT_EQ(t, a.last_batch_size, 1);
	KTEST_EXPECT_EQ(t, c.exits, c_exits);
	KTEST_EXPECT_EQ(t, d.inits, d_inits);
	if (!IS_ERR(net))
		put_net(net);

	log[0] = 0;
	net = new_net();
	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_EXPECT_STREQ(t, log, "ABCD");
	a.log_only = b.log_only = c.log_only = d.log_only = net;
	log[0] = 0;
	/* The failed namespace's memory may come back for this one: wait for a's next batch, not a pointer. */
	const int seen = __atomic_load_n(&a.seen, __ATOMIC_ACQUIRE);
	put_net(net);
	KTEST_EXPECT(t, wait_event_timeout(exits_wq, __atomic_load_n(&a.seen, __ATOMIC_ACQUIRE) > seen, 10 * HZ) > 0);
	KTEST_EXPECT_STREQ(t, log, "dcba");

	unregister_pernet_subsys(&c.ops);
	unregister_pernet_device(&d.ops);
	unregister_pernet_subsys(&b.ops);
	unregister_pernet_subsys(&a.ops);
	clear_watches();
}

/* A /proc file opened and given a descriptor of the current task; -1 when that fails. */
int proc_fd(const char *path)
{
	struct file *f = ktest_procfs::open(path, O_RDONLY);

	if (IS_ERR(f))
		return -1;
	const int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return -1;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}


/* One namespace-id request to the kernel: its ack's error, or 0 with the id a reply carried. */
struct NsidAnswer {
	int error = -1000; /* -1000: no answer */
	int id = -1000;    /* the reply's NETNSA_NSID */
};

constexpr int NO_ID = INT_MIN; /* the request carries no NETNSA_NSID */

NsidAnswer nsid_request(ktest_nl::UserSock &s, u16 type, int nsid, int peer_attr, u32 peer)
{
	struct {
		struct nlmsghdr h;
		u8 family[4];
		struct nlattr a1;
		s32 v1;
		struct nlattr a2;
		u32 v2;
	} req = {};
	u32 len = NLMSG_HDRLEN + 4;

	req.h.nlmsg_type = type;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	req.h.nlmsg_seq = 7;
	unsigned char *at = reinterpret_cast<unsigned char *>(&req.a1);
	auto put = [&](u16 attr, u32 value) {
		struct nlattr na = { 8, attr };
		memcpy(at, &na, sizeof(na));
		memcpy(at + 4, &value, 4);
		at += 8;
		len += 8;
	};
	if (nsid != NO_ID)
		put(NETNSA_NSID, (u32)nsid);
	if (peer_attr)
		put((u16)peer_attr, peer);
	req.h.nlmsg_len = len;

	NsidAnswer answer;
	if (s.send(0, 0, &req, len) < 0)
		return answer;
	alignas(8) unsigned char buf[256];
	for (int n; (n = s.recv(buf, sizeof(buf))) >= (int)NLMSG_HDRLEN;) {
		const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf);

		if (h->nlmsg_type == NLMSG_ERROR) {
			answer.error = reinterpret_cast<const struct nlmsgerr *>(NLMSG_DATA(h))->error;
			break;
		}
		if (h->nlmsg_type == RTM_NEWNSID && n >= 28) {
			const auto *attr = reinterpret_cast<const struct nlattr *>(buf + NLMSG_HDRLEN + 4);
			if (attr->nla_type == NETNSA_NSID)
				memcpy(&answer.id, attr + 1, sizeof(answer.id));
		}
	}
	return answer;
}

/*
 * The id requests of a namespace's route socket: the peer named by a
 * process or by a namespace file (any other file refused), an id set once,
 * negative meaning the lowest free one, a query that assigns nothing.
 */
void id_requests(struct ktest *t)
{
	struct net *net = new_net();
	KTEST_ASSERT(t, !IS_ERR(net));
	struct socket *heard = nsid_listener(net);
	KTEST_ASSERT(t, heard);
	ktest_nl::UserSock s(NETLINK_ROUTE, net);
	KTEST_ASSERT(t, s.ok());
	const int own = proc_fd("self/ns/net"), uts = proc_fd("self/ns/uts"), plain = proc_fd("sys/net/core/somaxconn");
	KTEST_ASSERT(t, own >= 0 && uts >= 0 && plain >= 0);
	const u32 me = (u32)task_pid_vnr(current);

	static const struct {
		const char *name;
		u16 type;
		int nsid, peer_attr; /* peer: 1 the namespace file, 2 the UTS file, 3 a plain file, 4 -1, 5 this task */
		int peer;
		int error, id; /* id: what a query answers (-1000: no reply) */
	} cases[] = {
		{ "no id", RTM_NEWNSID, NO_ID, NETNSA_FD, 1, -EINVAL, -1000 },
		{ "no peer", RTM_NEWNSID, 3, 0, 0, -EINVAL, -1000 },
		{ "a UTS namespace file", RTM_NEWNSID, 3, NETNSA_FD, 2, -EINVAL, -1000 },
		{ "a file that is no namespace", RTM_NEWNSID, 3, NETNSA_FD, 3, -EINVAL, -1000 },
		{ "no descriptor", RTM_NEWNSID, 3, NETNSA_FD, 4, -EBADF, -1000 },
		{ "query before", RTM_GETNSID, NO_ID, NETNSA_FD, 1, 0, -1 },
		{ "query again", RTM_GETNSID, NO_ID, NETNSA_PID, 5, 0, -1 },
		{ "lowest free", RTM_NEWNSID, -1, NETNSA_FD, 1, 0, -1000 },
		{ "query after", RTM_GETNSID, NO_ID, NETNSA_PID, 5, 0, 0 },
		{ "set twice", RTM_NEWNSID, 5, NETNSA_PID, 5, -EEXIST, -1000 },
	};
	for (const auto &c : cases) {
		const u32 peers[] = { 0, (u32)own, (u32)uts, (u32)plain, (u32)-1, me };
		const NsidAnswer a = nsid_request(s, c.type, c.nsid, c.peer_attr, peers[c.peer]);

		KTEST_CASE_EQ(t, c.name, a.error, c.error);
		KTEST_CASE_EQ(t, c.name, a.id, c.id);
	}
	KTEST_EXPECT_EQ(t, peernet2id(net, &init_net), 0);
	static const int given[][2] = { { RTM_NEWNSID, 0 } };
	expect_announcements(t, "id requests", heard, given, 1);

	sys_close((unsigned int)plain);
	sys_close((unsigned int)uts);
	sys_close((unsigned int)own);
	sock_release(heard);
	put_net(net);
}

/* Only a network namespace's file names a network namespace. */
void namespace_by_descriptor(struct ktest *t)
{
	static const struct {
		const char *path;
		int want; /* 0: the task's own namespace */
	} cases[] = {
		{ "self/ns/net", 0 },
		{ "self/ns/uts", -EINVAL },
		{ "sys/net/core/somaxconn", -EINVAL },
	};

	for (const auto &c : cases) {
		const int fd = proc_fd(c.path);

		KTEST_CASE_EQ(t, c.path, fd >= 0, true);
		if (fd < 0)
			continue;
		struct net *net = get_net_ns_by_fd(fd);
		if (c.want == 0) {
			KTEST_CASE_EQ(t, c.path, !IS_ERR(net) && net == current->nsproxy->net_ns, true);
			if (!IS_ERR(net))
				put_net(net);
		} else {
			KTEST_CASE_EQ(t, c.path, IS_ERR(net) ? PTR_ERR(net) : 0L, (long)c.want);
			if (!IS_ERR(net))
				put_net(net);
		}
		sys_close((unsigned int)fd);
	}
}

/*
 * Entering a network namespace takes the administration right both in the
 * user namespace that owns it and in the caller's own.
 */
void setns_needs_both_rights(struct ktest *t)
{
	struct net *const home = current->nsproxy->net_ns;

	/* A namespace owned by a child user namespace whose owner is the caller's uid. */
	struct cred *owner = prepare_creds();
	KTEST_ASSERT(t, owner);
	const int made = create_user_ns(owner);
	if (made)
		put_cred(owner);
	KTEST_ASSERT(t, made == 0);
	struct net *child = copy_net_ns(CLONE_NEWNET, owner->user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(child));

	/* Full rights in a child user namespace only: none over a namespace of the initial one. */
	struct cred *inside = prepare_creds();
	KTEST_ASSERT(t, inside);
	KTEST_ASSERT(t, create_user_ns(inside) == 0);
	/* The initial user namespace's owner rule: its uid holds every right in the child, without one of its own. */
	struct cred *unprivileged = prepare_creds();
	KTEST_ASSERT(t, unprivileged);
	cap_lower(&unprivileged->cap_effective, CAP_SYS_ADMIN);

	static const struct {
		const char *name;
		int target; /* 0: the new namespace of the initial user namespace, 1: the child-owned one */
		int creds;  /* 0: inside the child user namespace, 1: without the right */
	} cases[] = {
		{ "no right in the owner", 0, 0 },
		{ "no right of its own", 1, 1 },
	};
	struct net *other = new_net();
	KTEST_ASSERT(t, !IS_ERR(other));
	for (const auto &c : cases) {
		struct net *target = c.target ? child : other;
		const struct cred *old = override_creds(c.creds ? unprivileged : inside);
		const int err = setns_install_ns(&target->ns, CLONE_NEWNET);

		revert_creds(old);
		KTEST_CASE_EQ(t, c.name, err, -EPERM);
		KTEST_CASE_EQ(t, c.name, current->nsproxy->net_ns == home, true);
		if (current->nsproxy->net_ns != home)
			setns_install_ns(&home->ns, CLONE_NEWNET);
	}

	/* With both: in, and back out. */
	KTEST_EXPECT_EQ(t, setns_install_ns(&child->ns, CLONE_NEWNET), 0);
	KTEST_EXPECT(t, current->nsproxy->net_ns == child);
	KTEST_EXPECT_EQ(t, setns_install_ns(&home->ns, CLONE_NEWNET), 0);
	KTEST_EXPECT(t, current->nsproxy->net_ns == home);

	put_net(other);
	put_net(child);
	put_cred(unprivileged);
	put_cred(inside);
	put_cred(owner);
}

/* Refuses the loopback device of a new namespace once its statistics exist, and remembers them. */
struct pcpu_lstats *refused_lstats;

int refuse_new_loopback(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (event != NETDEV_POST_INIT || dev_net(dev) == &init_net || strcmp(dev->name, "lo") || refused_lstats)
		return NOTIFIER_RESULT_DONE;
	refused_lstats = dev->lstats;
	return notifier_from_errno(-ENOSPC);
}

/*
 * Namespaces whose loopback device is refused after the device set up its
 * statistics: each creation fails with the refusal, and the statistics are
 * given back with the rest of what the namespace took.
 */
void refused_loopback_gives_back_its_statistics(struct ktest *t)
{
	static struct notifier_block nb = { .notifier_call = refuse_new_loopback };

	flush_delayed_fput();
	net_ns_barrier();
	const long before = ktest_pcpu::pcpu_used_bytes_settled();

	KTEST_ASSERT(t, register_netdevice_notifier(&nb) == 0);
	for (int i = 0; i < 8; i++) {
		refused_lstats = nullptr;
		struct net *net = new_net();
		KTEST_EXPECT_EQ(t, IS_ERR(net) ? PTR_ERR(net) : 0L, (long)-ENOSPC);
		KTEST_EXPECT(t, refused_lstats != nullptr);
		if (!IS_ERR(net))
			put_net(net);
	}
	unregister_netdevice_notifier(&nb);

	long now = ktest_pcpu::pcpu_used_bytes();
	for (int i = 0; i < 300 && now > before; i++) {
		msleep(10);
		now = ktest_pcpu::pcpu_used_bytes();
	}
	/* Eight leaked blocks would leave at least 8 * 16 bytes behind. */
	KTEST_EXPECT_EQ(t, now > before ? now - before : 0L, 0L);
}

} // namespace

KTEST_SUITE(netns, KTEST_CASE(registrations_run_in_order), KTEST_CASE(failed_registration_leaves_no_trace),
	    KTEST_CASE(drops_share_one_batch), KTEST_CASE(generic_blocks_follow_their_ids), KTEST_CASE(peer_ids),
	    KTEST_CASE(lookup_by_process), KTEST_CASE(sysctl_tables_per_namespace),
	    KTEST_CASE(proc_net_follows_the_namespace),
	    KTEST_CASE(failed_creation_undoes_what_ran), KTEST_CASE(namespace_by_descriptor), KTEST_CASE(setns_needs_both_rights),
	    KTEST_CASE(id_requests),
	    KTEST_CASE(sysctl_entries_of_a_child_user_namespace), KTEST_CASE(refused_loopback_gives_back_its_statistics));
