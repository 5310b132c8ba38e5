/*
 * /proc/keys: one line per key the reader may view; /proc/key-users: one
 * line per user's accounting record. Only keys and records of users mapped
 * in the reader's user namespace are listed. Each read pass holds the
 * tree's lock from start to stop, so the collector removes nothing
 * meanwhile.
 */
#include "internal.h"
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/seq_file.h>
#include <varno/timekeeping.h>
#include <varno/user_namespace.h>

namespace {

struct user_namespace *reader_ns(const struct seq_file *m)
{
	return m->file ? m->file->f_cred->user_ns : current_user_ns();
}

const struct cred *reader_cred(const struct seq_file *m)
{
	return m->file ? m->file->f_cred : current_cred();
}

/* ---- /proc/keys ---- */

struct rb_node *key_serial_next(struct seq_file *m, struct rb_node *n)
{
	struct user_namespace *ns = reader_ns(m);

	for (n = rb_next(n); n; n = rb_next(n)) {
		struct key *key = rb_entry(n, struct key, serial_node);
		if (kuid_has_mapping(ns, key->user->uid))
			break;
	}
	return n;
}

struct key *find_ge_key(struct seq_file *m, key_serial_t id)
{
	struct user_namespace *ns = reader_ns(m);
	struct rb_node *n = key_serial_tree.rb_node;
	struct key *minkey = nullptr;

	while (n) {
		struct key *key = rb_entry(n, struct key, serial_node);
		if (id < key->serial) {
			if (!minkey || minkey->serial > key->serial)
				minkey = key;
			n = n->rb_left;
		} else if (id > key->serial) {
			n = n->rb_right;
		} else {
			minkey = key;
			break;
		}
	}
	while (minkey && !kuid_has_mapping(ns, minkey->user->uid)) {
		struct rb_node *next = rb_next(&minkey->serial_node);
		minkey = next ? rb_entry(next, struct key, serial_node) : nullptr;
	}
	return minkey;
}

void *proc_keys_start(struct seq_file *m, loff_t *pos)
{
	spin_lock(&key_serial_lock);
	if (*pos > INT_MAX)
		return nullptr;
	struct key *key = find_ge_key(m, (key_serial_t)*pos);
	if (!key)
		return nullptr;
	*pos = key->serial;
	return &key->serial_node;
}

void *proc_keys_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct rb_node *n = key_serial_next(m, static_cast<struct rb_node *>(v));

	if (n)
		*pos = rb_entry(n, struct key, serial_node)->serial;
	return n;
}

void proc_keys_stop(struct seq_file *m, void *v)
{
	spin_unlock(&key_serial_lock);
}

constinit const struct seq_operations proc_keys_ops = {
	.start = proc_keys_start,
	.stop = proc_keys_stop,
	.next = proc_keys_next,
	.show = proc_keys_show,
};

int proc_keys_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &proc_keys_ops);
}

constinit const struct file_operations proc_keys_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_keys_open,
	.release = seq_release,
};

/* ---- /proc/key-users ---- */

struct rb_node *key_user_first(struct user_namespace *ns, struct rb_root *r)
{
	struct rb_node *n = rb_first(r);

	while (n && !kuid_has_mapping(ns, rb_entry(n, struct key_user, node)->uid))
		n = rb_next(n);
	return n;
}

struct rb_node *key_user_next(struct user_namespace *ns, struct rb_node *n)
{
	for (n = rb_next(n); n; n = rb_next(n))
		if (kuid_has_mapping(ns, rb_entry(n, struct key_user, node)->uid))
			break;
	return n;
}

void *proc_key_users_start(struct seq_file *m, loff_t *pos)
{
	loff_t left = *pos;

	spin_lock(&key_user_lock);
	struct rb_node *n = key_user_first(reader_ns(m), &key_user_tree);
	while (left > 0 && n) {
		n = key_user_next(reader_ns(m), n);
		left--;
	}
	return n;
}

void *proc_key_users_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return key_user_next(reader_ns(m), static_cast<struct rb_node *>(v));
}

void proc_key_users_stop(struct seq_file *m, void *v)
{
	spin_unlock(&key_user_lock);
}

constinit const struct seq_operations proc_key_users_ops = {
	.start = proc_key_users_start,
	.stop = proc_key_users_stop,
	.next = proc_key_users_next,
	.show = proc_key_users_show,
};

int proc_key_users_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &proc_key_users_ops);
}

constinit const struct file_operations proc_key_users_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_key_users_open,
	.release = seq_release,
};

} // namespace

extern "C" int proc_keys_show(struct seq_file *m, void *v)
{
	struct key *key = rb_entry(static_cast<struct rb_node *>(v), struct key, serial_node);
	const struct cred *cred = reader_cred(m);
	/* Possessed when the reader's own keyrings reach it; searched only when possession would grant the view. */
	bool possessed = (key->perm & KEY_POS_VIEW) && key_reached_from_cred(key, cred);
	key_ref_t key_ref = make_key_ref(key, possessed);
	char xbuf[16];

	if (key_task_permission(key_ref, cred, KEY_NEED_VIEW) < 0)
		return 0;

	time64_t now = ktime_get_real_seconds();
	time64_t expiry = READ_ONCE(key->expiry);
	if (expiry == 0) {
		memcpy(xbuf, "perm", 5);
	} else if (now >= expiry) {
		memcpy(xbuf, "expd", 5);
	} else {
		unsigned long timo = (unsigned long)(expiry - now);
		if (timo < 60)
			snprintf(xbuf, sizeof(xbuf), "%lus", timo);
		else if (timo < 60 * 60)
			snprintf(xbuf, sizeof(xbuf), "%lum", timo / 60);
		else if (timo < 60 * 60 * 24)
			snprintf(xbuf, sizeof(xbuf), "%luh", timo / (60 * 60));
		else if (timo < 60 * 60 * 24 * 7)
			snprintf(xbuf, sizeof(xbuf), "%lud", timo / (60 * 60 * 24));
		else
			snprintf(xbuf, sizeof(xbuf), "%luw", timo / (60 * 60 * 24 * 7));
	}

	short state = __atomic_load_n(&key->state, __ATOMIC_ACQUIRE);
	unsigned long flags = READ_ONCE(key->flags);
	auto flag = [&](int bit, char c) { return (flags & (1UL << bit)) ? c : '-'; };

	rcu_read_lock();
	seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial,
		   state != KEY_IS_UNINSTANTIATED ? 'I' : '-', flag(KEY_FLAG_REVOKED, 'R'), flag(KEY_FLAG_DEAD, 'D'),
		   flag(KEY_FLAG_IN_QUOTA, 'Q'), flag(KEY_FLAG_USER_CONSTRUCT, 'U'), state < 0 ? 'N' : '-',
		   flag(KEY_FLAG_INVALIDATED, 'i'), atomic_read(&key->usage), xbuf, key->perm,
		   from_kuid_munged(reader_ns(m), key->uid), from_kgid_munged(reader_ns(m), key->gid),
		   key->index_key.type->name);
	if (key->index_key.type->describe)
		key->index_key.type->describe(key, m);
	seq_putc(m, '\n');
	rcu_read_unlock();
	return 0;
}

extern "C" int proc_key_users_show(struct seq_file *m, void *v)
{
	struct key_user *user = rb_entry(static_cast<struct rb_node *>(v), struct key_user, node);
	bool root = uid_eq(user->uid, GLOBAL_ROOT_UID);
	unsigned maxkeys = root ? key_quota_root_maxkeys : key_quota_maxkeys;
	unsigned maxbytes = root ? key_quota_root_maxbytes : key_quota_maxbytes;

	seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(reader_ns(m), user->uid),
		   atomic_read(&user->usage), atomic_read(&user->nkeys), atomic_read(&user->nikeys), user->qnkeys,
		   maxkeys, user->qnbytes, maxbytes);
	return 0;
}

static int __init key_proc_init(void)
{
	if (!proc_create("keys", 0, nullptr, &proc_keys_fops))
		panic("Cannot create /proc/keys\n");
	if (!proc_create("key-users", 0, nullptr, &proc_key_users_fops))
		panic("Cannot create /proc/key-users\n");
	return 0;
}
__initcall(key_proc_init);
