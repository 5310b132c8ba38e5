/*
 * Keys without keyrings: quotas and serial numbers at allocation, the
 * "user" and "logon" types through instantiation, update, revocation and
 * reading, negative keys and expiry, the type registry, and the collector
 * freeing unreferenced keys and retiring the keys of an unregistered type;
 * key requests constructed by a type's own actor.
 */
#include "../../security/keys/internal.h"
#include <varno/ktest.h>
#include <varno/key.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/sprintf.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/rcupdate.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

namespace {

constexpr key_perm_t ALL_RIGHTS = 0x3f3f0000;
/* keyctl commands */
constexpr int KEYCTL_CHOWN = 4, KEYCTL_DESCRIBE = 6;

struct key *alloc_for(struct key_type *type, const char *desc, uid_t uid, unsigned long flags)
{
	return key_alloc(type, desc, make_kuid(&init_user_ns, uid), make_kgid(&init_user_ns, uid), current_cred(),
			 ALL_RIGHTS, flags, nullptr);
}

/* Waits (boundedly) until the collector has freed every key of user's. */
bool collected(struct key_user *user)
{
	for (int i = 0; i < 200 && atomic_read(&user->nkeys); i++)
		msleep(10);
	return atomic_read(&user->nkeys) == 0;
}

void quotas_and_serials(struct ktest *t)
{
	constexpr uid_t UID = 4242;
	static struct key *keys[200];
	int made = 0;
	long err = 0;

	/* The 200th key of a user other than root is refused. */
	for (; made < 200; made++) {
		char desc[16];
		snprintf(desc, sizeof(desc), "k%d", made);
		struct key *k = alloc_for(&key_type_user, desc, UID, KEY_ALLOC_IN_QUOTA);
		if (IS_ERR(k)) {
			err = PTR_ERR(k);
			break;
		}
		keys[made] = k;
	}
	KTEST_EXPECT_EQ(t, made, 199);
	KTEST_EXPECT_EQ(t, err, (long)-EDQUOT);

	/* Serial numbers: at least 3, all different, each found by lookup. */
	bool distinct = true, found = true, large = true;
	for (int i = 0; i < made; i++) {
		large &= keys[i]->serial >= 3;
		for (int j = 0; j < i; j++)
			distinct &= keys[i]->serial != keys[j]->serial;
		struct key *k = key_lookup(keys[i]->serial);
		found &= k == keys[i];
		if (!IS_ERR(k))
			key_put(k);
	}
	KTEST_EXPECT(t, large);
	KTEST_EXPECT(t, distinct);
	KTEST_EXPECT(t, found);

	/* Keys outside the quota are never refused. */
	struct key *free_key = alloc_for(&key_type_user, "free", UID, KEY_ALLOC_NOT_IN_QUOTA);
	KTEST_EXPECT(t, !IS_ERR(free_key));

	struct key_user *user = key_user_lookup(make_kuid(&init_user_ns, UID));
	KTEST_ASSERT(t, user);
	KTEST_EXPECT_EQ(t, user->qnkeys, 199);
	KTEST_EXPECT_EQ(t, atomic_read(&user->nkeys), 200);

	/* A dropped key is gone for lookups at once, and the collector frees it. */
	key_serial_t serial = keys[0]->serial;
	for (int i = 0; i < made; i++)
		key_put(keys[i]);
	if (!IS_ERR(free_key))
		key_put(free_key);
	KTEST_EXPECT_EQ(t, PTR_ERR(key_lookup(serial)), (long)-ENOKEY);
	KTEST_EXPECT(t, collected(user));
	KTEST_EXPECT_EQ(t, user->qnkeys, 0);
	KTEST_EXPECT_EQ(t, user->qnbytes, 0);

	/* Bytes: a charge that would reach the limit is refused ("abcd" charges 5). */
	unsigned saved = key_quota_maxbytes;
	key_quota_maxbytes = 10;
	struct key *a = alloc_for(&key_type_user, "abcd", UID, KEY_ALLOC_IN_QUOTA);
	struct key *b = alloc_for(&key_type_user, "efgh", UID, KEY_ALLOC_IN_QUOTA);
	struct key *c = alloc_for(&key_type_user, "ijkl", UID, KEY_ALLOC_QUOTA_OVERRUN);
	key_quota_maxbytes = saved;
	KTEST_EXPECT(t, !IS_ERR(a));
	KTEST_EXPECT_EQ(t, PTR_ERR(b), (long)-EDQUOT);
	KTEST_EXPECT(t, !IS_ERR(c));
	KTEST_EXPECT_EQ(t, user->qnbytes, 10);
	struct key *kept[] = { a, c };
	for (struct key *k : kept)
		if (!IS_ERR(k))
			key_put(k);
	KTEST_EXPECT(t, collected(user));
	key_user_put(user);

	/* Descriptions. */
	KTEST_EXPECT_EQ(t, PTR_ERR(alloc_for(&key_type_user, "", UID, 0)), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(alloc_for(&key_type_user, nullptr, UID, 0)), (long)-EINVAL);
}

void user_and_logon_keys(struct ktest *t)
{
	constexpr uid_t UID = 4343;
	struct key_user *user = key_user_lookup(make_kuid(&init_user_ns, UID));
	KTEST_ASSERT(t, user);

	/* Logon descriptions name a service. */
	static const struct {
		const char *desc;
		long want;
	} logons[] = {
		{ "ab:c", 0 },
		{ ":abc", -EINVAL },
		{ "abc", -EINVAL },
	};
	for (const auto &l : logons) {
		struct key *k = alloc_for(&key_type_logon, l.desc, UID, 0);
		KTEST_EXPECT_EQ(t, IS_ERR(k) ? PTR_ERR(k) : 0, l.want);
		if (!IS_ERR(k))
			key_put(k);
	}
	KTEST_EXPECT(t, collected(user));

	struct key *k = alloc_for(&key_type_user, "greeting", UID, 0);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, user->qnbytes, 9);

	/* Payload sizes: 1 to 32767 bytes. */
	char *big = static_cast<char *>(kzalloc(32768, GFP_KERNEL));
	KTEST_ASSERT(t, big);
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, big, 32768, nullptr, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, "", 0, nullptr, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, k->state, 0);
	kfree(big);

	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, "hello", 5, nullptr, nullptr), 0);
	KTEST_EXPECT(t, key_is_positive(k));
	KTEST_EXPECT_EQ(t, k->datalen, 5u);
	KTEST_EXPECT_EQ(t, user->qnbytes, 9 + 5);
	KTEST_EXPECT_EQ(t, atomic_read(&user->nikeys), 1);
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, "again", 5, nullptr, nullptr), -EBUSY);

	/* Reading back: the length always, as much as fits into the buffer. */
	char buf[8] = {};
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	long n = key_type_user.read(k, nullptr, 0);
	long m = key_type_user.read(k, buf, 3);
	set_fs(old_fs);
	KTEST_EXPECT_EQ(t, n, 5);
	KTEST_EXPECT_EQ(t, m, 5);
	KTEST_EXPECT(t, !memcmp(buf, "hel", 3) && buf[3] == 0);
	KTEST_EXPECT(t, key_type_logon.read == nullptr);

	/* Revoked: the payload goes, and with it its charge. */
	KTEST_EXPECT_EQ(t, key_validate(k), 0);
	key_revoke(k);
	KTEST_EXPECT_EQ(t, key_validate(k), -EKEYREVOKED);
	KTEST_EXPECT_EQ(t, user->qnbytes, 9);
	KTEST_EXPECT(t, k->payload.data[0] == nullptr);
	key_put(k);

	/* Negative keys, and expiry. */
	k = alloc_for(&key_type_user, "absent", UID, 0);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, key_reject_and_link(k, 60, ENOKEY, nullptr, nullptr), 0);
	KTEST_EXPECT(t, key_is_negative(k));
	KTEST_EXPECT_EQ(t, k->state, -ENOKEY);
	KTEST_EXPECT_EQ(t, key_reject_and_link(k, 60, ENOKEY, nullptr, nullptr), -EBUSY);
	KTEST_EXPECT(t, k->expiry >= ktime_get_real_seconds() + 59);
	key_set_timeout(k, 0);
	KTEST_EXPECT_EQ(t, k->expiry, 0);
	KTEST_EXPECT_EQ(t, key_validate(k), 0);
	k->expiry = ktime_get_real_seconds() - 1;
	KTEST_EXPECT_EQ(t, key_validate(k), -EKEYEXPIRED);
	key_invalidate(k);
	KTEST_EXPECT_EQ(t, key_validate(k), -ENOKEY);
	key_put(k);

	KTEST_EXPECT(t, collected(user));
	KTEST_EXPECT_EQ(t, atomic_read(&user->nikeys), 0);
	KTEST_EXPECT_EQ(t, user->qnbytes, 0);
	key_user_put(user);
}


/*
 * The line proc_keys_show writes for key (empty when the reader may not
 * view it); the reader is the opener of file, or this task without one.
 */
const char *keys_line(struct key *key, char *buf, size_t size, struct file *file = nullptr)
{
	struct seq_file m = {};
	m.file = file;
	m.buf = buf;
	m.size = size;
	proc_keys_show(&m, &key->serial_node);
	buf[m.count < size ? m.count : size - 1] = '\0';
	return buf;
}

void proc_files(struct ktest *t)
{
	constexpr uid_t UID = 4545;
	struct key *k = key_alloc(&key_type_user, "greeting", make_kuid(&init_user_ns, UID),
				  make_kgid(&init_user_ns, UID), current_cred(), 0x3f3f0001, KEY_ALLOC_IN_QUOTA, nullptr);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, "hello", 5, nullptr, nullptr), 0);

	/* The timeout column. */
	time64_t now = ktime_get_real_seconds();
	static const struct {
		long offset; /* 0: no expiry */
		const char *column;
	} timeouts[] = {
		{ 0, "perm" },
		{ 30, " 30s" },
		{ 90, "  1m" },
		{ 2 * 3600 + 30, "  2h" },
		{ 2 * 86400 + 30, "  2d" },
		{ 8 * 86400, "  1w" },
		{ -5, "expd" },
	};
	char buf[160], want[160];
	for (const auto &c : timeouts) {
		k->expiry = c.offset ? now + c.offset : 0;
		keys_line(k, buf, sizeof(buf));
		snprintf(want, sizeof(want), "%08x I--Q---     1 %s 3f3f0001  4545  4545 user      greeting: 5\n",
			 k->serial, c.column);
		/* A second may pass between the two clock reads: " 29s" then. */
		if (c.offset == 30 && strcmp(buf, want)) {
			snprintf(want, sizeof(want),
				 "%08x I--Q---     1  29s 3f3f0001  4545  4545 user      greeting: 5\n", k->serial);
		}
		KTEST_EXPECT_STREQ(t, buf, want);
	}

	/* An update ends the timeout: the column shows "perm" again. */
	k->expiry = now + 90;
	KTEST_EXPECT_EQ(t, key_update(make_key_ref(k, true), "howdy", 5), 0);
	KTEST_EXPECT_EQ(t, k->expiry, 0);
	KTEST_EXPECT_EQ(t, key_validate(k), 0);
	keys_line(k, buf, sizeof(buf));
	snprintf(want, sizeof(want), "%08x I--Q---     1 perm 3f3f0001  4545  4545 user      greeting: 5\n", k->serial);
	KTEST_EXPECT_STREQ(t, buf, want);

	/* Revoked and negative keys; the description alone for a key that is not positive. */
	key_revoke(k);
	keys_line(k, buf, sizeof(buf));
	snprintf(want, sizeof(want), "%08x IR-Q---     1 perm 3f3f0001  4545  4545 user      greeting: 0\n",
		 k->serial);
	KTEST_EXPECT(t, strncmp(buf, want, 20) == 0);
	/* revoked_at shares the expiry's place: the column shows the revocation as an expiry. */
	struct key *n = key_alloc(&key_type_user, "absent", make_kuid(&init_user_ns, UID), make_kgid(&init_user_ns, UID),
				  current_cred(), 0x3f3f0001, KEY_ALLOC_IN_QUOTA, nullptr);
	KTEST_ASSERT(t, !IS_ERR(n));
	KTEST_EXPECT_EQ(t, key_reject_and_link(n, 0, ENOKEY, nullptr, nullptr), 0);
	keys_line(n, buf, sizeof(buf));
	snprintf(want, sizeof(want), "%08x I--Q-N-     1 expd 3f3f0001  4545  4545 user      absent\n", n->serial);
	KTEST_EXPECT_STREQ(t, buf, want);

	/* Without view for others, root (not the owner) does not see it. */
	k->perm = 0x3f3f0000;
	KTEST_EXPECT_STREQ(t, keys_line(k, buf, sizeof(buf)), "");

	/* The accounting record, with the ordinary limits. */
	struct key_user *user = key_user_lookup(make_kuid(&init_user_ns, UID));
	KTEST_ASSERT(t, user);
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	proc_key_users_show(&m, &user->node);
	buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = '\0';
	snprintf(want, sizeof(want), " 4545: %5d 2/2 2/%u %d/%u\n", atomic_read(&user->usage), key_quota_maxkeys,
		 user->qnbytes, key_quota_maxbytes);
	KTEST_EXPECT_STREQ(t, buf, want);
	KTEST_EXPECT_EQ(t, user->qnbytes, 9 + 7);

	key_put(k);
	key_put(n);
	KTEST_EXPECT(t, collected(user));
	key_user_put(user);
}

/*
 * A key only its possessor may view (and find): listed for a reader whose
 * own keyrings reach it, hidden otherwise.
 */
void proc_keys_possessor_view(struct ktest *t)
{
	constexpr uid_t UID = 4546;
	struct key *k = key_alloc(&key_type_user, "held", make_kuid(&init_user_ns, UID), make_kgid(&init_user_ns, UID),
				  current_cred(), KEY_POS_VIEW | KEY_POS_SEARCH, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, "x", 1, nullptr, nullptr), 0);
	struct cred *reader = prepare_creds();
	KTEST_ASSERT(t, reader);
	KTEST_EXPECT_EQ(t, install_thread_keyring_to_cred(reader), 0);
	struct key *ring = reader->thread_keyring;
	struct file file = {};
	file.f_cred = reader;
	char buf[160], want[160];
	/* Listed while linked: the link holds the second reference. */
	snprintf(want, sizeof(want), "%08x I------     2 perm 09000000  4546  4546 user      held: 1\n", k->serial);

	KTEST_EXPECT_STREQ(t, keys_line(k, buf, sizeof(buf), &file), "");
	if (ring) {
		KTEST_EXPECT_EQ(t, key_link(ring, k), 0);
		KTEST_EXPECT_STREQ(t, keys_line(k, buf, sizeof(buf), &file), want);
		/* Another reader that does not hold it still sees nothing. */
		KTEST_EXPECT_STREQ(t, keys_line(k, buf, sizeof(buf)), "");
		/* Nor does its holder once it may not search the keyring that holds it. */
		key_perm_t perm = ring->perm;
		ring->perm &= ~KEY_POS_SEARCH;
		KTEST_EXPECT_STREQ(t, keys_line(k, buf, sizeof(buf), &file), "");
		KTEST_EXPECT(t, !keyring_reaches_key(ring, ring, reader));
		ring->perm = perm;
		KTEST_EXPECT(t, keyring_reaches_key(ring, ring, reader));
		KTEST_EXPECT_EQ(t, key_unlink(ring, k), 0);
		KTEST_EXPECT_STREQ(t, keys_line(k, buf, sizeof(buf), &file), "");
	}
	abort_creds(reader);
	key_put(k);
}

constexpr key_perm_t OPEN_TO_ALL = 0x3f3f3f3f;

struct key *ring_for(const char *desc, uid_t uid, struct key *dest)
{
	return keyring_alloc(desc, make_kuid(&init_user_ns, uid), make_kgid(&init_user_ns, uid), current_cred(),
			     OPEN_TO_ALL, KEY_ALLOC_IN_QUOTA, nullptr, dest);
}

struct key *user_key_for(const char *desc, uid_t uid, const char *data)
{
	struct key *k = key_alloc(&key_type_user, desc, make_kuid(&init_user_ns, uid), make_kgid(&init_user_ns, uid),
				  current_cred(), OPEN_TO_ALL, KEY_ALLOC_IN_QUOTA, nullptr);
	if (!IS_ERR(k) && key_instantiate_and_link(k, data, strlen(data), nullptr, nullptr) < 0) {
		key_put(k);
		return static_cast<struct key *>(ERR_PTR(-EINVAL));
	}
	return k;
}

/* The serial of what keyring_search finds, or its error. */
long search_for(struct key *ring, const char *desc)
{
	key_ref_t found = keyring_search(make_key_ref(ring, true), &key_type_user, desc);
	if (IS_ERR(found))
		return PTR_ERR(found);
	struct key *k = key_ref_to_ptr(found);
	long serial = k->serial;
	key_put(k);
	return is_key_possessed(found) ? serial : -1;
}

void keyrings(struct ktest *t)
{
	constexpr uid_t UID = 4646;
	struct key_user *user = key_user_lookup(make_kuid(&init_user_ns, UID));
	KTEST_ASSERT(t, user);

	struct key *ring = ring_for("ktest_ring", UID, nullptr);
	KTEST_ASSERT(t, !IS_ERR(ring));
	struct key *a = user_key_for("a", UID, "one");
	struct key *a2 = user_key_for("a", UID, "two");
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(a2));

	/* A link costs 4 bytes; an equal index key replaces the old link at no cost. */
	KTEST_EXPECT_EQ(t, key_link(ring, a), 0);
	KTEST_EXPECT_EQ(t, ring->datalen, 4u);
	KTEST_EXPECT_EQ(t, atomic_read(&a->usage), 2);
	KTEST_EXPECT_EQ(t, key_link(ring, a2), 0);
	KTEST_EXPECT_EQ(t, ring->datalen, 4u);
	rcu_barrier(); /* the replaced link is released after a grace period */
	KTEST_EXPECT_EQ(t, atomic_read(&a->usage), 1);
	KTEST_EXPECT_EQ(t, search_for(ring, "a"), (long)a2->serial);
	KTEST_EXPECT_EQ(t, search_for(ring, "b"), (long)-EAGAIN);

	/* Nested keyrings are searched, six below the start at most. */
	struct key *chain[8];
	struct key *parent = ring;
	for (int i = 0; i < 8; i++) {
		char desc[16];
		snprintf(desc, sizeof(desc), "level%d", i);
		chain[i] = ring_for(desc, UID, parent);
		KTEST_ASSERT(t, !IS_ERR(chain[i]));
		parent = chain[i];
	}
	struct key *deep = user_key_for("deep", UID, "x");
	struct key *shallow = user_key_for("shallow", UID, "y");
	KTEST_ASSERT(t, !IS_ERR(deep) && !IS_ERR(shallow));
	KTEST_EXPECT_EQ(t, key_link(chain[5], shallow), 0);
	KTEST_EXPECT_EQ(t, key_link(chain[7], deep), 0);
	KTEST_EXPECT_EQ(t, search_for(ring, "shallow"), (long)shallow->serial);
	KTEST_EXPECT_EQ(t, search_for(ring, "deep"), (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, search_for(chain[1], "deep"), (long)deep->serial);

	/* A keyring made in a kept keyring is kept; one a restricted keyring refuses is never named. */
	set_bit(KEY_FLAG_KEEP, &chain[3]->flags);
	struct key *kept = ring_for("ktest_kept", UID, chain[3]);
	KTEST_ASSERT(t, !IS_ERR(kept));
	KTEST_EXPECT(t, test_bit(KEY_FLAG_KEEP, &kept->flags));
	clear_bit(KEY_FLAG_KEEP, &chain[3]->flags);
	KTEST_EXPECT_EQ(t, key_unlink(chain[3], kept), 0);
	key_put(kept);
	chain[3]->restrict_link = restrict_link_reject;
	KTEST_EXPECT_EQ(t, PTR_ERR(ring_for("ktest_refused", UID, chain[3])), (long)-EPERM);
	chain[3]->restrict_link = nullptr;
	KTEST_EXPECT_EQ(t, PTR_ERR(find_keyring_by_name("ktest_refused", false)), (long)-ENOKEY);

	/* Cycles are refused. */
	KTEST_EXPECT_EQ(t, key_link(chain[2], ring), -EDEADLK);
	KTEST_EXPECT_EQ(t, key_link(ring, ring), -EDEADLK);
	KTEST_EXPECT_EQ(t, key_link(a2, a), -ENOTDIR);
	/* chain[0] has seven keyrings below it: linking it anywhere is too deep to check. */
	struct key *top = ring_for("ktest_top", UID, nullptr);
	KTEST_ASSERT(t, !IS_ERR(top));
	KTEST_EXPECT_EQ(t, key_link(top, chain[0]), -ELOOP);
	KTEST_EXPECT_EQ(t, top->datalen, 0u);
	key_put(top);

	/* Revoked and negative keys are reported by the search. */
	struct key *gone = user_key_for("gone", UID, "z");
	KTEST_ASSERT(t, !IS_ERR(gone));
	KTEST_EXPECT_EQ(t, key_link(ring, gone), 0);
	key_revoke(gone);
	KTEST_EXPECT_EQ(t, search_for(ring, "gone"), (long)-EKEYREVOKED);

	/* Reading: the serials, 4 bytes each; the description with the number of links. */
	key_serial_t serials[4] = {};
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	long len = key_type_keyring.read(ring, (char *)serials, sizeof(serials));
	long odd = key_type_keyring.read(ring, (char *)serials, 3);
	set_fs(old_fs);
	KTEST_EXPECT_EQ(t, len, 12);
	KTEST_EXPECT_EQ(t, odd, (long)-EINVAL);
	bool listed = false;
	for (key_serial_t s : serials)
		listed |= s == chain[0]->serial;
	KTEST_EXPECT(t, listed);
	char buf[160];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	key_type_keyring.describe(ring, &m);
	buf[m.count] = '\0';
	KTEST_EXPECT_STREQ(t, buf, "ktest_ring: 3");

	/* Unlinking. */
	KTEST_EXPECT_EQ(t, key_unlink(ring, gone), 0);
	KTEST_EXPECT_EQ(t, key_unlink(ring, gone), -ENOENT);
	KTEST_EXPECT_EQ(t, ring->datalen, 8u);

	/* Named keyrings: found when the caller may search them. */
	struct key *named = find_keyring_by_name("ktest_ring", false);
	KTEST_EXPECT(t, named == ring);
	if (!IS_ERR(named))
		key_put(named);
	ring->perm = 0x3f3f0000;
	KTEST_EXPECT_EQ(t, PTR_ERR(find_keyring_by_name("ktest_ring", false)), (long)-ENOKEY);
	ring->perm = OPEN_TO_ALL;
	KTEST_EXPECT_EQ(t, PTR_ERR(find_keyring_by_name(nullptr, false)), (long)-EINVAL);
	/* A user keyring is found by name only by its own user (this task is uid 0's). */
	static const struct {
		uid_t owner;
		bool found;
	} uid_rings[] = { { UID, false }, { 0, true } };
	for (const auto &u : uid_rings) {
		struct key *r = keyring_alloc("ktest_uid_ring", make_kuid(&init_user_ns, u.owner), INVALID_GID,
					      current_cred(), OPEN_TO_ALL, KEY_ALLOC_UID_KEYRING | KEY_ALLOC_NOT_IN_QUOTA,
					      nullptr, nullptr);
		KTEST_ASSERT(t, !IS_ERR(r));
		struct key *f = find_keyring_by_name("ktest_uid_ring", true);
		KTEST_CASE_EQ(t, u.owner == 0 ? "own" : "another user's", f == r, u.found);
		if (!IS_ERR(f))
			key_put(f);
		key_revoke(r);
		key_put(r);
	}

	/* A restriction refuses links; a revoked keyring takes none. */
	struct key *closed = keyring_alloc("ktest_closed", make_kuid(&init_user_ns, UID), make_kgid(&init_user_ns, UID),
					   current_cred(), OPEN_TO_ALL, KEY_ALLOC_IN_QUOTA, restrict_link_reject,
					   nullptr);
	KTEST_ASSERT(t, !IS_ERR(closed));
	KTEST_EXPECT_EQ(t, key_link(closed, a2), -EPERM);
	KTEST_EXPECT_EQ(t, closed->datalen, 0u);
	key_revoke(closed);
	closed->restrict_link = nullptr;
	KTEST_EXPECT_EQ(t, key_link(closed, a2), -EKEYREVOKED);

	/* The collector strips links to invalidated keys. */
	key_invalidate(a2);
	for (int i = 0; i < 200 && ring->keys.nr_leaves_on_tree != 1; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, ring->keys.nr_leaves_on_tree, 1ul);
	/* The stripped link's 4 bytes are given back, as an unlink gives them. */
	KTEST_EXPECT_EQ(t, ring->datalen, 4u);

	/* Clearing drops every link; then everything is freed. */
	KTEST_EXPECT_EQ(t, keyring_clear(ring), 0);
	KTEST_EXPECT_EQ(t, ring->datalen, 0u);
	for (struct key *k : chain)
		key_put(k);
	struct key *rest[] = { ring, a, a2, deep, shallow, gone, closed };
	for (struct key *k : rest)
		key_put(k);
	KTEST_EXPECT(t, collected(user));
	KTEST_EXPECT_EQ(t, user->qnbytes, 0);
	key_user_put(user);
}

/*
 * A keyring with more sub-keyrings than one index node holds: every one of
 * them is searched, and a cycle through any one of them is refused.
 */
void many_sub_keyrings(struct ktest *t)
{
	constexpr uid_t UID = 4848;
	constexpr int SUBS = 72;
	struct key_user *user = key_user_lookup(make_kuid(&init_user_ns, UID));
	KTEST_ASSERT(t, user);
	struct key *top = ring_for("ktest_many", UID, nullptr);
	struct key *inner = ring_for("ktest_inner", UID, nullptr);
	struct key *needle = user_key_for("needle", UID, "x");
	KTEST_ASSERT(t, !IS_ERR(top) && !IS_ERR(inner) && !IS_ERR(needle));
	static struct key *subs[SUBS];
	int made = 0;
	for (; made < SUBS; made++) {
		char desc[16];
		snprintf(desc, sizeof(desc), "sub%d", made);
		subs[made] = ring_for(desc, UID, top);
		if (IS_ERR(subs[made]))
			break;
	}
	KTEST_ASSERT(t, made == SUBS);

	int found = 0, refused = 0;
	for (struct key *sub : subs) {
		if (key_link(sub, needle) == 0) {
			found += search_for(top, "needle") == needle->serial;
			key_unlink(sub, needle);
		}
		/* top -> sub -> inner, so inner may not take top. */
		if (key_link(sub, inner) == 0) {
			int ret = key_link(inner, top);
			refused += ret == -EDEADLK;
			if (ret == 0)
				key_unlink(inner, top);
			key_unlink(sub, inner);
		}
	}
	KTEST_EXPECT_EQ(t, found, SUBS);
	KTEST_EXPECT_EQ(t, refused, SUBS);

	for (struct key *sub : subs)
		key_put(sub);
	struct key *rest[] = { top, inner, needle };
	for (struct key *k : rest)
		key_put(k);
	KTEST_EXPECT(t, collected(user));
	KTEST_EXPECT_EQ(t, user->qnbytes, 0);
	key_user_put(user);
}

int destroyed;
void count_destroy(struct key *) { destroyed++; }

struct key_type probe_type = {
	.name = "ktest_probe",
	.def_datalen = 0,
	.vet_description = nullptr,
	.preparse = nullptr,
	.free_preparse = nullptr,
	.instantiate = [](struct key *, struct key_preparsed_payload *) { return 0; },
	.update = nullptr,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = nullptr,
	.destroy = count_destroy,
	.describe = nullptr,
	.read = nullptr,
	.request_key = nullptr,
	.link = {},
};

void type_registry(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, register_key_type(&key_type_user), -EEXIST);
	struct key_type *found = key_type_lookup("logon");
	KTEST_EXPECT(t, found == &key_type_logon);
	if (!IS_ERR(found))
		key_type_put(found);
	KTEST_EXPECT_EQ(t, PTR_ERR(key_type_lookup("no such type")), (long)-ENOKEY);

	/* A key still held when its type goes survives as ".dead", its payload destroyed once. */
	KTEST_ASSERT(t, register_key_type(&probe_type) == 0);
	struct key *k = alloc_for(&probe_type, "held", 4444, 0);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, "x", 1, nullptr, nullptr), 0);
	destroyed = 0;
	unregister_key_type(&probe_type);
	KTEST_EXPECT_EQ(t, destroyed, 1);
	KTEST_EXPECT(t, k->index_key.type == &key_type_dead);
	KTEST_EXPECT_EQ(t, k->perm, 0u);
	KTEST_EXPECT_EQ(t, key_validate(k), -EKEYREVOKED);
	KTEST_EXPECT_EQ(t, PTR_ERR(key_type_lookup("ktest_probe")), (long)-ENOKEY);
	key_put(k);
	KTEST_EXPECT_EQ(t, destroyed, 1);
}

/*
 * Construction by a type's own actor, the kernel-side path of a key
 * request: the actor sees the placeholder and its authorisation key and
 * instantiates ("ok:") or fails ("fail:").
 */
int actor_calls;
char actor_auth_desc[16];
bool actor_constructing;

int ktest_actor(void *cons_ptr, const char *op, void *aux)
{
	auto *cons = static_cast<struct key_construction *>(cons_ptr);
	struct key *key = cons->key, *authkey = cons->authkey;

	actor_calls++;
	strscpy(actor_auth_desc, authkey->description, sizeof(actor_auth_desc));
	actor_constructing = test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags) && strcmp(op, "create") == 0;
	int ret = strncmp(key->description, "ok:", 3) == 0 ? key_instantiate_and_link(key, "made", 4, nullptr, authkey)
							    : -ENOKEY;
	complete_request_key(cons, ret);
	return ret;
}

struct key_type actor_type = {
	.name = "ktest_actor",
	.def_datalen = 0,
	.vet_description = nullptr,
	.preparse = user_preparse,
	.free_preparse = user_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = nullptr,
	.match_preparse = nullptr,
	.match_free = nullptr,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
	.read = user_read,
	.request_key = ktest_actor,
	.link = {},
};

void construction_by_type_actor(struct ktest *t)
{
	KTEST_ASSERT(t, register_key_type(&actor_type) == 0);
	/* A session keyring of this thread's own, where requested keys are linked by default. */
	struct cred *new_cred = prepare_creds();
	KTEST_ASSERT(t, new_cred);
	KTEST_ASSERT(t, install_session_keyring_to_cred(new_cred, nullptr) == 0);
	new_cred->jit_keyring = 0;
	const struct cred *old = override_creds(new_cred);
	actor_calls = 0;

	struct key *k = request_key(&actor_type, "ok:1", "info");
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, actor_calls, 1);
	KTEST_EXPECT(t, actor_constructing);
	KTEST_EXPECT(t, key_is_positive(k));
	KTEST_EXPECT(t, !test_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags));
	char want[16];
	snprintf(want, sizeof(want), "%x", (unsigned)k->serial);
	KTEST_EXPECT_STREQ(t, actor_auth_desc, want);
	KTEST_EXPECT(t, keyring_reaches_key(new_cred->session_keyring, k, new_cred));

	/* Found the second time, without the actor. */
	struct key *again = request_key(&actor_type, "ok:1", "info");
	KTEST_EXPECT(t, again == k);
	KTEST_EXPECT_EQ(t, actor_calls, 1);
	if (!IS_ERR(again))
		key_put(again);

	/* A failed construction leaves a negative key the next request meets. */
	KTEST_EXPECT_EQ(t, PTR_ERR(request_key(&actor_type, "fail:1", "info")), (long)-ENOKEY);
	KTEST_EXPECT_EQ(t, actor_calls, 2);
	KTEST_EXPECT_EQ(t, PTR_ERR(request_key(&actor_type, "fail:1", "info")), (long)-ENOKEY);
	KTEST_EXPECT_EQ(t, actor_calls, 2);

	static const struct {
		struct key_type *type;
		const char *desc, *callout;
		long want;
	} refused[] = {
		{ &actor_type, "ok:2", nullptr, -ENOKEY }, /* nothing found, no call-out */
		{ &key_type_keyring, "ring", "x", -EPERM },  /* keyrings are not constructed */
	};
	for (const auto &r : refused)
		KTEST_CASE_EQ(t, r.desc, PTR_ERR(request_key(r.type, r.desc, r.callout)), r.want);
	KTEST_EXPECT_EQ(t, actor_calls, 2);

	key_put(k);
	revert_creds(old);
	put_cred(new_cred);
	unregister_key_type(&actor_type);
}

/*
 * Instantiating or rejecting into a keyring: the link is reserved first, so
 * a keyring that cannot take the key leaves it as it was (an instantiation)
 * or negative but unlinked (a rejection, which reports the link's error).
 */
void construction_into_keyrings(struct ktest *t)
{
	constexpr uid_t UID = 4747;
	struct key_user *user = key_user_lookup(make_kuid(&init_user_ns, UID));
	KTEST_ASSERT(t, user);
	struct key *open = ring_for("ktest_open", UID, nullptr);
	struct key *revoked = ring_for("ktest_revoked", UID, nullptr);
	struct key *closed = keyring_alloc("ktest_closed2", make_kuid(&init_user_ns, UID), make_kgid(&init_user_ns, UID),
					   current_cred(), OPEN_TO_ALL, KEY_ALLOC_IN_QUOTA, restrict_link_reject, nullptr);
	struct key *plain = user_key_for("ktest_plain", UID, "x");
	KTEST_ASSERT(t, !IS_ERR(open) && !IS_ERR(revoked) && !IS_ERR(closed) && !IS_ERR(plain));
	key_revoke(revoked);

	static const struct {
		const char *what;
		bool reject;
		int ring;
		int want;
		short state;
		bool linked;
	} cases[] = {
		{ "instantiate into an open keyring", false, 0, 0, KEY_IS_POSITIVE, true },
		{ "instantiate into a revoked keyring", false, 1, -EKEYREVOKED, KEY_IS_UNINSTANTIATED, false },
		{ "instantiate into a restricted keyring", false, 2, -EPERM, KEY_IS_UNINSTANTIATED, false },
		{ "instantiate into a key that is no keyring", false, 3, -ENOTDIR, KEY_IS_UNINSTANTIATED, false },
		{ "reject into an open keyring", true, 0, 0, -ENOKEY, true },
		{ "reject into a revoked keyring", true, 1, -EKEYREVOKED, -ENOKEY, false },
		{ "reject into a restricted keyring", true, 2, -EPERM, KEY_IS_UNINSTANTIATED, false },
	};
	struct key *rings[] = { open, revoked, closed, plain };
	for (const auto &c : cases) {
		struct key *ring = rings[c.ring];
		struct key *k = alloc_for(&key_type_user, c.what, UID, KEY_ALLOC_IN_QUOTA);
		KTEST_ASSERT(t, !IS_ERR(k));
		unsigned short before = ring->datalen;
		int ret = c.reject ? key_reject_and_link(k, 60, ENOKEY, ring, nullptr)
				   : key_instantiate_and_link(k, "data", 4, ring, nullptr);
		KTEST_CASE_EQ(t, c.what, ret, c.want);
		KTEST_CASE_EQ(t, c.what, (int)k->state, (int)c.state);
		KTEST_CASE_EQ(t, c.what, keyring_reaches_key(ring, k, current_cred()), c.linked);
		/* The 4 bytes of a link are charged only for a link made. */
		KTEST_CASE_EQ(t, c.what, (int)ring->datalen, (int)before + (c.linked ? 4 : 0));
		if (c.linked)
			key_unlink(ring, k);
		key_put(k);
	}

	/*
	 * add_key's way: nothing is created in a keyring that cannot take it.
	 * The keys of the table go to the collector first: then the user holds
	 * just the four keyrings and keys above.
	 */
	for (int i = 0; i < 200 && atomic_read(&user->nkeys) != 4; i++)
		msleep(10);
	int keys = atomic_read(&user->nkeys);
	KTEST_EXPECT_EQ(t, keys, 4);
	key_ref_t made = key_create_or_update(make_key_ref(revoked, true), "user", "ktest_never", "v", 1, KEY_PERM_UNDEF,
					      KEY_ALLOC_IN_QUOTA);
	KTEST_EXPECT_EQ(t, PTR_ERR(made), (long)-EKEYREVOKED);
	KTEST_EXPECT_EQ(t, atomic_read(&user->nkeys), keys);

	struct key *rest[] = { open, revoked, closed, plain };
	for (struct key *k : rest)
		key_put(k);
	KTEST_EXPECT(t, collected(user));
	key_user_put(user);
}

/*
 * keyctl's chown moves a key with its quota charge and its counts to the
 * new owner's record (nikeys only for an instantiated key), refuses a new
 * owner without room, and changes just the group when the uid is -1;
 * describe gives its full length however short the buffer.
 */
void keyctl_chown_and_describe(struct ktest *t)
{
	constexpr uid_t FROM = 4949, TO = 5050;
	struct key_user *from = key_user_lookup(make_kuid(&init_user_ns, FROM));
	struct key_user *to = key_user_lookup(make_kuid(&init_user_ns, TO));
	KTEST_ASSERT(t, from && to);
	auto chown = [](struct key *k, uid_t uid, gid_t gid) {
		return sys_keyctl(KEYCTL_CHOWN, (unsigned long)k->serial, uid, gid, 0);
	};

	static const bool instantiations[] = { true, false };
	for (bool instantiated : instantiations) {
		const char *what = instantiated ? "instantiated" : "uninstantiated";
		struct key *k = alloc_for(&key_type_user, "ktest_chown", FROM, KEY_ALLOC_IN_QUOTA);
		KTEST_ASSERT(t, !IS_ERR(k));
		if (instantiated)
			KTEST_CASE_EQ(t, what, key_instantiate_and_link(k, "abc", 3, nullptr, nullptr), 0);
		k->perm |= 0x3f; /* others: everything, so root may act on it */
		int qlen = k->quotalen;
		int f[4] = { from->qnkeys, from->qnbytes, atomic_read(&from->nkeys), atomic_read(&from->nikeys) };
		int o[4] = { to->qnkeys, to->qnbytes, atomic_read(&to->nkeys), atomic_read(&to->nikeys) };

		KTEST_CASE_EQ(t, what, chown(k, TO, (gid_t)-1), 0L);
		KTEST_CASE_EQ(t, what, (long)from_kuid(&init_user_ns, k->uid), (long)TO);
		KTEST_CASE_EQ(t, what, (long)from_kgid(&init_user_ns, k->gid), (long)FROM);
		KTEST_CASE_EQ(t, what, k->user == to, true);
		int ni = instantiated ? 1 : 0;
		KTEST_CASE_EQ(t, what, from->qnkeys, f[0] - 1);
		KTEST_CASE_EQ(t, what, from->qnbytes, f[1] - qlen);
		KTEST_CASE_EQ(t, what, atomic_read(&from->nkeys), f[2] - 1);
		KTEST_CASE_EQ(t, what, atomic_read(&from->nikeys), f[3] - ni);
		KTEST_CASE_EQ(t, what, to->qnkeys, o[0] + 1);
		KTEST_CASE_EQ(t, what, to->qnbytes, o[1] + qlen);
		KTEST_CASE_EQ(t, what, atomic_read(&to->nkeys), o[2] + 1);
		KTEST_CASE_EQ(t, what, atomic_read(&to->nikeys), o[3] + ni);

		/* Back to an owner with no room for one more key: refused, nothing moved. */
		unsigned maxkeys = key_quota_maxkeys;
		key_quota_maxkeys = (unsigned)from->qnkeys + 1;
		KTEST_CASE_EQ(t, what, chown(k, FROM, (gid_t)-1), (long)-EDQUOT);
		key_quota_maxkeys = maxkeys;
		KTEST_CASE_EQ(t, what, k->user == to, true);
		KTEST_CASE_EQ(t, what, to->qnkeys, o[0] + 1);
		KTEST_CASE_EQ(t, what, from->qnkeys, f[0] - 1);

		/* The group alone; both -1 change nothing. */
		KTEST_CASE_EQ(t, what, chown(k, (uid_t)-1, 77), 0L);
		KTEST_CASE_EQ(t, what, (long)from_kgid(&init_user_ns, k->gid), 77L);
		KTEST_CASE_EQ(t, what, k->user == to, true);
		KTEST_CASE_EQ(t, what, chown(k, (uid_t)-1, (gid_t)-1), 0L);
		key_put(k);
	}
	KTEST_EXPECT(t, collected(from) && collected(to));
	KTEST_EXPECT_EQ(t, atomic_read(&to->nikeys), 0);
	KTEST_EXPECT_EQ(t, to->qnkeys, 0);
	KTEST_EXPECT_EQ(t, to->qnbytes, 0);

	/* describe: the whole length with the NUL, copied only into a buffer that takes it all. */
	struct key *k = alloc_for(&key_type_user, "a", 1000, 0);
	KTEST_ASSERT(t, !IS_ERR(k));
	k->perm = 0x3f010000 | 0x3f;
	char buf[40];
	memset(buf, 'x', sizeof(buf));
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	long shortlen = sys_keyctl(KEYCTL_DESCRIBE, (unsigned long)k->serial, (unsigned long)buf, 5, 0);
	bool untouched = buf[0] == 'x';
	long full = sys_keyctl(KEYCTL_DESCRIBE, (unsigned long)k->serial, (unsigned long)buf, sizeof(buf), 0);
	set_fs(old_fs);
	KTEST_EXPECT_EQ(t, shortlen, 26L);
	KTEST_EXPECT(t, untouched);
	KTEST_EXPECT_EQ(t, full, 26L);
	KTEST_EXPECT_STREQ(t, buf, "user;1000;1000;3f01003f;a");
	key_put(k);

	key_user_put(from);
	key_user_put(to);
}

} // namespace

KTEST_SUITE(keys, KTEST_CASE(quotas_and_serials), KTEST_CASE(user_and_logon_keys), KTEST_CASE(type_registry),
	    KTEST_CASE(proc_files), KTEST_CASE(proc_keys_possessor_view), KTEST_CASE(keyrings), KTEST_CASE(many_sub_keyrings),
	    KTEST_CASE(construction_by_type_actor),
	    KTEST_CASE(construction_into_keyrings), KTEST_CASE(keyctl_chown_and_describe));
