/*
 * Dynamic POSIX clocks. A driver registers a posix_clock; open files of its
 * device hold references and forward their operations, and so do the POSIX
 * clock calls on the clock id made from such a file's descriptor. Once the
 * driver unregisters, the clock is a zombie: every further call fails with
 * -ENODEV until the last file goes and the driver's release frees it.
 */
#include <varno/posix-clock.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/rw.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

constexpr unsigned int POLLERR_BIT = 0x8;

void delete_clock(struct kref *kref)
{
	struct posix_clock *clk = container_of(kref, struct posix_clock, kref);
	if (clk->release)
		clk->release(clk);
}

/* The device node's last user is gone: drop the node's clock reference. */
void cdev_parent_release(struct kobject *kobj)
{
	struct posix_clock *clk = container_of(kobj, struct posix_clock, kobj);
	kref_put(&clk->kref, delete_clock);
}

constinit const struct kobj_type posix_clock_cdev_parent = {
	.release = cdev_parent_release,
	.sysfs_ops = nullptr,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

/* The clock of an open file, with its rwsem held for reading; NULL for a zombie. */
struct posix_clock *get_posix_clock(struct file *fp)
{
	auto *clk = static_cast<struct posix_clock *>(fp->private_data);
	if (!clk)
		return nullptr;
	down_read(&clk->rwsem);
	if (!clk->zombie)
		return clk;
	up_read(&clk->rwsem);
	return nullptr;
}

void put_posix_clock(struct posix_clock *clk)
{
	up_read(&clk->rwsem);
}

struct posix_clock_desc {
	struct file *fp;
	struct posix_clock *clk;
};

int posix_clock_open(struct inode *inode, struct file *fp);

/* On success the caller holds the file and the clock's rwsem; put_clock_desc drops both. */
int get_clock_desc(const clockid_t id, struct posix_clock_desc *cd)
{
	struct file *fp = fget(CLOCKID_TO_FD(id));

	if (!fp)
		return -EINVAL;
	/* Only the clock's own device files carry a clock in private_data. */
	if (!fp->f_op || fp->f_op->open != posix_clock_open || !fp->private_data) {
		fput(fp);
		return -EINVAL;
	}
	cd->fp = fp;
	cd->clk = get_posix_clock(fp);
	if (!cd->clk) {
		fput(fp);
		return -ENODEV;
	}
	return 0;
}

void put_clock_desc(struct posix_clock_desc *cd)
{
	put_posix_clock(cd->clk);
	fput(cd->fp);
}

int pc_clock_adjtime(clockid_t id, struct timex *tx)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);
	if (err)
		return err;
	if ((cd.fp->f_mode & FMODE_WRITE) == 0)
		err = -EACCES;
	else if (cd.clk->ops.clock_adjtime)
		err = cd.clk->ops.clock_adjtime(cd.clk, tx);
	else
		err = -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

int pc_clock_gettime(clockid_t id, struct timespec *ts)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);
	if (err)
		return err;
	err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

int pc_clock_getres(clockid_t id, struct timespec *ts)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);
	if (err)
		return err;
	err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

int pc_clock_settime(clockid_t id, const struct timespec *ts)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);
	if (err)
		return err;
	if ((cd.fp->f_mode & FMODE_WRITE) == 0)
		err = -EACCES;
	else if (cd.clk->ops.clock_settime)
		err = cd.clk->ops.clock_settime(cd.clk, ts);
	else
		err = -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

int pc_timer_create(struct k_itimer *kit)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(kit->it_clock, &cd);
	if (err)
		return err;
	err = cd.clk->ops.timer_create ? cd.clk->ops.timer_create(cd.clk, kit) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

int pc_timer_delete(struct k_itimer *kit)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(kit->it_clock, &cd);
	if (err)
		return err;
	err = cd.clk->ops.timer_delete ? cd.clk->ops.timer_delete(cd.clk, kit) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

void pc_timer_gettime(struct k_itimer *kit, struct itimerspec *ts)
{
	struct posix_clock_desc cd;
	if (get_clock_desc(kit->it_clock, &cd))
		return;
	/* A driver without it leaves the setting untouched. */
	if (cd.clk->ops.timer_gettime)
		cd.clk->ops.timer_gettime(cd.clk, kit, ts);
	put_clock_desc(&cd);
}

int pc_timer_settime(struct k_itimer *kit, int flags, struct itimerspec *ts, struct itimerspec *old)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(kit->it_clock, &cd);
	if (err)
		return err;
	err = cd.clk->ops.timer_settime ? cd.clk->ops.timer_settime(cd.clk, kit, flags, ts, old) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

} // namespace

extern "C" {

const struct k_clock clock_posix_dynamic = {
	.clock_getres = pc_clock_getres,
	.clock_set = pc_clock_settime,
	.clock_get = pc_clock_gettime,
	.clock_adj = pc_clock_adjtime,
	.timer_create = pc_timer_create,
	.nsleep = nullptr,
	.nsleep_restart = nullptr,
	.timer_set = pc_timer_settime,
	.timer_del = pc_timer_delete,
	.timer_get = pc_timer_gettime,
};

int posix_clock_register(struct posix_clock *clk, dev_t devid)
{
	kref_init(&clk->kref);
	init_rwsem(&clk->rwsem);
	clk->zombie = false;
	cdev_init(&clk->cdev, &posix_clock_file_operations);
	clk->cdev.owner = clk->ops.owner;
	/*
	 * An open holds the device node, not yet the clock, until it reaches
	 * posix_clock_open: the node's parent holds a clock reference for as
	 * long as the node has users, so such an open finds the clock alive
	 * (a zombie once unregistered) however the unregistration races it.
	 */
	kobject_init(&clk->kobj, &posix_clock_cdev_parent);
	clk->cdev.kobj.parent = &clk->kobj;
	int err = cdev_add(&clk->cdev, devid, 1);
	if (err)
		return err;
	/* The node now holds the parent, and the parent a clock reference. */
	kref_get(&clk->kref);
	kobject_put(&clk->kobj);
	return 0;
}

void posix_clock_unregister(struct posix_clock *clk)
{
	cdev_del(&clk->cdev);
	down_write(&clk->rwsem);
	clk->zombie = true;
	up_write(&clk->rwsem);
	kref_put(&clk->kref, delete_clock);
}

/*
 * What opening the clock's character device does: refuse a zombie, let
 * the driver see the file mode, then hold a reference for the file.
 */
int posix_clock_attach_file(struct posix_clock *clk, struct file *fp)
{
	int err;

	down_read(&clk->rwsem);
	if (clk->zombie) {
		err = -ENODEV;
		goto out;
	}
	err = clk->ops.open ? clk->ops.open(clk, fp->f_mode) : 0;
	if (!err) {
		kref_get(&clk->kref);
		fp->private_data = clk;
	}
out:
	up_read(&clk->rwsem);
	return err;
}

int posix_clock_release(struct inode *inode, struct file *fp)
{
	auto *clk = static_cast<struct posix_clock *>(fp->private_data);
	int err = 0;

	if (clk->ops.release)
		err = clk->ops.release(clk);
	kref_put(&clk->kref, delete_clock);
	fp->private_data = nullptr;
	return err;
}

long posix_clock_read(struct file *fp, char *buf, size_t count, loff_t *ppos)
{
	struct posix_clock *clk = get_posix_clock(fp);
	long err = -EINVAL;

	if (!clk)
		return -ENODEV;
	if (clk->ops.read)
		err = clk->ops.read(clk, fp->f_flags, buf, count);
	put_posix_clock(clk);
	return err;
}

unsigned int posix_clock_poll(struct file *fp, struct poll_table_struct *wait)
{
	struct posix_clock *clk = get_posix_clock(fp);
	unsigned int result = 0;

	if (!clk)
		return POLLERR_BIT;
	if (clk->ops.poll)
		result = clk->ops.poll(clk, fp, wait);
	put_posix_clock(clk);
	return result;
}

long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
	struct posix_clock *clk = get_posix_clock(fp);
	long err = -ENOTTY;

	if (!clk)
		return -ENODEV;
	if (clk->ops.ioctl)
		err = clk->ops.ioctl(clk, cmd, arg);
	put_posix_clock(clk);
	return err;
}

int posix_clock_mmap(struct file *fp, struct vm_area_struct *vma)
{
	struct posix_clock *clk = get_posix_clock(fp);
	int err = -ENODEV;

	if (!clk)
		return -ENODEV;
	if (clk->ops.mmap)
		err = clk->ops.mmap(clk, vma);
	put_posix_clock(clk);
	return err;
}

int posix_clock_fasync(int fd, struct file *fp, int on)
{
	struct posix_clock *clk = get_posix_clock(fp);
	int err = 0;

	if (!clk)
		return -ENODEV;
	if (clk->ops.fasync)
		err = clk->ops.fasync(clk, fd, fp, on);
	put_posix_clock(clk);
	return err;
}

} // extern "C"

namespace {

/* The open holds the device node, and through it the clock (see posix_clock_register). */
int posix_clock_open(struct inode *inode, struct file *fp)
{
	struct posix_clock *clk = container_of(inode->i_cdev, struct posix_clock, cdev);
	return posix_clock_attach_file(clk, fp);
}

} // namespace

constinit const struct file_operations posix_clock_file_operations = {
	.llseek = no_llseek,
	.read = [](struct file *fp, char *buf, size_t count, loff_t *ppos) -> ssize_t {
		return posix_clock_read(fp, buf, count, ppos);
	},
	.poll = posix_clock_poll,
	.unlocked_ioctl = posix_clock_ioctl,
	.compat_ioctl = posix_clock_ioctl,
	.mmap = posix_clock_mmap,
	.open = posix_clock_open,
	.release = posix_clock_release,
	.fasync = posix_clock_fasync,
};

EXPORT_SYMBOL(posix_clock_register);
EXPORT_SYMBOL(posix_clock_unregister);
