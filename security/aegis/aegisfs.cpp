/*
 * The Aegis policy interface in securityfs: the control files that load,
 * replace and remove policy, the listing of loaded profiles, the feature
 * description for policy compilers and the "policy" tree mirroring every
 * namespace and profile.
 */
#include "include/aegisfs.h"
#include "include/audit.h"
#include "include/context.h"
#include "include/policy.h"
#include "include/policy_unpack.h"
#include <varno/ctype.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rw.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// Builds the securityfs tree at boot and serves reads and writes on it. aa_create_aafs makes the
// static part, whose dentries add_file collects in aa_files, then mirrors root_ns through
// __aa_fs_namespace_mkdir, which recurses into profiles and sub-namespaces and keeps their
// dentries in each object's dents array. Writes to the control files are copied whole into a
// kernel buffer and handed to the policy code. A per-profile file holds a counted replacedby
// record rather than a profile, so a read follows replacements to the newest one. The mkdir and
// rmdir walks rely on the caller holding the starting namespace's lock and take sub-namespace
// locks themselves.
constinit struct dentry *aa_root;
constinit struct dentry *aa_features_dir;
/* The static tree's entries, in creation order (removed in reverse). */
constinit struct dentry *aa_files[32];
constinit int aa_nfiles;

/* ---- control files ---- */

char *aa_simple_write_to_buffer(const char __user *userbuf, size_t alloc_size, size_t copy_size, loff_t *pos)
{
	// Each write is treated as a complete buffer, so a continuation at a later offset is refused.
	// alloc_size must be at least copy_size; bytes beyond copy_size are left for the caller to
	// fill. The result is a buffer the caller must kvfree or an ERR_PTR, never null.
	if (*pos != 0)
		return static_cast<char *>(ERR_PTR(-ESPIPE));
	char *data = static_cast<char *>(__aa_kvmalloc(alloc_size, 0));
	if (!data)
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	if (copy_from_user(data, userbuf, copy_size)) {
		kvfree(data);
		return static_cast<char *>(ERR_PTR(-EFAULT));
	}
	return data;
}

ssize_t policy_update(int op, const char __user *buf, size_t size, loff_t *pos, bool noreplace)
{
	if (*pos != 0)
		return -ESPIPE;
	// Asked before the copy, so a refused task causes no allocation of the size it chose.
	if (!aa_may_manage_policy(op))
		return -EACCES;
	char *data = aa_simple_write_to_buffer(buf, size, size, pos);
	if (IS_ERR(data))
		return PTR_ERR(data);
	// The return value becomes the result of the write. The buffer is freed here whether or not
	// the policy was accepted.
	ssize_t error = aa_replace_profiles(data, size, noreplace);
	kvfree(data);
	return error;
}

ssize_t profile_load(struct file *f, const char __user *buf, size_t size, loff_t *pos)
{
	return policy_update(OP_PROF_LOAD, buf, size, pos, true);
}

ssize_t profile_replace(struct file *f, const char __user *buf, size_t size, loff_t *pos)
{
	return policy_update(OP_PROF_REPL, buf, size, pos, false);
}

ssize_t profile_remove(struct file *f, const char __user *buf, size_t size, loff_t *pos)
{
	if (*pos != 0)
		return -ESPIPE;
	if (!aa_may_manage_policy(OP_PROF_RM))
		return -EACCES;
	// The profile name is handled as text, so one byte more than the write is allocated for the
	// terminator: writing the 6 bytes "/bin/x" gives a 7-byte buffer with data[6] = 0. The size
	// passed on leaves the terminator out.
	char *data = aa_simple_write_to_buffer(buf, size + 1, size, pos);
	if (IS_ERR(data))
		return PTR_ERR(data);
	data[size] = 0;
	ssize_t error = aa_remove_profiles(data, size);
	kvfree(data);
	return error;
}

constinit const struct file_operations aa_fs_profile_load = { .llseek = default_llseek, .write = profile_load };
constinit const struct file_operations aa_fs_profile_replace = { .llseek = default_llseek, .write = profile_replace };
constinit const struct file_operations aa_fs_profile_remove = { .llseek = default_llseek, .write = profile_remove };

/* ---- the listing ---- */

void show_ns_profiles(struct seq_file *f, struct aa_namespace *root, struct aa_namespace *ns, struct list_head *head)
{
	struct aa_profile *p;

	list_for_each_entry(p, head, base.list) {
		if (ns != root)
			seq_printf(f, ":%s://", aa_ns_name(root, ns));
		seq_printf(f, "%s (%s)\n", p->base.hname, aa_profile_mode_names[p->mode]);
		show_ns_profiles(f, root, ns, &p->base.profiles);
	}
}

void show_ns_tree(struct seq_file *f, struct aa_namespace *root, struct aa_namespace *ns)
{
	struct aa_namespace *child;

	// Stays held while the sub-namespaces are visited, so locks nest parent before child, the same
	// order as in the mkdir and rmdir walks. Taking them the other way round could deadlock
	// against a reader here.
	MutexGuard guard(ns->lock);
	show_ns_profiles(f, root, ns, &ns->base.profiles);
	list_for_each_entry(child, &ns->sub_ns, base.list)
		show_ns_tree(f, root, child);
}

int profiles_show(struct seq_file *f, void *v)
{
	// The listing starts at the namespace of the task that reads, so it shows that namespace and
	// those below it. seq_file may call this again with a larger buffer when the output does not
	// fit, so it must not change any state.
	struct aa_namespace *root = aa_get_namespace(aa_current_profile()->ns);
	show_ns_tree(f, root, root);
	aa_put_namespace(root);
	return 0;
}

int profiles_open(struct inode *inode, struct file *file)
{
	return single_open(file, profiles_show, nullptr);
}

constinit const struct file_operations aa_fs_profiles_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = profiles_open, .release = single_release,
};

/* ---- feature files ---- */

struct feature {
	// Null places the file directly in features/.
	const char *dir;
	const char *name;
	const char *text;
};

// Entries of one directory must stand next to each other: create_features compares only with the
// previous entry's directory, so a split group would have its directory created a second time,
// which fails.
constinit const struct feature features[] = {
	{ "policy", "set_load", "yes" },
	{ "domain", "change_hat", "yes" },
	{ "domain", "change_hatv", "yes" },
	{ "domain", "change_onexec", "yes" },
	{ "domain", "change_profile", "yes" },
	{ "file", "mask", "create read write exec append mmap_exec link lock\n" },
	{ nullptr, "capability", "0xffffff\n" },
	{ "rlimit", "mask",
	  "cpu fsize data stack core rss nproc nofile memlock as locks sigpending msgqueue nice rtprio rttime\n" },
	{ "caps", "mask",
	  "chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap immutable "
	  "net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio sys_chroot "
	  "sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time sys_tty_config mknod lease "
	  "audit_write audit_control setfcap mac_override mac_admin syslog wake_alarm block_suspend audit_read\n" },
};

int feature_show(struct seq_file *f, void *v)
{
	auto *feat = static_cast<const struct feature *>(f->private_);
	seq_puts(f, feat->text);
	return 0;
}

int feature_open(struct inode *inode, struct file *file)
{
	// i_private points at an entry of the static features table, so no reference is needed and the
	// stock single_release is enough.
	return single_open(file, feature_show, inode->i_private);
}

constinit const struct file_operations aa_fs_feature_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = feature_open, .release = single_release,
};

/* ---- per-profile files: each holds the profile's replacedby record ---- */

enum prof_file { PROF_NAME, PROF_MODE, PROF_ATTACH, PROF_HASH };

int prof_show(struct seq_file *f, int which)
{
	auto *r = static_cast<struct aa_replacedby *>(f->private_);
	// The open file's reference keeps the record alive, but a concurrent replacement can change
	// the profile it points to, hence the RCU get.
	struct aa_profile *first = aa_get_profile_rcu(&r->profile);
	/* a record moved over by a rename can name a profile replaced since */
	struct aa_profile *profile = aa_get_newest_profile(first);

	// The newest profile carries its own reference by now, so the first one can go. With no newest
	// profile the file reads as empty instead of failing.
	aa_put_profile(first);
	if (!profile)
		return 0;
	switch (which) {
	case PROF_NAME:
		seq_printf(f, "%s\n", profile->base.name);
		break;
	case PROF_MODE:
		seq_printf(f, "%s\n", aa_profile_mode_names[profile->mode]);
		break;
	case PROF_ATTACH:
		// An explicit attachment wins. A profile with only a compiled match has no text to show,
		// and one with neither attaches by its name.
		if (profile->attach)
			seq_printf(f, "%s\n", profile->attach);
		else if (profile->xmatch)
			seq_puts(f, "<unknown>\n");
		else
			seq_printf(f, "%s\n", profile->base.name);
		break;
	case PROF_HASH:
		if (profile->hash) {
			// Two digits per byte with a leading zero, so byte 0x0a prints as "0a" and the line
			// has a fixed length of twice aa_hash_size().
			for (unsigned int i = 0; i < aa_hash_size(); i++)
				seq_printf(f, "%.2x", profile->hash[i]);
			seq_puts(f, "\n");
		}
		break;
	}
	aa_put_profile(profile);
	return 0;
}

int prof_name_show(struct seq_file *f, void *v) { return prof_show(f, PROF_NAME); }
int prof_mode_show(struct seq_file *f, void *v) { return prof_show(f, PROF_MODE); }
int prof_attach_show(struct seq_file *f, void *v) { return prof_show(f, PROF_ATTACH); }
int prof_hash_show(struct seq_file *f, void *v) { return prof_show(f, PROF_HASH); }

/*
 * The inode's i_private holds a counted reference on the record from the
 * file's creation until its removal. An open that looked the file up before
 * the removal reaches the inode after it: the removal clears i_private under
 * i_lock before it drops that reference, so an open takes its own reference
 * under the same lock from a record still held, or finds none and fails as a
 * lookup of the removed name would.
 */
struct aa_replacedby *prof_file_get_replacedby(struct inode *inode)
{
	SpinLock guard(inode->i_lock);
	return aa_get_replacedby(static_cast<struct aa_replacedby *>(inode->i_private));
}

int prof_open(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
	struct aa_replacedby *r = prof_file_get_replacedby(inode);
	if (!r)
		return -ENOENT;
	// On success the reference moves to the seq_file's private pointer and prof_release drops it.
	// On failure release is never called, so it must be dropped here.
	int error = single_open(file, show, r);
	if (error)
		aa_put_replacedby(r);
	return error;
}

int prof_release(struct inode *inode, struct file *file)
{
	// The record has to be fetched before single_release, which frees the seq_file that points to
	// it.
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	aa_put_replacedby(static_cast<struct aa_replacedby *>(seq->private_));
	return single_release(inode, file);
}

int prof_name_open(struct inode *i, struct file *f) { return prof_open(i, f, prof_name_show); }
int prof_mode_open(struct inode *i, struct file *f) { return prof_open(i, f, prof_mode_show); }
int prof_attach_open(struct inode *i, struct file *f) { return prof_open(i, f, prof_attach_show); }
int prof_hash_open(struct inode *i, struct file *f) { return prof_open(i, f, prof_hash_show); }

// Token pasting ties each table to its prof_NAME_open wrapper. All of them need prof_release, as
// prof_open takes a reference that plain single_release would leak.
#define PROF_FOPS(NAME)                                                                                        \
	constinit const struct file_operations aa_fs_prof_##NAME = {                                           \
		.llseek = seq_lseek, .read = seq_read, .open = prof_##NAME##_open, .release = prof_release,    \
	}
PROF_FOPS(name);
PROF_FOPS(mode);
PROF_FOPS(attach);
PROF_FOPS(hash);

struct dentry *create_profile_file(struct dentry *dir, const char *name, struct aa_profile *profile,
				   const struct file_operations *fops)
{
	// This reference belongs to the inode's i_private once the file exists, and
	// __aa_fs_profile_rmdir drops it. If creation fails no inode owns it, so it is dropped here.
	struct aa_replacedby *r = aa_get_replacedby(profile->replacedby);
	struct dentry *d = securityfs_create_file(name, S_IFREG | 0444, dir, r, fops);
	if (IS_ERR(d))
		aa_put_replacedby(r);
	return d;
}

/* The directory name: the mangled profile name, "." and a number. */
char *profile_dirname(struct aa_profile *profile)
{
	const char *name = profile->base.name;
	// Mangling writes at most one character per input character. The 24 spare bytes cover the dot,
	// up to 20 characters of a 64-bit %ld and the terminator, 22 in all.
	size_t len = strlen(name) + 24;
	char *s = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	char *t = s;

	if (!s)
		return nullptr;
	while (*name == '.' || *name == '/')
		name++;
	// With uniq_id at 6, "/usr/bin/my app" becomes "usr.bin.my_app.7": leading slashes and dots
	// are skipped, inner slashes turn into dots, spaces into underscores, and characters outside
	// the accepted set are dropped.
	for (; *name; name++) {
		if (*name == '/')
			*t++ = '.';
		else if (isspace(*name))
			*t++ = '_';
		else if (isalnum(*name) || strchr("._-", *name))
			*t++ = *name;
	}
	// The number keeps names apart that mangle alike, such as "/a/b" and "/a.b", which both give
	// "a.b". The increment is not atomic and relies on the namespace lock held by the caller.
	sprintf(t, ".%ld", ++profile->ns->uniq_id);
	return s;
}

} // namespace

extern "C" {

// Removes the entries of a profile and all its descendants. Cleared slots are skipped, so it can
// run on a half-built profile and again on one already removed, which the error paths of the mkdir
// functions depend on.
void __aa_fs_profile_rmdir(struct aa_profile *profile)
{
	struct aa_profile *child;

	if (!profile)
		return;
	// Children go first, because their directories lie inside this profile's.
	list_for_each_entry(child, &profile->base.profiles, base.list)
		__aa_fs_profile_rmdir(child);
	// Walking the slots downwards removes files ahead of a directory in a lower slot, so a
	// directory's slot must come before those of its contents.
	for (int i = AAFS_PROF_SIZEOF - 1; i >= 0; --i) {
		struct dentry *d = profile->dents[i];
		if (!d)
			continue;
		struct inode *inode = d_inode(d);
		if (inode && !d_is_dir(d)) {
			/* opens after this point find no record (prof_file_get_replacedby) */
			spin_lock(&inode->i_lock);
			auto *r = static_cast<struct aa_replacedby *>(inode->i_private);
			inode->i_private = nullptr;
			spin_unlock(&inode->i_lock);
			// Dropped after the unlock, since the last put may free the record and that work does
			// not belong under a spinlock.
			aa_put_replacedby(r);
		}
		securityfs_remove(d);
		profile->dents[i] = nullptr;
	}
}

// Hands the existing files to the replacement without recreating them, so paths and open files
// survive. The inodes keep the record they were created with, and prof_show finds the newest
// profile from it.
void __aa_fs_profile_migrate_dents(struct aa_profile *old, struct aa_profile *new_profile)
{
	for (int i = 0; i < AAFS_PROF_SIZEOF; i++) {
		new_profile->dents[i] = old->dents[i];
		// The new modification time lets a watcher see that the contents now describe another
		// profile.
		if (new_profile->dents[i])
			d_inode(new_profile->dents[i])->i_mtime = current_time(d_inode(new_profile->dents[i]));
		// Without this a later rmdir of the old profile would remove files the new one now owns.
		old->dents[i] = nullptr;
	}
}

int __aa_fs_profile_mkdir(struct aa_profile *profile, struct dentry *parent)
{
	struct aa_profile *child;
	struct dentry *dent = nullptr, *dir;
	int error;

	// Null means the parent profile has no "profiles" directory yet. It is made for the first
	// child and stored in the parent's slot, where the loop below finds it for the next child.
	if (!parent) {
		struct aa_profile *p = aa_deref_parent(profile);
		dent = prof_dir(p);
		dent = securityfs_create_dir("profiles", dent);
		if (IS_ERR(dent))
			goto fail;
		prof_child_dir(p) = parent = dent;
	}
	// A name already set is kept, so the profile does not use up another number.
	if (!profile->dirname) {
		profile->dirname = profile_dirname(profile);
		if (!profile->dirname) {
			error = -ENOMEM;
			goto fail2;
		}
	}
	dent = securityfs_create_dir(profile->dirname, parent);
	if (IS_ERR(dent))
		goto fail;
	prof_dir(profile) = dir = dent;

	dent = create_profile_file(dir, "name", profile, &aa_fs_prof_name);
	if (IS_ERR(dent))
		goto fail;
	profile->dents[AAFS_PROF_NAME] = dent;
	dent = create_profile_file(dir, "mode", profile, &aa_fs_prof_mode);
	if (IS_ERR(dent))
		goto fail;
	profile->dents[AAFS_PROF_MODE] = dent;
	dent = create_profile_file(dir, "attach", profile, &aa_fs_prof_attach);
	if (IS_ERR(dent))
		goto fail;
	profile->dents[AAFS_PROF_ATTACH] = dent;
	// The file exists only for a hashed profile. Otherwise its slot stays null and rmdir skips it.
	if (profile->hash) {
		dent = create_profile_file(dir, "sha1", profile, &aa_fs_prof_hash);
		if (IS_ERR(dent))
			goto fail;
		profile->dents[AAFS_PROF_HASH] = dent;
	}

	// prof_child_dir is read anew for each child, because the first call may just have filled it.
	list_for_each_entry(child, &profile->base.profiles, base.list) {
		error = __aa_fs_profile_mkdir(child, prof_child_dir(profile));
		if (error)
			goto fail2;
	}
	return 0;

// Jump here with the error pointer in dent, or to fail2 with error already set. A failing child
// cleans up after itself, then every caller up the recursion removes its own level as well.
fail:
	error = (int)PTR_ERR(dent);
fail2:
	__aa_fs_profile_rmdir(profile);
	return error;
}

// The caller holds ns->lock; each sub-namespace is locked here for its own recursion. The contents
// go before the namespace's directories, and cleared slots make a repeated call harmless.
void __aa_fs_namespace_rmdir(struct aa_namespace *ns)
{
	struct aa_namespace *sub;
	struct aa_profile *child;

	if (!ns)
		return;
	list_for_each_entry(child, &ns->base.profiles, base.list)
		__aa_fs_profile_rmdir(child);
	list_for_each_entry(sub, &ns->sub_ns, base.list) {
		MutexGuard guard(sub->lock);
		__aa_fs_namespace_rmdir(sub);
	}
	for (int i = AAFS_NS_SIZEOF - 1; i >= 0; --i) {
		securityfs_remove(ns->dents[i]);
		ns->dents[i] = nullptr;
	}
}

int __aa_fs_namespace_mkdir(struct aa_namespace *ns, struct dentry *parent, const char *name)
{
	struct aa_namespace *sub;
	struct aa_profile *child;
	struct dentry *dent, *dir;
	int error;

	// Only the top call passes a name: root_ns appears as "policy", and nested namespaces use
	// their own names under "namespaces".
	if (!name)
		name = ns->base.name;
	dent = securityfs_create_dir(name, parent);
	if (IS_ERR(dent))
		goto fail;
	ns_dir(ns) = dir = dent;
	dent = securityfs_create_dir("profiles", dir);
	if (IS_ERR(dent))
		goto fail;
	ns_subprofs_dir(ns) = dent;
	dent = securityfs_create_dir("namespaces", dir);
	if (IS_ERR(dent))
		goto fail;
	ns_subns_dir(ns) = dent;

	list_for_each_entry(child, &ns->base.profiles, base.list) {
		error = __aa_fs_profile_mkdir(child, ns_subprofs_dir(ns));
		if (error)
			goto fail2;
	}
	list_for_each_entry(sub, &ns->sub_ns, base.list) {
		MutexGuard guard(sub->lock);
		error = __aa_fs_namespace_mkdir(sub, ns_subns_dir(ns), nullptr);
		// Leaving the loop body destroys the guard, so sub->lock is free again when the rmdir at
		// fail2 takes it. Calling rmdir from inside this scope would deadlock.
		if (error)
			goto fail2;
	}
	return 0;

fail:
	error = (int)PTR_ERR(dent);
fail2:
	__aa_fs_namespace_rmdir(ns);
	return error;
}

void aa_destroy_aafs(void)
{
	// Reverse creation order empties each feature directory before it is removed, and the features
	// directory and root come last. The policy tree is not touched: a failed
	// __aa_fs_namespace_mkdir has already removed its own part.
	while (aa_nfiles > 0)
		securityfs_remove(aa_files[--aa_nfiles]);
	securityfs_remove(aa_features_dir);
	aa_features_dir = nullptr;
	securityfs_remove(aa_root);
	aa_root = nullptr;
}

} // extern "C"

namespace {

int add_file(struct dentry *d)
{
	// Accepts a create call's result directly, so error pointers are passed on and never reach the
	// table.
	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	// The static tree takes 18 of the 32 slots: 4 files in the root, 5 feature directories and 9
	// feature files. An entry that does not fit is removed at once, since teardown would not know
	// of it.
	if (aa_nfiles == (int)ARRAY_SIZE(aa_files)) {
		securityfs_remove(d);
		return -ENOSPC;
	}
	aa_files[aa_nfiles++] = d;
	return 0;
}

/* features/<dir>/<name>: one directory per group, made on first use. */
int create_features(void)
{
	aa_features_dir = securityfs_create_dir("features", aa_root);
	if (IS_ERR(aa_features_dir)) {
		int error = (int)PTR_ERR(aa_features_dir);
		// Reset so that aa_destroy_aafs is not left with an error pointer.
		aa_features_dir = nullptr;
		return error;
	}
	const char *last_dir = nullptr;
	struct dentry *dir = aa_features_dir;
	for (const auto &feat : features) {
		// The four "domain" entries share one directory: the first creates it and the next three
		// match last_dir. An entry without a directory resets last_dir, so the following group
		// starts afresh.
		if (feat.dir && (!last_dir || strcmp(last_dir, feat.dir))) {
			struct dentry *d = securityfs_create_dir(feat.dir, aa_features_dir);
			int error = add_file(d);
			if (error)
				return error;
			dir = d;
			last_dir = feat.dir;
		} else if (!feat.dir) {
			dir = aa_features_dir;
			last_dir = nullptr;
		}
		int error = add_file(securityfs_create_file(feat.name, S_IFREG | 0444, dir,
							    const_cast<struct feature *>(&feat), &aa_fs_feature_fops));
		if (error)
			return error;
	}
	return 0;
}

int __init aa_create_aafs(void)
{
	int error;

	// With Aegis disabled this counts as success, and no entries appear.
	if (!aegis_initialized)
		return 0;
	if (aa_root) {
		AA_ERROR("%s: Aegis securityfs already exists\n", __func__);
		return -EEXIST;
	}
	aa_root = securityfs_create_dir("aegis", nullptr);
	if (IS_ERR(aa_root)) {
		error = (int)PTR_ERR(aa_root);
		aa_root = nullptr;
		goto error;
	}
	// Each step runs only if the previous ones succeeded, so error keeps the first failure and one
	// check after the chain is enough.
	error = add_file(securityfs_create_file(".load", S_IFREG | 0640, aa_root, nullptr, &aa_fs_profile_load));
	if (!error)
		error = add_file(securityfs_create_file(".replace", S_IFREG | 0640, aa_root, nullptr,
							&aa_fs_profile_replace));
	if (!error)
		error = add_file(securityfs_create_file(".remove", S_IFREG | 0640, aa_root, nullptr,
							&aa_fs_profile_remove));
	if (!error)
		error = add_file(securityfs_create_file("profiles", S_IFREG | 0640, aa_root, nullptr,
							&aa_fs_profiles_fops));
	if (!error)
		error = create_features();
	if (error)
		goto error;
	{
		// The mirror walk needs the root namespace's lock. The inner block releases it before the
		// error path and keeps the earlier jumps from crossing the guard's initialisation, which
		// C++ forbids.
		MutexGuard guard(root_ns->lock);
		error = __aa_fs_namespace_mkdir(root_ns, aa_root, "policy");
	}
	if (error)
		goto error;
	aa_info_message("Aegis Filesystem Enabled");
	return 0;

error:
	aa_destroy_aafs();
	AA_ERROR("Error creating Aegis securityfs\n");
	return error;
}

} // namespace

fs_initcall(aa_create_aafs);
