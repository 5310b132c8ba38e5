/*
 * IPv6 flow labels reserved by sockets (IPV6_FLOWLABEL_MGR): one table of
 * 256 chains for every namespace, a label shared under one of the share
 * modes (exclusive, by process, by user, with anyone), kept for its linger
 * time after its last holder let go and collected by a timer; the labels a
 * socket holds are on its own list, the only ones its sends may carry.
 * /proc/net/ip6_flowlabel lists a namespace's labels. A label may bind
 * extension headers, given as ancillary data when it is taken, that every
 * packet sent with it carries.
 */
#include <varno/ipv6.h>
#include <net/ipv6.h>
#include <varno/sock_opts.h>
#include <net/ipv6_flowlabel.h>
#include <varno/net_namespace.h>
#include <varno/seq_file_net.h>
#include <varno/fs.h>
#include <varno/net.h>
#include <varno/net_utils.h>
#include <varno/proc_fs.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/socket.h>
#include <varno/printk.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/rcupdate.h>
#include <varno/export.h>

namespace {

constexpr unsigned int FL_HASH_MASK = 255;
constexpr int FL_MAX_SIZE = 4096;
constexpr int FL_MAX_PER_SOCK = 32;
constexpr unsigned long FL_MIN_LINGER = 6;	/* seconds */
constexpr unsigned long FL_MAX_LINGER = 150;	/* seconds, without the administration capability */

inline unsigned int fl_hash(__be32 label)
{
	return __builtin_bswap32(label) & FL_HASH_MASK;
}

constinit atomic_t fl_size = ATOMIC_INIT(0);
constinit struct ip6_flowlabel __rcu *fl_ht[FL_HASH_MASK + 1];
constinit DEFINE_SPINLOCK(ip6_fl_lock);
constinit DEFINE_SPINLOCK(ip6_sk_fl_lock);

void ip6_fl_gc(unsigned long);
constinit DEFINE_TIMER(ip6_fl_gc_timer, ip6_fl_gc, 0, 0);

void fl_free_rcu(struct rcu_head *head)
{
	struct ip6_flowlabel *fl = container_of(head, struct ip6_flowlabel, rcu);

	if (fl->share == IPV6_FL_S_PROCESS)
		put_pid(fl->owner.pid);
	kfree(fl->opt);
	kfree(fl);
}

void fl_free(struct ip6_flowlabel *fl)
{
	if (fl)
		call_rcu(&fl->rcu, fl_free_rcu);
}

/* A label of the namespace, with a reference taken unless it already lost its last user. */
struct ip6_flowlabel *__fl_lookup(struct net *net, __be32 label)
{
	for (struct ip6_flowlabel *fl = rcu_dereference(fl_ht[fl_hash(label)]); fl; fl = rcu_dereference(fl->next))
		if (fl->label == label && fl->fl_net == net)
			return fl;
	return nullptr;
}

struct ip6_flowlabel *fl_lookup(struct net *net, __be32 label)
{
	struct ip6_flowlabel *fl;

	rcu_read_lock_bh();
	fl = __fl_lookup(net, label);
	if (fl && !atomic_inc_not_zero(&fl->users))
		fl = nullptr;
	rcu_read_unlock_bh();
	return fl;
}

void ip6_fl_gc(unsigned long)
{
	unsigned long now = jiffies, sched = 0;

	spin_lock(&ip6_fl_lock);
	for (unsigned int i = 0; i <= FL_HASH_MASK; i++) {
		struct ip6_flowlabel *fl;
		struct ip6_flowlabel __rcu **flp = &fl_ht[i];

		while ((fl = rcu_dereference_protected(*flp, 1)) != nullptr) {
			if (atomic_read(&fl->users) == 0) {
				unsigned long ttd = fl->lastuse + fl->linger;

				if (time_after(ttd, fl->expires))
					fl->expires = ttd;
				ttd = fl->expires;
				if (time_after_eq(now, ttd)) {
					*flp = fl->next;
					fl_free(fl);
					atomic_dec(&fl_size);
					continue;
				}
				if (!sched || time_before(ttd, sched))
					sched = ttd;
			}
			flp = &fl->next;
		}
	}
	/* Labels still held are looked at again soon: their holders may let go at any time. */
	if (!sched && atomic_read(&fl_size))
		sched = now + FL_MAX_LINGER;
	if (sched)
		mod_timer(&ip6_fl_gc_timer, sched);
	spin_unlock(&ip6_fl_lock);
}

/* Enter fl, or find the namespace's label it asks for (returned with a reference). */
struct ip6_flowlabel *fl_intern(struct net *net, struct ip6_flowlabel *fl, __be32 label)
{
	struct ip6_flowlabel *lfl;

	fl->label = label & IPV6_FLOWLABEL_MASK;
	spin_lock_bh(&ip6_fl_lock);
	if (label == 0) {
		for (;;) {
			fl->label = __builtin_bswap32(get_random_u32()) & IPV6_FLOWLABEL_MASK;
			if (fl->label) {
				lfl = __fl_lookup(net, fl->label);
				if (!lfl)
					break;
			}
		}
	} else {
		/* A label asked for by its value may have appeared since the caller looked. */
		lfl = __fl_lookup(net, fl->label);
		if (lfl) {
			atomic_inc(&lfl->users);
			spin_unlock_bh(&ip6_fl_lock);
			return lfl;
		}
	}
	fl->lastuse = jiffies;
	fl->next = fl_ht[fl_hash(fl->label)];
	rcu_assign_pointer(fl_ht[fl_hash(fl->label)], fl);
	atomic_inc(&fl_size);
	spin_unlock_bh(&ip6_fl_lock);
	return nullptr;
}

void fl_release(struct ip6_flowlabel *fl)
{
	spin_lock_bh(&ip6_fl_lock);
	fl->lastuse = jiffies;
	if (atomic_dec_and_test(&fl->users)) {
		unsigned long ttd = fl->lastuse + fl->linger;

		if (time_after(ttd, fl->expires))
			fl->expires = ttd;
		ttd = fl->expires;
		/*
		 * Nobody else may take an exclusive label: its headers are of no
		 * more use. The listing reads them without this lock, so they go
		 * after a grace period.
		 */
		if (fl->share == IPV6_FL_S_EXCL && fl->opt) {
			struct ipv6_txoptions *opt = fl->opt;

			WRITE_ONCE(fl->opt, nullptr);
			kfree_rcu(opt, rcu);
		}
		if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, ttd))
			mod_timer(&ip6_fl_gc_timer, ttd);
	}
	spin_unlock_bh(&ip6_fl_lock);
}

/* A linger or expiry in seconds: at least 6, above 150 only with the capability; ticks in *out. */
int check_linger(unsigned long ttl, unsigned long *out)
{
	if (ttl < FL_MIN_LINGER)
		ttl = FL_MIN_LINGER;
	if (ttl > FL_MAX_LINGER && !capable(CAP_NET_ADMIN))
		return -EPERM;
	*out = ttl * HZ;
	return 0;
}

int fl6_renew(struct ip6_flowlabel *fl, unsigned long linger, unsigned long expires)
{
	int err = check_linger(linger, &linger);

	if (err)
		return err;
	err = check_linger(expires, &expires);
	if (err)
		return err;
	spin_lock_bh(&ip6_fl_lock);
	fl->lastuse = jiffies;
	if (time_before(fl->linger, linger))
		fl->linger = linger;
	if (time_before(expires, fl->linger))
		expires = fl->linger;
	if (time_before(fl->expires, fl->lastuse + expires))
		fl->expires = fl->lastuse + expires;
	spin_unlock_bh(&ip6_fl_lock);
	return 0;
}

struct ip6_flowlabel *fl_create(struct net *net, struct sock *sk, const struct in6_flowlabel_req *freq,
				char __user *optval, int optlen, int *err_p)
{
	int olen = optlen - (int)sizeof(*freq);
	int err = -EINVAL;
	auto *fl = static_cast<struct ip6_flowlabel *>(kzalloc(sizeof(struct ip6_flowlabel), GFP_KERNEL));

	if (olen > 65536) {
		kfree(fl);
		*err_p = -EINVAL;
		return nullptr;
	}
	if (!fl) {
		*err_p = -ENOMEM;
		return nullptr;
	}
	if (olen > 0) {
		/*
		 * The ancillary data names the headers every packet with the label
		 * carries: a set over its own copy of the data, the headers pointing
		 * into it. Items that bind no header leave the label without any.
		 */
		struct msghdr msg = {};
		struct flowi6 flowi = {};
		struct ipcm6_cookie ipc6;
		struct sockcm_cookie sockc;

		err = -ENOMEM;
		fl->opt = static_cast<struct ipv6_txoptions *>(kmalloc(sizeof(*fl->opt) + (size_t)olen, GFP_KERNEL));
		if (!fl->opt)
			goto done;
		memset(fl->opt, 0, sizeof(*fl->opt));
		fl->opt->tot_len = (int)sizeof(*fl->opt) + olen;
		err = -EFAULT;
		if (copy_from_user(fl->opt + 1, optval + sizeof(*freq), (size_t)olen))
			goto done;
		msg.msg_control = fl->opt + 1;
		msg.msg_controllen = (size_t)olen;
		ipcm6_init(&ipc6);
		ipc6.opt = fl->opt;
		sockcm_init(&sockc, sk);
		err = ip6_datagram_send_ctl(net, sk, &msg, &flowi, &ipc6, &sockc);
		if (err)
			goto done;
		/* The headers after a routing header are the sender's to give, per send. */
		err = -EINVAL;
		if (fl->opt->opt_flen)
			goto done;
		if (fl->opt->opt_nflen == 0) {
			kfree(fl->opt);
			fl->opt = nullptr;
		}
	}
	fl->fl_net = net;
	fl->expires = jiffies;
	err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
	if (err)
		goto done;
	fl->share = freq->flr_share;
	err = -EINVAL;
	if (ipv6_addr_any(&freq->flr_dst) || ipv6_addr_v4mapped(&freq->flr_dst))
		goto done;
	fl->dst = freq->flr_dst;
	atomic_set(&fl->users, 1);
	switch (fl->share) {
	case IPV6_FL_S_EXCL:
	case IPV6_FL_S_ANY:
		break;
	case IPV6_FL_S_PROCESS:
		fl->owner.pid = get_pid(task_tgid(current));
		break;
	case IPV6_FL_S_USER:
		fl->owner.uid = current_euid();
		break;
	default:
		goto done;
	}
	return fl;
done:
	kfree(fl->opt);
	kfree(fl);
	*err_p = err;
	return nullptr;
}

/* May the socket take another label? Only a crowded table makes it ask. */
bool mem_check(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	int room = FL_MAX_SIZE - atomic_read(&fl_size);
	int count = 0;

	if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
		return true;
	rcu_read_lock_bh();
	for (struct ipv6_fl_socklist *sfl = rcu_dereference_bh(np->ipv6_fl_list); sfl;
	     sfl = rcu_dereference_bh(sfl->next))
		count++;
	rcu_read_unlock_bh();
	if (room <= 0 || ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) ||
			   room < FL_MAX_SIZE / 4) &&
			  !capable(CAP_NET_ADMIN)))
		return false;
	return true;
}

void fl_link(struct ipv6_pinfo *np, struct ipv6_fl_socklist *sfl, struct ip6_flowlabel *fl)
{
	spin_lock_bh(&ip6_sk_fl_lock);
	sfl->fl = fl;
	sfl->next = np->ipv6_fl_list;
	rcu_assign_pointer(np->ipv6_fl_list, sfl);
	spin_unlock_bh(&ip6_sk_fl_lock);
}

/* The share modes of process and user: only the label's owner may take it too. */
bool fl_shared_exclusive(const struct ip6_flowlabel *fl, const struct ip6_flowlabel *cand)
{
	if (fl->share == IPV6_FL_S_EXCL || fl->share != cand->share)
		return true;
	if (fl->share == IPV6_FL_S_PROCESS)
		return fl->owner.pid != cand->owner.pid;
	if (fl->share == IPV6_FL_S_USER)
		return !uid_eq(fl->owner.uid, cand->owner.uid);
	return false;
}

int ipv6_flowlabel_get(struct sock *sk, struct in6_flowlabel_req *freq, char __user *optval, int optlen)
{
	struct net *net = sock_net(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_fl_socklist *sfl1 = nullptr;
	struct ip6_flowlabel *fl, *fl1 = nullptr;
	int err;

	if (freq->flr_flags & IPV6_FL_F_REFLECT) {
		if (net->ipv6.sysctl_flowlabel_consistency) {
			if (net_ratelimit())
				pr_info("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
			return -EPERM;
		}
		if (sk->sk_protocol != IPPROTO_TCP)
			return -ENOPROTOOPT;
		np->repflow = 1;
		return 0;
	}
	if (freq->flr_label & ~IPV6_FLOWLABEL_MASK)
		return -EINVAL;
	if (net->ipv6.sysctl_flowlabel_state_ranges && (freq->flr_label & IPV6_FLOWLABEL_STATELESS_FLAG))
		return -ERANGE;
	fl = fl_create(net, sk, freq, optval, optlen, &err);
	if (!fl)
		return err;
	sfl1 = static_cast<struct ipv6_fl_socklist *>(kmalloc(sizeof(*sfl1), GFP_KERNEL));
	if (freq->flr_label) {
		err = -EEXIST;
		rcu_read_lock_bh();
		for (struct ipv6_fl_socklist *sfl = rcu_dereference_bh(np->ipv6_fl_list); sfl;
		     sfl = rcu_dereference_bh(sfl->next)) {
			if (sfl->fl->label == freq->flr_label) {
				if (freq->flr_flags & IPV6_FL_F_EXCL) {
					rcu_read_unlock_bh();
					goto done;
				}
				fl1 = sfl->fl;
				if (!atomic_inc_not_zero(&fl1->users))
					fl1 = nullptr;
				break;
			}
		}
		rcu_read_unlock_bh();
		if (!fl1)
			fl1 = fl_lookup(net, freq->flr_label);
		if (fl1)
			goto recheck;
	}
	err = -ENOENT;
	if (!(freq->flr_flags & IPV6_FL_F_CREATE))
		goto done;
	err = -ENOMEM;
	if (!sfl1)
		goto done;
	err = -ENOBUFS;
	if (!mem_check(sk))
		goto done;
	fl1 = fl_intern(net, fl, freq->flr_label);
	if (fl1)
		goto recheck;
	if (!freq->flr_label) {
		/* A failed write leaves the label reserved all the same: the caller can read it back. */
		if (copy_to_user(&reinterpret_cast<struct in6_flowlabel_req __user *>(optval)->flr_label,
				 &fl->label, sizeof(fl->label))) {
			/* nothing more to do */
		}
	}
	fl_link(np, sfl1, fl);
	return 0;

recheck:
	err = -EEXIST;
	if (freq->flr_flags & IPV6_FL_F_EXCL)
		goto release;
	err = -EPERM;
	if (fl_shared_exclusive(fl1, fl))
		goto release;
	err = -ENOMEM;
	if (!sfl1)
		goto release;
	spin_lock_bh(&ip6_fl_lock);
	if (fl->linger > fl1->linger)
		fl1->linger = fl->linger;
	if ((long)(fl->expires - fl1->expires) > 0)
		fl1->expires = fl->expires;
	spin_unlock_bh(&ip6_fl_lock);
	fl_link(np, sfl1, fl1);
	fl_free(fl);
	return 0;

release:
	fl_release(fl1);
done:
	fl_free(fl);
	kfree(sfl1);
	return err;
}

void sfl_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct ipv6_fl_socklist, rcu));
}

struct ip6fl_iter_state {
	struct seq_net_private p;
	struct pid_namespace *pid_ns;
	int bucket;
};

inline struct ip6fl_iter_state *ip6fl_seq_private(struct seq_file *seq)
{
	return static_cast<struct ip6fl_iter_state *>(seq->private_);
}

struct ip6_flowlabel *ip6fl_get_first(struct seq_file *seq)
{
	struct ip6fl_iter_state *state = ip6fl_seq_private(seq);
	struct net *net = seq_file_net(seq);

	for (state->bucket = 0; state->bucket <= (int)FL_HASH_MASK; ++state->bucket)
		for (struct ip6_flowlabel *fl = rcu_dereference_bh(fl_ht[state->bucket]); fl;
		     fl = rcu_dereference_bh(fl->next))
			if (fl->fl_net == net)
				return fl;
	return nullptr;
}

struct ip6_flowlabel *ip6fl_get_next(struct seq_file *seq, struct ip6_flowlabel *fl)
{
	struct ip6fl_iter_state *state = ip6fl_seq_private(seq);
	struct net *net = seq_file_net(seq);

	for (fl = rcu_dereference_bh(fl->next);; fl = rcu_dereference_bh(fl_ht[state->bucket])) {
		for (; fl; fl = rcu_dereference_bh(fl->next))
			if (fl->fl_net == net)
				return fl;
		if (++state->bucket > (int)FL_HASH_MASK)
			return nullptr;
	}
}

void *ip6fl_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock_bh();
	if (!*pos)
		return SEQ_START_TOKEN;
	struct ip6_flowlabel *fl = ip6fl_get_first(seq);

	for (loff_t n = *pos - 1; fl && n; n--)
		fl = ip6fl_get_next(seq, fl);
	return fl;
}

void *ip6fl_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return ip6fl_get_first(seq);
	return ip6fl_get_next(seq, static_cast<struct ip6_flowlabel *>(v));
}

void ip6fl_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock_bh();
}

int ip6fl_seq_show(struct seq_file *seq, void *v)
{
	struct ip6fl_iter_state *state = ip6fl_seq_private(seq);

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
		return 0;
	}
	auto *fl = static_cast<struct ip6_flowlabel *>(v);
	const struct ipv6_txoptions *opt = READ_ONCE(fl->opt);
	int owner = 0;

	if (fl->share == IPV6_FL_S_PROCESS)
		owner = pid_nr_ns(fl->owner.pid, state->pid_ns);
	else if (fl->share == IPV6_FL_S_USER)
		owner = (int)from_kuid_munged(seq->file->f_cred->user_ns, fl->owner.uid);
	seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", __builtin_bswap32(fl->label), fl->share, owner,
		   atomic_read(&fl->users), (long)(fl->linger / HZ), (long)(fl->expires - jiffies) / HZ, &fl->dst,
		   opt ? opt->opt_nflen : 0);
	return 0;
}

constinit const struct seq_operations ip6fl_seq_ops = {
	.start = ip6fl_seq_start,
	.stop = ip6fl_seq_stop,
	.next = ip6fl_seq_next,
	.show = ip6fl_seq_show,
};

int ip6fl_seq_open(struct inode *inode, struct file *file)
{
	int err = seq_open_net(inode, file, &ip6fl_seq_ops, sizeof(struct ip6fl_iter_state));

	if (!err) {
		struct ip6fl_iter_state *state = ip6fl_seq_private(static_cast<struct seq_file *>(file->private_data));

		/* Process owners are shown as the opener's namespace numbers them. */
		state->pid_ns = get_pid_ns(task_active_pid_ns(current));
	}
	return err;
}

int ip6fl_seq_release(struct inode *inode, struct file *file)
{
	struct ip6fl_iter_state *state = ip6fl_seq_private(static_cast<struct seq_file *>(file->private_data));

	put_pid_ns(state->pid_ns);
	return seq_release_net(inode, file);
}

constinit const struct file_operations ip6fl_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ip6fl_seq_open,
	.release = ip6fl_seq_release,
};

int ip6_flowlabel_proc_init(struct net *net)
{
	return proc_create("ip6_flowlabel", 0444, net->proc_net, &ip6fl_seq_fops) ? 0 : -ENOMEM;
}

/* Labels nobody holds go with the namespace; held ones are collected after their last holder. */
void ip6_flowlabel_net_exit(struct net *net)
{
	spin_lock_bh(&ip6_fl_lock);
	for (unsigned int i = 0; i <= FL_HASH_MASK; i++) {
		struct ip6_flowlabel *fl;
		struct ip6_flowlabel __rcu **flp = &fl_ht[i];

		while ((fl = rcu_dereference_protected(*flp, 1)) != nullptr) {
			if (fl->fl_net == net && atomic_read(&fl->users) == 0) {
				*flp = fl->next;
				fl_free(fl);
				atomic_dec(&fl_size);
				continue;
			}
			flp = &fl->next;
		}
	}
	spin_unlock_bh(&ip6_fl_lock);
	remove_proc_entry("ip6_flowlabel", net->proc_net);
}

constinit struct pernet_operations ip6_flowlabel_net_ops = {
	.init = ip6_flowlabel_proc_init,
	.exit = ip6_flowlabel_net_exit,
};

} // namespace

int ipv6_flowlabel_opt(struct sock *sk, char __user *optval, int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct in6_flowlabel_req freq;
	struct ipv6_fl_socklist *sfl;
	struct ipv6_fl_socklist __rcu **sflp;

	if (optlen < (int)sizeof(freq))
		return -EINVAL;
	if (copy_from_user(&freq, optval, sizeof(freq)))
		return -EFAULT;
	switch (freq.flr_action) {
	case IPV6_FL_A_PUT:
		if (freq.flr_flags & IPV6_FL_F_REFLECT) {
			if (sk->sk_protocol != IPPROTO_TCP)
				return -ENOPROTOOPT;
			if (!np->repflow)
				return -ESRCH;
			np->flow_label = 0;
			np->repflow = 0;
			return 0;
		}
		spin_lock_bh(&ip6_sk_fl_lock);
		for (sflp = &np->ipv6_fl_list; (sfl = rcu_dereference_protected(*sflp, 1)) != nullptr;
		     sflp = &sfl->next) {
			if (sfl->fl->label == freq.flr_label) {
				if (freq.flr_label == (np->flow_label & IPV6_FLOWLABEL_MASK))
					np->flow_label &= ~IPV6_FLOWLABEL_MASK;
				*sflp = sfl->next;
				spin_unlock_bh(&ip6_sk_fl_lock);
				fl_release(sfl->fl);
				call_rcu(&sfl->rcu, sfl_free_rcu);
				return 0;
			}
		}
		spin_unlock_bh(&ip6_sk_fl_lock);
		return -ESRCH;
	case IPV6_FL_A_RENEW: {
		int err = -ESRCH;

		rcu_read_lock_bh();
		for (sfl = rcu_dereference_bh(np->ipv6_fl_list); sfl; sfl = rcu_dereference_bh(sfl->next)) {
			if (sfl->fl->label == freq.flr_label) {
				err = fl6_renew(sfl->fl, freq.flr_linger, freq.flr_expires);
				rcu_read_unlock_bh();
				return err;
			}
		}
		rcu_read_unlock_bh();
		if (freq.flr_share == IPV6_FL_S_NONE && ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
			struct ip6_flowlabel *fl = fl_lookup(sock_net(sk), freq.flr_label);

			if (fl) {
				err = fl6_renew(fl, freq.flr_linger, freq.flr_expires);
				fl_release(fl);
				return err;
			}
		}
		return -ESRCH;
	}
	case IPV6_FL_A_GET:
		return ipv6_flowlabel_get(sk, &freq, optval, optlen);
	default:
		return -EINVAL;
	}
}

int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (flags & IPV6_FL_F_REMOTE) {
		freq->flr_label = np->rcv_flowinfo & IPV6_FLOWLABEL_MASK;
		return 0;
	}
	if (np->repflow) {
		freq->flr_label = np->flow_label;
		return 0;
	}
	rcu_read_lock_bh();
	for (struct ipv6_fl_socklist *sfl = rcu_dereference_bh(np->ipv6_fl_list); sfl;
	     sfl = rcu_dereference_bh(sfl->next)) {
		if (sfl->fl->label == (np->flow_label & IPV6_FLOWLABEL_MASK)) {
			spin_lock_bh(&ip6_fl_lock);
			freq->flr_label = sfl->fl->label;
			freq->flr_dst = sfl->fl->dst;
			freq->flr_share = sfl->fl->share;
			freq->flr_expires = (u16)((sfl->fl->expires - jiffies) / HZ);
			freq->flr_linger = (u16)(sfl->fl->linger / HZ);
			spin_unlock_bh(&ip6_fl_lock);
			rcu_read_unlock_bh();
			return 0;
		}
	}
	rcu_read_unlock_bh();
	return -ENOENT;
}

struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, __be32 label)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	label &= IPV6_FLOWLABEL_MASK;
	rcu_read_lock_bh();
	for (struct ipv6_fl_socklist *sfl = rcu_dereference_bh(np->ipv6_fl_list); sfl;
	     sfl = rcu_dereference_bh(sfl->next)) {
		struct ip6_flowlabel *fl = sfl->fl;

		/*
		 * An entry still on the list may belong to a put that has already
		 * dropped the last reference: that label's headers are going, and
		 * the collector frees it once its linger has passed.
		 */
		if (fl->label == label) {
			if (!atomic_inc_not_zero(&fl->users))
				break;
			fl->lastuse = jiffies;
			rcu_read_unlock_bh();
			return fl;
		}
	}
	rcu_read_unlock_bh();
	return nullptr;
}
EXPORT_SYMBOL_GPL(fl6_sock_lookup);

struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space, struct ip6_flowlabel *fl,
					 struct ipv6_txoptions *fopt)
{
	struct ipv6_txoptions *fl_opt = fl->opt;

	if (!fopt || fopt->opt_flen == 0)
		return fl_opt;
	if (fl_opt) {
		opt_space->hopopt = fl_opt->hopopt;
		opt_space->dst0opt = fl_opt->dst0opt;
		opt_space->srcrt = fl_opt->srcrt;
		opt_space->opt_nflen = fl_opt->opt_nflen;
	} else {
		if (fopt->opt_nflen == 0)
			return fopt;
		opt_space->hopopt = nullptr;
		opt_space->dst0opt = nullptr;
		opt_space->srcrt = nullptr;
		opt_space->opt_nflen = 0;
	}
	opt_space->dst1opt = fopt->dst1opt;
	opt_space->opt_flen = fopt->opt_flen;
	opt_space->tot_len = fopt->tot_len;
	return opt_space;
}
EXPORT_SYMBOL_GPL(fl6_merge_options);

void fl6_free_socklist(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_fl_socklist *sfl;

	if (!np || !rcu_access_pointer(np->ipv6_fl_list))
		return;
	spin_lock_bh(&ip6_sk_fl_lock);
	while ((sfl = rcu_dereference_protected(np->ipv6_fl_list, 1)) != nullptr) {
		np->ipv6_fl_list = sfl->next;
		spin_unlock_bh(&ip6_sk_fl_lock);
		fl_release(sfl->fl);
		call_rcu(&sfl->rcu, sfl_free_rcu);
		spin_lock_bh(&ip6_sk_fl_lock);
	}
	spin_unlock_bh(&ip6_sk_fl_lock);
}

int ip6_flowlabel_init(void)
{
	return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

void ip6_flowlabel_cleanup(void)
{
	del_timer_sync(&ip6_fl_gc_timer);
	unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}
