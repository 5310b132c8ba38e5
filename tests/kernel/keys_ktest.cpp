/*
 * Keys without keyrings: quotas and serial numbers at allocation, the
 * "user" and "logon" types through instantiation, update, revocation and
 * reading, negative keys and expiry, the type registry, and the collector
 * freeing unreferenced keys and retiring the keys of an unregistered type.
 */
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
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

namespace {

constexpr key_perm_t ALL_RIGHTS = 0x3f3f0000;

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


/* The line proc_keys_show writes for key (empty when the reader may not view it). */
const char *keys_line(struct key *key, char *buf, size_t size)
{
	struct seq_file m = {};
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
	k->expiry = 0;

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

} // namespace

KTEST_SUITE(keys, KTEST_CASE(quotas_and_serials), KTEST_CASE(user_and_logon_keys), KTEST_CASE(type_registry),
	    KTEST_CASE(proc_files));
