/*
 * Generic netlink: the family registry with its identity and multicast
 * group allocators, the NETLINK_GENERIC kernel socket of every namespace,
 * request dispatch (including dumps), and the controller family "nlctrl"
 * that names the others.
 *
 * Locks: cb_lock (readers: reception and group callbacks; writers:
 * registration) before genl_mutex (non-parallel families and the registry);
 * the netlink table may be grabbed inside both.
 */
#include "af_netlink.h"
#include <varno/genetlink.h>
#include <varno/capability.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

DEFINE_MUTEX(genl_mutex);
DECLARE_RWSEM(cb_lock);

// Has to stay a power of two, because the mask built from it replaces a modulo: identity 35 & 15
// gives chain 3.
constexpr unsigned int GENL_FAM_TAB_SIZE = 16;
constexpr unsigned int GENL_FAM_TAB_MASK = GENL_FAM_TAB_SIZE - 1;
// Chains are picked by identity, not by name. The heads are unusable until genl_init has
// initialised them.
struct list_head family_ht[GENL_FAM_TAB_SIZE];

// Where the next search for a free identity begins. It stays on the identity just handed out; the
// next search finds that one registered and steps over it.
constinit u16 id_gen_idx = GENL_MIN_ID;

/* Group 0 is never used; 1, 16, 17 and 18 are fixed assignments. */
constinit unsigned long mc_group_start = 0x3 | (1UL << GENL_ID_CTRL) | (1UL << GENL_ID_VFS_DQUOT) |
					 (1UL << GENL_ID_PMCRAID);
// Points at the static word until the first growth, then at heap memory. The bitmap is changed
// with genl_mutex held.
constinit unsigned long *mc_groups = &mc_group_start;
constinit unsigned long mc_groups_longs = 1;

/* The per-namespace kernel sockets. */
struct genl_net {
	// Null until genl_pernet_init has run for the namespace, and null again after
	// genl_pernet_exit.
	struct sock *genl_sock;
};
// Filled in through genl_pernet_ops.id. Zero means the per-namespace storage does not exist yet,
// so code that can run that early tests this before calling genl_pernet.
constinit int genl_net_id = 0;

inline struct genl_net *genl_pernet(struct net *net)
{
	return static_cast<struct genl_net *>(net_generic(net, genl_net_id));
}

/* Registration's locks, taken here and released by genl_unlock_all (or piecewise on unregistration). */
void genl_lock_all()
{
	// Taking cb_lock for writing waits out every request inside genl_rcv, including those of
	// parallel families, which never take genl_mutex here.
	down_write(&cb_lock);
	mutex_lock(&genl_mutex);
}

void genl_unlock_all()
{
	mutex_unlock(&genl_mutex);
	up_write(&cb_lock);
}

inline unsigned int genl_family_hash(unsigned int id)
{
	return id & GENL_FAM_TAB_MASK;
}

struct list_head *genl_family_chain(unsigned int id)
{
	return &family_ht[genl_family_hash(id)];
}

// The chains change only under genl_lock_all, so a caller holding either cb_lock (reading is
// enough) or genl_mutex sees a stable list.
struct genl_family *genl_family_find_byid(unsigned int id)
{
	struct genl_family *f;

	list_for_each_entry(f, genl_family_chain(id), family_list)
		if (f->id == id)
			return f;
	return nullptr;
}

// Tries each identity in the dynamic range once, wrapping at the top, and returns 0 when none is
// free. Zero is free to mean failure because it lies below GENL_MIN_ID. The two identities passed
// over belong to families that ask for them by number.
u16 genl_generate_id()
{
	for (int i = 0; i <= GENL_MAX_ID - GENL_MIN_ID; i++) {
		if (id_gen_idx != GENL_ID_VFS_DQUOT && id_gen_idx != GENL_ID_PMCRAID &&
		    !genl_family_find_byid(id_gen_idx))
			return id_gen_idx;
		if (++id_gen_idx > GENL_MAX_ID)
			id_gen_idx = GENL_MIN_ID;
	}
	return 0;
}

// The first match is the sole one, since genl_validate_ops refuses duplicate commands. An
// unregistered family has n_ops 0 and so matches nothing.
const struct genl_ops *genl_get_cmd(u8 cmd, const struct genl_family *family)
{
	for (unsigned int i = 0; i < family->n_ops; i++)
		if (family->ops[i].cmd == cmd)
			return &family->ops[i];
	return nullptr;
}

// Finds n_groups consecutive free bits, marks them and returns the first in *first_id. With 0, 1,
// 16, 17 and 18 taken, a request for 3 gets 2 to 4; a request for 20 starts at 2, meets 16,
// retries from there and gets 19 to 38.
int genl_allocate_reserve_groups(int n_groups, int *first_id)
{
	unsigned long *new_groups;
	int start = 0;
	int i, id;
	bool fits;

	do {
		if (start == 0)
			id = (int)find_first_zero_bit(mc_groups, mc_groups_longs * BITS_PER_LONG);
		else
			id = (int)find_next_zero_bit(mc_groups, mc_groups_longs * BITS_PER_LONG, (unsigned long)start);

		fits = true;
		// Bits can be tested only up to the end of the present bitmap. The rest of the run falls
		// into words added below, which start out zero and therefore free.
		for (i = id; i < min_t(int, id + n_groups, (int)(mc_groups_longs * BITS_PER_LONG)); i++) {
			if (test_bit(i, mc_groups)) {
				start = i;
				fits = false;
				break;
			}
		}
		// Adding room for the whole request is enough even when id is the old end of the bitmap.
		// With 64 bits, id 60 and 10 groups, 70 exceeds 64, so one word is added and the bitmap
		// has 128 bits.
		if (id + n_groups > (int)(mc_groups_longs * BITS_PER_LONG)) {
			unsigned long new_longs = mc_groups_longs + BITS_TO_LONGS(n_groups);
			size_t nlen = new_longs * sizeof(unsigned long);

			// The static word was not allocated, so it must not reach krealloc; the first growth
			// copies its bits into fresh memory instead.
			if (mc_groups == &mc_group_start) {
				new_groups = static_cast<unsigned long *>(kzalloc(nlen, GFP_KERNEL));
				if (!new_groups)
					return -ENOMEM;
				mc_groups = new_groups;
				*mc_groups = mc_group_start;
			} else {
				// The result goes through new_groups so that a failed krealloc leaves mc_groups
				// pointing at the old bitmap, which is still valid.
				new_groups = static_cast<unsigned long *>(krealloc(mc_groups, nlen, GFP_KERNEL));
				if (!new_groups)
					return -ENOMEM;
				mc_groups = new_groups;
				// krealloc does not clear the added words, and stray set bits there would count as
				// groups in use.
				for (unsigned long w = mc_groups_longs; w < new_longs; w++)
					mc_groups[w] = 0;
			}
			mc_groups_longs = new_longs;
		}
	} while (!fits);

	for (i = id; i < id + n_groups; i++)
		__set_bit(i, mc_groups);
	*first_id = id;
	return 0;
}

extern struct genl_family genl_ctrl;

// Sets mcgrp_offset, after which group i of the family is protocol group mcgrp_offset + i, then
// widens the sockets' group tables to the size of mc_groups. Runs under genl_lock_all.
int genl_validate_assign_mc_groups(struct genl_family *family)
{
	int first_id;
	int n_groups = (int)family->n_mcgrps;
	int err = 0, i;
	bool groups_allocated = false;

	if (!n_groups)
		return 0;
	for (i = 0; i < n_groups; i++) {
		const struct genl_multicast_group *grp = &family->mcgrps[i];

		if (WARN_ON(grp->name[0] == '\0'))
			return -EINVAL;
		// The name is later sent as a C string, so its terminator has to lie within GENL_NAMSIZ.
		if (WARN_ON(memchr(grp->name, '\0', GENL_NAMSIZ) == nullptr))
			return -EINVAL;
	}

	// Each fixed assignment is a single bit preset in mc_group_start, not a run from the
	// allocator, which is why these families must have exactly one group.
	if (family == &genl_ctrl) {
		first_id = GENL_ID_CTRL;
		BUG_ON(n_groups != 1);
	} else if (strcmp(family->name, "NET_DM") == 0) {
		first_id = 1;
		BUG_ON(n_groups != 1);
	} else if (family->id == GENL_ID_VFS_DQUOT) {
		first_id = GENL_ID_VFS_DQUOT;
		BUG_ON(n_groups != 1);
	} else if (family->id == GENL_ID_PMCRAID) {
		first_id = GENL_ID_PMCRAID;
		BUG_ON(n_groups != 1);
	} else {
		groups_allocated = true;
		err = genl_allocate_reserve_groups(n_groups, &first_id);
		if (err)
			return err;
	}
	family->mcgrp_offset = (unsigned int)first_id;

	/* Before start-up has made the sockets there is nothing to grow. */
	if (!genl_net_id || !genl_pernet(&init_net)->genl_sock)
		return 0;

	if (family->netnsok) {
		struct net *net;

		// One grab covers the whole walk, so the sockets are widened without the table being
		// released between namespaces.
		netlink_table_grab();
		rcu_read_lock();
		for_each_net_rcu(net) {
			err = __netlink_change_ngroups(genl_pernet(net)->genl_sock,
						       (unsigned int)(mc_groups_longs * BITS_PER_LONG));
			if (err)
				break;
		}
		rcu_read_unlock();
		netlink_table_ungrab();
	} else {
		err = netlink_change_ngroups(genl_pernet(&init_net)->genl_sock,
					     (unsigned int)(mc_groups_longs * BITS_PER_LONG));
	}

	// Only bits taken from the allocator in this call go back; a fixed assignment stays marked.
	// The bitmap itself keeps its new size.
	if (groups_allocated && err) {
		for (i = 0; i < (int)family->n_mcgrps; i++)
			__clear_bit(family->mcgrp_offset + (unsigned int)i, mc_groups);
	}
	return err;
}

void genl_unregister_mc_groups(struct genl_family *family);
int genl_ctrl_event(int event, struct genl_family *family, const struct genl_multicast_group *grp, int grp_id);

// Reads just the caller's own table, so it runs before any lock is taken. An operation with only
// one of doit and dumpit is accepted; genl_family_rcv_msg answers -EOPNOTSUPP for the missing one.
int genl_validate_ops(const struct genl_family *family)
{
	const struct genl_ops *ops = family->ops;
	unsigned int n_ops = family->n_ops;

	if (WARN_ON(n_ops && !ops))
		return -EINVAL;
	for (unsigned int i = 0; i < n_ops; i++) {
		if (ops[i].dumpit == nullptr && ops[i].doit == nullptr)
			return -EINVAL;
		// Starting at i + 1 compares each pair once and never an entry with itself.
		for (unsigned int j = i + 1; j < n_ops; j++)
			if (ops[i].cmd == ops[j].cmd)
				return -EINVAL;
	}
	return 0;
}

} // namespace

// The table is hashed by identity, so a search by name has to walk every chain. The caller holds
// cb_lock or genl_mutex to keep the chains still.
extern "C" struct genl_family *genl_family_find_byname(const char *name)
{
	struct genl_family *f;

	for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++)
		list_for_each_entry(f, &family_ht[i], family_list)
			if (strcmp(f->name, name) == 0)
				return f;
	return nullptr;
}

// Gives other code genl_mutex alone. A holder must not go on to take cb_lock, which comes first in
// the lock order.
extern "C" void genl_lock(void)
{
	mutex_lock(&genl_mutex);
}
EXPORT_SYMBOL(genl_lock);

extern "C" void genl_unlock(void)
{
	mutex_unlock(&genl_mutex);
}
EXPORT_SYMBOL(genl_unlock);

extern "C" struct sock *genl_sock_of(struct net *net)
{
	return genl_pernet(net)->genl_sock;
}
EXPORT_SYMBOL(genl_sock_of);

// Links the caller's structure itself into the table, so it must stay in place until
// genl_unregister_family has returned. Returns 0 or a negative errno.
extern "C" int __genl_register_family(struct genl_family *family)
{
	int err;

	// Zero asks for a generated identity; any other value has to lie between GENL_MIN_ID and
	// GENL_MAX_ID.
	if (family->id && family->id < GENL_MIN_ID)
		return -EINVAL;
	if (family->id > GENL_MAX_ID)
		return -EINVAL;
	err = genl_validate_ops(family);
	if (err)
		return err;

	/* A failed registration leaves no generated identity behind: asked again, it generates anew. */
	const bool generated = family->id == 0;

	genl_lock_all();
	if (genl_family_find_byname(family->name)) {
		err = -EEXIST;
		goto errout_locked;
	}
	if (generated) {
		u16 newid = genl_generate_id();

		if (!newid) {
			err = -ENOMEM;
			goto errout_locked;
		}
		family->id = newid;
	} else if (genl_family_find_byid(family->id)) {
		err = -EEXIST;
		goto errout_locked;
	}

	// Requests of a non-parallel family run one at a time under genl_mutex and can share one
	// attribute array. Attribute types index it directly from 0 to maxattr, hence the extra slot.
	// Parallel families get an array per request instead.
	if (family->maxattr && !family->parallel_ops) {
		family->attrbuf = static_cast<struct nlattr **>(
			kmalloc_array(family->maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL));
		if (family->attrbuf == nullptr) {
			err = -ENOMEM;
			goto errout_locked;
		}
	} else {
		family->attrbuf = nullptr;
	}

	// The last step that can fail. Linking comes after it, so no failure path has to take the
	// family off a chain again.
	err = genl_validate_assign_mc_groups(family);
	if (err)
		goto errout_free;

	list_add_tail(&family->family_list, genl_family_chain(family->id));
	genl_unlock_all();

	// Sent after the locks are dropped, the family before its groups, so a listener knows the
	// family when its groups arrive. The results are ignored: a lost notification does not undo
	// the registration.
	genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
	for (unsigned int i = 0; i < family->n_mcgrps; i++)
		genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i],
				(int)(family->mcgrp_offset + i));
	return 0;

// Falls through to errout_locked, which gives back a generated identity and drops the locks.
errout_free:
	kfree(family->attrbuf);
	family->attrbuf = nullptr;
errout_locked:
	if (generated)
		family->id = 0;
	genl_unlock_all();
	return err;
}
EXPORT_SYMBOL(__genl_register_family);

namespace {

// Takes the listeners off the family's groups in every namespace, then announces each group's
// removal. The caller holds genl_lock_all. The numbers stay marked in mc_groups until
// genl_release_mc_groups.
void genl_unregister_mc_groups(struct genl_family *family)
{
	struct net *net;

	netlink_table_grab();
	rcu_read_lock();
	for_each_net_rcu(net) {
		for (unsigned int i = 0; i < family->n_mcgrps; i++)
			__netlink_clear_multicast_users(genl_pernet(net)->genl_sock, family->mcgrp_offset + i);
	}
	rcu_read_unlock();
	netlink_table_ungrab();

	for (unsigned int i = 0; i < family->n_mcgrps; i++)
		genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], (int)(family->mcgrp_offset + i));
}

/* The family's group numbers become free for the next registration (genl_mutex held). */
void genl_release_mc_groups(const struct genl_family *family)
{
	for (unsigned int i = 0; i < family->n_mcgrps; i++) {
		unsigned int grp_id = family->mcgrp_offset + i;

		if (grp_id != 1)
			__clear_bit(grp_id, mc_groups);
	}
}

} // namespace

// May sleep, so it must be called with neither cb_lock nor genl_mutex held. Returns -ENOENT when
// no registered family has both this identity and this name.
extern "C" int genl_unregister_family(struct genl_family *family)
{
	struct genl_family *rc;

	genl_lock_all();
	list_for_each_entry(rc, genl_family_chain(family->id), family_list) {
		if (family->id != rc->id || strcmp(rc->name, family->name))
			continue;
		// Clearing the subscriptions and unlinking happen under one write hold of cb_lock, so
		// genl_bind cannot accept a new subscriber between the two.
		genl_unregister_mc_groups(family);
		list_del(&rc->family_list);
		// The CTRL_CMD_DELFAMILY message below is therefore built without a list of operations.
		family->n_ops = 0;
		genl_unlock_all();
		/*
		 * A socket on its way out may still hold bits of the family's
		 * groups and call the unbind callbacks for them, each under
		 * cb_lock. It is waited for with no lock held: a registration
		 * owning cb_lock while it waits for genl_mutex would otherwise
		 * stop it for good. The group numbers stay taken until it is
		 * done, so that its callbacks cannot reach a new family that
		 * got them meanwhile.
		 */
		wait_event(genl_sk_destructing_waitq, atomic_read(&genl_sk_destructing_cnt) == 0);
		// The bitmap is shared with registrations, so genl_mutex is taken again just for handing
		// the bits back.
		genl_lock();
		genl_release_mc_groups(family);
		genl_unlock();
		// No request can still be parsing into the array: the family was unlinked with cb_lock
		// held for writing, and requests hold it for reading.
		kfree(family->attrbuf);
		genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
		// Returning here also ends the walk, which could not go on from an unlinked entry with the
		// locks gone.
		return 0;
	}
	genl_unlock_all();
	return -ENOENT;
}
EXPORT_SYMBOL(genl_unregister_family);

// Returns the address just past the generic header, where the family's own header of hdrsize bytes
// begins, or null when the message does not fit. The room for that header is reserved but not
// filled in; that is left to the caller.
extern "C" void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family, int flags, u8 cmd)
{
	struct nlmsghdr *nlh;
	struct genlmsghdr *hdr;

	nlh = nlmsg_put(skb, portid, seq, (int)family->id, GENL_HDRLEN + (int)family->hdrsize, flags);
	if (nlh == nullptr)
		return nullptr;
	hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	hdr->cmd = cmd;
	hdr->version = (u8)family->version;
	hdr->reserved = 0;
	return reinterpret_cast<char *>(hdr) + GENL_HDRLEN;
}
EXPORT_SYMBOL(genlmsg_put);

namespace {

/* Dumps of non-parallel families: every callback runs under genl_mutex. */
int genl_lock_start(struct netlink_callback *cb)
{
	const struct genl_ops *ops = static_cast<const struct genl_ops *>(cb->data);
	int rc = 0;

	if (ops->start) {
		genl_lock();
		rc = ops->start(cb);
		genl_unlock();
	}
	return rc;
}

// dumpit needs no null test, because genl_family_rcv_msg refuses the dump before it starts when
// there is none.
int genl_lock_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct genl_ops *ops = static_cast<const struct genl_ops *>(cb->data);

	genl_lock();
	int rc = ops->dumpit(skb, cb);
	genl_unlock();
	return rc;
}

int genl_lock_done(struct netlink_callback *cb)
{
	const struct genl_ops *ops = static_cast<const struct genl_ops *>(cb->data);
	int rc = 0;

	if (ops->done) {
		genl_lock();
		rc = ops->done(cb);
		genl_unlock();
	}
	return rc;
}

// Entered with cb_lock held for reading, and with genl_mutex held too unless the family is
// parallel. Both are held again on return, whatever the result.
int genl_family_rcv_msg(struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh)
{
	const struct genl_ops *ops;
	struct net *net = sock_net(skb->sk);
	struct genl_info info;
	struct genlmsghdr *hdr = static_cast<struct genlmsghdr *>(nlmsg_data(nlh));
	struct nlattr **attrbuf;
	int hdrlen, err;

	// A family limited to the initial namespace answers elsewhere as if it did not exist, with the
	// same -ENOENT that genl_rcv_msg gives for an unknown identity.
	if (!family->netnsok && !net_eq(net, &init_net))
		return -ENOENT;
	hdrlen = GENL_HDRLEN + (int)family->hdrsize;
	// Until this test passes, hdr is only an address. The message has to hold the generic and the
	// family header before hdr->cmd is read.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	ops = genl_get_cmd(hdr->cmd, family);
	if (ops == nullptr)
		return -EOPNOTSUPP;
	// This flag demands the capability in the initial user namespace; GENL_OP_NS_ADMIN below is
	// content with it in the user namespace that owns the network namespace.
	if ((ops->flags & GENL_OP_ADMIN) && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if ((ops->flags & GENL_OP_NS_ADMIN) && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;

	// NLM_F_DUMP is made of two bits, so the whole mask is compared; one of them alone does not
	// make the request a dump.
	if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
		if (ops->dumpit == nullptr)
			return -EOPNOTSUPP;
		if (!family->parallel_ops) {
			struct netlink_dump_control c = {
				.start = genl_lock_start,
				.dump = genl_lock_dumpit,
				.done = genl_lock_done,
				.data = const_cast<struct genl_ops *>(ops),
				.module = family->module,
				.min_dump_alloc = 0,
			};

			/* The first pass takes genl_mutex itself. */
			genl_unlock();
			// Calling this with genl_mutex held would deadlock in genl_lock_start or
			// genl_lock_dumpit. cb_lock stays held for reading meanwhile, so the family cannot be
			// unregistered while the mutex is free.
			err = __netlink_dump_start(genl_sock_of(net), skb, nlh, &c);
			genl_lock();
		} else {
			// The family's callbacks are used directly, without the locking wrappers, so data has
			// no operation to carry.
			struct netlink_dump_control c = {
				.start = ops->start,
				.dump = ops->dumpit,
				.done = ops->done,
				.data = nullptr,
				.module = family->module,
				.min_dump_alloc = 0,
			};

			err = __netlink_dump_start(genl_sock_of(net), skb, nlh, &c);
		}
		return err;
	}

	if (ops->doit == nullptr)
		return -EOPNOTSUPP;

	// Requests of a parallel family can run at the same time, so each parses into an array of its
	// own.
	if (family->maxattr && family->parallel_ops) {
		attrbuf = static_cast<struct nlattr **>(
			kmalloc_array(family->maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL));
		if (attrbuf == nullptr)
			return -ENOMEM;
	} else {
		attrbuf = family->attrbuf;
	}
	// Without maxattr there is no array: attributes are not parsed, and doit sees info.attrs as
	// null.
	if (attrbuf) {
		err = nlmsg_parse(nlh, hdrlen, attrbuf, (int)family->maxattr, ops->policy);
		if (err < 0)
			goto out;
	}

	info.snd_seq = nlh->nlmsg_seq;
	info.snd_portid = NETLINK_CB(skb).portid;
	info.nlhdr = nlh;
	info.genlhdr = hdr;
	info.userhdr = reinterpret_cast<char *>(hdr) + GENL_HDRLEN;
	info.attrs = attrbuf;
	info._net = net;
	info.user_ptr[0] = info.user_ptr[1] = nullptr;

	// When pre_doit fails, both doit and post_doit are skipped. Once it succeeds, post_doit runs
	// even if doit fails, so it can undo what pre_doit set up.
	if (family->pre_doit) {
		err = family->pre_doit(ops, skb, &info);
		if (err)
			goto out;
	}
	err = ops->doit(skb, &info);
	if (family->post_doit)
		family->post_doit(ops, skb, &info);
out:
	// The shared array of a non-parallel family lives until unregistration. For a parallel family
	// without attributes this is kfree of null, which does nothing.
	if (family->parallel_ops)
		kfree(attrbuf);
	return err;
}

// The message type is the family's identity. The lookup relies on cb_lock, taken in genl_rcv,
// because genl_mutex is taken only after the family is known not to be parallel.
int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
	int err;

	if (family == nullptr)
		return -ENOENT;
	if (!family->parallel_ops)
		genl_lock();
	err = genl_family_rcv_msg(family, skb, nlh);
	if (!family->parallel_ops)
		genl_unlock();
	return err;
}

void genl_rcv(struct sk_buff *skb)
{
	// Held across the whole buffer, which may contain several messages, so no family comes or goes
	// between them, except while ctrl_getfamily lets go of the lock to load a module.
	RwSemReadGuard guard(cb_lock);

	netlink_rcv_skb(skb, &genl_rcv_msg);
}

/* ---- the controller ---- */

int ctrl_fill_info(struct genl_family *family, u32 portid, u32 seq, u32 flags, struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);

	if (hdr == nullptr)
		return -1;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
	    nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
	    nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
		goto nla_put_failure;

	if (family->n_ops) {
		struct nlattr *nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);

		if (nla_ops == nullptr)
			goto nla_put_failure;
		for (unsigned int i = 0; i < family->n_ops; i++) {
			const struct genl_ops *ops = &family->ops[i];
			// A local copy, to which the capabilities found in the callbacks are added: an
			// operation with doit and a policy but no dumpit reports its own flags plus
			// GENL_CMD_CAP_DO and GENL_CMD_CAP_HASPOL.
			u32 op_flags = ops->flags;

			if (ops->dumpit)
				op_flags |= GENL_CMD_CAP_DUMP;
			if (ops->doit)
				op_flags |= GENL_CMD_CAP_DO;
			if (ops->policy)
				op_flags |= GENL_CMD_CAP_HASPOL;
			// The entries of the list are numbered from 1, so the first operation is nested under
			// type 1.
			struct nlattr *nest = nla_nest_start(skb, (int)i + 1);
			if (nest == nullptr)
				goto nla_put_failure;
			if (nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_ops);
	}

	if (family->n_mcgrps) {
		struct nlattr *groups = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);

		if (groups == nullptr)
			goto nla_put_failure;
		for (unsigned int i = 0; i < family->n_mcgrps; i++) {
			struct nlattr *nest = nla_nest_start(skb, (int)i + 1);

			if (nest == nullptr)
				goto nla_put_failure;
			if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + i) ||
			    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, family->mcgrps[i].name))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, groups);
	}
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	// Trims the half-written message, open nests included. Messages put into the buffer earlier
	// stay whole, which ctrl_dumpfamily depends on when the buffer fills up.
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

// Describes one group, nested the same way as the group list in ctrl_fill_info. Port and sequence
// are 0 because the message answers no request.
int ctrl_fill_mcgrp_info(struct genl_family *family, const struct genl_multicast_group *grp, int grp_id,
			 struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, 0, 0, &genl_ctrl, 0, cmd);
	struct nlattr *nla_grps, *nest;

	if (hdr == nullptr)
		return -1;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id))
		goto nla_put_failure;
	nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
	if (nla_grps == nullptr)
		goto nla_put_failure;
	nest = nla_nest_start(skb, 1);
	if (nest == nullptr)
		goto nla_put_failure;
	if (nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, (u32)grp_id) ||
	    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
		goto nla_put_failure;
	nla_nest_end(skb, nest);
	nla_nest_end(skb, nla_grps);
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

// Resumes by position: args[0] is the chain and args[1] the place within it. The locks are free
// between passes, so a family registered or removed meanwhile can shift the places.
int ctrl_dumpfamily(struct sk_buff *skb, struct netlink_callback *cb)
{
	int chains_to_skip = (int)cb->args[0];
	int fams_to_skip = (int)cb->args[1];
	struct net *net = sock_net(skb->sk);
	struct genl_family *rt;
	int i, n = 0;

	for (i = chains_to_skip; i < (int)GENL_FAM_TAB_SIZE; i++) {
		n = 0;
		list_for_each_entry(rt, genl_family_chain((unsigned int)i), family_list) {
			if (!rt->netnsok && !net_eq(net, &init_net))
				continue;
			// n also counts the family that did not fit. If the third one fails, 3 is stored, and
			// the next pass skips two and tries the third again.
			if (++n < fams_to_skip)
				continue;
			if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
					   CTRL_CMD_NEWFAMILY) < 0)
				goto errout;
		}
		fams_to_skip = 0;
	}
errout:
	cb->args[0] = i;
	cb->args[1] = n;
	// A positive length asks for another pass. Once args[0] has reached GENL_FAM_TAB_SIZE the loop
	// adds nothing, and the length of 0 ends the dump.
	return (int)skb->len;
}

// Failure comes back as an ERR_PTR, not as null, so callers test it with IS_ERR. The same holds
// for ctrl_build_mcgrp_msg.
struct sk_buff *ctrl_build_family_msg(struct genl_family *family, u32 portid, int seq, u8 cmd)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	int err;

	if (skb == nullptr)
		return static_cast<struct sk_buff *>(ERR_PTR(-ENOBUFS));
	err = ctrl_fill_info(family, portid, (u32)seq, 0, skb, cmd);
	if (err < 0) {
		kfree_skb(skb);
		return static_cast<struct sk_buff *>(ERR_PTR(err));
	}
	return skb;
}

struct sk_buff *ctrl_build_mcgrp_msg(struct genl_family *family, const struct genl_multicast_group *grp,
				     int grp_id, u8 cmd)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	int err;

	if (skb == nullptr)
		return static_cast<struct sk_buff *>(ERR_PTR(-ENOBUFS));
	err = ctrl_fill_mcgrp_info(family, grp, grp_id, skb, cmd);
	if (err < 0) {
		kfree_skb(skb);
		return static_cast<struct sk_buff *>(ERR_PTR(err));
	}
	return skb;
}

// NLA_NUL_STRING with this length guarantees a terminated name, which ctrl_getfamily needs for
// strcmp and for the module name.
const struct nla_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
	[CTRL_ATTR_UNSPEC] = {},
	[CTRL_ATTR_FAMILY_ID] = { .type = NLA_U16, .len = 0 },
	[CTRL_ATTR_FAMILY_NAME] = { .type = NLA_NUL_STRING, .len = GENL_NAMSIZ - 1 },
};

// With both attributes present the name decides, since its lookup replaces the result of the
// first. With neither, the answer is -EINVAL.
int ctrl_getfamily(struct sk_buff *skb, struct genl_info *info)
{
	struct genl_family *res = nullptr;
	struct sk_buff *msg;
	int err = -EINVAL;

	if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
		res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
		err = -ENOENT;
	}
	if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
		char *name = static_cast<char *>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));

		res = genl_family_find_byname(name);
		if (res == nullptr) {
			// Loading a module may register its family, which needs cb_lock for writing, so
			// holding either lock here would deadlock. While genl_mutex is free another request
			// can refill the shared info->attrs; name points into this request's own message and
			// stays good.
			genl_unlock();
			up_read(&cb_lock);
			request_module("net-pf-%d-proto-%d-family-%s", PF_NETLINK, NETLINK_GENERIC, name);
			// Both locks are taken back in the usual order, because genl_rcv and genl_rcv_msg
			// release them later.
			down_read(&cb_lock);
			genl_lock();
			// The outcome of the loading is not examined; whether the family is registered now is
			// what counts.
			res = genl_family_find_byname(name);
		}
		err = -ENOENT;
	}
	if (res == nullptr)
		return err;
	if (!res->netnsok && !net_eq(genl_info_net(info), &init_net))
		return -ENOENT;

	msg = ctrl_build_family_msg(res, info->snd_portid, (int)info->snd_seq, CTRL_CMD_NEWFAMILY);
	if (IS_ERR(msg))
		return (int)PTR_ERR(msg);
	err = genlmsg_reply(msg, info);
	// A positive result from the reply is success and is turned into 0.
	return err > 0 ? 0 : err;
}

// Called with the locks held during group removal and without them elsewhere, so it takes neither
// itself. Without listeners the message is still built and handed on.
int genl_ctrl_event(int event, struct genl_family *family, const struct genl_multicast_group *grp, int grp_id)
{
	struct sk_buff *msg;

	/* Nothing to tell before the first socket exists. */
	if (!genl_net_id || !genl_pernet(&init_net)->genl_sock)
		return 0;

	switch (event) {
	case CTRL_CMD_NEWFAMILY:
	case CTRL_CMD_DELFAMILY:
		WARN_ON(grp);
		msg = ctrl_build_family_msg(family, 0, 0, (u8)event);
		break;
	case CTRL_CMD_NEWMCAST_GRP:
	case CTRL_CMD_DELMCAST_GRP:
		BUG_ON(!grp);
		msg = ctrl_build_mcgrp_msg(family, grp, grp_id, (u8)event);
		break;
	default:
		return -EINVAL;
	}
	if (IS_ERR(msg))
		return (int)PTR_ERR(msg);

	// A family confined to the initial namespace is announced only there. GENL_ID_CTRL serves as
	// the group number because genl_validate_assign_mc_groups gives the controller's one group
	// that number.
	if (!family->netnsok) {
		NETLINK_CB(msg).dst_group = GENL_ID_CTRL;
		netlink_broadcast(genl_sock_of(&init_net), msg, 0, GENL_ID_CTRL, GFP_KERNEL);
	} else {
		// The walk over the namespaces needs the RCU read section, where sleeping is not allowed,
		// hence GFP_ATOMIC. The group passed is the index 0 within the controller, not a protocol
		// number.
		rcu_read_lock();
		genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, GFP_ATOMIC);
		rcu_read_unlock();
	}
	return 0;
}

const struct genl_ops genl_ctrl_ops[] = {
	{
		.policy = ctrl_policy,
		.doit = ctrl_getfamily,
		.start = nullptr,
		.dumpit = ctrl_dumpfamily,
		.done = nullptr,
		.cmd = CTRL_CMD_GETFAMILY,
		.internal_flags = 0,
		.flags = 0,
	},
};

const struct genl_multicast_group genl_ctrl_groups[] = {
	{ .name = "notify" },
};

// The operations and groups are filled in by genl_init. parallel_ops stays false, so
// ctrl_getfamily and ctrl_dumpfamily run under genl_mutex.
struct genl_family genl_ctrl = {
	.id = GENL_ID_CTRL,
	.hdrsize = 0,
	.name = "nlctrl",
	.version = 0x2,
	.maxattr = CTRL_ATTR_MAX,
	.netnsok = true,
};

/* The family that owns protocol group `group`, or null; the caller holds cb_lock. */
struct genl_family *genl_group_owner(int group)
{
	for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++) {
		struct genl_family *f;

		// The range is half open: offset 19 with 3 groups owns 19, 20 and 21. A family without
		// groups owns nothing, whatever its offset.
		list_for_each_entry(f, &family_ht[i], family_list)
			if (group >= (int)f->mcgrp_offset && group < (int)(f->mcgrp_offset + f->n_mcgrps))
				return f;
	}
	return nullptr;
}

// Refuses groups no family owns, and families not visible in this namespace. A family without
// mcast_bind accepts every subscriber.
int genl_bind(struct net *net, int group)
{
	RwSemReadGuard guard(cb_lock);
	struct genl_family *f = genl_group_owner(group);

	if (!f || (!f->netnsok && net != &init_net))
		return -ENOENT;
	// The callback gets the family's own index: group 20 with offset 19 is passed as 1.
	return f->mcast_bind ? f->mcast_bind(net, group - (int)f->mcgrp_offset) : 0;
}

// Has no way to refuse: a group without an owner, or an owner without the callback, is silently
// passed over.
void genl_unbind(struct net *net, int group)
{
	RwSemReadGuard guard(cb_lock);
	struct genl_family *f = genl_group_owner(group);

	if (f && f->mcast_unbind)
		f->mcast_unbind(net, group - (int)f->mcgrp_offset);
}

int genl_pernet_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {
		.groups = 0,
		.flags = NL_CFG_USER_RECV,
		.input = genl_rcv,
		.cb_mutex = nullptr,
		.bind = genl_bind,
		.unbind = genl_unbind,
		.compare = nullptr,
	};

	genl_pernet(net)->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
	// A failure is fatal only for the initial namespace; for others it is returned as -ENOMEM.
	if (!genl_pernet(net)->genl_sock && net_eq(net, &init_net))
		panic("GENL: Cannot initialize generic netlink\n");
	if (!genl_pernet(net)->genl_sock)
		return -ENOMEM;
	return 0;
}

void genl_pernet_exit(struct net *net)
{
	netlink_kernel_release(genl_pernet(net)->genl_sock);
	genl_pernet(net)->genl_sock = nullptr;
}

// With id and size set, the namespace core allocates a genl_net for each namespace and stores the
// index in genl_net_id, which genl_pernet then uses.
struct pernet_operations genl_pernet_ops = {
	.list = {},
	.init = genl_pernet_init,
	.exit = genl_pernet_exit,
	.exit_batch = nullptr,
	.id = &genl_net_id,
	.size = sizeof(struct genl_net),
};

// The order matters. The chain heads come first, because registration searches them. The
// controller is registered while genl_net_id is still 0, so its registration touches no socket and
// sends no event; the sockets are made last.
int genl_init()
{
	int err;

	for (unsigned int i = 0; i < GENL_FAM_TAB_SIZE; i++)
		INIT_LIST_HEAD(&family_ht[i]);
	genl_ctrl.ops = genl_ctrl_ops;
	genl_ctrl.n_ops = ARRAY_SIZE(genl_ctrl_ops);
	genl_ctrl.mcgrps = genl_ctrl_groups;
	genl_ctrl.n_mcgrps = ARRAY_SIZE(genl_ctrl_groups);
	err = genl_register_family(&genl_ctrl);
	if (err < 0)
		goto problem;
	err = register_pernet_subsys(&genl_pernet_ops);
	if (err)
		goto problem;
	return 0;
problem:
	panic("GENL: Cannot register controller: %d\n", err);
}

} // namespace

// Takes over skb in every outcome. The caller holds the RCU read lock, and group is an index
// within the family.
extern "C" int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb, u32 portid,
				       unsigned int group, gfp_t flags)
{
	struct net *net, *prev = nullptr;
	bool delivered = false;
	int err;

	if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
		kfree_skb(skb);
		return -EINVAL;
	}
	group = family->mcgrp_offset + group;
	/*
	 * A namespace where nobody listens (-ESRCH) is passed over: the
	 * listeners of the others still get the message. The result is
	 * -ESRCH only when it reached nobody at all.
	 */
	for_each_net_rcu(net) {
		// Delivery runs one namespace behind the walk, so that the last one is known. With three
		// namespaces, the first two get copies inside the loop and the third gets skb after it.
		if (prev) {
			/* A private copy per namespace: the last one gets the message itself. */
			struct sk_buff *copy = alloc_skb(skb->len, flags);

			if (!copy) {
				err = -ENOMEM;
				goto error;
			}
			// The control block is not part of the data, so it is copied separately; only then is
			// the destination group set in the copy.
			memcpy(copy->cb, skb->cb, sizeof(copy->cb));
			memcpy(skb_put(copy, skb->len), skb->data, skb->len);
			NETLINK_CB(copy).dst_group = group;
			err = netlink_broadcast(genl_sock_of(prev), copy, portid, group, flags);
			if (err >= 0)
				delivered = true;
			else if (err != -ESRCH)
				goto error;
		}
		prev = net;
	}
	NETLINK_CB(skb).dst_group = group;
	err = netlink_broadcast(genl_sock_of(prev), skb, portid, group, flags);
	if (err >= 0)
		return 0;
	// netlink_broadcast has consumed skb by now, so this returns directly; going through the error
	// label would free it twice.
	if (err != -ESRCH)
		return err;
	return delivered ? 0 : -ESRCH;
error:
	// Reached only from inside the loop, where skb has not been handed to anyone yet.
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(genlmsg_multicast_allns);

// Takes over skb, also when group is out of range. group is the family's own index and becomes a
// protocol group before sending.
extern "C" void genl_notify(struct genl_family *family, struct sk_buff *skb, struct genl_info *info, u32 group,
			    gfp_t flags)
{
	struct net *net = genl_info_net(info);
	int report = 0;

	// NLM_F_ECHO in the request means the sender wants the notification too. Without a request
	// header there is nobody to echo to.
	if (info->nlhdr)
		report = info->nlhdr->nlmsg_flags & NLM_F_ECHO;
	if (WARN_ON_ONCE(group >= family->n_mcgrps)) {
		kfree_skb(skb);
		return;
	}
	group = family->mcgrp_offset + group;
	nlmsg_notify(genl_sock_of(net), skb, info->snd_portid, group, report, flags);
}
EXPORT_SYMBOL(genl_notify);

subsys_initcall(genl_init);
