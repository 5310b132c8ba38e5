/*
 * Per-user accounting records: one user_struct per kernel uid that some
 * credentials use as their real uid, found through a small hash table.
 */
#include <varno/sched/user.h>
#include <varno/lockdep.h>
#include <varno/uidgid.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/lockref.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/security.h>
#include <varno/bug.h>

namespace {

constexpr unsigned int UIDHASH_BITS = 7;
constexpr unsigned int UIDHASH_SZ = 1U << UIDHASH_BITS;
constexpr unsigned int UIDHASH_MASK = UIDHASH_SZ - 1;

constinit struct hlist_head uidhash_table[UIDHASH_SZ];
constinit DEFINE_SPINLOCK(uidhash_lock);
constinit struct kmem_cache *uid_cachep;

struct hlist_head *uidhashentry(kuid_t uid)
{
	uid_t v = __kuid_val(uid);
	return &uidhash_table[((v >> UIDHASH_BITS) + v) & UIDHASH_MASK];
}

/* Called with uidhash_lock held: the entry of uid with a reference taken, or NULL. */
struct user_struct *uid_hash_find_locked(kuid_t uid, struct hlist_head *hashent)
{
	struct user_struct *user;

	lockdep_assert_held(&uidhash_lock);

	hlist_for_each_entry(user, hashent, uidhash_node) {
		if (uid_eq(user->uid, uid)) {
			atomic_inc(&user->__count);
			return user;
		}
	}
	return nullptr;
}

} // namespace

extern "C" {

constinit struct user_struct root_user = {
	.__count = ATOMIC_INIT(1),
	.processes = ATOMIC_INIT(1),
	.uid = GLOBAL_ROOT_UID,
};

struct user_struct *find_user(kuid_t uid)
{
	spin_lock(&uidhash_lock);
	struct user_struct *ret = uid_hash_find_locked(uid, uidhashentry(uid));
	spin_unlock(&uidhash_lock);
	return ret;
}

void free_uid(struct user_struct *up)
{
	if (!up)
		return;
	if (!atomic_dec_and_lock(&up->__count, &uidhash_lock))
		return;
	hlist_del_init(&up->uidhash_node);
	spin_unlock(&uidhash_lock);
	key_put(up->uid_keyring);
	key_put(up->session_keyring);
	WARN_ON_ONCE(up == &root_user);
	if (up != &root_user)
		kmem_cache_free(uid_cachep, up);
}
EXPORT_SYMBOL(free_uid);

struct user_struct *alloc_uid(kuid_t uid)
{
	struct hlist_head *hashent = uidhashentry(uid);
	struct user_struct *up, *existing;

	spin_lock(&uidhash_lock);
	up = uid_hash_find_locked(uid, hashent);
	spin_unlock(&uidhash_lock);
	if (up)
		return up;
	if (!uid_cachep)
		return nullptr;

	auto *created = static_cast<struct user_struct *>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
	if (!created)
		return nullptr;
	created->uid = uid;
	atomic_set(&created->__count, 1);

	spin_lock(&uidhash_lock);
	existing = uid_hash_find_locked(uid, hashent);
	if (existing) {
		spin_unlock(&uidhash_lock);
		key_put(created->uid_keyring);
		key_put(created->session_keyring);
		kmem_cache_free(uid_cachep, created);
		return existing;
	}
	hlist_add_head(&created->uidhash_node, hashent);
	spin_unlock(&uidhash_lock);
	return created;
}

} // extern "C"

static int __init uid_cache_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	spin_lock(&uidhash_lock);
	hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
	spin_unlock(&uidhash_lock);
	return 0;
}
subsys_initcall(uid_cache_init);
