/*
 * Per-user namespace counts: how many namespaces of each kind a uid has
 * made, counted in the user namespace it made them in and in every
 * ancestor, each level bounded by that namespace's ucount_max.
 */
#include <varno/user_namespace.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/list.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/sysctl.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/fs.h>
#include <varno/capability.h>
#include <varno/string.h>
#include <varno/init.h>

namespace {

/* A namespace's sysctl set and the namespace it belongs to. */
struct userns_set {
	struct ctl_table_set set;
	struct user_namespace *ns;
};

struct ctl_table_set *set_lookup(struct ctl_table_root *root)
{
	return (struct ctl_table_set *)current_user_ns()->set;
}

int set_is_seen(struct ctl_table_set *set)
{
	return (void *)set == current_user_ns()->set;
}

/*
 * The owner's rights for whoever may override resource limits in the
 * set's namespace, read-only for everyone else.
 */
int set_permissions(struct ctl_table_header *head, struct ctl_table *table)
{
	struct userns_set *uset = container_of(head->set, struct userns_set, set);
	int mode;

	if (ns_capable(uset->ns, CAP_SYS_RESOURCE)) {
		mode = (table->mode & S_IRWXU) >> 6;
		return (mode << 6) | (mode << 3) | mode;
	}
	mode = table->mode & S_IROTH;
	return (mode << 6) | (mode << 3) | mode;
}

struct ctl_table_root set_root = {
	.default_set = {},
	.lookup = set_lookup,
	.set_ownership = nullptr,
	.permissions = set_permissions,
};

int int_max = INT_MAX;

#define UCOUNT_ENTRY(name)                                                                   \
	{ .procname = name, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, \
	  .extra1 = &zero_bound, .extra2 = &int_max }
int zero_bound;

struct ctl_table user_table[] = {
	UCOUNT_ENTRY("max_user_namespaces"),
	UCOUNT_ENTRY("max_pid_namespaces"),
	UCOUNT_ENTRY("max_uts_namespaces"),
	UCOUNT_ENTRY("max_ipc_namespaces"),
	UCOUNT_ENTRY("max_net_namespaces"),
	UCOUNT_ENTRY("max_mnt_namespaces"),
	UCOUNT_ENTRY("max_cgroup_namespaces"),
	{}
};
static_assert(sizeof(user_table) / sizeof(user_table[0]) == UCOUNT_COUNTS + 1, "one entry per kind");

constexpr unsigned int UCOUNTS_HASHTABLE_BITS = 10;

constinit struct hlist_head ucounts_hashtable[1U << UCOUNTS_HASHTABLE_BITS];
constinit DEFINE_SPINLOCK(ucounts_lock);

struct hlist_head *ucounts_hashentry(struct user_namespace *ns, kuid_t uid)
{
	u64 val = (u64)__kuid_val(uid) + (u64)(unsigned long)ns;
	return &ucounts_hashtable[(val * 0x61C8864680B583EBULL) >> (64 - UCOUNTS_HASHTABLE_BITS)];
}

struct ucounts *find_ucounts(struct user_namespace *ns, kuid_t uid, struct hlist_head *hashent)
{
	struct ucounts *ucounts;

	hlist_for_each_entry(ucounts, hashent, node) {
		if (uid_eq(ucounts->uid, uid) && ucounts->ns == ns)
			return ucounts;
	}
	return nullptr;
}

struct ucounts *get_ucounts(struct user_namespace *ns, kuid_t uid)
{
	struct hlist_head *hashent = ucounts_hashentry(ns, uid);
	struct ucounts *ucounts, *new_ucounts;

	spin_lock_irq(&ucounts_lock);
	ucounts = find_ucounts(ns, uid, hashent);
	if (!ucounts) {
		spin_unlock_irq(&ucounts_lock);

		new_ucounts = static_cast<struct ucounts *>(kzalloc(sizeof(*new_ucounts), GFP_KERNEL));
		if (!new_ucounts)
			return nullptr;
		new_ucounts->ns = ns;
		new_ucounts->uid = uid;

		spin_lock_irq(&ucounts_lock);
		ucounts = find_ucounts(ns, uid, hashent);
		if (ucounts) {
			kfree(new_ucounts);
		} else {
			hlist_add_head(&new_ucounts->node, hashent);
			ucounts = new_ucounts;
		}
	}
	if (ucounts->count == INT_MAX)
		ucounts = nullptr;
	else
		ucounts->count += 1;
	spin_unlock_irq(&ucounts_lock);
	return ucounts;
}

/* Increments v unless it already reached u. */
bool atomic_inc_below(atomic_t *v, int u)
{
	int c = atomic_read(v);

	for (;;) {
		if (unlikely(c >= u))
			return false;
		int old = atomic_cmpxchg(v, c, c + 1);
		if (likely(old == c))
			return true;
		c = old;
	}
}

} // namespace

extern "C" {

void put_ucounts(struct ucounts *ucounts)
{
	unsigned long flags;

	spin_lock_irqsave(&ucounts_lock, flags);
	ucounts->count -= 1;
	if (!ucounts->count)
		hlist_del_init(&ucounts->node);
	else
		ucounts = nullptr;
	spin_unlock_irqrestore(&ucounts_lock, flags);

	kfree(ucounts);
}

struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	struct ucounts *ucounts, *iter, *bad;
	struct user_namespace *tns;

	ucounts = get_ucounts(ns, uid);
	for (iter = ucounts; iter; iter = tns->ucounts) {
		tns = iter->ns;
		int max = READ_ONCE(tns->ucount_max[type]);
		if (!atomic_inc_below(&iter->ucount[type], max))
			goto fail;
	}
	return ucounts;

fail:
	bad = iter;
	for (iter = ucounts; iter != bad; iter = iter->ns->ucounts)
		atomic_dec(&iter->ucount[type]);
	put_ucounts(ucounts);
	return nullptr;
}

void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
		int c = atomic_read(&iter->ucount[type]);
		for (;;) {
			if (WARN_ON_ONCE(c <= 0))
				break;
			int old = atomic_cmpxchg(&iter->ucount[type], c, c - 1);
			if (old == c)
				break;
			c = old;
		}
	}
	put_ucounts(ucounts);
}

bool setup_userns_sysctls(struct user_namespace *ns)
{
	struct userns_set *uset;
	struct ctl_table_set *set;
	struct ctl_table *tbl;

	/* The set lives beside the namespace record, which keeps only a pointer to it. */
	uset = (struct userns_set *)kzalloc(sizeof(*uset), GFP_KERNEL);
	if (!uset)
		return false;
	set = &uset->set;
	setup_sysctl_set(set, &set_root, set_is_seen);
	uset->ns = ns;
	ns->set = set;
	tbl = (struct ctl_table *)kmemdup(user_table, sizeof(user_table), GFP_KERNEL);
	if (tbl) {
		for (int i = 0; i < UCOUNT_COUNTS; i++)
			tbl[i].data = &ns->ucount_max[i];
		ns->sysctls = __register_sysctl_table(set, "user", tbl);
	}
	if (!ns->sysctls) {
		kfree(tbl);
		retire_sysctl_set(set);
		kfree(uset);
		ns->set = nullptr;
		return false;
	}
	return true;
}

void retire_userns_sysctls(struct user_namespace *ns)
{
	struct ctl_table_header *head = (struct ctl_table_header *)ns->sysctls;
	struct ctl_table_set *set = (struct ctl_table_set *)ns->set;
	struct ctl_table *tbl;

	if (!head)
		return;
	tbl = head->ctl_table_arg;
	unregister_sysctl_table(head);
	retire_sysctl_set(set);
	kfree(tbl);
	kfree(container_of(set, struct userns_set, set));
	ns->sysctls = nullptr;
	ns->set = nullptr;
}

} // extern "C"

namespace {

int user_namespace_sysctl_init(void)
{
	static struct ctl_table empty[1];
	struct ctl_table_header *user_header;

	/*
	 * The empty directory in the initial tree keeps "user" in place, so
	 * that the namespaces' tables have a directory to link into.
	 */
	user_header = register_sysctl("user", empty);
	BUG_ON(!user_header);
	BUG_ON(!setup_userns_sysctls(&init_user_ns));
	return 0;
}
subsys_initcall(user_namespace_sysctl_init);

} // namespace

