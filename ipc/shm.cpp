/*
 * System V shared memory: segments backed by unlinked shmem (or hugetlbfs)
 * files, attached through a private per-attach file that wraps the backing
 * file, counted per mapping and destroyed once marked for removal (or
 * with removal forced for the namespace) and no longer mapped.
 *
 * Lock order: the address-space lock, the registry's rwsem, the segment's
 * lock. Decisions to destroy are taken with the rwsem held for writing.
 */
#include "util.h"
#include <varno/audit.h>
#include <varno/security.h>
#include <varno/lock_guard.h>
#include <varno/fs.h>
#include <varno/shm.h>
#include <uapi/varno/shm.h>
#include <varno/syscalls.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/nsproxy.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/seq_file.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/timekeeping.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/rw.h>
#include <varno/namei.h>
#include <varno/mman.h>
#include <varno/mm_space.h>
#include <varno/mm_calls.h>
#include <varno/gup.h>
#include <varno/shmem_fs.h>
#include <varno/hugetlb.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <uapi/varno/mman.h>

// Implements the shmget, shmat, shmdt and shmctl calls on top of the shared ipc registry helpers.
// shmget leads to newseg, which builds the backing file and publishes the segment; do_shmat wraps
// that file in a private attach file, and mapping it runs shm_mmap, which puts shm_vm_ops in front
// of the backing file's own operations. From then on the open and close hooks keep shm_nattch in
// step with the mappings. Both removal and the last close end in shm_destroy, which needs the
// rwsem held for writing, the segment locked and an RCU section entered, and which leaves the last
// two.
struct shmid_kernel {
	struct kern_ipc_perm shm_perm;
	struct file *shm_file;
	// Counts mappings plus the temporary holds that do_shmat takes while it works without the
	// segment's lock. While it is above zero the segment is not destroyed, so shm_file stays
	// usable.
	unsigned long shm_nattch;
	// The size in bytes exactly as requested. The backing file may be larger, because huge page
	// segments are rounded up.
	unsigned long shm_segsz;
	time64_t shm_atim;
	time64_t shm_dtim;
	time64_t shm_ctim;
	pid_t shm_cprid;
	pid_t shm_lprid;
	// The user charged for locked memory, or null when nobody is. Releasing the charge has to name
	// this user, who need not be the one doing the unlocking.
	struct user_struct *mlock_user;
	// Becomes null when the creating task exits, which is what marks the segment as an orphan for
	// shm_destroy_orphaned.
	struct task_struct *shm_creator;
	struct list_head shm_clist;
};

/* The private data of an attach file. */
struct shm_file_data {
	int id;
	struct ipc_namespace *ns;
	struct file *file;
	// The operations the backing file installed on the mapping, saved by shm_mmap before it
	// replaces them. Null until the attach file has been mapped.
	const struct vm_operations_struct *vm_ops;
};

namespace {

struct shm_file_data *shm_file_data_of(struct file *file)
{
	return static_cast<struct shm_file_data *>(file->private_data);
}

struct shmid_kernel *to_shm(struct kern_ipc_perm *perm)
{
	return container_of(perm, struct shmid_kernel, shm_perm);
}

// Looks up without the check made by shm_obtain_object_check, for SHM_STAT, whose argument is an
// index rather than a full identifier. The caller must be inside an RCU section, and gets an error
// pointer on failure.
struct shmid_kernel *shm_obtain_object(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_idr(&shm_ids(ns), id);
	if (IS_ERR(ipcp))
		return reinterpret_cast<struct shmid_kernel *>(ipcp);
	return to_shm(ipcp);
}

struct shmid_kernel *shm_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&shm_ids(ns), id);
	if (IS_ERR(ipcp))
		return reinterpret_cast<struct shmid_kernel *>(ipcp);
	return to_shm(ipcp);
}

/* The segment at id's index, locked inside an RCU section. */
struct shmid_kernel *shm_lock(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_lock(&shm_ids(ns), id);
	if (IS_ERR(ipcp))
		return reinterpret_cast<struct shmid_kernel *>(ipcp);
	return to_shm(ipcp);
}

void shm_unlock(struct shmid_kernel *shp)
{
	ipc_unlock(&shp->shm_perm);
}

// Runs when the last reference is dropped, so the security blob goes before the memory that points
// to it. It may be used only once security_shm_alloc has succeeded.
void shm_rcu_free(struct rcu_head *head)
{
	security_shm_free(static_cast<struct shmid_kernel *>(ipc_rcu_to_struct(head)));
	ipc_rcu_free(head);
}

// Rounds up to whole pages: with 4096-byte pages, 4097 bytes give 2. A size close to the maximum
// wraps in the addition and gives a tiny result, which newseg detects by shifting back.
unsigned long pages_of(unsigned long size)
{
	return (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

/* Destroys a segment: locked, rwsem held for writing; unlocks. */
void shm_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	// Kept in a local because the field is cleared below, while the file is still needed after the
	// segment has been unlocked.
	struct file *shm_file = shp->shm_file;

	ipc_assert_locked_object(&shp->shm_perm);
	shp->shm_file = nullptr;
	// Must subtract exactly what newseg added, hence the same rounding of the same requested size.
	// The total is guarded by the rwsem, not by the segment's lock.
	ns->shm_tot -= pages_of(shp->shm_segsz);
	list_del_init(&shp->shm_clist);
	ipc_rmid(&shm_ids(ns), &shp->shm_perm);
	// The file work below comes after the unlock because it may sleep, which is not allowed under
	// the segment's lock. By now the segment has left the registry, so no new lookup can find it.
	shm_unlock(shp);
	if (!is_file_hugepages(shm_file))
		shmem_lock(shm_file, 0, shp->mlock_user);
	else if (shp->mlock_user)
		user_shm_unlock((size_t)file_inode(shm_file)->i_size, shp->mlock_user);
	fput(shm_file);
	// Drops the registry's reference. The memory is freed through RCU, so a reader that found the
	// segment before its removal can still lock it and see that it is no longer valid.
	ipc_rcu_putref(shp, shm_rcu_free);
}

// True only with no mappings and no holds, and then only if removal was requested or the namespace
// forces it. A detached segment with neither condition stays until IPC_RMID.
bool shm_may_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	return shp->shm_nattch == 0 && (ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

/*
 * One mapping (or attach hold) fewer; the segment goes when it may.
 * Locked, rwsem held for writing; unlocks.
 */
void shm_put_attach(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
	shp->shm_nattch--;
	if (shm_may_destroy(ns, shp))
		shm_destroy(ns, shp);
	else
		shm_unlock(shp);
}

/* IPC_RMID: locked inside an RCU section, rwsem held for writing; unlocks and leaves the section. */
void do_shm_rmid(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct shmid_kernel *shp = to_shm(ipcp);

	// Still in use, so removal is only recorded: SHM_DEST makes shm_may_destroy succeed once
	// shm_put_attach brings the count to zero.
	if (shp->shm_nattch) {
		shp->shm_perm.mode |= SHM_DEST;
		/* It can no longer be found by key; it goes with its last mapping. */
		shp->shm_perm.key = IPC_PRIVATE;
		shm_unlock(shp);
	} else {
		shm_destroy(ns, shp);
	}
}

/* ---- the attach file and its mappings ---- */

/* Counts one more mapping of the segment. */
int __shm_open(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	struct shmid_kernel *shp = shm_lock(sfd->ns, sfd->id);

	if (IS_ERR(shp))
		return (int)PTR_ERR(shp);
	shp->shm_atim = ktime_get_real_seconds();
	shp->shm_lprid = task_tgid_vnr(current);
	shp->shm_nattch++;
	shm_unlock(shp);
	return 0;
}

// Called when an existing mapping is duplicated, as on fork or when one is split. It cannot report
// failure, but the mapping being copied is already counted and keeps the segment alive, so the
// lookup is expected to succeed.
void shm_open(struct vm_area_struct *vma)
{
	int err = __shm_open(vma);
	WARN_ON_ONCE(err);
}

void shm_close(struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	struct ipc_namespace *ns = sfd->ns;

	// Taken for writing even though most closes only lower the count, because this one may turn
	// out to be the last and destroy the segment.
	RwSemWriteGuard guard(shm_ids(ns).rwsem);
	struct shmid_kernel *shp = shm_lock(ns, sfd->id);
	if (WARN_ON_ONCE(IS_ERR(shp)))
		return;
	shp->shm_lprid = task_tgid_vnr(current);
	shp->shm_dtim = ktime_get_real_seconds();
	shm_put_attach(ns, shp);
}

int shm_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	return sfd->vm_ops->fault(vma, vmf);
}

// Passes the policy on to the backing file's operations where they support one; otherwise the
// request succeeds without effect.
int shm_set_policy(struct vm_area_struct *vma, struct mempolicy *newp)
{
	struct shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	if (sfd->vm_ops->set_policy)
		return sfd->vm_ops->set_policy(vma, newp);
	return 0;
}

struct mempolicy *shm_get_policy(struct vm_area_struct *vma, unsigned long addr)
{
	struct shm_file_data *sfd = shm_file_data_of(vma->vm_file);
	if (sfd->vm_ops->get_policy)
		return sfd->vm_ops->get_policy(vma, addr);
	return vma->vm_policy;
}

const struct vm_operations_struct shm_vm_ops = {
	.open = shm_open,
	.close = shm_close,
	.split = nullptr,
	.mremap = nullptr,
	.fault = shm_fault,
	.pmd_fault = nullptr,
	.map_pages = nullptr,
	.page_mkwrite = nullptr,
	.pfn_mkwrite = nullptr,
	.access = nullptr,
	.name = nullptr,
	.set_policy = shm_set_policy,
	.get_policy = shm_get_policy,
	.find_special_page = nullptr,
};

int shm_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct shm_file_data *sfd = shm_file_data_of(file);

	// Counted before the backing file is mapped, so the segment cannot vanish in between. If the
	// backing mmap then fails, shm_close takes the count back.
	int ret = __shm_open(vma);
	if (ret)
		return ret;
	ret = sfd->file->f_op->mmap(sfd->file, vma);
	if (ret) {
		shm_close(vma);
		return ret;
	}
	// The order matters: the backing file's mmap has just set vma->vm_ops, which must be saved for
	// shm_fault and the policy hooks before shm_vm_ops takes its place. shmdt later recognises
	// attachments by that replaced pointer.
	sfd->vm_ops = vma->vm_ops;
	vma->vm_ops = &shm_vm_ops;
	return 0;
}

// Runs when the last reference to the attach file goes, and gives back what do_shmat set up: the
// namespace reference and the private data.
int shm_release(struct inode *ino, struct file *file)
{
	struct shm_file_data *sfd = shm_file_data_of(file);

	put_ipc_ns(sfd->ns);
	kfree(sfd);
	return 0;
}

int shm_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct shm_file_data *sfd = shm_file_data_of(file);
	if (!sfd->file->f_op->fsync)
		return -EINVAL;
	return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

long shm_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct shm_file_data *sfd = shm_file_data_of(file);
	if (!sfd->file->f_op->fallocate)
		return -EOPNOTSUPP;
	return sfd->file->f_op->fallocate(sfd->file, mode, offset, len);
}

unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				    unsigned long pgoff, unsigned long flags)
{
	struct shm_file_data *sfd = shm_file_data_of(file);
	return sfd->file->f_op->get_unmapped_area(sfd->file, addr, len, pgoff, flags);
}

constexpr struct file_operations make_shm_fops()
{
	struct file_operations fops = {};
	fops.llseek = noop_llseek;
	fops.mmap = shm_mmap;
	fops.release = shm_release;
	fops.fsync = shm_fsync;
	fops.fallocate = shm_fallocate;
	fops.get_unmapped_area = shm_get_unmapped_area;
	return fops;
}

constinit const struct file_operations shm_file_operations = make_shm_fops();
// Has the same contents as the table above but a different address, and is_file_shm_hugepages
// tells the two kinds of attach file apart by that address alone.
constinit const struct file_operations shm_file_operations_huge = make_shm_fops();

/* ---- the registry ---- */

int newseg(struct ipc_namespace *ns, struct ipc_params *params)
{
	key_t key = params->key;
	int shmflg = params->flg;
	size_t size = params->u.size;
	size_t numpages = pages_of(size);
	struct shmid_kernel *shp;
	struct file *file;
	// Exactly large enough: 4 characters of prefix, 8 hexadecimal digits and the terminator.
	char name[13];

	if (size < SHMMIN || size > ns->shm_ctlmax)
		return -EINVAL;
	// Catches the wrap in pages_of. With 4096-byte pages, a size of ULONG_MAX gives 0 pages, and 0
	// shifted back is less than the size.
	if (numpages << PAGE_SHIFT < size)
		return -ENOSPC;
	// The first comparison catches overflow of the sum, which would otherwise slip under the limit
	// tested by the second.
	if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
		return -ENOSPC;

	shp = static_cast<struct shmid_kernel *>(ipc_rcu_alloc(sizeof(*shp)));
	if (!shp)
		return -ENOMEM;
	shp->shm_perm.key = key;
	shp->shm_perm.mode = (umode_t)(shmflg & S_IRWXUGO);
	shp->shm_perm.security = nullptr;
	shp->mlock_user = nullptr;
	if (int err = security_shm_alloc(shp)) {
		/* No blob to release: the plain free, not the kind's. */
		ipc_rcu_putref(shp, ipc_rcu_free);
		return err;
	}

	snprintf(name, sizeof(name), "SYSV%08x", key);
	if (shmflg & SHM_HUGETLB) {
		// The flags can carry the base-2 logarithm of the wanted huge page size, so 21 selects 2
		// MB pages; zero selects the default size. A size for which no hstate exists is refused.
		int page_size_log = (shmflg >> SHM_HUGE_SHIFT) & SHM_HUGE_MASK;
		struct hstate *hs = page_size_log ? size_to_hstate(1UL << page_size_log) : default_hstate();
		if (!hs) {
			ipc_rcu_putref(shp, shm_rcu_free);
			return -EINVAL;
		}
		// Rounds up to whole huge pages, which works because their size is a power of two: 3 MB
		// with 2 MB pages becomes 4 MB.
		size_t hugesize = (size + huge_page_size(hs) - 1) & ~(huge_page_size(hs) - 1);
		unsigned long acctflag = (shmflg & SHM_NORESERVE) ? VM_NORESERVE : 0;
		file = hugetlb_file_setup(name, hugesize, acctflag, &shp->mlock_user, HUGETLB_SHMFS_INODE,
					  page_size_log);
	} else {
		unsigned long acctflag = 0;
		// Unlike the huge page case, a request to skip reservation is ignored under strict
		// overcommit, where all memory has to be accounted for.
		if ((shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
			acctflag = VM_NORESERVE;
		file = shmem_kernel_file_setup(name, (loff_t)size, acctflag);
	}
	if (IS_ERR(file)) {
		ipc_rcu_putref(shp, shm_rcu_free);
		return (int)PTR_ERR(file);
	}

	shp->shm_cprid = task_tgid_vnr(current);
	shp->shm_lprid = 0;
	shp->shm_atim = shp->shm_dtim = 0;
	shp->shm_ctim = ktime_get_real_seconds();
	shp->shm_segsz = size;
	shp->shm_nattch = 0;
	shp->shm_file = file;
	shp->shm_creator = current;
	INIT_LIST_HEAD(&shp->shm_clist);

	// Publishes the segment, so the fields that lookups rely on are filled in above. On success it
	// returns with the segment locked inside an RCU section, which is why both are left at the
	// end.
	int id = ipc_addid(&shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
	if (id < 0) {
		/* The charge was taken for the size rounded up to huge pages: the file's size. */
		if (is_file_hugepages(file) && shp->mlock_user)
			user_shm_unlock((size_t)file_inode(file)->i_size, shp->mlock_user);
		fput(file);
		ipc_rcu_putref(shp, shm_rcu_free);
		return id;
	}
	list_add(&shp->shm_clist, &current->sysvshm.shm_clist);
	/* Address-space listings show the identifier as the inode number. */
	file_inode(file)->i_ino = (unsigned long)shp->shm_perm.id;
	ns->shm_tot += numpages;
	// Read while the segment is still locked; once it is unlocked another task may remove it.
	int error = shp->shm_perm.id;
	ipc_unlock_object(&shp->shm_perm);
	rcu_read_unlock();
	return error;
}

int shm_security(struct kern_ipc_perm *ipcp, int shmflg)
{
	return security_shm_associate(to_shm(ipcp), shmflg);
}

// Applies when shmget finds an existing segment. Asking for more than it holds fails, while a size
// of 0 always passes, so callers who only know the key can use that.
int shm_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
	if (to_shm(ipcp)->shm_segsz < params->u.size)
		return -EINVAL;
	return 0;
}

const struct ipc_ops shm_ops = {
	.getnew = newseg,
	.associate = shm_security,
	.more_checks = shm_more_checks,
};

/* Resident and swapped pages of one segment. */
void shm_add_rss_swap(struct shmid_kernel *shp, unsigned long *rss_add, unsigned long *swp_add)
{
	struct inode *inode = file_inode(shp->shm_file);

	if (is_file_hugepages(shp->shm_file)) {
		// nrpages counts huge pages here, so it is scaled to base pages: with order 9, 3 huge
		// pages count as 1536.
		struct hstate *h = hstate_file(shp->shm_file);
		*rss_add += (1UL << h->order) * inode->i_mapping->nrpages;
	} else {
		struct shmem_inode_info *info = SHMEM_I(inode);
		SpinLock guard(info->lock);
		*rss_add += inode->i_mapping->nrpages;
		*swp_add += info->swapped;
	}
}

void shm_get_stat(struct ipc_namespace *ns, unsigned long *rss, unsigned long *swp)
{
	int total = 0;

	*rss = 0;
	*swp = 0;
	// Indexes may have gaps, so the walk ends after in_use segments have been found rather than at
	// a fixed index. The caller must hold the rwsem; if a segment disappeared during the walk, the
	// total might never be reached.
	for (int next_id = 0; total < shm_ids(ns).in_use; next_id++) {
		struct kern_ipc_perm *ipc =
			static_cast<struct kern_ipc_perm *>(idr_find(&shm_ids(ns).ipcs_idr, next_id));
		if (!ipc)
			continue;
		shm_add_rss_swap(to_shm(ipc), rss, swp);
		total++;
	}
}

int shmctl_down(struct ipc_namespace *ns, int shmid, int cmd, struct shmid64_ds __user *buf)
{
	struct shmid64_ds shmid64;
	int err;

	memset(&shmid64, 0, sizeof(shmid64));
	// Copied before any lock is taken, since touching user memory may fault and need the
	// address-space lock, which comes before the rwsem in the lock order.
	if (cmd == IPC_SET && copy_from_user(&shmid64, buf, sizeof(shmid64)))
		return -EFAULT;

	RwSemWriteGuard guard(shm_ids(ns).rwsem);
	rcu_read_lock();
	struct kern_ipc_perm *ipcp = ipcctl_pre_down_nolock(ns, &shm_ids(ns), shmid, cmd, &shmid64.shm_perm, 0);
	if (IS_ERR(ipcp)) {
		err = (int)PTR_ERR(ipcp);
		goto out_unlock1;
	}
	err = security_shm_shmctl(to_shm(ipcp), cmd);
	if (err)
		goto out_unlock1;
	ipc_lock_object(ipcp);
	// The lookup ran without the segment's lock, so the segment may have been removed before the
	// lock was obtained.
	if (!ipc_valid_object(ipcp)) {
		err = -EIDRM;
		ipc_unlock_object(ipcp);
		goto out_unlock1;
	}
	if (cmd == IPC_RMID) {
		/* do_shm_rmid unlocks and leaves the RCU section. */
		do_shm_rmid(ns, ipcp);
		err = 0;
		goto out_up;
	}
	err = ipc_update_perm(&shmid64.shm_perm, ipcp);
	if (!err)
		to_shm(ipcp)->shm_ctim = ktime_get_real_seconds();
	ipc_unlock_object(ipcp);
out_unlock1:
	rcu_read_unlock();
out_up:
	return err;
}

int shmctl_lock(struct ipc_namespace *ns, int shmid, int cmd)
{
	rcu_read_lock();
	struct shmid_kernel *shp = shm_obtain_object_check(ns, shmid);
	int err;
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return (int)PTR_ERR(shp);
	}
	audit_ipc_obj(&shp->shm_perm);
	err = security_shm_shmctl(shp, cmd);
	if (err) {
		rcu_read_unlock();
		return err;
	}
	ipc_lock_object(&shp->shm_perm);
	err = -EIDRM;
	if (!ipc_valid_object(&shp->shm_perm))
		goto out_unlock0;
	// Without the capability, only the owner or creator may proceed. A zero memory-lock limit
	// additionally forbids SHM_LOCK, but not SHM_UNLOCK, so locked memory can still be released.
	if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
		kuid_t euid = current_euid();
		err = -EPERM;
		if (!uid_eq(euid, shp->shm_perm.uid) && !uid_eq(euid, shp->shm_perm.cuid))
			goto out_unlock0;
		if (cmd == SHM_LOCK && !task_rlimit_cur(current, RLIMIT_MEMLOCK))
			goto out_unlock0;
	}
	err = 0;
	// Huge pages are not swapped, so both commands succeed without doing anything.
	if (is_file_hugepages(shp->shm_file))
		goto out_unlock0;
	if (cmd == SHM_LOCK) {
		struct user_struct *user = current_user();
		err = shmem_lock(shp->shm_file, 1, user);
		// The user is recorded only on the first successful lock. A repeated SHM_LOCK by someone
		// else leaves mlock_user alone, so the later unlock credits the user who was charged.
		if (!err && !(shp->shm_perm.mode & SHM_LOCKED)) {
			shp->shm_perm.mode |= SHM_LOCKED;
			shp->mlock_user = user;
		}
		goto out_unlock0;
	}
	if (!(shp->shm_perm.mode & SHM_LOCKED))
		goto out_unlock0;
	{
		struct file *shm_file = shp->shm_file;
		shmem_lock(shm_file, 0, shp->mlock_user);
		shp->shm_perm.mode &= (umode_t)~SHM_LOCKED;
		shp->mlock_user = nullptr;
		// The extra reference keeps the file alive once the segment is unlocked, as the segment
		// could then be destroyed. shmem_unlock_mapping walks the whole mapping and must run
		// outside the spinlock and the RCU section.
		get_file(shm_file);
		ipc_unlock_object(&shp->shm_perm);
		rcu_read_unlock();
		shmem_unlock_mapping(shm_file->f_mapping);
		fput(shm_file);
		return 0;
	}
out_unlock0:
	ipc_unlock_object(&shp->shm_perm);
	rcu_read_unlock();
	return err;
}

int shmctl_stat(struct ipc_namespace *ns, int shmid, int cmd, struct shmid64_ds __user *buf)
{
	struct shmid64_ds tbuf;
	struct shmid_kernel *shp;
	int result = 0;

	memset(&tbuf, 0, sizeof(tbuf));
	rcu_read_lock();
	// SHM_STAT takes an index and returns the full identifier, so a caller can step through the
	// indexes and learn usable identifiers. IPC_STAT takes an identifier and returns 0.
	if (cmd == SHM_STAT) {
		shp = shm_obtain_object(ns, shmid);
		if (!IS_ERR(shp))
			result = shp->shm_perm.id;
	} else {
		shp = shm_obtain_object_check(ns, shmid);
	}
	if (IS_ERR(shp)) {
		rcu_read_unlock();
		return (int)PTR_ERR(shp);
	}
	if (ipcperms(ns, &shp->shm_perm, S_IRUGO)) {
		rcu_read_unlock();
		return -EACCES;
	}
	if (int err = security_shm_shmctl(shp, cmd)) {
		rcu_read_unlock();
		return err;
	}
	kernel_to_ipc64_perm(&shp->shm_perm, &tbuf.shm_perm);
	tbuf.shm_segsz = shp->shm_segsz;
	tbuf.shm_atime = shp->shm_atim;
	tbuf.shm_dtime = shp->shm_dtim;
	tbuf.shm_ctime = shp->shm_ctim;
	tbuf.shm_cpid = shp->shm_cprid;
	tbuf.shm_lpid = shp->shm_lprid;
	tbuf.shm_nattch = shp->shm_nattch;
	// The section ends before the copy to user space, which may sleep; from here on only the local
	// snapshot is used.
	rcu_read_unlock();
	if (copy_to_user(buf, &tbuf, sizeof(tbuf)))
		return -EFAULT;
	return result;
}

int sysvipc_shm_proc_show(struct seq_file *s, void *it)
{
	struct user_namespace *user_ns = ipc_seq_user_ns(s);
	struct shmid_kernel *shp = to_shm(static_cast<struct kern_ipc_perm *>(it));
	unsigned long rss = 0, swp = 0;

	shm_add_rss_swap(shp, &rss, &swp);
	// The columns must stay in step with the heading registered in shm_init. Resident and swapped
	// sizes are printed in bytes, so 3 pages of 4096 bytes appear as 12288.
	seq_printf(s, "%10d %10d  %4o %21lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu %21lu %21lu\n",
		   shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, shp->shm_segsz, shp->shm_cprid,
		   shp->shm_lprid, shp->shm_nattch, from_kuid_munged(user_ns, shp->shm_perm.uid),
		   from_kgid_munged(user_ns, shp->shm_perm.gid), from_kuid_munged(user_ns, shp->shm_perm.cuid),
		   from_kgid_munged(user_ns, shp->shm_perm.cgid), (unsigned long)shp->shm_atim,
		   (unsigned long)shp->shm_dtim, (unsigned long)shp->shm_ctim, rss * PAGE_SIZE, swp * PAGE_SIZE);
	return 0;
}

} // namespace

void shm_init_ns(struct ipc_namespace *ns)
{
	ns->shm_ctlmax = SHMMAX;
	ns->shm_ctlall = SHMALL;
	ns->shm_ctlmni = SHMMNI;
	ns->shm_rmid_forced = 0;
	ns->shm_tot = 0;
	ipc_init_ids(&shm_ids(ns));
}

void shm_exit_ns(struct ipc_namespace *ns)
{
	// Every segment left in the namespace goes through the same path as IPC_RMID, before the
	// registry itself is torn down.
	free_ipcs(ns, &shm_ids(ns), do_shm_rmid);
	ipc_destroy_ids(&shm_ids(ns));
}

void shm_init(void)
{
	ipc_init_proc_interface("sysvipc/shm",
				"       key      shmid perms                  size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime                   rss                  swap\n",
				IPC_SHM_IDS, sysvipc_shm_proc_show);
}

void shm_destroy_orphaned(struct ipc_namespace *ns)
{
	RwSemWriteGuard guard(shm_ids(ns).rwsem);
	// Read once before the loop, because each shm_destroy lowers the live count and comparing
	// against that would end the walk early. With 4 orphans, a live count would stop it after 2.
	int in_use = shm_ids(ns).in_use;
	for (int next_id = 0, total = 0; total < in_use && next_id < IPCMNI; next_id++) {
		struct kern_ipc_perm *ipcp =
			static_cast<struct kern_ipc_perm *>(idr_find(&shm_ids(ns).ipcs_idr, next_id));
		if (!ipcp)
			continue;
		total++;
		struct shmid_kernel *shp = to_shm(ipcp);
		// Segments whose creator is still running are left alone; exit_shm deals with them when
		// that task ends.
		if (shp->shm_creator || !shm_may_destroy(ns, shp))
			continue;
		// shm_destroy unlocks the segment and leaves an RCU section, so both have to be entered
		// anew for each segment.
		rcu_read_lock();
		ipc_lock_object(ipcp);
		shm_destroy(ns, shp);
	}
}

extern "C" {

bool is_file_shm_hugepages(struct file *file)
{
	return file->f_op == &shm_file_operations_huge;
}

void exit_shm(struct task_struct *task)
{
	struct ipc_namespace *ns = task->nsproxy->ipc_ns;
	struct shmid_kernel *shp, *n;

	if (list_empty(&task->sysvshm.shm_clist))
		return;
	if (!ns->shm_rmid_forced) {
		/* Reading suffices: the list is the exiting task's own. */
		RwSemReadGuard guard(shm_ids(ns).rwsem);
		list_for_each_entry(shp, &task->sysvshm.shm_clist, shm_clist)
			shp->shm_creator = nullptr;
		/* The segments are orphans now; the list goes with the task. */
		list_del_init(&task->sysvshm.shm_clist);
		return;
	}
	RwSemWriteGuard guard(shm_ids(ns).rwsem);
	// The safe form of the loop is needed because shm_destroy unlinks the current entry. Segments
	// that are still mapped survive with no creator, and their last shm_close destroys them.
	list_for_each_entry_safe(shp, n, &task->sysvshm.shm_clist, shm_clist) {
		shp->shm_creator = nullptr;
		if (shm_may_destroy(ns, shp)) {
			rcu_read_lock();
			ipc_lock_object(&shp->shm_perm);
			shm_destroy(ns, shp);
		}
	}
	list_del_init(&task->sysvshm.shm_clist);
}

long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
	unsigned long flags = MAP_SHARED, prot, size, populate = 0;
	struct shmid_kernel *shp;
	struct shm_file_data *sfd;
	struct path path;
	struct file *file;
	fmode_t f_mode;
	int acc_mode;
	long err;

	if (shmid < 0)
		return -EINVAL;
	if (addr) {
		// An address off the attach boundary is accepted only with SHM_RND, which rounds it down:
		// with a 4096-byte boundary, 0x12345 becomes 0x12000. An address below the boundary would
		// round to 0, which means "choose for me", so it is refused.
		if (addr & (shmlba - 1)) {
			if ((shmflg & SHM_RND) && addr >= shmlba)
				addr &= ~(shmlba - 1);
			else
				return -EINVAL;
		}
		flags |= MAP_FIXED;
	} else if (shmflg & SHM_REMAP) {
		return -EINVAL;
	}

	if (shmflg & SHM_RDONLY) {
		prot = PROT_READ;
		acc_mode = S_IRUGO;
		f_mode = FM_READ;
	} else {
		prot = PROT_READ | PROT_WRITE;
		acc_mode = S_IRUGO | S_IWUGO;
		f_mode = FM_READ | FM_WRITE;
	}
	if (shmflg & SHM_EXEC) {
		prot |= PROT_EXEC;
		acc_mode |= S_IXUGO;
	}

	rcu_read_lock();
	shp = shm_obtain_object_check(ns, shmid);
	if (IS_ERR(shp)) {
		err = PTR_ERR(shp);
		goto out_unlock;
	}
	err = -EACCES;
	if (ipcperms(ns, &shp->shm_perm, (short)acc_mode))
		goto out_unlock;
	err = security_shm_shmat(shp, shmaddr, shmflg);
	if (err)
		goto out_unlock;
	ipc_lock_object(&shp->shm_perm);
	if (!ipc_valid_object(&shp->shm_perm)) {
		ipc_unlock_object(&shp->shm_perm);
		err = -EIDRM;
		goto out_unlock;
	}
	path = shp->shm_file->f_path;
	path_get(&path);
	// The attach hold: it keeps the segment and shm_file alive after the unlock below, through all
	// the steps that may sleep. Attaching an idle segment takes the count from 0 to 1 here, to 2
	// in shm_mmap, and back to 1 at out_nattch.
	shp->shm_nattch++;
	size = (unsigned long)path.dentry->d_inode->i_size;
	ipc_unlock_object(&shp->shm_perm);
	rcu_read_unlock();

	err = -ENOMEM;
	sfd = static_cast<struct shm_file_data *>(kzalloc(sizeof(*sfd), GFP_KERNEL));
	if (!sfd) {
		path_put(&path);
		goto out_nattch;
	}
	file = alloc_file(&path, f_mode,
			  is_file_hugepages(shp->shm_file) ? &shm_file_operations_huge : &shm_file_operations);
	err = PTR_ERR(file);
	if (IS_ERR(file)) {
		kfree(sfd);
		path_put(&path);
		goto out_nattch;
	}
	// From here on the attach file owns the private data and the path reference, so later failures
	// need only fput, while the two failures above release them by hand.
	file->private_data = sfd;
	file->f_mapping = shp->shm_file->f_mapping;
	sfd->id = shp->shm_perm.id;
	sfd->ns = get_ipc_ns(ns);
	sfd->file = shp->shm_file;
	sfd->vm_ops = nullptr;

	err = security_mmap_file(file, prot, flags);
	if (err)
		goto out_fput;

	/* Explicit: a killable wait, released before the attach hold is dropped. */
	if (down_write_killable(&current->mm->mmap_sem)) {
		err = -EINTR;
		goto out_fput;
	}
	if (addr && !(shmflg & SHM_REMAP)) {
		err = -EINVAL;
		if (addr + size < addr)
			goto invalid;
		struct vm_area_struct *vma = find_vma(current->mm, addr);
		// find_vma gives the first mapping that ends above addr, so testing its start is enough to
		// detect an overlap. For addr 0x10000 and size 0x4000, one starting at 0x13000 is refused
		// and one at 0x14000 is not.
		if (vma && vma->vm_start < addr + size)
			goto invalid;
	}
	addr = do_mmap(file, addr, size, prot, flags, 0, 0, &populate);
	*raddr = addr;
	err = 0;
	if (IS_ERR_VALUE(addr))
		err = (long)addr;
invalid:
	up_write(&current->mm->mmap_sem);
	// Faulting the pages in waits until mmap_sem is released, since mm_populate takes that lock
	// itself.
	if (populate)
		mm_populate(addr, populate);
out_fput:
	// A successful mapping holds its own reference to the file. After a failure this is the last
	// one, and shm_release frees the private data.
	fput(file);

out_nattch: {
	RwSemWriteGuard guard(shm_ids(ns).rwsem);
	// Not tested for an error because the attach hold keeps the segment registered. If it was
	// marked for removal meanwhile and the mapping failed, dropping the hold destroys it here.
	shp = shm_lock(ns, shmid);
	shm_put_attach(ns, shp);
	return err;
}

out_unlock:
	rcu_read_unlock();
	return err;
}

} // extern "C"

SYSCALL_DEFINE3(shmget, key_t, key, size_t, size, int, shmflg)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;
	struct ipc_params shm_params;

	shm_params.key = key;
	shm_params.flg = shmflg;
	shm_params.u.size = size;
	return ipcget(ns, &shm_ids(ns), &shm_ops, &shm_params);
}

SYSCALL_DEFINE3(shmat, int, shmid, char __user *, shmaddr, int, shmflg)
{
	unsigned long ret;
	long err = do_shmat(shmid, shmaddr, shmflg, &ret, SHMLBA);
	if (err)
		return err;
	return (long)ret;
}

SYSCALL_DEFINE1(shmdt, char __user *, shmaddr)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
	int retval = -EINVAL;
	loff_t size = 0;
	struct file *file;
	struct vm_area_struct *vma, *next;

	if (addr & ~PAGE_MASK)
		return retval;
	/* Explicit: the wait is killable. */
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	vma = find_vma(mm, addr);
	while (vma) {
		// Fetched before a possible do_munmap, which frees the mapping.
		next = vma->vm_next;
		// Checks that the mapping belongs to an attach that began at addr, even if its first part
		// is gone. With addr 0x10000 and 4096-byte pages, a piece starting at 0x12000 must have
		// page offset 2.
		if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff) {
			file = vma->vm_file;
			size = file_inode(vma->vm_file)->i_size;
			do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
			retval = 0;
			vma = next;
			break;
		}
		vma = next;
	}

	size = (loff_t)PAGE_ALIGN((unsigned long)size);
	// An attachment may have been split into several mappings, so the rest of the segment's range
	// is searched for pieces of the same attach file. If nothing was found above, vma is null and
	// the loop does not run. file is only compared, as the unmapping may have dropped its last
	// reference.
	while (vma && (loff_t)(vma->vm_end - addr) <= size) {
		next = vma->vm_next;
		if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff &&
		    vma->vm_file == file)
			do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
		vma = next;
	}

	up_write(&mm->mmap_sem);
	return retval;
}

SYSCALL_DEFINE3(shmctl, int, shmid, int, cmd, struct shmid64_ds __user *, buf)
{
	struct ipc_namespace *ns = current->nsproxy->ipc_ns;

	if (cmd < 0 || shmid < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO: {
		if (int err = security_shm_shmctl(nullptr, cmd))
			return err;
		struct shminfo64 shminfo;
		memset(&shminfo, 0, sizeof(shminfo));
		shminfo.shmmni = shminfo.shmseg = (unsigned long)ns->shm_ctlmni;
		shminfo.shmmax = ns->shm_ctlmax;
		shminfo.shmall = ns->shm_ctlall;
		shminfo.shmmin = SHMMIN;
		if (copy_to_user(buf, &shminfo, sizeof(shminfo)))
			return -EFAULT;
		RwSemReadGuard guard(shm_ids(ns).rwsem);
		int err = ipc_get_maxid(&shm_ids(ns));
		// The highest index in use is negative when there are no segments, which is reported as 0.
		return err < 0 ? 0 : err;
	}
	case SHM_INFO: {
		if (int err = security_shm_shmctl(nullptr, cmd))
			return err;
		struct shm_info shm_info;
		memset(&shm_info, 0, sizeof(shm_info));
		int err;
		{
			// The block releases the rwsem before copy_to_user, which may fault and need the
			// address-space lock, an earlier one in the lock order. The three figures and the
			// highest index are gathered under a single hold, so they agree with each other.
			RwSemReadGuard guard(shm_ids(ns).rwsem);
			shm_info.used_ids = shm_ids(ns).in_use;
			shm_get_stat(ns, &shm_info.shm_rss, &shm_info.shm_swp);
			shm_info.shm_tot = ns->shm_tot;
			err = ipc_get_maxid(&shm_ids(ns));
		}
		if (copy_to_user(buf, &shm_info, sizeof(shm_info)))
			return -EFAULT;
		return err < 0 ? 0 : err;
	}
	case SHM_STAT:
	case IPC_STAT:
		return shmctl_stat(ns, shmid, cmd, buf);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shmctl_lock(ns, shmid, cmd);
	case IPC_RMID:
	case IPC_SET:
		return shmctl_down(ns, shmid, cmd, buf);
	default:
		return -EINVAL;
	}
}
