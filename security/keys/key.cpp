/*
 * Keys: allocation with a serial number and a charge to the owner's quota,
 * lookup by serial, references, the key-type registry, the per-user
 * accounting records, and the state changes of a key that need no keyring
 * (instantiation, negation, revocation, invalidation, expiry).
 */
#include "internal.h"
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/lockref.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/timekeeping.h>
#include <varno/wait_bit.h>

// Creates keys, finds them by number, charges them to per-user records and moves them from
// uninstantiated to positive or negative. key_alloc charges, builds and numbers a key; the
// instantiation step then fills it and may link it into a keyring prepared by __key_link_begin.
// The serial tree and the user tree each have their own spinlock, while the type list sits under a
// semaphore that a successful type lookup leaves held. Dropping the last reference frees nothing
// on the spot but schedules the collector, so a key with zero usage can still be met in the serial
// tree.
constinit struct rb_root key_serial_tree = RB_ROOT;
constinit DEFINE_SPINLOCK(key_serial_lock);
// Ordered by uid with one record per uid; key_user_lock guards the tree and the step of a record's
// usage to zero.
constinit struct rb_root key_user_tree = RB_ROOT;
constinit DEFINE_SPINLOCK(key_user_lock);

constinit struct kmem_cache *key_jar;
/* Serialises the state changes of keys under construction and the re-search before a placeholder is made. */
constinit DEFINE_MUTEX(key_construction_mutex);

namespace {
constinit LIST_HEAD(key_types_list);
constinit DECLARE_RWSEM(key_types_sem);

// This record is static, so it must not reach the kfree in key_user_put. The starting count of 3
// keeps balanced lookups and puts from bringing usage to zero.
constinit struct key_user root_key_user = {
	.node = {},
	.cons_lock = __MUTEX_INITIALIZER(root_key_user.cons_lock),
	.lock = __SPIN_LOCK_UNLOCKED(root_key_user.lock),
	.usage = ATOMIC_INIT(3),
	.nkeys = ATOMIC_INIT(0),
	.nikeys = ATOMIC_INIT(0),
	.uid = GLOBAL_ROOT_UID,
	.qnkeys = 0,
	.qnbytes = 0,
};

bool is_root_user(kuid_t uid)
{
	return uid_eq(uid, GLOBAL_ROOT_UID);
}

// The limits are read afresh at each charge, so a changed sysctl applies to the next charge and
// leaves existing ones alone.
unsigned maxkeys_of(kuid_t uid)
{
	return is_root_user(uid) ? key_quota_root_maxkeys : key_quota_maxkeys;
}

unsigned maxbytes_of(kuid_t uid)
{
	return is_root_user(uid) ? key_quota_root_maxbytes : key_quota_maxbytes;
}

// The result carries no reference. The caller must raise usage before it drops key_user_lock, or a
// final key_user_put could free the record.
struct key_user *find_user_locked(kuid_t uid)
{
	lockdep_assert_held(&key_user_lock);
	struct rb_node *n = key_user_tree.rb_node;
	while (n) {
		struct key_user *user = rb_entry(n, struct key_user, node);
		if (uid_lt(uid, user->uid))
			n = n->rb_left;
		else if (uid_lt(user->uid, uid))
			n = n->rb_right;
		else
			return user;
	}
	return nullptr;
}

// Expects that no record with this uid is in the tree: an equal uid would simply go to the right
// and make a duplicate. key_user_lookup ensures this by searching under the same hold of the lock.
void insert_user_locked(struct key_user *candidate)
{
	lockdep_assert_held(&key_user_lock);
	struct rb_node **p = &key_user_tree.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		if (uid_lt(candidate->uid, rb_entry(parent, struct key_user, node)->uid))
			p = &parent->rb_left;
		else
			p = &parent->rb_right;
	}
	rb_link_node(&candidate->node, parent, p);
	rb_insert_color(&candidate->node, &key_user_tree);
}

/* Gives the key a free serial number of at least 3 and puts it in the tree. */
void key_alloc_serial(struct key *key)
{
	// Runs before the lock is taken. A draw of 5 becomes 2 and is refused, a draw of 6 becomes 3
	// and is accepted.
	do {
		get_random_bytes(&key->serial, sizeof(key->serial));
		key->serial >>= 1; /* negative numbers are not permitted */
	} while (key->serial < 3);

	// Search and insertion share one hold of the lock, so two new keys cannot settle on the same
	// number.
	SpinLock guard(key_serial_lock);
// Starts from the root again after a change of number, because the slot found for the old number
// need not fit the new one.
attempt_insertion:
	struct rb_node *parent = nullptr, **p = &key_serial_tree.rb_node;
	struct key *xkey = nullptr;
	while (*p) {
		parent = *p;
		xkey = rb_entry(parent, struct key, serial_node);
		if (key->serial < xkey->serial)
			p = &(*p)->rb_left;
		else if (key->serial > xkey->serial)
			p = &(*p)->rb_right;
		else
			goto serial_exists;
	}
	rb_link_node(&key->serial_node, parent, p);
	rb_insert_color(&key->serial_node, &key_serial_tree);
	return;

serial_exists:
	/* The number is taken: walk up from it to the first gap. */
	for (;;) {
		/* Past the largest positive number the walk starts again at 3 (no signed overflow). */
		if (key->serial == S32_MAX) {
			key->serial = 3;
			goto attempt_insertion;
		}
		// Example with 7, 8 and 10 taken and 7 drawn: 8 equals the next node, so the walk goes on;
		// 9 is below 10, so the descent runs again and inserts 9. Having no next node means the
		// number is free.
		key->serial++;
		parent = rb_next(parent);
		if (!parent)
			goto attempt_insertion;
		xkey = rb_entry(parent, struct key, serial_node);
		if (key->serial < xkey->serial)
			goto attempt_insertion;
	}
}

} // namespace

/* Charges one key of charge bytes to user; -EDQUOT over the limit unless overrun is allowed. */
int charge_quota(struct key_user *user, kuid_t uid, unsigned charge, bool overrun)
{
	SpinLock guard(user->lock);
	if (!overrun) {
		// Both limits are exclusive: with maxkeys at 200 a user holding 198 keys gets one more,
		// and the next request is refused. The third test catches a byte sum that wraps round.
		if ((unsigned)user->qnkeys + 1 >= maxkeys_of(uid) ||
		    (unsigned)user->qnbytes + charge >= maxbytes_of(uid) ||
		    (unsigned)user->qnbytes + charge < (unsigned)user->qnbytes)
			return -EDQUOT;
	}
	// An allowed overrun is counted as well, so that the later uncharge balances.
	user->qnkeys++;
	user->qnbytes += charge;
	return 0;
}

// The amount must equal what was charged, which is why a key carries its current charge in
// quotalen.
void uncharge_quota(struct key_user *user, unsigned charge)
{
	SpinLock guard(user->lock);
	user->qnkeys--;
	user->qnbytes -= charge;
}

extern "C" {

constinit unsigned key_quota_root_maxkeys = 1000000;
constinit unsigned key_quota_root_maxbytes = 25000000;
constinit unsigned key_quota_maxkeys = 200;
constinit unsigned key_quota_maxbytes = 20000;

// Finds or creates the record for uid. The caller gets a reference to drop with key_user_put, or
// null when memory runs out.
struct key_user *key_user_lookup(kuid_t uid)
{
	struct key_user *candidate = nullptr, *user;

	/* Explicit calls: the lock is dropped to allocate and taken again. */
	for (;;) {
		spin_lock(&key_user_lock);
		user = find_user_locked(uid);
		if (user) {
			atomic_inc(&user->usage);
			spin_unlock(&key_user_lock);
			// Another caller may have inserted the same uid while the lock was dropped; the spare
			// record is then discarded. On the first pass candidate is null, which kfree accepts.
			kfree(candidate);
			return user;
		}
		if (candidate)
			break;
		/* Allocated with the lock dropped: the search runs again after. */
		spin_unlock(&key_user_lock);
		candidate = static_cast<struct key_user *>(kzalloc(sizeof(*candidate), GFP_KERNEL));
		if (!candidate)
			return nullptr;
	}
	// The single reference is the caller's. The tree holds none, so the last put takes the record
	// out.
	atomic_set(&candidate->usage, 1);
	atomic_set(&candidate->nkeys, 0);
	atomic_set(&candidate->nikeys, 0);
	candidate->uid = uid;
	spin_lock_init(&candidate->lock);
	mutex_init(&candidate->cons_lock);
	insert_user_locked(candidate);
	spin_unlock(&key_user_lock);
	return candidate;
}

void key_user_put(struct key_user *user)
{
	// The lock is taken exactly when the count falls to zero, so no lookup can pick the record up
	// between the last drop and the erase.
	if (atomic_dec_and_lock(&user->usage, &key_user_lock)) {
		rb_erase(&user->node, &key_user_tree);
		spin_unlock(&key_user_lock);
		kfree(user);
	}
}

// Returns a key with usage 1 that is not yet instantiated and that holds a reference to its user
// record. Failures unwind through the labels in reverse order of the steps.
struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid, const struct cred *cred,
		      key_perm_t perm, unsigned long flags, key_restrict_link_func_t restrict_link)
{
	struct key_user *user;
	struct key *key;
	int ret;

	if (!desc || !*desc)
		return static_cast<struct key *>(ERR_PTR(-EINVAL));
	if (type->vet_description) {
		ret = type->vet_description(desc);
		if (ret < 0)
			return static_cast<struct key *>(ERR_PTR(ret));
	}

	size_t desclen = strlen(desc);
	// The charge covers the description, its terminator and the type's default data length: "abc"
	// with a default of 16 costs 3 + 1 + 16 = 20 bytes.
	unsigned quotalen = (unsigned)(desclen + 1 + type->def_datalen);

	user = key_user_lookup(uid);
	if (!user)
		return static_cast<struct key *>(ERR_PTR(-ENOMEM));

	// Remembered for the unwinding, which must return quota only if it was taken.
	bool charged = !(flags & KEY_ALLOC_NOT_IN_QUOTA);
	if (charged) {
		ret = charge_quota(user, uid, quotalen, flags & KEY_ALLOC_QUOTA_OVERRUN);
		if (ret)
			goto no_quota;
	}

	ret = -ENOMEM;
	key = static_cast<struct key *>(kmem_cache_zalloc(key_jar, GFP_KERNEL));
	if (!key)
		goto no_memory;
	key->index_key.desc_len = desclen;
	// The key needs its own copy, since callers free their description after the call.
	key->description = static_cast<char *>(kmemdup(desc, desclen + 1, GFP_KERNEL));
	if (!key->description)
		goto no_description;

	atomic_set(&key->usage, 1);
	init_rwsem(&key->sem);
	key->index_key.type = type;
	key->user = user;
	key->quotalen = (unsigned short)quotalen;
	key->datalen = (unsigned short)type->def_datalen;
	key->uid = uid;
	key->gid = gid;
	key->perm = perm;
	key->restrict_link = restrict_link;
	if (charged)
		key->flags |= 1UL << KEY_FLAG_IN_QUOTA;
	if (flags & KEY_ALLOC_BUILT_IN)
		key->flags |= 1UL << KEY_FLAG_BUILTIN;
	if (flags & KEY_ALLOC_UID_KEYRING)
		key->flags |= 1UL << KEY_FLAG_UID_KEYRING;

	ret = security_key_alloc(key, cred, flags);
	if (ret < 0)
		goto security_error;

	// Numbering comes last: from then on key_lookup can find the key from another thread, so its
	// fields must already be set. No later step can fail, so the unwinding never has to take a key
	// out of the tree.
	atomic_inc(&user->nkeys);
	key_alloc_serial(key);
	return key;

security_error:
	kfree(key->description);
no_description:
	kmem_cache_free(key_jar, key);
no_memory:
	if (charged)
		uncharge_quota(user, quotalen);
no_quota:
	key_user_put(user);
	return static_cast<struct key *>(ERR_PTR(ret));
}
EXPORT_SYMBOL(key_alloc);

// Moves the charge by the difference between the new and the old data length. Going from 16 to 40
// charges 24 more bytes; going from 40 to 10 gives 30 back with no limit check. On -EDQUOT the key
// is unchanged.
int key_payload_reserve(struct key *key, size_t datalen)
{
	int delta = (int)datalen - key->datalen;

	if (delta != 0 && test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
		unsigned maxbytes = maxbytes_of(key->user->uid);
		SpinLock guard(key->user->lock);
		if (delta > 0 && ((unsigned)key->user->qnbytes + delta >= maxbytes ||
				  (unsigned)key->user->qnbytes + delta < (unsigned)key->user->qnbytes))
			return -EDQUOT;
		key->user->qnbytes += delta;
		// Kept in step with qnbytes, because a change of owner moves exactly quotalen from one
		// record to the other.
		key->quotalen = (unsigned short)(key->quotalen + delta);
	}
	key->datalen = (unsigned short)datalen;
	return 0;
}
EXPORT_SYMBOL(key_payload_reserve);

struct key *key_get(struct key *key)
{
	if (key)
		atomic_inc(&key->usage);
	return key;
}

// Accepts null. The last drop leaves the teardown to the collector, so the caller must not touch
// the key afterwards.
void key_put(struct key *key)
{
	if (key && atomic_dec_and_test(&key->usage))
		key_schedule_gc(0);
}
EXPORT_SYMBOL(key_put);

// Checks neither rights nor validity, so a revoked or expired key is found too. The reference is
// taken under the lock and belongs to the caller.
struct key *key_lookup(key_serial_t id)
{
	SpinLock guard(key_serial_lock);
	struct rb_node *n = key_serial_tree.rb_node;

	while (n) {
		struct key *key = rb_entry(n, struct key, serial_node);
		if (id < key->serial) {
			n = n->rb_left;
		} else if (id > key->serial) {
			n = n->rb_right;
		} else {
			/* A key nobody references any more is the collector's. */
			if (!atomic_inc_not_zero(&key->usage))
				break;
			return key;
		}
	}
	return static_cast<struct key *>(ERR_PTR(-ENOKEY));
}

// Names are unique in the registry. The list is threaded through ktype itself, so the structure
// must stay in place until it is unregistered.
int register_key_type(struct key_type *ktype)
{
	struct key_type *p;

	down_write(&key_types_sem);
	list_for_each_entry(p, &key_types_list, link) {
		if (strcmp(p->name, ktype->name) == 0) {
			up_write(&key_types_sem);
			return -EEXIST;
		}
	}
	list_add(&ktype->link, &key_types_list);
	pr_notice("Key type %s registered\n", ktype->name);
	up_write(&key_types_sem);
	return 0;
}
EXPORT_SYMBOL(register_key_type);

/* The semaphore is downgraded, not dropped, while the collector strips the type's keys. */
void unregister_key_type(struct key_type *ktype)
{
	// Waits for every holder of a looked-up type, so nobody is still creating a key of this type
	// when it leaves the list. After the downgrade, registration stays shut out until the
	// collector has finished.
	down_write(&key_types_sem);
	list_del_init(&ktype->link);
	downgrade_write(&key_types_sem);
	key_gc_keytype(ktype);
	pr_notice("Key type %s unregistered\n", ktype->name);
	up_read(&key_types_sem);
}
EXPORT_SYMBOL(unregister_key_type);

/* On success the registry stays held for reading until key_type_put. */
struct key_type *key_type_lookup(const char *type)
{
	struct key_type *ktype;

	down_read(&key_types_sem);
	list_for_each_entry(ktype, &key_types_list, link) {
		if (strcmp(ktype->name, type) == 0)
			return ktype;
	}
	// A failed lookup releases the semaphore itself, so key_type_put must follow a successful one
	// only.
	up_read(&key_types_sem);
	return static_cast<struct key_type *>(ERR_PTR(-ENOKEY));
}

// The argument plays no part: one semaphore covers all types.
void key_type_put(struct key_type *ktype)
{
	up_read(&key_types_sem);
}

// Reserves quota first, so that on failure the payload still belongs to prep and is left for
// free_preparse.
int generic_key_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	int ret = key_payload_reserve(key, prep->quotalen);

	if (ret == 0) {
		// Publishes the pointer with the ordering RCU readers need to see the data behind it
		// complete.
		rcu_assign_pointer(key->payload.rcu_data0, prep->payload.data[0]);
		key->payload.data[1] = prep->payload.data[1];
		key->payload.data[2] = prep->payload.data[2];
		key->payload.data[3] = prep->payload.data[3];
		// Ownership has moved to the key. Clearing prep keeps the later free_preparse from
		// releasing the same data.
		prep->payload.data[0] = nullptr;
		prep->payload.data[1] = nullptr;
		prep->payload.data[2] = nullptr;
		prep->payload.data[3] = nullptr;
	}
	return ret;
}
EXPORT_SYMBOL(generic_key_instantiate);

/* ---- state changes ---- */

namespace {

// Sets the defaults a type's preparse may override; TIME64_MAX stands for no expiry.
void prepare_payload(struct key_preparsed_payload *prep, struct key_type *type, const void *data, size_t datalen)
{
	prep->data = data;
	prep->datalen = datalen;
	prep->quotalen = type->def_datalen;
	prep->expiry = TIME64_MAX;
}

/*
 * The common instantiation step, under the construction mutex: 0, -EBUSY
 * for a key that is no longer uninstantiated, or the type's error. With a
 * keyring, the link the caller began (*edit) is made in the same step.
 * *awaken tells whether the key was under construction: its waiters are
 * woken, and the authorisation key revoked, by the caller once every lock
 * is released (an authorisation key's sem is of the same kind as the
 * keyring's, which the caller holds).
 */
int __key_instantiate_and_link(struct key *key, struct key_preparsed_payload *prep, struct key *keyring,
			       struct assoc_array_edit **edit, bool *awaken)
{
	MutexGuard guard(key_construction_mutex);
	*awaken = false;
	// Tested under the mutex, so of two racing callers one completes the key and the other gets
	// -EBUSY.
	if (key->state != KEY_IS_UNINSTANTIATED)
		return -EBUSY;
	int ret = key->index_key.type->instantiate(key, prep);
	if (ret)
		return ret;
	atomic_inc(&key->user->nikeys);
	// The release order makes the payload visible before the positive state to a reader that loads
	// the state with acquire.
	__atomic_store_n(&key->state, (short)KEY_IS_POSITIVE, __ATOMIC_RELEASE);
	*awaken = test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);
	if (keyring) {
		// A kept keyring passes the mark on to a key instantiated into it, which the keyctl
		// commands then refuse to revoke or invalidate.
		if (test_bit(KEY_FLAG_KEEP, &keyring->flags))
			set_bit(KEY_FLAG_KEEP, &key->flags);
		__key_link(key, edit);
	}
	if (prep->expiry != TIME64_MAX) {
		key->expiry = prep->expiry;
		// The collector is asked to come key_gc_delay seconds after the expiry: 1000 with a delay
		// of 300 gives 1300.
		key_schedule_gc(prep->expiry + key_gc_delay);
	}
	return 0;
}

/* What follows a completed construction, outside every lock. */
void finish_construction(struct key *key, struct key *authkey, bool done, bool awaken)
{
	// A failed attempt leaves the authorisation key in force, so its holder can try again.
	if (done && authkey)
		key_revoke(authkey);
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
}

} // namespace

// Parses the data before taking any lock, then checks the restriction and begins the link before
// the key changes. If the restriction or the begin fails, no __key_link_end is due and just the
// parsed data is released.
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
			     struct key *authkey)
{
	struct key_preparsed_payload prep = {};
	struct key_type *type = key->index_key.type;
	struct assoc_array_edit *edit = nullptr;
	bool awaken = false;
	int ret;

	prepare_payload(&prep, type, data, datalen);
	if (type->preparse) {
		ret = type->preparse(&prep);
		if (ret < 0)
			return ret;
	}
	ret = 0;
	if (keyring) {
		if (keyring->restrict_link)
			ret = keyring->restrict_link(keyring, type, &prep.payload);
		if (ret == 0)
			ret = __key_link_begin(keyring, &key->index_key, &edit);
		if (ret < 0)
			goto out;
	}
	ret = __key_instantiate_and_link(key, &prep, keyring, &edit, &awaken);
	if (keyring)
		__key_link_end(keyring, &key->index_key, edit);
	finish_construction(key, authkey, ret == 0, awaken);
out:
	if (type->preparse)
		type->free_preparse(&prep);
	return ret;
}
EXPORT_SYMBOL(key_instantiate_and_link);

int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
			struct key *authkey)
{
	struct assoc_array_edit *edit = nullptr;
	int link_ret = 0, ret = 0;
	bool awaken = false;

	if (keyring) {
		// A restricted keyring refuses before the key is touched, so the key stays under
		// construction.
		if (keyring->restrict_link)
			return -EPERM;
		// A failure here does not stop the rejection: the key still turns negative and its waiters
		// are released. The link error is returned at the end if the rejection itself succeeded.
		link_ret = __key_link_begin(keyring, &key->index_key, &edit);
	}
	{
		MutexGuard guard(key_construction_mutex);
		if (key->state != KEY_IS_UNINSTANTIATED) {
			ret = -EBUSY;
		} else {
			atomic_inc(&key->user->nikeys);
			// The state holds the negated error, so error 5 is stored as -5, and keyctl_read_key
			// later returns that value as its result.
			__atomic_store_n(&key->state, (short)-(int)error, __ATOMIC_RELEASE);
			key->expiry = ktime_get_real_seconds() + timeout;
			key_schedule_gc(key->expiry + key_gc_delay);
			awaken = test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);
			if (keyring && link_ret == 0)
				__key_link(key, &edit);
		}
	}
	if (keyring && link_ret == 0)
		__key_link_end(keyring, &key->index_key, edit);
	finish_construction(key, authkey, ret == 0, awaken);
	return ret ? ret : link_ret;
}
EXPORT_SYMBOL(key_reject_and_link);

namespace {

/* Updates a key the caller may write: -EOPNOTSUPP for a type without update. */
int update_key(key_ref_t key_ref, struct key_preparsed_payload *prep)
{
	struct key *key = key_ref_to_ptr(key_ref);
	// Needed here too, because key_create_or_update arrives having checked only the keyring.
	int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);

	if (ret < 0)
		return ret;
	down_write(&key->sem);
	// Runs with sem held for writing, which shuts out keyctl_read_key. Success makes the key
	// positive whatever its state was.
	ret = key->index_key.type->update(key, prep);
	if (ret == 0)
		__atomic_store_n(&key->state, (short)KEY_IS_POSITIVE, __ATOMIC_RELEASE);
	up_write(&key->sem);
	return ret;
}

} // namespace

int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
	struct key *key = key_ref_to_ptr(key_ref);
	struct key_type *type = key->index_key.type;
	struct key_preparsed_payload prep = {};
	// Checked before the payload is parsed, so a caller without the right causes no parsing.
	int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);

	if (ret < 0)
		return ret;
	if (!type->update)
		return -EOPNOTSUPP;
	prepare_payload(&prep, type, payload, plen);
	if (type->preparse) {
		ret = type->preparse(&prep);
		if (ret < 0)
			return ret;
	}
	ret = update_key(key_ref, &prep);
	if (type->preparse)
		type->free_preparse(&prep);
	return ret;
}
EXPORT_SYMBOL(key_update);

// Updates a matching key in the keyring or creates and links a new one. The type registry stays
// held for reading throughout, and the returned key carries a reference the caller must drop.
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type_name, const char *description,
			       const void *payload, size_t plen, key_perm_t perm, unsigned long flags)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref), *key;
	struct key_preparsed_payload prep = {};
	struct keyring_index_key index_key = {};
	struct assoc_array_edit *edit = nullptr;
	key_restrict_link_func_t restrict_link = nullptr;
	key_ref_t key_ref;
	int ret;

	struct key_type *type = key_type_lookup(type_name);
	if (IS_ERR(type))
		return (key_ref_t)ERR_PTR(-ENODEV);

	key_ref = (key_ref_t)ERR_PTR(-EINVAL);
	if (!type->instantiate || (!description && !type->preparse))
		goto error_put_type;
	if (!(flags & KEY_ALLOC_BYPASS_RESTRICTION))
		restrict_link = keyring->restrict_link;
	key_ref = (key_ref_t)ERR_PTR(-ENOTDIR);
	if (keyring->index_key.type != &key_type_keyring)
		goto error_put_type;

	prepare_payload(&prep, type, payload, plen);
	if (type->preparse) {
		ret = type->preparse(&prep);
		if (ret < 0) {
			key_ref = (key_ref_t)ERR_PTR(ret);
			goto error_put_type;
		}
		// This description is supplied by prep, so prep may be released only after key_alloc has
		// made its copy.
		if (!description)
			description = prep.description;
		key_ref = (key_ref_t)ERR_PTR(-EINVAL);
		if (!description)
			goto error_free_prep;
	}
	if (restrict_link) {
		ret = restrict_link(keyring, type, &prep.payload);
		if (ret < 0) {
			key_ref = (key_ref_t)ERR_PTR(ret);
			goto error_free_prep;
		}
	}
	index_key.type = type;
	index_key.description = description;
	index_key.desc_len = strlen(description);
	/* The keyring stays locked from here to the link, so that no other caller adds the same key meanwhile. */
	ret = __key_link_begin(keyring, &index_key, &edit);
	if (ret < 0) {
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto error_free_prep;
	}
	ret = key_task_permission(keyring_ref, current_cred(), KEY_NEED_WRITE);
	if (ret < 0) {
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto error_link_end;
	}

	if (type->update) {
		struct key *found = find_key_to_update(keyring, type, description);
		if (found) {
			// The link is ended before the wait and the update, so the keyring is not held while
			// another task finishes the key. The exit then skips error_link_end, which would end
			// it twice.
			__key_link_end(keyring, &index_key, edit);
			key_ref = make_key_ref(found, is_key_possessed(keyring_ref));
			ret = 0;
			if (test_bit(KEY_FLAG_USER_CONSTRUCT, &found->flags))
				ret = wait_for_key_construction(found, true);
			if (ret == 0)
				ret = update_key(key_ref, &prep);
			if (ret < 0) {
				// On success the reference from find_key_to_update passes to the caller; on
				// failure it is dropped here.
				key_put(found);
				key_ref = (key_ref_t)ERR_PTR(ret);
			}
			goto error_free_prep;
		}
	}

	// By default possessors get the working rights, with read and write added if the type supports
	// them, while the owner as such may just view the key.
	if (perm == KEY_PERM_UNDEF) {
		perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
		if (type->read)
			perm |= KEY_POS_READ;
		if (type == &key_type_keyring || type->update)
			perm |= KEY_POS_WRITE;
	}
	key = key_alloc(type, description, current_fsuid(), current_fsgid(), current_cred(), perm, flags, nullptr);
	if (IS_ERR(key)) {
		key_ref = (key_ref_t)key;
		goto error_link_end;
	}
	{
		// key_alloc does not set the construction flag, so the result needs no wake-up.
		bool awaken;
		ret = __key_instantiate_and_link(key, &prep, keyring, &edit, &awaken);
		if (ret < 0) {
			key_put(key);
			key_ref = (key_ref_t)ERR_PTR(ret);
			goto error_link_end;
		}
	}
	key_ref = make_key_ref(key, is_key_possessed(keyring_ref));

error_link_end:
	__key_link_end(keyring, &index_key, edit);
error_free_prep:
	if (type->preparse)
		type->free_preparse(&prep);
error_put_type:
	if (!IS_ERR(type))
		key_type_put(type);
	return key_ref;
}
EXPORT_SYMBOL(key_create_or_update);

void key_revoke(struct key *key)
{
	down_write(&key->sem);
	if (!test_and_set_bit(KEY_FLAG_REVOKED, &key->flags) && key->index_key.type->revoke)
		key->index_key.type->revoke(key);
	time64_t now = ktime_get_real_seconds();
	// The time moves only to an earlier moment, so a second revocation does not postpone
	// collection. The type's hook likewise runs once.
	if (key->revoked_at == 0 || key->revoked_at > now) {
		key->revoked_at = now;
		key_schedule_gc(now + key_gc_delay);
	}
	up_write(&key->sem);
}
EXPORT_SYMBOL(key_revoke);

void key_invalidate(struct key *key)
{
	// A quick exit without the lock; the atomic test below decides who schedules the collector.
	if (test_bit(KEY_FLAG_INVALIDATED, &key->flags))
		return;
	down_write(&key->sem);
	if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &key->flags))
		key_schedule_gc_links();
	up_write(&key->sem);
}
EXPORT_SYMBOL(key_invalidate);

// A timeout of 0 removes the expiry; otherwise it counts in seconds from now.
void key_set_timeout(struct key *key, unsigned timeout)
{
	time64_t expiry = 0;

	down_write(&key->sem);
	if (timeout > 0)
		expiry = ktime_get_real_seconds() + timeout;
	key->expiry = expiry;
	key_schedule_gc(key->expiry + key_gc_delay);
	up_write(&key->sem);
}
EXPORT_SYMBOL(key_set_timeout);

// Takes no lock, so callers that need the answer to last must hold sem. Invalidation outranks
// revocation, and revocation outranks expiry. A key with expiry 1000 is already expired when the
// clock reads 1000.
int key_validate(const struct key *key)
{
	unsigned long flags = READ_ONCE(key->flags);
	time64_t expiry = key->expiry;

	if (flags & (1UL << KEY_FLAG_INVALIDATED))
		return -ENOKEY;
	if (flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_DEAD)))
		return -EKEYREVOKED;
	if (expiry && ktime_get_real_seconds() >= expiry)
		return -EKEYEXPIRED;
	return 0;
}
EXPORT_SYMBOL(key_validate);

/* The type a key takes once its own type is gone. */
constinit struct key_type key_type_dead = {
	.name = ".dead",
};

void __init key_init(void)
{
	// SLAB_PANIC stops the boot on failure, which is why the result is not tested.
	key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

	list_add_tail(&key_type_keyring.link, &key_types_list);
	list_add_tail(&key_type_dead.link, &key_types_list);
	list_add_tail(&key_type_user.link, &key_types_list);
	list_add_tail(&key_type_logon.link, &key_types_list);

	// The tree is still empty, so the static record is linked straight in as its root. This must
	// precede the first lookup of the root uid, which would otherwise allocate a second record.
	rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
	rb_insert_color(&root_key_user.node, &key_user_tree);
}

} // extern "C"

/* ---- /proc/sys/kernel/keys ---- */

namespace {

constinit unsigned key_quota_min = 1;
// The largest signed 32-bit value, since proc_dointvec_minmax handles the variables as int.
constinit unsigned key_quota_max = 2147483647;
constinit unsigned key_gc_delay_min = 0;

constinit struct ctl_table key_sysctls[] = {
	{ .procname = "maxkeys", .data = &key_quota_maxkeys, .maxlen = sizeof(unsigned), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &key_quota_min, .extra2 = &key_quota_max },
	{ .procname = "maxbytes", .data = &key_quota_maxbytes, .maxlen = sizeof(unsigned), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &key_quota_min, .extra2 = &key_quota_max },
	{ .procname = "root_maxkeys", .data = &key_quota_root_maxkeys, .maxlen = sizeof(unsigned), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &key_quota_min, .extra2 = &key_quota_max },
	{ .procname = "root_maxbytes", .data = &key_quota_root_maxbytes, .maxlen = sizeof(unsigned), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &key_quota_min, .extra2 = &key_quota_max },
	{ .procname = "gc_delay", .data = &key_gc_delay, .maxlen = sizeof(unsigned), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &key_gc_delay_min, .extra2 = &key_quota_max },
	{},
};

} // namespace

static int __init key_sysctl_init(void)
{
	return register_sysctl("kernel/keys", key_sysctls) ? 0 : -ENOMEM;
}
subsys_initcall(key_sysctl_init);
