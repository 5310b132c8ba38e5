/*
 * sevarnofs, the module's control file system (mounted on /sys/fs/sevarno):
 * the policy is loaded through "load", and "enforce" switches between
 * enforcing and permissive mode at run time.
 */
#define pr_fmt(fmt) fmt

#include "include/avc.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"

#include <varno/audit.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/cpumask.h>
#include <varno/dcache.h>
#include <varno/kdev_t.h>
#include <varno/percpu.h>
#include <varno/seq_file.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/uaccess.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include "include/status.h"

#define SEVARNO_MAGIC 0xf97cff8c
/* The largest policy image "load" accepts. */
#define SEV_LOAD_MAX (64 * 1024 * 1024)
#define AUDIT_MAC_POLICY_LOAD 1403
#define AUDIT_MAC_STATUS 1404

extern "C" {
// Holds 0 or 1: the boot parameter and the checkreqprot file both reduce whatever number they
// accept to one of the two.
constinit int sevarno_checkreqprot;
}

namespace {

// Held across a whole policy load and by the boolean files' handlers, so the boolean arrays and
// the class node list cannot be freed or rebuilt while another writer or reader indexes them.
DEFINE_MUTEX(sev_mutex);
constinit struct vfsmount *sevarnofs_mount;
constinit struct dentry *sevarno_null;

// The high bits of an inode number tell the kind of file and the low 24 bits carry its index. The
// file of boolean 3 is 0x02000003, and masking with SEL_INO_MASK gives 3 back.
#define SEL_BOOL_INO_OFFSET 0x02000000
#define SEL_INO_MASK 0x00ffffff

/* The booleans of the loaded policy, their files and the values the next commit applies. */
constinit struct dentry *bool_dir;
// Length of bool_pending_names and bool_pending_values. It is zero before the first load and after
// a teardown, which makes bool_index_locked refuse every file.
constinit int bool_num;
constinit char **bool_pending_names;
constinit int *bool_pending_values;
// Ends with a null entry, having one slot more than there are booleans, so a list that was filled
// in part can still be walked and taken down.
constinit struct dentry **bool_dentries;
constinit struct dentry *policycap_dir;
constinit struct dentry *class_dir;
/* Every node under "class", in creation order, so a rebuild can take them down again. */
constinit struct dentry **class_nodes;
// Entries in use, while class_nodes_cap counts those allocated. Removing the nodes resets this
// count and keeps the array for the next load.
constinit int class_nodes_len;
constinit int class_nodes_cap;
constinit unsigned long last_class_ino;

#define SEL_CLASS_INO_OFFSET 0x04000000
// Inode numbers reserved for each class: remainder 0 is its "index" file and remainders 1 to 32
// are its permission files.
#define SEL_VEC_MAX 33

#define SEL_POLICYCAP_INO_OFFSET 0x08000000
constexpr const char *policycap_names[POLICYDB_CAPABILITY_NUM] = {
	"network_peer_controls", "open_perms", "corvel1", "always_check_network",
};
/* Which of the capability files exist. */
constinit bool policycaps_made[POLICYDB_CAPABILITY_NUM];

// Asks the access vector cache whether tsk holds perms in the security class, with the kernel's
// initial SID as target. Zero means allowed; the handlers pass any other value straight back to
// user space.
int task_has_security(struct task_struct *tsk, u32 perms)
{
	const struct task_security_struct *tsec;
	u32 sid = 0;

	// The credentials of another task may be replaced and freed at any moment, so the SID is
	// copied out inside the read section and the check then runs on the copy.
	rcu_read_lock();
	tsec = static_cast<const struct task_security_struct *>(__task_cred(tsk)->security);
	if (tsec)
		sid = tsec->sid;
	rcu_read_unlock();
	if (!tsec)
		return -EACCES;
	return avc_has_perm(sid, SECINITSID_KERNEL, SECCLASS_SECURITY, perms, nullptr);
}

// Formats the value afresh on each call and lets simple_read_from_buffer apply the offset, so a
// second read after the whole text was taken returns 0. No newline is added.
ssize_t read_number(char __user *buf, size_t count, loff_t *ppos, long v)
{
	char tmpbuf[24];
	ssize_t length = scnprintf(tmpbuf, sizeof(tmpbuf), "%ld", v);
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, length);
}

ssize_t sev_read_enforce(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return read_number(buf, count, ppos, sevarno_enforcing);
}

/* A short decimal text written at offset 0. */
char *copy_number_text(const char __user *buf, size_t count, loff_t *ppos, ssize_t *err)
{
	// Keeps count + 1 within a single page. The caller gets either a buffer it must kfree, or null
	// with the reason in *err.
	if (count >= PAGE_SIZE) {
		*err = -ENOMEM;
		return nullptr;
	}
	if (*ppos != 0) {
		*err = -EINVAL;
		return nullptr;
	}
	// The extra byte is zeroed and ends the text, since user space need not send a terminator. An
	// empty write gives an empty string, which the number parsers refuse.
	char *page = static_cast<char *>(kzalloc(count + 1, GFP_KERNEL));
	if (!page) {
		*err = -ENOMEM;
		return nullptr;
	}
	if (copy_from_user(page, buf, count)) {
		kfree(page);
		*err = -EFAULT;
		return nullptr;
	}
	return page;
}

/*
 * A decimal number as the "%d" or "%u" conversion reads it: optional blanks
 * and sign, digits, anything after them ignored. A number past max (or a
 * minus sign where none may be) is refused rather than cut down.
 */
bool parse_number_prefix(const char *s, long max, bool sign, long *out)
{
	while (*s == ' ' || *s == '\t' || *s == '\n')
		s++;
	bool neg = *s == '-';
	// Refused before any digit is read, so "-1" cannot wrap round to a huge unsigned value.
	if (neg && !sign)
		return false;
	if (*s == '-' || *s == '+')
		s++;
	// At least one digit is required; blanks or a sign alone are no number.
	if (*s < '0' || *s > '9')
		return false;
	long v = 0;
	while (*s >= '0' && *s <= '9') {
		v = v * 10 + (*s++ - '0');
		// Testing after each digit stops the loop before v can overflow a 64-bit long. With max
		// 0x7fffffff, "2147483648" reaches 214748364, then 2147483648, and is refused. The test is
		// on the magnitude, so "-2147483648" is refused too, while "42abc" ends at the letter and
		// gives 42.
		if (v > max)
			return false;
	}
	*out = neg ? -v : v;
	return true;
}

/* "%d" */
bool parse_int_prefix(const char *s, long *out)
{
	return parse_number_prefix(s, 0x7fffffffL, true, out);
}

/* "%u": the whole unsigned 32-bit range. */
bool parse_uint_prefix(const char *s, long *out)
{
	return parse_number_prefix(s, 0xffffffffL, false, out);
}

// Parses the text first, because the permission is needed only for a real change. It returns count
// on success, so the writer sees its whole text consumed.
ssize_t sev_write_enforce(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t length;
	long new_value;
	char *page = copy_number_text(buf, count, ppos, &length);
	if (!page)
		return length;
	length = -EINVAL;
	if (!parse_int_prefix(page, &new_value))
		goto out;
	// Writing the mode that is already in force succeeds without a permission check, an audit
	// record or a notification.
	if (new_value != sevarno_enforcing) {
		length = task_has_security(current, SECURITY__SETENFORCE);
		if (length)
			goto out;
		// Logged before the store below, because the old mode is read from sevarno_enforcing
		// itself.
		audit_log(current->audit_context, GFP_KERNEL, AUDIT_MAC_STATUS,
			  "enforcing=%d old_enforcing=%d auid=%u ses=%u", (int)new_value, sevarno_enforcing,
			  from_kuid(&init_user_ns, audit_get_loginuid(current)), audit_get_sessionid(current));
		// The mode is read elsewhere without a lock, so it is stored in one piece. The reset, the
		// notification and the status update come afterwards and so follow a mode already in
		// force.
		WRITE_ONCE(sevarno_enforcing, (int)new_value);
		if (new_value)
			avc_ss_reset(0);
		sevnl_notify_setenforce((int)new_value);
		sevarno_status_update_setenforce((int)new_value);
	}
	length = count;
out:
	kfree(page);
	return length;
}

// Declared early because sev_write_load calls them; all three run with sev_mutex held.
int sev_make_bools(void);
int sev_make_policycap(void);
int sev_make_classes(void);

// Takes the complete image in one write: check the caller, copy the image, hand it to
// security_load_policy, then rebuild the files that mirror the policy. The mutex is held from
// start to end, so two loads cannot mix their files.
ssize_t sev_write_load(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t length;
	void *data = nullptr;

	mutex_lock(&sev_mutex);
	length = task_has_security(current, SECURITY__LOAD_POLICY);
	if (length)
		goto out;
	length = -EINVAL;
	// A successful load moves the position by count, so this test is what refuses a second write
	// through the same open file.
	if (*ppos != 0)
		goto out;
	length = -EFBIG;
	// Tested before the allocation, so a caller cannot ask the kernel for more memory than the
	// limit.
	if (count > SEV_LOAD_MAX)
		goto out;
	length = -ENOMEM;
	// An image may need many pages, hence vmalloc. A zero count takes the null branch and ends as
	// -ENOMEM.
	data = count ? vmalloc(count) : nullptr;
	if (!data)
		goto out;
	length = -EFAULT;
	if (copy_from_user(data, buf, count))
		goto out;
	length = security_load_policy(data, count);
	if (length)
		goto out;
	// The policy has been accepted at this point. Each step runs only if the one before succeeded,
	// and an error is returned to the writer without undoing the load. The next load starts by
	// clearing the boolean and class files, so it can begin from a partial set.
	length = sev_make_bools();
	if (!length)
		length = sev_make_classes();
	if (!length)
		length = sev_make_policycap();
	if (!length) {
		/* A policy comes in one write: a second one through this open file is refused. */
		*ppos += count;
		length = count;
	}
	// Also reached when some files could not be made, since the policy itself was loaded; loads
	// that failed earlier jump past it.
	audit_log(current->audit_context, GFP_KERNEL, AUDIT_MAC_POLICY_LOAD, "policy loaded auid=%u ses=%u",
		  from_kuid(&init_user_ns, audit_get_loginuid(current)), audit_get_sessionid(current));
out:
	mutex_unlock(&sev_mutex);
	// Frees the copy on every path; data is still null when a check fails before the allocation,
	// which vfree accepts.
	vfree(data);
	return length;
}

ssize_t sev_read_policyvers(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return read_number(buf, count, ppos, 30);
}

ssize_t sev_read_mls(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return read_number(buf, count, ppos, security_mls_enabled());
}

ssize_t sev_read_handle_unknown(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	// One handler serves two files, told apart by their inode numbers in sev_fill_super: 17 is
	// "reject_unknown", and the other user, 18, is "deny_unknown", which shows the negation of the
	// allow setting.
	long v = file_inode(filp)->i_ino == 17 ? security_get_reject_unknown() : !security_get_allow_unknown();
	return read_number(buf, count, ppos, v);
}

ssize_t sev_read_checkreqprot(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return read_number(buf, count, ppos, sevarno_checkreqprot);
}

// The permission is checked before the user's text is touched. Any non-zero number is stored as 1,
// and a negative one is refused by the unsigned parse.
ssize_t sev_write_checkreqprot(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t length = task_has_security(current, SECURITY__SETCHECKREQPROT);
	if (length)
		return length;
	long v;
	char *page = copy_number_text(buf, count, ppos, &length);
	if (!page)
		return length;
	length = -EINVAL;
	if (parse_uint_prefix(page, &v)) {
		sevarno_checkreqprot = v ? 1 : 0;
		length = count;
	}
	kfree(page);
	return length;
}

/* ---- booleans ---- */

/* The boolean a file stands for, or -EINVAL for a file left from an earlier policy. */
int bool_index_locked(struct file *filep)
{
	// A file opened before a load may outlive its policy, so the index in its inode number is not
	// enough by itself. The caller must keep the mutex for as long as it uses the result.
	lockdep_assert_held(&sev_mutex);
	unsigned long index = file_inode(filep)->i_ino & SEL_INO_MASK;
	// The range test comes first because it protects the array access in the name test. A file
	// numbered 4 fails the first when the new policy has 3 booleans, and the second when boolean 4
	// now has another name. If number and name both match, the old file works on.
	if (index >= (unsigned long)bool_num ||
	    strcmp(bool_pending_names[index], (const char *)filep->f_path.dentry->d_name.name))
		return -EINVAL;
	return (int)index;
}

// Prints the value in force followed by the pending one: "1 0" means the boolean is on and the
// next commit will turn it off.
ssize_t sev_read_bool(struct file *filep, char __user *buf, size_t count, loff_t *ppos)
{
	MutexGuard guard(sev_mutex);
	int index = bool_index_locked(filep);
	if (index < 0)
		return index;
	int cur = security_get_bool_value(index);
	if (cur < 0)
		return cur;
	char text[16];
	int length = scnprintf(text, sizeof(text), "%d %d", cur, bool_pending_values[index]);
	return simple_read_from_buffer(buf, count, ppos, text, length);
}

// Changes the pending value only; the policy follows when "commit_pending_bools" is written. The
// mutex is held over the copy from user space, so the index stays valid until it is used.
ssize_t sev_write_bool(struct file *filep, const char __user *buf, size_t count, loff_t *ppos)
{
	MutexGuard guard(sev_mutex);
	ssize_t length = task_has_security(current, SECURITY__SETBOOL);
	if (length)
		return length;
	int index = bool_index_locked(filep);
	if (index < 0)
		return index;
	char *page = copy_number_text(buf, count, ppos, &length);
	if (!page)
		return length;
	long v;
	length = -EINVAL;
	if (parse_int_prefix(page, &v)) {
		bool_pending_values[index] = v ? 1 : 0;
		length = count;
	}
	kfree(page);
	return length;
}

// Hands all pending values to the policy in a single call, so a group of booleans changes together
// rather than one by one.
ssize_t sev_commit_bools_write(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	MutexGuard guard(sev_mutex);
	ssize_t length = task_has_security(current, SECURITY__SETBOOL);
	if (length)
		return length;
	char *page = copy_number_text(buf, count, ppos, &length);
	if (!page)
		return length;
	long v;
	length = -EINVAL;
	if (parse_int_prefix(page, &v)) {
		length = 0;
		// Writing 0 succeeds and applies nothing, as does any number before a policy has supplied
		// its booleans, when the array is still null.
		if (v && bool_pending_values)
			length = security_set_bools(bool_num, bool_pending_values);
		if (!length)
			length = count;
	}
	kfree(page);
	return length;
}

constinit const struct file_operations sev_bool_ops = { .llseek = generic_file_llseek, .read = sev_read_bool,
							 .write = sev_write_bool };
constinit const struct file_operations sev_commit_bools_ops = { .llseek = generic_file_llseek,
								 .write = sev_commit_bools_write };

// Drops the arrays and then the files. It may run when nothing exists yet or after a partial
// build, because the pointers and the count are reset as it goes. The caller holds sev_mutex.
void sev_free_bools_locked(void)
{
	for (int i = 0; i < bool_num; i++)
		kfree(bool_pending_names[i]);
	kfree(bool_pending_names);
	kfree(bool_pending_values);
	bool_pending_names = nullptr;
	bool_pending_values = nullptr;
	// From here on a boolean file still held open gets -EINVAL from bool_index_locked instead of
	// reaching a freed array.
	bool_num = 0;
	if (!bool_dentries)
		return;
	struct inode *dir = d_inode(bool_dir);
	// The directory lock is required for unlinking, and it is held once around the whole loop
	// because all the files share one parent.
	inode_lock(dir);
	for (struct dentry **d = bool_dentries; *d; d++) {
		// simple_unlink drops the reference that has pinned the dentry since its creation. The
		// extra one taken here keeps the dentry valid until d_delete has unhashed it.
		dget(*d);
		simple_unlink(dir, *d);
		d_delete(*d);
		dput(*d);
	}
	inode_unlock(dir);
	kfree(bool_dentries);
	bool_dentries = nullptr;
}

struct inode *sev_make_inode(struct super_block *sb, umode_t mode);

/*
 * A boolean file's label is the policy's for its path in this file system,
 * so that a rule can guard one boolean apart from the others. A policy that
 * labels no path of this file system leaves the file the label every other
 * file here gets; its booleans stay usable.
 */
int sev_label_bool(struct inode *inode, char *page, const char *name)
{
	// snprintf returns the length the full text would have had, so a result of PAGE_SIZE or more
	// means the path was cut. A cut path could match another file's rule, so it is refused. For a
	// boolean named foo the path is "/booleans/foo".
	int len = snprintf(page, PAGE_SIZE, "/%s/%s", "booleans", name);
	if (len >= (int)PAGE_SIZE)
		return -ENAMETOOLONG;
	u32 sid;
	int ret = security_genfs_sid("sevarnofs", page, SECCLASS_FILE, &sid);
	// No rule for this path is not an error: the inode keeps the label it has, and the caller goes
	// on.
	if (ret == -ENOENT)
		return 0;
	if (ret)
		return ret;
	sevarno_label_inode(inode, sid, SECCLASS_FILE);
	return 0;
}

/* After a load: one file per boolean of the new policy, named after it. */
int sev_make_bools(void)
{
	int num, *values;
	char **names;

	// The old files go before anything can fail, so after an error no file of the previous policy
	// is left behind.
	sev_free_bools_locked();
	auto *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	int ret = security_get_bools(&num, &names, &values);
	if (ret)
		goto out;
	// The zeroed extra slot is the null that ends the list for sev_free_bools_locked.
	bool_dentries = static_cast<struct dentry **>(kcalloc(num + 1, sizeof(struct dentry *), GFP_KERNEL));
	if (!bool_dentries) {
		ret = -ENOMEM;
		goto err;
	}
	// Ownership of names and values passes to the globals here. Failures before this point free
	// them at err; later ones go through fail, where sev_free_bools_locked frees them together
	// with the files already made.
	bool_pending_names = names;
	bool_pending_values = values;
	bool_num = num;
	for (int i = 0; i < num; i++) {
		struct dentry *dentry = d_alloc_name(bool_dir, names[i]);
		if (!dentry) {
			ret = -ENOMEM;
			goto fail;
		}
		struct inode *inode = sev_make_inode(bool_dir->d_sb, S_IFREG | 0644);
		if (!inode) {
			// The dentry is not yet attached to an inode or listed in bool_dentries, so the
			// teardown would miss it and it must be released here.
			dput(dentry);
			ret = -ENOMEM;
			goto fail;
		}
		inode->i_fop = &sev_bool_ops;
		// The index is stored where bool_index_locked looks for it; i is also the position in the
		// name and value arrays.
		inode->i_ino = SEL_BOOL_INO_OFFSET + i;
		ret = sev_label_bool(inode, page, names[i]);
		if (ret) {
			iput(inode);
			dput(dentry);
			goto fail;
		}
		// The inode is complete, label included, before d_add makes it reachable by path, so
		// nobody can open it with the wrong label.
		d_add(dentry, inode);
		bool_dentries[i] = dentry;
	}
	goto out;
err:
	for (int i = 0; i < num; i++)
		kfree(names[i]);
	kfree(names);
	kfree(values);
	goto out;
fail:
	sev_free_bools_locked();
out:
	kfree(page);
	return ret;
}

/* ---- classes ---- */

ssize_t sev_read_class(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// Undoes the numbering of sev_make_classes by division: the index file of class 2 has low bits
	// 2 * 33 = 66, and 66 / 33 is 2.
	unsigned long ino = file_inode(file)->i_ino & SEL_INO_MASK;
	return read_number(buf, count, ppos, (long)(ino / SEL_VEC_MAX));
}

ssize_t sev_read_perm(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// The remainder is the permission's number, counted from 1: the first permission of class 2
	// has low bits 67, and 67 % 33 is 1.
	unsigned long ino = file_inode(file)->i_ino & SEL_INO_MASK;
	return read_number(buf, count, ppos, (long)(ino % SEL_VEC_MAX));
}

constinit const struct file_operations sev_class_ops = { .llseek = generic_file_llseek, .read = sev_read_class };
constinit const struct file_operations sev_perm_ops = { .llseek = generic_file_llseek, .read = sev_read_perm };

struct inode *sev_make_inode(struct super_block *sb, umode_t mode);

// Remembers a node for the next teardown. The list grows by doubling, 64, 128, 256 and so on,
// which keeps the cost of copying low.
int class_node_add(struct dentry *dentry)
{
	if (class_nodes_len == class_nodes_cap) {
		int cap = class_nodes_cap ? 2 * class_nodes_cap : 64;
		// The result goes into a separate variable because a failed krealloc leaves the old array
		// valid, and it is still needed to find the nodes already listed.
		auto *grown = static_cast<struct dentry **>(krealloc(class_nodes, cap * sizeof(*class_nodes), GFP_KERNEL));
		if (!grown)
			return -ENOMEM;
		class_nodes = grown;
		class_nodes_cap = cap;
	}
	class_nodes[class_nodes_len++] = dentry;
	return 0;
}

/* One node under dir: a directory with ops null, else a file. */
struct dentry *class_node(struct dentry *dir, const char *name, const struct file_operations *fops,
			  unsigned long ino)
{
	struct dentry *dentry = d_alloc_name(dir, name);
	if (!dentry)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	struct inode *inode = sev_make_inode(dir->d_sb, fops ? (S_IFREG | 0444) : (S_IFDIR | 0555));
	if (!inode) {
		// Without an inode the dentry has not been added, so dropping this reference frees it.
		dput(dentry);
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	if (fops) {
		inode->i_fop = fops;
	} else {
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// A directory starts with two links, its entry in the parent and its own "."; the parent
		// gains one for the child's "..". simple_rmdir takes both changes back.
		inc_nlink(inode);
		inc_nlink(d_inode(dir));
	}
	inode->i_ino = ino;
	d_add(dentry, inode);
	// Each visible node must be in the list, or the next load could not remove it and would meet a
	// name that already exists.
	if (class_node_add(dentry)) {
		/* Not tracked: take it down at once so no stale node is left. */
		dget(dentry);
		if (fops)
			simple_unlink(d_inode(dir), dentry);
		else
			simple_rmdir(d_inode(dir), dentry);
		d_delete(dentry);
		dput(dentry);
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	return dentry;
}

// Empties the "class" directory before a rebuild. The caller holds sev_mutex, which guards the
// list.
void sev_remove_classes_locked(void)
{
	/* Children were made after their directories: take them down in reverse. */
	for (int i = class_nodes_len - 1; i >= 0; i--) {
		struct dentry *dentry = class_nodes[i];
		// Nodes sit at different depths, so the parent is found and locked separately for each of
		// them.
		struct inode *dir = d_inode(dentry->d_parent);
		inode_lock(dir);
		dget(dentry);
		// simple_rmdir refuses a directory that still has entries, which is why the order of the
		// loop matters.
		if (d_is_dir(dentry))
			simple_rmdir(dir, dentry);
		else
			simple_unlink(dir, dentry);
		d_delete(dentry);
		dput(dentry);
		inode_unlock(dir);
	}
	class_nodes_len = 0;
}

// Builds a directory for each class of the loaded policy, holding its "index" file and a "perms"
// directory with a file per permission. The name lists that security_get_classes and
// security_get_permissions return are freed here on every path.
int sev_make_classes(void)
{
	char **classes;
	int nclasses;

	sev_remove_classes_locked();
	int rc = security_get_classes(&classes, &nclasses);
	if (rc)
		return rc;
	// Directories are numbered from beyond the range of the index and permission files. With 3
	// classes the highest file number is 3 * 33 + 32 = 131 above the offset, and the directories
	// start at 5 * 33 + 1 = 166.
	last_class_ino = SEL_CLASS_INO_OFFSET + (nclasses + 2) * SEL_VEC_MAX;
	for (int i = 0; !rc && i < nclasses; i++) {
		// A class number without a name gets no directory, yet still uses up its index, so the
		// classes after it keep their right numbers.
		if (!classes[i])
			continue;
		unsigned long index = i + 1;
		struct dentry *cdir = class_node(class_dir, classes[i], nullptr, ++last_class_ino);
		if (IS_ERR(cdir)) {
			rc = PTR_ERR(cdir);
			// What has been made so far stays in class_nodes, and the next load removes it before
			// building anew.
			break;
		}
		struct dentry *index_file =
			class_node(cdir, "index", &sev_class_ops, SEL_CLASS_INO_OFFSET + index * SEL_VEC_MAX);
		if (IS_ERR(index_file)) {
			rc = PTR_ERR(index_file);
			break;
		}
		struct dentry *pdir = class_node(cdir, "perms", nullptr, ++last_class_ino);
		if (IS_ERR(pdir)) {
			rc = PTR_ERR(pdir);
			break;
		}
		char **perms;
		int nperms;
		rc = security_get_permissions(classes[i], &perms, &nperms);
		if (rc)
			break;
		// The loop runs on after a failure without making files, because each name still has to be
		// freed.
		for (int j = 0; j < nperms; j++) {
			if (!rc && perms[j]) {
				struct dentry *pfile = class_node(pdir, perms[j], &sev_perm_ops,
								  SEL_CLASS_INO_OFFSET + index * SEL_VEC_MAX + j + 1);
				if (IS_ERR(pfile))
					rc = PTR_ERR(pfile);
			}
			kfree(perms[j]);
		}
		kfree(perms);
	}
	for (int i = 0; i < nclasses; i++)
		kfree(classes[i]);
	kfree(classes);
	return rc;
}

/* ---- policy capabilities ---- */

ssize_t sev_read_policycap(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// The inode number carries the capability's index, and the answer is fetched at each read, so
	// a file made at the first load reports on the current policy.
	unsigned int cap = file_inode(file)->i_ino & SEL_INO_MASK;
	return read_number(buf, count, ppos, security_policycap_supported(cap));
}

constinit const struct file_operations sev_policycap_ops = { .llseek = generic_file_llseek,
							      .read = sev_read_policycap };

int sev_make_file(struct dentry *dir, const char *name, umode_t mode, const struct file_operations *fops,
		  unsigned long ino);

/*
 * After a load. The names are the same for every policy and each file reads
 * the loaded one, so the files made at the first load serve every later one;
 * a load that could make only some of them leaves the rest to the next one,
 * which must not make a second file of a name already there.
 */
int sev_make_policycap(void)
{
	for (unsigned int i = 0; i < POLICYDB_CAPABILITY_NUM; i++) {
		if (policycaps_made[i])
			continue;
		int ret = sev_make_file(policycap_dir, policycap_names[i], 0444, &sev_policycap_ops,
					SEL_POLICYCAP_INO_OFFSET + i);
		if (ret)
			return ret;
		// Recorded after success only, so a capability whose file could not be made is tried again
		// at the next load.
		policycaps_made[i] = true;
	}
	return 0;
}

/* ---- initial contexts ---- */

#define SEL_INITCON_INO_OFFSET 0x01000000

ssize_t sev_read_initcon(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// The SID is the low part of the inode number. The context text is looked up per read, so it
	// follows the loaded policy, and it is freed once copied out.
	u32 sid = file_inode(file)->i_ino & SEL_INO_MASK;
	char *con;
	u32 len;
	int ret = security_sid_to_context(sid, &con, &len);
	if (ret)
		return ret;
	ssize_t rc = simple_read_from_buffer(buf, count, ppos, con, len);
	kfree(con);
	return rc;
}

constinit const struct file_operations sev_initcon_ops = { .llseek = generic_file_llseek,
							    .read = sev_read_initcon };

/* ---- the access vector cache's files ---- */

ssize_t sev_read_avc_cache_threshold(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return read_number(buf, count, ppos, READ_ONCE(avc_cache_threshold));
}

// Accepts the whole unsigned 32-bit range, 0 included. There is no lock; the store and the read
// above are each done in a single access.
ssize_t sev_write_avc_cache_threshold(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t ret = task_has_security(current, SECURITY__SETSECPARAM);
	if (ret)
		return ret;
	long v;
	char *page = copy_number_text(buf, count, ppos, &ret);
	if (!page)
		return ret;
	ret = -EINVAL;
	if (parse_uint_prefix(page, &v)) {
		WRITE_ONCE(avc_cache_threshold, (unsigned int)v);
		ret = count;
	}
	kfree(page);
	return ret;
}

ssize_t sev_read_avc_hash_stats(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	// The statistics are written to a zeroed kernel page first, since the copy to user space may
	// fault and has to honour the reader's offset.
	char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	int length = avc_get_hash_stats(page);
	ssize_t rc = simple_read_from_buffer(buf, count, ppos, page, length);
	kfree(page);
	return rc;
}

/* Position 0 is the header; position p the first possible processor from p - 1 on. */
void *sev_avc_get_stat_idx(loff_t *idx)
{
	// Moves the position past processors that cannot exist. With 0 and 2 possible, position 1
	// gives processor 0; position 2 starts at 1, skips it, gives 2 and sets the position to 3;
	// position 4 then finds none and ends the listing.
	for (loff_t cpu = *idx - 1; cpu < (loff_t)nr_cpu_ids; cpu++) {
		if (!cpu_possible((unsigned int)cpu))
			continue;
		*idx = cpu + 1;
		return &per_cpu(avc_cache_stats_percpu, (unsigned int)cpu);
	}
	return nullptr;
}

void *sev_avc_stats_seq_start(struct seq_file *, loff_t *pos)
{
	loff_t n = *pos;
	// The token stands for the header line. It is not a statistics pointer, so the show method has
	// to test for it before the cast.
	if (!n)
		return SEQ_START_TOKEN;
	return sev_avc_get_stat_idx(pos);
}

void *sev_avc_stats_seq_next(struct seq_file *, void *, loff_t *pos)
{
	// The position must advance even when no processor is left, or the seq_file code would ask for
	// the same record again.
	++*pos;
	return sev_avc_get_stat_idx(pos);
}

int sev_avc_stats_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "lookups hits misses allocations reclaims frees\n");
	} else {
		auto *st = static_cast<struct avc_cache_stats *>(v);
		// Hits are not counted separately but derived: 100 lookups with 3 misses print as 97 hits.
		seq_printf(seq, "%u %u %u %u %u %u\n", st->lookups, st->lookups - st->misses, st->misses,
			   st->allocations, st->reclaims, st->frees);
	}
	return 0;
}

void sev_avc_stats_seq_stop(struct seq_file *, void *)
{
}

constinit const struct seq_operations sev_avc_cache_stats_seq_ops = {
	.start = sev_avc_stats_seq_start,
	.stop = sev_avc_stats_seq_stop,
	.next = sev_avc_stats_seq_next,
	.show = sev_avc_stats_seq_show,
};

int sev_open_avc_cache_stats(struct inode *, struct file *file)
{
	return seq_open(file, &sev_avc_cache_stats_seq_ops);
}

/* ---- query transactions: a request written, its answer read back from the same open file ---- */

/* Reads n whitespace-separated fields of req; each buffer is as long as the whole request. */
struct Fields {
	// Freed by the destructor, so the request handlers can return at any point after parsing
	// without cleaning up. Slots not used stay null, which kfree accepts.
	char *f[4] = {};
	int n = 0;
	~Fields()
	{
		for (char *p : f)
			kfree(p);
	}
	// Expects a zero-terminated req, and is meant to be called once per object, since n and the
	// buffers are not reset. It fails with -EINVAL when fewer than min fields are found; n tells
	// the caller whether an optional one was given.
	int parse(const char *req, size_t size, int min, int max)
	{
		for (int i = 0; i < max; i++) {
			// A field cannot be longer than the request, so size + 1 zeroed bytes hold any of them
			// with its terminator, and the copy below needs no length check.
			f[i] = static_cast<char *>(kzalloc(size + 1, GFP_KERNEL));
			if (!f[i])
				return -ENOMEM;
		}
		const char *p = req;
		// Stops after max fields without looking at what follows; a handler that cares about
		// surplus text has to check for it itself.
		while (n < max) {
			while (*p == ' ' || *p == '\t' || *p == '\n')
				p++;
			if (!*p)
				break;
			size_t len = 0;
			while (p[len] && p[len] != ' ' && p[len] != '\t' && p[len] != '\n')
				len++;
			memcpy(f[n++], p, len);
			p += len;
		}
		return n < min ? -EINVAL : 0;
	}
};

bool parse_class(const char *text, u16 *out)
{
	unsigned long v;
	// The whole field must be a decimal number, unlike in the prefix parsers. 65536 is refused
	// instead of being cut down to class 0.
	if (kstrtoul(text, 10, &v) || v > 0xffff)
		return false;
	*out = (u16)v;
	return true;
}

/* The reply is the context text with its terminator. */
ssize_t reply_context(char *buf, u32 sid, const char *who)
{
	char *ctx;
	u32 len;
	int rc = security_sid_to_context(sid, &ctx, &len);
	if (rc)
		return rc;
	// Checked before the copy, because buf is the transaction page and holds no more than this
	// limit.
	if (len > SIMPLE_TRANSACTION_LIMIT) {
		kfree(ctx);
		if (who)
			pr_err("SEVarno: %s:  context size (%u) exceeds payload max\n", who, len);
		return -ERANGE;
	}
	// Overwrites the request, so a caller must have finished with the text in buf. The returned
	// length is what sevarno_transaction_write makes readable.
	memcpy(buf, ctx, len);
	kfree(ctx);
	return len;
}

ssize_t sev_write_context(struct file *, char *buf, size_t size)
{
	int rc = task_has_security(current, SECURITY__CHECK_CONTEXT);
	if (rc)
		return rc;
	u32 sid;
	// Translating the context to a SID and back both validates it and gives the reply in the form
	// the policy prints.
	rc = security_context_to_sid(buf, size, &sid, GFP_KERNEL);
	if (rc)
		return rc;
	return reply_context(buf, sid, "sev_write_context");
}

// Takes a source context, a target context and a class number, and answers with the access
// decision for the three.
ssize_t sev_write_access(struct file *, char *buf, size_t size)
{
	int rc = task_has_security(current, SECURITY__COMPUTE_AV);
	if (rc)
		return rc;
	Fields fl;
	u16 tclass;
	u32 ssid, tsid;
	rc = fl.parse(buf, size, 3, 3);
	if (rc)
		return rc;
	if (!parse_class(fl.f[2], &tclass))
		return -EINVAL;
	rc = security_context_str_to_sid(fl.f[0], &ssid, GFP_KERNEL);
	if (!rc)
		rc = security_context_str_to_sid(fl.f[1], &tsid, GFP_KERNEL);
	if (rc)
		return rc;
	struct av_decision avd;
	security_compute_av_user(ssid, tsid, tclass, &avd);
	// Six numbers, all hexadecimal but the fifth, the sequence number, which is decimal. The
	// second does not depend on the decision and is all ones every time. The fields were copied
	// out, so buf can be reused for the answer.
	return scnprintf(buf, SIMPLE_TRANSACTION_LIMIT, "%x %x %x %x %u %x", avd.allowed, 0xffffffffU,
			 avd.auditallow, avd.auditdeny, avd.seqno, avd.flags);
}

int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* A name field: "+" is a space and "%XX" a byte, so names can hold what fields cannot. */
int decode_name(char *name)
{
	// Decoding in place works because the output never grows past the input: three characters such
	// as "%20" become one byte. So "a%20b+c" becomes "a b c".
	char *out = name;
	for (const char *in = name; *in; in++) {
		char c = *in;
		if (c == '+') {
			c = ' ';
		} else if (c == '%') {
			int hi = hexval(in[1]);
			// The second digit is read only if the first was valid, so a name ending in "%" does
			// not lead past its terminator.
			int lo = hi < 0 ? -1 : hexval(in[2]);
			if (hi < 0 || lo < 0)
				return -EINVAL;
			c = (char)(hi << 4 | lo);
			in += 2;
		}
		*out++ = c;
		// A decoded zero byte, written "%00", ends the name there and the rest is dropped.
		if (!c)
			break;
	}
	*out = '\0';
	return 0;
}

enum class Compute { create, relabel, member };

// The shared body of three queries that differ in the permission they need and the policy function
// that picks the SID. All take a source context, a target context and a class, and answer with one
// context; who names the file in an error message, and null keeps it silent.
ssize_t compute_write(char *buf, size_t size, u32 perm, Compute kind, const char *who)
{
	int rc = task_has_security(current, perm);
	if (rc)
		return rc;
	Fields fl;
	u16 tclass;
	u32 ssid, tsid, newsid;
	// Only a create request may have a fourth field, the name of the new object, and it is
	// optional.
	rc = fl.parse(buf, size, 3, kind == Compute::create ? 4 : 3);
	if (rc)
		return rc;
	/* More fields than the request takes. */
	if (kind == Compute::create && fl.n == 4) {
		// parse stops after four fields and does not report more, so the request is walked again
		// past those four; anything but blanks after them is refused.
		const char *rest = buf;
		for (int i = 0; i < 4; i++) {
			while (*rest == ' ' || *rest == '\t' || *rest == '\n')
				rest++;
			while (*rest && *rest != ' ' && *rest != '\t' && *rest != '\n')
				rest++;
		}
		while (*rest == ' ' || *rest == '\t' || *rest == '\n')
			rest++;
		if (*rest)
			return -EINVAL;
		if (decode_name(fl.f[3]))
			return -EINVAL;
	}
	if (!parse_class(fl.f[2], &tclass))
		return -EINVAL;
	rc = security_context_str_to_sid(fl.f[0], &ssid, GFP_KERNEL);
	if (!rc)
		rc = security_context_str_to_sid(fl.f[1], &tsid, GFP_KERNEL);
	if (rc)
		return rc;
	switch (kind) {
	case Compute::create:
		// Null tells a request without a name apart from one that gave it.
		rc = security_transition_sid_user(ssid, tsid, tclass, fl.n == 4 ? fl.f[3] : nullptr, &newsid);
		break;
	case Compute::relabel:
		rc = security_change_sid(ssid, tsid, tclass, &newsid);
		break;
	case Compute::member:
		rc = security_member_sid(ssid, tsid, tclass, &newsid);
		break;
	}
	if (rc)
		return rc;
	return reply_context(buf, newsid, who);
}

ssize_t sev_write_create(struct file *, char *buf, size_t size)
{
	return compute_write(buf, size, SECURITY__COMPUTE_CREATE, Compute::create, "sev_write_create");
}

ssize_t sev_write_relabel(struct file *, char *buf, size_t size)
{
	return compute_write(buf, size, SECURITY__COMPUTE_RELABEL, Compute::relabel, nullptr);
}

ssize_t sev_write_member(struct file *, char *buf, size_t size)
{
	return compute_write(buf, size, SECURITY__COMPUTE_MEMBER, Compute::member, "sev_write_member");
}

/* Indexed by the file's inode number. */
/* The count and each reachable context, every one with its terminator; all of it within one page. */
ssize_t sev_write_user(struct file *, char *buf, size_t size)
{
	// The request is a context and a user name. The answer is the number of SIDs found, followed
	// by their contexts, each read back in full by the caller.
	ssize_t rc = task_has_security(current, SECURITY__COMPUTE_USER);
	if (rc)
		return rc;
	Fields fl;
	u32 sid, *sids = nullptr, nsids = 0;
	rc = fl.parse(buf, size, 2, 2);
	if (rc)
		return rc;
	rc = security_context_str_to_sid(fl.f[0], &sid, GFP_KERNEL);
	if (rc)
		return rc;
	rc = security_get_user_sids(sid, fl.f[1], &sids, &nsids);
	if (rc)
		return rc;
	// The added 1 keeps the terminator after the count, so for two contexts the text "2" takes two
	// bytes and the first context starts at offset 2.
	ssize_t length = scnprintf(buf, SIMPLE_TRANSACTION_LIMIT, "%u", nsids) + 1;
	char *ptr = buf + length;
	for (u32 i = 0; i < nsids; i++) {
		char *newcon;
		u32 len;
		rc = security_sid_to_context(sids[i], &newcon, &len);
		if (rc)
			break;
		// Tested before each copy, so the answer cannot run past the transaction page. A list that
		// does not fit fails as a whole instead of being cut short.
		if ((size_t)length + len >= SIMPLE_TRANSACTION_LIMIT) {
			kfree(newcon);
			rc = -ERANGE;
			break;
		}
		memcpy(ptr, newcon, len);
		kfree(newcon);
		ptr += len;
		length += len;
	}
	// Reached by success and by both breaks, so the SID list is freed once in each case.
	kfree(sids);
	return rc ? rc : length;
}

// Gives its verdict as the result of the write: count if the transition is allowed, otherwise an
// error. There is nothing to read back, so it does not use the transaction page.
ssize_t sev_write_validatetrans(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	ssize_t rc = task_has_security(current, SECURITY__VALIDATE_TRANS);
	if (rc)
		return rc;
	if (count >= PAGE_SIZE)
		return -ENOMEM;
	if (*ppos != 0)
		return -EINVAL;
	auto *req = static_cast<char *>(kzalloc(count + 1, GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	if (copy_from_user(req, buf, count)) {
		kfree(req);
		return -EFAULT;
	}
	{
		Fields fl;
		u16 tclass;
		u32 osid, nsid, tsid;
		rc = fl.parse(req, count, 4, 4);
		// The class is the third field and the last context the fourth, so the fields are not in
		// the order in which the check below takes them.
		if (!rc && !parse_class(fl.f[2], &tclass))
			rc = -EINVAL;
		if (!rc)
			rc = security_context_str_to_sid(fl.f[0], &osid, GFP_KERNEL);
		if (!rc)
			rc = security_context_str_to_sid(fl.f[1], &nsid, GFP_KERNEL);
		if (!rc)
			rc = security_context_str_to_sid(fl.f[3], &tsid, GFP_KERNEL);
		if (!rc)
			rc = security_validate_transition_user(osid, nsid, tsid, tclass);
	}
	kfree(req);
	return rc ? rc : (ssize_t)count;
}

constinit const struct file_operations sev_validatetrans_ops = { .write = sev_write_validatetrans };

// The index is the inode number, and so must agree with the table in sev_fill_super: 5 "context",
// 6 "access", 7 "create", 8 "relabel", 9 "user" and 14 "member".
ssize_t (*const write_op[15])(struct file *, char *, size_t) = {
	nullptr, nullptr, nullptr, nullptr, nullptr, sev_write_context, sev_write_access, sev_write_create,
	sev_write_relabel, sev_write_user, nullptr, nullptr, nullptr, nullptr, sev_write_member,
};

ssize_t sevarno_transaction_write(struct file *file, const char __user *buf, size_t size, loff_t *)
{
	unsigned long ino = file_inode(file)->i_ino;
	// The range test protects the lookup, and the null test covers the numbers within the table
	// that belong to files of other kinds.
	if (ino >= ARRAY_SIZE(write_op) || !write_op[ino])
		return -EINVAL;
	/* One request per open file (a request of the whole page or more is too big); the page stays until close. */
	char *data = simple_transaction_get(file, buf, size);
	if (IS_ERR(data))
		return PTR_ERR(data);
	ssize_t rv = write_op[ino](file, data, size);
	// A positive result is the length of the answer now in the page. It is recorded for the reads
	// that follow, while the writer is told that its whole request was consumed. An error is
	// passed on and leaves no answer to read.
	if (rv > 0) {
		simple_transaction_set(file, rv);
		rv = size;
	}
	return rv;
}

constinit const struct file_operations transaction_ops = { .read = simple_transaction_read,
	.write = sevarno_transaction_write, .release = simple_transaction_release };

/* ---- "status": the shared page of the enforcing mode and the policy sequence ---- */

int sev_open_status(struct inode *, struct file *filp)
{
	// The page is shared by every opener and is not owned by the file, so no release method exists
	// to free it.
	struct page *status = sevarno_kernel_status_page();
	if (!status)
		return -ENOMEM;
	filp->private_data = status;
	return 0;
}

ssize_t sev_read_status(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	auto *status = static_cast<struct page *>(filp->private_data);
	return simple_read_from_buffer(buf, count, ppos, page_address(status), sizeof(struct sevarno_kernel_status));
}

int sev_mmap_status(struct file *filp, struct vm_area_struct *vma)
{
	auto *status = static_cast<struct page *>(filp->private_data);
	/* The one page, whole, at offset 0, and never writable: user space only watches it. */
	if (vma->vm_pgoff > 0 || vma->vm_end - vma->vm_start != PAGE_SIZE)
		return -EIO;
	if (vma->vm_flags & VM_WRITE)
		return -EPERM;
	// Without this a read-only mapping could be made writable later through mprotect.
	vma->vm_flags &= ~VM_MAYWRITE;
	return remap_pfn_range(vma, vma->vm_start, page_to_pfn(status), vma->vm_end - vma->vm_start,
			       vma->vm_page_prot);
}

constinit const struct file_operations sev_status_ops = { .llseek = generic_file_llseek, .read = sev_read_status,
	.mmap = sev_mmap_status, .open = sev_open_status };

/* ---- "policy": the running policy as an image ---- */

constinit bool policy_opened;

// The copy of the policy that belongs to one open file: made by sev_open_policy, freed by
// sev_release_policy.
struct policy_load_memory {
	size_t len;
	void *data;
};

// Takes a copy of the policy at open time, so reads and mappings see one consistent image even if
// another policy is loaded meanwhile.
int sev_open_policy(struct inode *inode, struct file *filp)
{
	MutexGuard guard(sev_mutex);
	int rc = task_has_security(current, SECURITY__READ_POLICY);
	if (rc)
		return rc;
	// Only one copy may exist at a time, as each is as large as the policy itself. A second opener
	// gets -EBUSY until the first file is closed.
	if (policy_opened)
		return -EBUSY;
	auto *plm = static_cast<struct policy_load_memory *>(kzalloc(sizeof(struct policy_load_memory), GFP_KERNEL));
	if (!plm)
		return -ENOMEM;
	// The size shown by stat is brought up to date here, so a reader can tell how much to read or
	// map.
	if (inode->i_size != (loff_t)security_policydb_len()) {
		inode_lock(inode);
		inode->i_size = security_policydb_len();
		inode_unlock(inode);
	}
	rc = security_read_policy(&plm->data, &plm->len);
	if (rc) {
		// The structure came zeroed, so data is null if nothing was allocated, and vfree accepts
		// that.
		vfree(plm->data);
		kfree(plm);
		return rc;
	}
	// Set only once nothing can fail any more, so a failed open does not block the ones after it.
	policy_opened = true;
	filp->private_data = plm;
	return 0;
}

int sev_release_policy(struct inode *, struct file *filp)
{
	auto *plm = static_cast<struct policy_load_memory *>(filp->private_data);
	policy_opened = false;
	vfree(plm->data);
	kfree(plm);
	return 0;
}

ssize_t sev_read_policy(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	auto *plm = static_cast<struct policy_load_memory *>(filp->private_data);
	MutexGuard guard(sev_mutex);
	// Checked on each read and not just at open, because the file may have been passed to another
	// task or the rules may have changed since.
	int rc = task_has_security(current, SECURITY__READ_POLICY);
	if (rc)
		return rc;
	return simple_read_from_buffer(buf, count, ppos, plm->data, plm->len);
}

/* Pages of the image copy, never writable: a write, or making a page writable, is a bus error. */
int sev_mmap_policy_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	auto *plm = static_cast<struct policy_load_memory *>(vma->vm_file->private_data);
	// Serves as both the fault and the page_mkwrite method, so this one test covers a write to a
	// missing page and an attempt to make a present page writable.
	if (vmf->flags & (FAULT_FLAG_MKWRITE | FAULT_FLAG_WRITE))
		return VM_FAULT_SIGBUS;
	unsigned long offset = vmf->pgoff << PAGE_SHIFT;
	// The last page may be filled in part, so the length is rounded up. With 4096-byte pages a
	// 5000-byte image has two, and page offset 2 is refused.
	if (vmf->pgoff >= (PAGE_ALIGN(plm->len) >> PAGE_SHIFT))
		return VM_FAULT_SIGBUS;
	// vmalloc memory is not physically contiguous, so each page has to be looked up by its
	// address. The mapping holds the file open, which keeps the image alive.
	struct page *page = vmalloc_to_page(static_cast<char *>(plm->data) + offset);
	// The mapping gets a reference of its own, which the memory manager drops when the page is
	// unmapped.
	get_page(page);
	vmf->page = page;
	return 0;
}

constinit const struct vm_operations_struct sev_mmap_policy_ops = {
	.fault = sev_mmap_policy_fault,
	.page_mkwrite = sev_mmap_policy_fault,
};

int sev_mmap_policy(struct file *, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED) {
		/* The image is the policy's, not the reader's: a shared mapping never becomes writable. */
		vma->vm_flags &= ~VM_MAYWRITE;
		if (vma->vm_flags & VM_WRITE)
			return -EACCES;
	}
	// The mapping cannot be enlarged by mremap and is left out of core dumps.
	vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_ops = &sev_mmap_policy_ops;
	return 0;
}

constinit const struct file_operations sev_policy_ops = { .llseek = generic_file_llseek, .read = sev_read_policy,
	.mmap = sev_mmap_policy, .open = sev_open_policy, .release = sev_release_policy };

constinit const struct file_operations sev_load_ops = { .llseek = generic_file_llseek, .write = sev_write_load };
constinit const struct file_operations sev_enforce_ops = { .llseek = generic_file_llseek, .read = sev_read_enforce, .write = sev_write_enforce };
constinit const struct file_operations sev_policyvers_ops = { .llseek = generic_file_llseek, .read = sev_read_policyvers };
constinit const struct file_operations sev_mls_ops = { .llseek = generic_file_llseek, .read = sev_read_mls };
constinit const struct file_operations sev_handle_unknown_ops = { .llseek = generic_file_llseek, .read = sev_read_handle_unknown };
constinit const struct file_operations sev_checkreqprot_ops = { .llseek = generic_file_llseek, .read = sev_read_checkreqprot, .write = sev_write_checkreqprot };
constinit const struct file_operations sev_disable_ops = {};
constinit const struct file_operations sev_avc_cache_threshold_ops = {
	.llseek = generic_file_llseek, .read = sev_read_avc_cache_threshold, .write = sev_write_avc_cache_threshold
};
constinit const struct file_operations sev_avc_hash_stats_ops = { .llseek = generic_file_llseek,
								   .read = sev_read_avc_hash_stats };
constinit const struct file_operations sev_avc_cache_stats_ops = {
	.llseek = seq_lseek, .read = seq_read, .open = sev_open_avc_cache_stats, .release = seq_release
};

/* Numbers of the nodes made after the fixed files. */
constinit unsigned long sev_last_ino = 21;

// Fills in the mode and the times only. The callers still have to set the number and the
// operations before they attach the inode to a dentry.
struct inode *sev_make_inode(struct super_block *sb, umode_t mode)
{
	struct inode *ret = new_inode(sb);
	if (ret) {
		ret->i_mode = mode;
		ret->i_atime = ret->i_mtime = ret->i_ctime = current_time(ret);
	}
	return ret;
}

// Returns the directory or an error pointer, not null. The counter behind ino moves on only when
// both allocations succeeded.
struct dentry *sev_make_dir(struct dentry *dir, const char *name, unsigned long *ino)
{
	struct dentry *dentry = d_alloc_name(dir, name);
	if (!dentry)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	struct inode *inode = sev_make_inode(dir->d_sb, S_IFDIR | 0555);
	if (!inode) {
		dput(dentry);
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	inode->i_ino = ++(*ino);
	inc_nlink(inode);
	d_add(dentry, inode);
	inc_nlink(d_inode(dir));
	return dentry;
}

/* ino 0 takes the next free number. */
int sev_make_file(struct dentry *dir, const char *name, umode_t mode, const struct file_operations *fops,
		  unsigned long ino)
{
	struct dentry *dentry = d_alloc_name(dir, name);
	if (!dentry)
		return -ENOMEM;
	struct inode *inode = sev_make_inode(dir->d_sb, S_IFREG | mode);
	if (!inode) {
		dput(dentry);
		return -ENOMEM;
	}
	inode->i_fop = fops;
	// A caller passes its own number when the read method recovers an index from it; the other
	// files just need one that is not taken.
	inode->i_ino = ino ? ino : ++sev_last_ino;
	d_add(dentry, inode);
	return 0;
}

// Builds the part of the tree that does not depend on a policy. The numbers in the table matter
// elsewhere: write_op is indexed by them and sev_read_handle_unknown tests for 17, so a file
// cannot be renumbered here alone.
int sev_fill_super(struct super_block *sb, void *, int)
{
	/*
	 * The index is the inode number.
	 */
	static const struct tree_descr sev_files[] = {
		[0] = {}, [1] = {}, [2] = {},
		[3] = { "load", &sev_load_ops, 0600 },
		[4] = { "enforce", &sev_enforce_ops, 0644 },
		[5] = { "context", &transaction_ops, 0666 },
		[6] = { "access", &transaction_ops, 0666 },
		[7] = { "create", &transaction_ops, 0666 },
		[8] = { "relabel", &transaction_ops, 0666 },
		[9] = { "user", &transaction_ops, 0666 },
		[10] = { "policyvers", &sev_policyvers_ops, 0444 },
		[11] = { "commit_pending_bools", &sev_commit_bools_ops, 0200 },
		[12] = { "mls", &sev_mls_ops, 0444 },
		[13] = { "disable", &sev_disable_ops, 0200 },
		[14] = { "member", &transaction_ops, 0666 },
		[15] = { "checkreqprot", &sev_checkreqprot_ops, 0644 },
		[16] = {},
		[17] = { "reject_unknown", &sev_handle_unknown_ops, 0444 },
		[18] = { "deny_unknown", &sev_handle_unknown_ops, 0444 },
		[19] = { "status", &sev_status_ops, 0444 }, [20] = { "policy", &sev_policy_ops, 0444 },
		[21] = { "validatetrans", &sev_validatetrans_ops, 0222 },
		[22] = { "" },
	};
	int ret = simple_fill_super(sb, SEVARNO_MAGIC, sev_files);
	if (ret)
		goto err;
	{
		// Numbering starts after the last fixed file, so the directory made next gets 22.
		sev_last_ino = 21;
		bool_dir = sev_make_dir(sb->s_root, "booleans", &sev_last_ino);
		if (IS_ERR(bool_dir)) {
			ret = PTR_ERR(bool_dir);
			// Error pointers are not left in the file-scope variables, where later code would take
			// them for directories.
			bool_dir = nullptr;
			goto err;
		}
		/* The null device, labelled at once: descriptors a domain may not keep are pointed at it. */
		struct dentry *dentry = d_alloc_name(sb->s_root, "null");
		if (!dentry) {
			ret = -ENOMEM;
			goto err;
		}
		struct inode *inode = sev_make_inode(sb, S_IFCHR | 0666);
		if (!inode) {
			dput(dentry);
			ret = -ENOMEM;
			goto err;
		}
		inode->i_ino = ++sev_last_ino;
		init_special_inode(inode, S_IFCHR | 0666, MKDEV(1, 3));
		// The label is set before d_add, so the node cannot be reached without it.
		sevarno_label_inode(inode, SECINITSID_DEVNULL, SECCLASS_CHR_FILE);
		d_add(dentry, inode);
		// Kept for sevarno_null_path, which hands it out together with the kernel's own mount.
		sevarno_null = dentry;

		dentry = sev_make_dir(sb->s_root, "avc", &sev_last_ino);
		if (IS_ERR(dentry)) {
			ret = PTR_ERR(dentry);
			goto err;
		}
		ret = sev_make_file(dentry, "cache_threshold", 0644, &sev_avc_cache_threshold_ops, 0);
		if (!ret)
			ret = sev_make_file(dentry, "hash_stats", 0444, &sev_avc_hash_stats_ops, 0);
		if (!ret)
			ret = sev_make_file(dentry, "cache_stats", 0444, &sev_avc_cache_stats_ops, 0);
		if (ret)
			goto err;

		dentry = sev_make_dir(sb->s_root, "initial_contexts", &sev_last_ino);
		if (IS_ERR(dentry)) {
			ret = PTR_ERR(dentry);
			goto err;
		}
		for (u32 i = 1; i <= SECINITSID_NUM; i++) {
			// The file is named after the initial SID and carries that SID in its number, where
			// sev_read_initcon finds it. Counting starts at 1, so SID 0 has no file.
			ret = sev_make_file(dentry, security_get_initial_sid_context(i), 0444, &sev_initcon_ops,
					    SEL_INITCON_INO_OFFSET + i);
			if (ret)
				goto err;
		}
		// This directory stays empty until a policy is loaded, as do "booleans" and
		// "policy_capabilities".
		class_dir = sev_make_dir(sb->s_root, "class", &sev_last_ino);
		if (IS_ERR(class_dir)) {
			ret = PTR_ERR(class_dir);
			class_dir = nullptr;
			goto err;
		}
		policycap_dir = sev_make_dir(sb->s_root, "policy_capabilities", &sev_last_ino);
		if (IS_ERR(policycap_dir)) {
			ret = PTR_ERR(policycap_dir);
			policycap_dir = nullptr;
			goto err;
		}
	}
	return 0;
err:
	pr_err("SEVarno: %s:  failed while creating inodes\n", "sev_fill_super");
	return ret;
}

struct dentry *sev_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	// All mounts share a single super block, which is what allows the directories and the null
	// device to be kept in file-scope variables.
	return mount_single(fs_type, flags, data, sev_fill_super);
}

constinit struct file_system_type sev_fs_type = {
	.name = "sevarnofs",
	.mount = sev_mount,
	.kill_sb = kill_litter_super,
};

int __init checkreqprot_setup(char *str)
{
	unsigned long checkreqprot;
	// Base 0 accepts decimal, octal and 0x notation. Text that is no number leaves the setting as
	// it was.
	if (!kstrtoul(str, 0, &checkreqprot))
		sevarno_checkreqprot = checkreqprot ? 1 : 0;
	// Tells the boot code that the option was handled, so it is not passed on to init.
	return 1;
}
__setup("checkreqprot=", checkreqprot_setup);

// Sets up the mount point, the file system type and the kernel's own mount, in that order, and
// does nothing when the module is disabled.
int __init init_sev_fs(void)
{
	if (!sevarno_enabled)
		return 0;
	int err = sysfs_create_mount_point(fs_kobj, "sevarno");
	if (err)
		return err;
	err = register_filesystem(&sev_fs_type);
	if (err) {
		// Without a registered file system the mount point would have no use, so it is removed
		// again.
		sysfs_remove_mount_point(fs_kobj, "sevarno");
		return err;
	}
	// The kernel mounts the file system for itself, so the null device exists whether or not user
	// space ever mounts it.
	sevarnofs_mount = kern_mount(&sev_fs_type);
	if (IS_ERR(sevarnofs_mount)) {
		pr_err("sevarnofs:  could not mount!\n");
		err = PTR_ERR(sevarnofs_mount);
		// Null instead of an error pointer, so sevarno_null_path does not hand out a bad mount.
		// The type stays registered, and the error is returned.
		sevarnofs_mount = nullptr;
	}
	return err;
}
device_initcall(init_sev_fs);

} // namespace

// Returns the bare pointers without taking references. The mount is null until init_sev_fs has
// succeeded, so a caller must be ready for that.
extern "C" struct path sevarno_null_path(void)
{
	struct path p = { sevarnofs_mount, sevarno_null };
	return p;
}

extern "C" bool sevarno_is_enabled(void)
{
	return sevarno_enabled;
}
