/*
 * The System V IPC object registry: one per kind and IPC namespace. It hands
 * out identifiers (sequence * 32768 + index), finds objects by identifier
 * or key, checks access, keeps objects in reference-counted allocations
 * freed after an RCU grace period, and shows them in /proc/sysvipc.
 *
 * Lookup protocol of every operation on an object: inside an RCU read-side
 * section find it without a lock, check what needs no lock, take its lock,
 * fail with -EIDRM when it was removed meanwhile.
 */
#include "util.h"
#include <varno/audit.h>
#include <varno/security.h>
#include <varno/idr.h>
#include <varno/rwsem.h>
#include <varno/lock_guard.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/process_calls.h>
#include <varno/user_namespace.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/kernel.h>

namespace {

/* The header in front of every object, in the same allocation. */
struct alignas(64) ipc_rcu {
	struct rcu_head rcu;
	// Starts at 1 in ipc_rcu_alloc. Once it reaches 0 it stays there, because ipc_rcu_getref
	// refuses to raise a zero count.
	atomic_t refcount;
};

// Undoes the "out + 1" of ipc_rcu_alloc, so ptr must be a pointer which that function returned.
struct ipc_rcu *container_of_rcu(void *ptr)
{
	return static_cast<struct ipc_rcu *>(ptr) - 1;
}

/* The first object with key, locked inside an RCU section, or NULL. Called with rwsem held. */
struct kern_ipc_perm *ipc_findkey(struct ipc_ids *ids, key_t key)
{
	// Counts live objects, not indexes, so holes don't end the scan early. With objects at 0 and
	// 5, in_use is 2 and the loop stops after index 5.
	int total = 0;

	for (int next_id = 0; total < ids->in_use; next_id++) {
		struct kern_ipc_perm *ipc = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, next_id));
		if (!ipc)
			continue;
		total++;
		if (ipc->key != key)
			continue;
		rcu_read_lock();
		ipc_lock_object(ipc);
		return ipc;
	}
	return nullptr;
}

/* An existing object found by key: the checks, then its identifier. */
int ipc_check_perms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, const struct ipc_ops *ops,
		    struct ipc_params *params)
{
	// A failed mode check and a refusal by the security module both come back as -EACCES.
	if (ipcperms(ns, ipcp, (short)params->flg))
		return -EACCES;
	int err = ops->associate(ipcp, params->flg);
	if (!err)
		err = ipcp->id;
	return err;
}

// The write lock spans lookup and creation. Without that, two callers with the same new key could
// both miss and create two objects.
int ipcget_public(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
		  struct ipc_params *params)
{
	int flg = params->flg;
	int err;

	RwSemWriteGuard guard(ids->rwsem);
	struct kern_ipc_perm *ipcp = ipc_findkey(ids, params->key);
	if (!ipcp) {
		err = (flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
	} else {
		// IPC_EXCL counts only together with IPC_CREAT; alone it is ignored and the existing
		// object is used.
		if ((flg & IPC_CREAT) && (flg & IPC_EXCL))
			err = -EEXIST;
		else {
			err = 0;
			// The hook is optional. It runs before the permission check, so its error wins over
			// -EACCES.
			if (ops->more_checks)
				err = ops->more_checks(ipcp, params);
			if (!err)
				err = ipc_check_perms(ns, ipcp, ops, params);
		}
		// Ends both the object lock and the RCU section that ipc_findkey entered.
		ipc_unlock(ipcp);
	}
	return err;
}

/* ---- /proc/sysvipc ---- */

struct ipc_proc_iface {
	const char *path;
	const char *header;
	// Index into the namespace's ids array, such as IPC_SEM_IDS.
	int ids;
	int (*show)(struct seq_file *, void *);
};

// One per open file, kept as the seq_file's private data. The namespace reference is taken in open
// and dropped in release.
struct ipc_proc_iter {
	struct ipc_namespace *ns;
	struct ipc_proc_iface *iface;
};

/*
 * The first live object at an index >= pos, locked; *new_pos its index + 1.
 * With none left *new_pos is still pos + 1: a replay of the file to an
 * offset past its end must not stop on the position of the last line (or
 * of the header), which the next read would then serve again.
 */
struct kern_ipc_perm *sysvipc_find_ipc(struct ipc_ids *ids, loff_t pos, loff_t *new_pos)
{
	int total = 0;

	*new_pos = pos + 1;
	// Counts the live objects below pos. If that is all of them, the search ends here instead of
	// probing every index up to IPCMNI. With objects at 0 and 5, pos 1 counts one, then the second
	// loop finds 5 and sets *new_pos to 6.
	for (int id = 0; id < pos && total < ids->in_use; id++) {
		if (idr_find(&ids->ipcs_idr, id))
			total++;
	}
	if (total >= ids->in_use)
		return nullptr;
	for (; pos < IPCMNI; pos++) {
		struct kern_ipc_perm *ipc =
			static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, (int)pos));
		if (ipc) {
			*new_pos = pos + 1;
			rcu_read_lock();
			ipc_lock_object(ipc);
			return ipc;
		}
	}
	return nullptr;
}

void *sysvipc_proc_next(struct seq_file *s, void *it, loff_t *pos)
{
	struct ipc_proc_iter *iter = static_cast<struct ipc_proc_iter *>(s->private_);
	struct kern_ipc_perm *ipc = static_cast<struct kern_ipc_perm *>(it);

	if (ipc && ipc != SEQ_START_TOKEN)
		ipc_unlock(ipc);
	// File position 0 is the header and position i + 1 is index i, so the current position is
	// already the next index to try.
	return sysvipc_find_ipc(&iter->ns->ids[iter->iface->ids], *pos, pos);
}

void *sysvipc_proc_start(struct seq_file *s, loff_t *pos)
{
	struct ipc_proc_iter *iter = static_cast<struct ipc_proc_iter *>(s->private_);
	struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];

	/* Held until sysvipc_proc_stop. */
	down_read(&ids->rwsem);
	// The semaphore stays held on this path too: seq_file calls stop even when start returns NULL.
	if (*pos < 0)
		return nullptr;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return sysvipc_find_ipc(ids, *pos - 1, pos);
}

void sysvipc_proc_stop(struct seq_file *s, void *it)
{
	struct ipc_proc_iter *iter = static_cast<struct ipc_proc_iter *>(s->private_);
	struct kern_ipc_perm *ipc = static_cast<struct kern_ipc_perm *>(it);

	// The iteration can stop in the middle, for instance on a full buffer, and then the current
	// object is still locked.
	if (ipc && ipc != SEQ_START_TOKEN)
		ipc_unlock(ipc);
	up_read(&iter->ns->ids[iter->iface->ids].rwsem);
}

int sysvipc_proc_show(struct seq_file *s, void *it)
{
	struct ipc_proc_iter *iter = static_cast<struct ipc_proc_iter *>(s->private_);

	if (it == SEQ_START_TOKEN) {
		seq_puts(s, iter->iface->header);
		return 0;
	}
	return iter->iface->show(s, it);
}

const struct seq_operations sysvipc_proc_seqops = {
	.start = sysvipc_proc_start,
	.stop = sysvipc_proc_stop,
	.next = sysvipc_proc_next,
	.show = sysvipc_proc_show,
};

int sysvipc_proc_open(struct inode *inode, struct file *file)
{
	struct ipc_proc_iter *iter = static_cast<struct ipc_proc_iter *>(
		__seq_open_private(file, &sysvipc_proc_seqops, sizeof(*iter)));
	if (!iter)
		return -ENOMEM;
	iter->iface = static_cast<struct ipc_proc_iface *>(PDE_DATA(inode));
	// Pins the namespace of the opener, so the file keeps showing that one even if the process
	// later moves to another.
	iter->ns = get_ipc_ns(current->nsproxy->ipc_ns);
	return 0;
}

int sysvipc_proc_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
	struct ipc_proc_iter *iter = static_cast<struct ipc_proc_iter *>(seq->private_);

	// Must come first, since seq_release_private frees the iterator that holds the pointer.
	put_ipc_ns(iter->ns);
	return seq_release_private(inode, file);
}

const struct file_operations sysvipc_proc_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sysvipc_proc_open,
	.release = sysvipc_proc_release,
};

} // namespace

struct user_namespace *ipc_seq_user_ns(struct seq_file *s)
{
	return s->file->f_cred->user_ns;
}

struct ipc_namespace *current_ipc_ns(void)
{
	return current->nsproxy->ipc_ns;
}

void ipc_init_ids(struct ipc_ids *ids)
{
	ids->in_use = 0;
	ids->seq = 0;
	// -1 means no particular identifier is wanted. A value of 0 or more is a request that the next
	// successful ipc_addid consumes.
	ids->next_id = -1;
	init_rwsem(&ids->rwsem);
	idr_init(&ids->ipcs_idr);
}

void ipc_destroy_ids(struct ipc_ids *ids)
{
	idr_destroy(&ids->ipcs_idr);
}

int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params)
{
	// A private object is never looked up by key, so each such call creates a new one.
	if (params->key == IPC_PRIVATE) {
		RwSemWriteGuard guard(ids->rwsem);
		return ops->getnew(ns, params);
	}
	return ipcget_public(ns, ids, ops, params);
}

// Returns the index, not the identifier, which goes into newp->id. On success newp is left locked
// inside an RCU section for the caller to finish and release; on failure both are ended here. The
// counters have no lock of their own, so rwsem must be held for writing.
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *newp, int limit)
{
	int next_id = ids->next_id;

	if (limit > IPCMNI)
		limit = IPCMNI;
	if (ids->in_use >= limit)
		return -ENOSPC;

	// Preloading may sleep, so it is done before the spinlock is taken. Under the lock, idr_alloc
	// can then use GFP_NOWAIT.
	idr_preload(GFP_KERNEL);
	spin_lock_init(&newp->lock);
	newp->deleted = false;
	rcu_read_lock();
	// Locked before it enters the table, so whoever finds it at once has to wait for the lock
	// until its fields are set.
	spin_lock(&newp->lock);

	newp->cuid = newp->uid = current_euid();
	newp->cgid = newp->gid = current_egid();

	// A requested identifier is only a starting point. For 65541 (2 * 32768 + 5) the search starts
	// at index 5; if that is taken and 6 is free, the object becomes 65542.
	int start = next_id < 0 ? 0 : ipcid_to_idx(next_id);
	int id = idr_alloc(&ids->ipcs_idr, newp, start, IPCMNI, GFP_NOWAIT);
	idr_preload_end();
	if (id < 0) {
		spin_unlock(&newp->lock);
		rcu_read_unlock();
		return id;
	}

	ids->in_use++;
	if (next_id < 0) {
		// Advancing the sequence gives a reused index a new identifier: index 0 is 0 under
		// sequence 0 and 32768 under sequence 1.
		newp->seq = ids->seq++;
	} else {
		newp->seq = (unsigned long)ipcid_to_seqx(next_id);
		ids->next_id = -1;
	}
	newp->id = (int)(SEQ_MULTIPLIER * newp->seq + (unsigned long)id);
	return id;
}

// Only unregisters the object. The caller still has to unlock it and drop its reference, and needs
// rwsem for writing because of in_use.
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp)
{
	ipc_assert_locked_object(ipcp);
	idr_remove(&ids->ipcs_idr, ipcid_to_idx(ipcp->id));
	ids->in_use--;
	// Tells those who found the object earlier and are waiting for its lock that it is gone;
	// ipc_lock turns this into -EIDRM.
	ipcp->deleted = true;
}

// The highest index in use, or -1 when empty. Hold rwsem, so that in_use and the table agree
// during the scan.
int ipc_get_maxid(struct ipc_ids *ids)
{
	int total = 0, max_id = -1;

	if (ids->in_use == 0)
		return -1;
	if (ids->in_use == IPCMNI)
		return IPCMNI - 1;
	for (int id = 0; id < IPCMNI && total < ids->in_use; id++) {
		if (idr_find(&ids->ipcs_idr, id)) {
			max_id = id;
			total++;
		}
	}
	return max_id;
}

// Looks at the index alone: 5 and 32773 find the same object. The caller must be in an RCU
// section, or the result could be freed under it.
struct kern_ipc_perm *ipc_obtain_object_idr(struct ipc_ids *ids, int id)
{
	int lid = ipcid_to_idx(id);
	if (lid < 0)
		return static_cast<struct kern_ipc_perm *>(ERR_PTR(-EINVAL));
	struct kern_ipc_perm *out = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, lid));
	if (!out)
		return static_cast<struct kern_ipc_perm *>(ERR_PTR(-EINVAL));
	return out;
}

// Also compares the sequence, so a stale 5 fails with -EINVAL once index 5 holds 32773. The result
// is unlocked; after locking it, check ipc_valid_object.
struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id)
{
	struct kern_ipc_perm *out = ipc_obtain_object_idr(ids, id);
	if (IS_ERR(out))
		return out;
	if (ipc_checkid(out, id))
		return static_cast<struct kern_ipc_perm *>(ERR_PTR(-EINVAL));
	return out;
}

// On success the caller holds the lock and the RCU section, and ends both with ipc_unlock. On
// error neither is held. The sequence is not compared here.
struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id)
{
	rcu_read_lock();
	struct kern_ipc_perm *out = ipc_obtain_object_idr(ids, id);
	if (IS_ERR(out)) {
		rcu_read_unlock();
		return out;
	}
	spin_lock(&out->lock);
	if (!ipc_valid_object(out)) {
		spin_unlock(&out->lock);
		rcu_read_unlock();
		return static_cast<struct kern_ipc_perm *>(ERR_PTR(-EIDRM));
	}
	return out;
}

int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flag)
{
	kuid_t euid = current_euid();
	// Folds the owner, group and other bits into the lowest three: 0600 becomes 0666, of which the
	// mask below keeps 6. Against mode 0640, a group member is granted 4, so write is missing and
	// CAP_IPC_OWNER is needed.
	int requested_mode = (flag >> 6) | (flag >> 3) | flag;
	int granted_mode = ipcp->mode;

	audit_ipc_obj(ipcp);

	/* Owner by the effective uid, group by the effective gid or a supplementary one (not fsgid). */
	if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid))
		granted_mode >>= 6;
	else if (in_egroup_p(ipcp->cgid) || in_egroup_p(ipcp->gid))
		granted_mode >>= 3;
	if ((requested_mode & ~granted_mode & 0007) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
		return -1;
	// The security module can still refuse what the mode or the capability granted.
	return security_ipc_permission(ipcp, flag);
}

int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out)
{
	kuid_t uid = make_kuid(current_user_ns(), in->uid);
	kgid_t gid = make_kgid(current_user_ns(), in->gid);

	// Both ids are checked before anything is written, so a failure leaves the object unchanged.
	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	out->uid = uid;
	out->gid = gid;
	// Replaces only the nine permission bits: 01600 updated with 0640 becomes 01640.
	out->mode = (umode_t)((out->mode & ~S_IRWXUGO) | (in->mode & S_IRWXUGO));
	return 0;
}

// For control commands the mode bits don't matter: the caller must be owner, creator or hold
// CAP_SYS_ADMIN. perm and extra_perm are used only for IPC_SET. The object comes back unlocked, so
// call this in an RCU section, then lock and recheck it.
struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids, int id, int cmd,
					     struct ipc64_perm *perm, int extra_perm)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(ids, id);
	if (IS_ERR(ipcp))
		return ipcp;

	audit_ipc_obj(ipcp);
	if (cmd == IPC_SET)
		audit_ipc_set_perm((unsigned long)extra_perm, perm->uid, perm->gid, perm->mode);

	kuid_t euid = current_euid();
	if (uid_eq(euid, ipcp->cuid) || uid_eq(euid, ipcp->uid) || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return ipcp;
	return static_cast<struct kern_ipc_perm *>(ERR_PTR(-EPERM));
}

void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out)
{
	struct user_namespace *ns = current_user_ns();

	out->key = in->key;
	// The munged variants give an id with no mapping in the caller's namespace the overflow id
	// instead of failing.
	out->uid = from_kuid_munged(ns, in->uid);
	out->gid = from_kgid_munged(ns, in->gid);
	out->cuid = from_kuid_munged(ns, in->cuid);
	out->cgid = from_kgid_munged(ns, in->cgid);
	out->mode = in->mode;
	out->seq = (unsigned short)in->seq;
}

void ipc64_perm_to_ipc_perm(struct ipc64_perm *in, struct ipc_perm *out)
{
	out->key = in->key;
	out->uid = in->uid;
	out->gid = in->gid;
	out->cuid = in->cuid;
	out->cgid = in->cgid;
	out->mode = in->mode;
	out->seq = in->seq;
}

void *ipc_alloc(size_t size)
{
	// Above one page, vmalloc avoids the need for physically contiguous memory. Either call may
	// sleep.
	if (size > PAGE_SIZE)
		return vmalloc(size);
	return kmalloc(size, GFP_KERNEL);
}

void ipc_free(void *ptr)
{
	// kvfree recognises which allocator the memory came from, so no size has to be remembered.
	kvfree(ptr);
}

// The caller owns the first reference. The memory behind the header is not zeroed.
void *ipc_rcu_alloc(size_t size)
{
	struct ipc_rcu *out = static_cast<struct ipc_rcu *>(ipc_alloc(sizeof(struct ipc_rcu) + size));
	if (!out)
		return nullptr;
	atomic_set(&out->refcount, 1);
	return out + 1;
}

bool ipc_rcu_getref(void *ptr)
{
	// Fails once the last reference is gone, when the free is already queued; the object must then
	// not be used beyond the current RCU section.
	return atomic_inc_not_zero(&container_of_rcu(ptr)->refcount);
}

// func receives the header's rcu_head after the grace period. It can be ipc_rcu_free itself, or a
// callback that reaches the object through ipc_rcu_to_struct first.
void ipc_rcu_putref(void *ptr, void (*func)(struct rcu_head *head))
{
	struct ipc_rcu *p = container_of_rcu(ptr);

	if (!atomic_dec_and_test(&p->refcount))
		return;
	call_rcu(&p->rcu, func);
}

void ipc_rcu_free(struct rcu_head *head)
{
	ipc_free(container_of(head, struct ipc_rcu, rcu));
}

void *ipc_rcu_to_struct(struct rcu_head *head)
{
	return container_of(head, struct ipc_rcu, rcu) + 1;
}

void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
	       void (*free)(struct ipc_namespace *, struct kern_ipc_perm *))
{
	RwSemWriteGuard guard(ids->rwsem);
	// A copy, because removal lowers ids->in_use during the loop. Compared with the live value,
	// four objects would stop the loop after two, when total and in_use are both 2.
	int in_use = ids->in_use;
	for (int next_id = 0, total = 0; total < in_use; next_id++) {
		struct kern_ipc_perm *perm =
			static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, next_id));
		if (!perm)
			continue;
		rcu_read_lock();
		ipc_lock_object(perm);
		free(ns, perm);
		total++;
	}
}

// path and header are stored as pointers and must outlive the entry. If memory runs out, the file
// is simply not created.
void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     int (*show)(struct seq_file *, void *))
{
	struct ipc_proc_iface *iface = static_cast<struct ipc_proc_iface *>(kmalloc(sizeof(*iface), GFP_KERNEL));
	if (!iface)
		return;
	iface->path = path;
	iface->header = header;
	iface->ids = ids;
	iface->show = show;

	// On success the entry keeps iface as its data, which sysvipc_proc_open reads back; only a
	// failed creation frees it.
	if (!proc_create_data(path, S_IRUGO, nullptr, &sysvipc_proc_fops, iface))
		kfree(iface);
}

namespace {

int __init ipc_init(void)
{
	sem_init();
	msg_init();
	shm_init();
	return 0;
}
device_initcall(ipc_init);

} // namespace
