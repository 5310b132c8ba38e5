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

namespace {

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

/*
 * STAND-IN until the sysctl files exist: no "user" table is registered for
 * a namespace, so there is nothing to set up or retire. The limits are the
 * namespace's ucount_max all the same.
 */
bool setup_userns_sysctls(struct user_namespace *ns)
{
	return true;
}

void retire_userns_sysctls(struct user_namespace *ns) {}

} // extern "C"
