/*
 * User namespaces: creation from clone and unshare, release from a work
 * item, the identity maps with their one-time text interface, the
 * setgroups switch and the "user" kind of namespace operations.
 *
 * A map is written once under userns_state_mutex and read without locks:
 * the writer fills the extents and then, after a write barrier, sets
 * nr_extents; readers read nr_extents first.
 */
#include <varno/user_namespace.h>
#include <varno/proc_ns.h>
#include <varno/nsproxy.h>
#include <varno/projid.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/mount.h>
#include <varno/slab.h>
#include <varno/mutex.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/kstrtox.h>
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <uapi/varno/sched.h>

namespace {

constexpr struct uid_gid_map identity_map()
{
	struct uid_gid_map map{};
	map.nr_extents = 1;
	map.extent[0] = { .first = 0, .lower_first = 0, .count = 4294967295U };
	return map;
}

constinit struct kmem_cache *user_ns_cachep;
constinit DEFINE_MUTEX(userns_state_mutex);

struct user_namespace *to_user_ns(struct ns_common *ns)
{
	return container_of(ns, struct user_namespace, ns);
}

/* The target namespace of a map or setgroups file and the opener's user namespace. */
struct user_namespace *file_target_ns(struct file *file)
{
	return static_cast<struct user_namespace *>(static_cast<struct seq_file *>(file->private_data)->private_);
}

struct user_namespace *seq_user_ns(struct seq_file *seq)
{
	return seq->file->f_cred->user_ns;
}

/* A new namespace's credentials start with every capability in it and nothing inherited. */
void set_cred_user_ns(struct cred *cred, struct user_namespace *user_ns)
{
	cred->securebits = 0;
	cred->cap_inheritable = CAP_EMPTY_SET;
	cred->cap_permitted = CAP_FULL_SET;
	cred->cap_effective = CAP_FULL_SET;
	cred->cap_ambient = CAP_EMPTY_SET;
	cred->cap_bset = CAP_FULL_SET;
	key_put(cred->request_key_auth);
	cred->request_key_auth = nullptr;
	cred->user_ns = user_ns;
}

void free_user_ns(struct work_struct *work)
{
	struct user_namespace *parent, *ns = container_of(work, struct user_namespace, work);

	do {
		struct ucounts *ucounts = ns->ucounts;
		parent = ns->parent;
		retire_userns_sysctls(ns);
		ns_free_inum(&ns->ns);
		kmem_cache_free(user_ns_cachep, ns);
		dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
		ns = parent;
	} while (atomic_dec_and_test(&parent->count));
}

bool mappings_overlap(const struct uid_gid_map *new_map, const struct uid_gid_extent *extent)
{
	u32 upper_first = extent->first;
	u32 lower_first = extent->lower_first;
	u32 upper_last = upper_first + extent->count - 1;
	u32 lower_last = lower_first + extent->count - 1;

	for (u32 i = 0; i < new_map->nr_extents; i++) {
		const struct uid_gid_extent *prev = &new_map->extent[i];
		u32 prev_upper_first = prev->first;
		u32 prev_lower_first = prev->lower_first;
		u32 prev_upper_last = prev_upper_first + prev->count - 1;
		u32 prev_lower_last = prev_lower_first + prev->count - 1;

		if (prev_upper_first <= upper_last && prev_upper_last >= upper_first)
			return true;
		if (prev_lower_first <= lower_last && prev_lower_last >= lower_first)
			return true;
	}
	return false;
}

/*
 * A map may be written without privilege when it maps one id, the target
 * was made by the opener, and the id is the opener's own effective uid (for
 * a gid map: its effective gid, once setgroups is denied).
 */
bool new_idmap_permitted(const struct file *file, struct user_namespace *ns, int cap_setid,
			 const struct uid_gid_map *new_map)
{
	const struct cred *cred = file->f_cred;

	if (new_map->nr_extents == 1 && new_map->extent[0].count == 1 && uid_eq(ns->owner, cred->euid)) {
		u32 id = new_map->extent[0].lower_first;
		if (cap_setid == CAP_SETUID) {
			if (uid_eq(make_kuid(ns->parent, id), cred->euid))
				return true;
		} else if (cap_setid == CAP_SETGID) {
			if (!(ns->flags & USERNS_SETGROUPS_ALLOWED) && gid_eq(make_kgid(ns->parent, id), cred->egid))
				return true;
		}
	}

	/* Project ids need no capability. */
	if (!cap_valid(cap_setid))
		return true;

	/* Both the writer and the opener must hold the capability over the parent. */
	return ns_capable(ns->parent, cap_setid) && file_ns_capable(file, ns->parent, cap_setid);
}

/* The decimal number at *pos, moved past it: false when there is none or it does not fit 32 bits. */
bool parse_id(char **pos, u32 *id)
{
	char *p = *pos;
	u64 v = 0;

	if (!isdigit(*p))
		return false;
	for (; isdigit(*p); p++) {
		v = v * 10 + (u64)(*p - '0');
		if (v > U32_MAX)
			return false;
	}
	*id = (u32)v;
	*pos = p;
	return true;
}

/*
 * Parses "first lower_first count" lines into new_map: -EINVAL for a
 * malformed line, a number past 32 bits, an empty range, overlapping
 * ranges or a sixth line.
 */
int parse_map(char *kbuf, struct uid_gid_map *new_map)
{
	char *pos, *next_line;

	for (pos = kbuf; pos; pos = next_line) {
		struct uid_gid_extent extent;

		next_line = strchr(pos, '\n');
		if (next_line) {
			*next_line = '\0';
			next_line++;
			if (*next_line == '\0')
				next_line = nullptr;
		}

		pos = skip_spaces(pos);
		if (!parse_id(&pos, &extent.first) || !isspace(*pos))
			return -EINVAL;
		pos = skip_spaces(pos);
		if (!parse_id(&pos, &extent.lower_first) || !isspace(*pos))
			return -EINVAL;
		pos = skip_spaces(pos);
		if (!parse_id(&pos, &extent.count))
			return -EINVAL;
		if (*pos && !isspace(*pos))
			return -EINVAL;
		pos = skip_spaces(pos);
		if (*pos != '\0')
			return -EINVAL;

		if (extent.first == (u32)-1 || extent.lower_first == (u32)-1)
			return -EINVAL;
		/* Neither range may be empty or wrap. */
		if (extent.first + extent.count <= extent.first)
			return -EINVAL;
		if (extent.lower_first + extent.count <= extent.lower_first)
			return -EINVAL;
		if (mappings_overlap(new_map, &extent))
			return -EINVAL;

		new_map->extent[new_map->nr_extents++] = extent;
		if (new_map->nr_extents == UID_GID_MAP_MAX_EXTENTS && next_line)
			return -EINVAL;
	}
	return new_map->nr_extents ? 0 : -EINVAL;
}

ssize_t map_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos, int cap_setid,
		  struct uid_gid_map *map, struct uid_gid_map *parent_map)
{
	struct user_namespace *ns = file_target_ns(file);
	struct uid_gid_map new_map{};
	char *kbuf = nullptr;
	ssize_t ret;

	mutex_lock(&userns_state_mutex);

	/* A map is written only once. */
	ret = -EPERM;
	if (map->nr_extents != 0)
		goto out;
	/* Setting ids needs administration rights over the namespace through the opener. */
	if (cap_valid(cap_setid) && !file_ns_capable(file, ns, CAP_SYS_ADMIN))
		goto out;

	ret = -EINVAL;
	if (*ppos != 0 || count >= PAGE_SIZE)
		goto out;
	kbuf = static_cast<char *>(memdup_user_nul(buf, count));
	if (IS_ERR(kbuf)) {
		ret = PTR_ERR(kbuf);
		kbuf = nullptr;
		goto out;
	}

	ret = parse_map(kbuf, &new_map);
	if (ret)
		goto out;

	ret = -EPERM;
	if (!new_idmap_permitted(file, ns, cap_setid, &new_map))
		goto out;

	/* The lower ids are the parent's: turn them into kernel ids. */
	for (u32 i = 0; i < new_map.nr_extents; i++) {
		struct uid_gid_extent *e = &new_map.extent[i];
		u32 lower_first = map_id_range_down(parent_map, e->lower_first, e->count);
		if (lower_first == (u32)-1)
			goto out;
		e->lower_first = lower_first;
	}

	memcpy(map->extent, new_map.extent, new_map.nr_extents * sizeof(new_map.extent[0]));
	smp_wmb();
	WRITE_ONCE(map->nr_extents, new_map.nr_extents);

	*ppos = (loff_t)count;
	ret = (ssize_t)count;
out:
	mutex_unlock(&userns_state_mutex);
	kfree(kbuf);
	return ret;
}

/* Writers of a map must see the target from the target itself or from its parent. */
int map_file_check(struct file *file, struct user_namespace **nsp)
{
	struct user_namespace *ns = file_target_ns(file);
	struct user_namespace *opener_ns = file->f_cred->user_ns;

	if (!ns->parent)
		return -EPERM;
	if (opener_ns != ns && opener_ns != ns->parent)
		return -EPERM;
	*nsp = ns;
	return 0;
}

/* Map files show the lower ids as the reader sees them (inside the target: as its parent does). */
struct user_namespace *map_reader_ns(struct seq_file *seq)
{
	struct user_namespace *ns = static_cast<struct user_namespace *>(seq->private_);
	struct user_namespace *lower_ns = seq_user_ns(seq);

	if (lower_ns == ns && lower_ns->parent)
		lower_ns = lower_ns->parent;
	return lower_ns;
}

int uid_m_show(struct seq_file *seq, void *v)
{
	const struct uid_gid_extent *extent = static_cast<const struct uid_gid_extent *>(v);
	uid_t lower = from_kuid(map_reader_ns(seq), KUIDT_INIT(extent->lower_first));

	seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
	return 0;
}

int gid_m_show(struct seq_file *seq, void *v)
{
	const struct uid_gid_extent *extent = static_cast<const struct uid_gid_extent *>(v);
	gid_t lower = from_kgid(map_reader_ns(seq), KGIDT_INIT(extent->lower_first));

	seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
	return 0;
}

int projid_m_show(struct seq_file *seq, void *v)
{
	const struct uid_gid_extent *extent = static_cast<const struct uid_gid_extent *>(v);
	projid_t lower = from_kprojid(map_reader_ns(seq), KPROJIDT_INIT(extent->lower_first));

	seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
	return 0;
}

void *m_start(struct seq_file *seq, loff_t *ppos, struct uid_gid_map *map)
{
	loff_t pos = *ppos;
	u32 extents = READ_ONCE(map->nr_extents);

	smp_rmb();
	if (pos < 0 || pos >= (loff_t)extents)
		return nullptr;
	return &map->extent[pos];
}

void *uid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &static_cast<struct user_namespace *>(seq->private_)->uid_map);
}

void *gid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &static_cast<struct user_namespace *>(seq->private_)->gid_map);
}

void *projid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, &static_cast<struct user_namespace *>(seq->private_)->projid_map);
}

void *m_next(struct seq_file *seq, void *v, loff_t *pos)
{
	(*pos)++;
	return seq->op->start(seq, pos);
}

void m_stop(struct seq_file *seq, void *v) {}

struct ns_common *userns_get(struct task_struct *task)
{
	rcu_read_lock();
	struct user_namespace *user_ns = get_user_ns(__task_cred(task)->user_ns);
	rcu_read_unlock();
	return user_ns ? &user_ns->ns : nullptr;
}

void userns_put(struct ns_common *ns)
{
	put_user_ns(to_user_ns(ns));
}

int userns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct user_namespace *user_ns = to_user_ns(ns);

	/* Entering one's own namespace would regain every capability in it. */
	if (user_ns == current_user_ns())
		return -EINVAL;
	/* Threads and fs contexts cannot be split across user namespaces. */
	if (!thread_group_empty(current))
		return -EINVAL;
	if (current->fs->users != 1)
		return -EINVAL;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;

	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	put_user_ns(cred->user_ns);
	set_cred_user_ns(cred, get_user_ns(user_ns));
	return commit_creds(cred);
}

struct user_namespace *userns_owner(struct ns_common *ns)
{
	return to_user_ns(ns)->parent;
}

} // namespace

extern "C" {

const struct proc_ns_operations userns_operations = {
	.name = "user",
	.type = CLONE_NEWUSER,
	.get = userns_get,
	.put = userns_put,
	.install = userns_install,
	.owner = userns_owner,
	.get_parent = ns_get_owner,
};

constinit struct user_namespace init_user_ns = {
	.uid_map = identity_map(),
	.gid_map = identity_map(),
	.projid_map = identity_map(),
	.count = ATOMIC_INIT(3),
	.parent = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.ns = { .stashed = {}, .ops = &userns_operations, .inum = PROC_USER_INIT_INO },
	.flags = USERNS_INIT_FLAGS,
};
EXPORT_SYMBOL_GPL(init_user_ns);

const struct seq_operations proc_uid_seq_operations = {
	.start = uid_m_start,
	.stop = m_stop,
	.next = m_next,
	.show = uid_m_show,
};

const struct seq_operations proc_gid_seq_operations = {
	.start = gid_m_start,
	.stop = m_stop,
	.next = m_next,
	.show = gid_m_show,
};

const struct seq_operations proc_projid_seq_operations = {
	.start = projid_m_start,
	.stop = m_stop,
	.next = m_next,
	.show = projid_m_show,
};

int create_user_ns(struct cred *new_cred)
{
	struct user_namespace *ns, *parent_ns = new_cred->user_ns;
	kuid_t owner = new_cred->euid;
	kgid_t group = new_cred->egid;
	struct ucounts *ucounts;
	int ret;

	if (parent_ns->level > MAX_USERNS_LEVEL)
		return -ENOSPC;
	ucounts = inc_ucount(parent_ns, owner, UCOUNT_USER_NAMESPACES);
	if (!ucounts)
		return -ENOSPC;

	/* A chrooted task could escape its root through the new namespace's privileges. */
	ret = -EPERM;
	if (current_chrooted())
		goto fail_dec;
	/* The creator must be visible in the parent. */
	if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
		goto fail_dec;

	ret = -ENOMEM;
	ns = static_cast<struct user_namespace *>(kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL));
	if (!ns)
		goto fail_dec;

	ret = ns_alloc_inum(&ns->ns);
	if (ret)
		goto fail_free;
	ns->ns.ops = &userns_operations;

	/* The credentials' reference to the parent becomes the new namespace's. */
	atomic_set(&ns->count, 1);
	ns->parent = parent_ns;
	ns->level = parent_ns->level + 1;
	ns->owner = owner;
	ns->group = group;
	INIT_WORK(&ns->work, free_user_ns);
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		ns->ucount_max[i] = INT_MAX;
	ns->ucounts = ucounts;

	/* A denied setgroups is inherited. */
	mutex_lock(&userns_state_mutex);
	ns->flags = parent_ns->flags;
	mutex_unlock(&userns_state_mutex);

	ret = -ENOMEM;
	if (!setup_userns_sysctls(ns))
		goto fail_inum;

	set_cred_user_ns(new_cred, ns);
	return 0;

fail_inum:
	ns_free_inum(&ns->ns);
fail_free:
	kmem_cache_free(user_ns_cachep, ns);
fail_dec:
	dec_ucount(ucounts, UCOUNT_USER_NAMESPACES);
	return ret;
}

int unshare_userns(unsigned long unshare_flags, struct cred **new_cred)
{
	if (!(unshare_flags & CLONE_NEWUSER))
		return 0;

	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	int err = create_user_ns(cred);
	if (err)
		put_cred(cred);
	else
		*new_cred = cred;
	return err;
}

void __put_user_ns(struct user_namespace *ns)
{
	schedule_work(&ns->work);
}
EXPORT_SYMBOL(__put_user_ns);

ssize_t proc_uid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	struct user_namespace *ns;
	int err = map_file_check(file, &ns);
	if (err)
		return err;
	return map_write(file, buf, size, ppos, CAP_SETUID, &ns->uid_map, &ns->parent->uid_map);
}

ssize_t proc_gid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	struct user_namespace *ns;
	int err = map_file_check(file, &ns);
	if (err)
		return err;
	return map_write(file, buf, size, ppos, CAP_SETGID, &ns->gid_map, &ns->parent->gid_map);
}

ssize_t proc_projid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos)
{
	struct user_namespace *ns;
	int err = map_file_check(file, &ns);
	if (err)
		return err;
	return map_write(file, buf, size, ppos, -1, &ns->projid_map, &ns->parent->projid_map);
}

int proc_setgroups_show(struct seq_file *seq, void *v)
{
	struct user_namespace *ns = static_cast<struct user_namespace *>(seq->private_);
	unsigned long userns_flags = READ_ONCE(ns->flags);

	seq_printf(seq, "%s\n", (userns_flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
	return 0;
}

ssize_t proc_setgroups_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct user_namespace *ns = file_target_ns(file);
	char kbuf[8], *pos;
	bool setgroups_allowed;
	ssize_t ret;

	if (*ppos != 0 || count >= sizeof(kbuf))
		return -EINVAL;
	if (copy_from_user(kbuf, buf, count))
		return -EFAULT;
	kbuf[count] = '\0';
	pos = kbuf;

	if (strncmp(pos, "allow", 5) == 0) {
		pos += 5;
		setgroups_allowed = true;
	} else if (strncmp(pos, "deny", 4) == 0) {
		pos += 4;
		setgroups_allowed = false;
	} else {
		return -EINVAL;
	}
	pos = skip_spaces(pos);
	if (*pos != '\0')
		return -EINVAL;

	ret = -EPERM;
	mutex_lock(&userns_state_mutex);
	if (setgroups_allowed) {
		/* A denial is permanent. */
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			goto out_unlock;
	} else {
		/* Once a gid map exists, setgroups may already have been used. */
		if (ns->gid_map.nr_extents != 0)
			goto out_unlock;
		ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
	}
	*ppos = (loff_t)count;
	ret = (ssize_t)count;
out_unlock:
	mutex_unlock(&userns_state_mutex);
	return ret;
}

bool userns_may_setgroups(const struct user_namespace *ns)
{
	mutex_lock(&userns_state_mutex);
	/* Until the gid map is written no group is visible, and setgroups must be allowed. */
	bool allowed = ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
	mutex_unlock(&userns_state_mutex);
	return allowed;
}

bool current_in_userns(const struct user_namespace *target_ns)
{
	const struct user_namespace *ns = current_user_ns();

	while (ns->level > target_ns->level)
		ns = ns->parent;
	return ns == target_ns;
}
EXPORT_SYMBOL(current_in_userns);

struct ns_common *ns_get_owner(struct ns_common *ns)
{
	struct user_namespace *my_user_ns = current_user_ns();
	struct user_namespace *owner, *p;

	/* The owner must be the caller's user namespace or one of its ancestors. */
	owner = p = ns->ops->owner(ns);
	for (;;) {
		if (!p)
			return static_cast<struct ns_common *>(ERR_PTR(-EPERM));
		if (p == my_user_ns)
			break;
		p = p->parent;
	}
	return &get_user_ns(owner)->ns;
}

static int __init user_namespaces_init(void)
{
	user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 8, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(user_namespaces_init);

} // extern "C"
