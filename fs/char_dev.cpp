/*
 * Character devices: the registry of number ranges (who owns which major
 * and minors, listed in /proc/devices), the cdev objects that serve them
 * through the character map, and chrdev_open, the first open of every
 * character inode, which binds the inode to its cdev and hands the file to
 * the driver's operations.
 */
#include <varno/cdev.h>
#include <varno/kobj_map.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/seq_file.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/export.h>

namespace {

struct char_device_struct {
	struct char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	struct cdev *cdev;
};

constinit struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

/* Guards the chains and is the lock of cdev_map. */
DEFINE_MUTEX(chrdevs_lock);

/* Guards each inode's i_cdev and the cdevs' inode lists. */
DEFINE_SPINLOCK(cdev_lock);

constinit struct kobj_map *cdev_map;

inline unsigned int major_to_index(unsigned int major)
{
	return major % CHRDEV_MAJOR_HASH_SIZE;
}

struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor,
						    int minorct, const char *name)
{
	/* The minors must exist in one major: a record past its end could never be matched again. */
	if (baseminor > MINORMASK || (unsigned int)minorct > MINORMASK + 1 - baseminor) {
		pr_err("CHRDEV \"%s\" minor range %u+%u does not fit in one major\n", name, baseminor,
		       (unsigned int)minorct);
		return static_cast<struct char_device_struct *>(ERR_PTR(-EINVAL));
	}

	auto *cd = static_cast<struct char_device_struct *>(
		kzalloc(sizeof(struct char_device_struct), GFP_KERNEL));
	if (!cd)
		return static_cast<struct char_device_struct *>(ERR_PTR(-ENOMEM));

	MutexGuard guard(chrdevs_lock);

	if (major == 0) {
		unsigned int i;
		for (i = CHRDEV_MAJOR_MAX - 1; i > 0; i--)
			if (!chrdevs[i])
				break;
		if (i < CHRDEV_MAJOR_DYN_END && i > 0)
			pr_warn("CHRDEV \"%s\" major number %d goes below the dynamic allocation range\n",
				name, i);
		if (i == 0) {
			guard.unlock();
			kfree(cd);
			return static_cast<struct char_device_struct *>(ERR_PTR(-EBUSY));
		}
		major = i;
	}

	cd->major = major;
	cd->baseminor = baseminor;
	cd->minorct = minorct;
	strlcpy(cd->name, name, sizeof(cd->name));

	unsigned int i = major_to_index(major);
	struct char_device_struct **cp;
	for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
		if ((*cp)->major > major ||
		    ((*cp)->major == major &&
		     (((*cp)->baseminor >= baseminor) || ((*cp)->baseminor + (*cp)->minorct > baseminor))))
			break;

	/*
	 * Minors of one major must not overlap. The ranges before the insertion
	 * point all end below the new one, and any later range of the major
	 * starts past this one's start, so meeting this one is the only way in:
	 * at either end of the new range, or with the new range around it.
	 */
	if (*cp && (*cp)->major == major) {
		int old_min = (int)(*cp)->baseminor;
		int old_max = (int)(*cp)->baseminor + (*cp)->minorct - 1;
		int new_min = (int)baseminor;
		int new_max = (int)baseminor + minorct - 1;

		if ((new_max >= old_min && new_max <= old_max) ||
		    (new_min <= old_max && new_min >= old_min) || (new_min < old_min && new_max > old_max)) {
			guard.unlock();
			kfree(cd);
			return static_cast<struct char_device_struct *>(ERR_PTR(-EBUSY));
		}
	}

	cd->next = *cp;
	*cp = cd;
	return cd;
}

struct char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
	struct char_device_struct *cd = nullptr;
	unsigned int i = major_to_index(major);

	MutexGuard guard(chrdevs_lock);
	struct char_device_struct **cp;
	for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct)
			break;
	if (*cp) {
		cd = *cp;
		*cp = cd->next;
	}
	return cd;
}

/* One past the last device number. */
constexpr u64 DEV_NUMBERS = (u64)(dev_t)~0U + 1;

/*
 * Numbers are walked in 64 bits, so a range that ends at the last device
 * number (its end is 2^32) is still split into pieces instead of looking
 * empty.
 */
inline u64 range_end(dev_t from, unsigned count)
{
	return (u64)from + count;
}

/* The end of the piece of [n, to) that lies in n's major. */
inline u64 piece_end(u64 n, u64 to)
{
	const u64 next = ((n >> MINORBITS) + 1) << MINORBITS;
	return next > to ? to : next;
}

/* Unregisters the pieces of [from, to), each with exactly its extent. */
void unregister_pieces(u64 from, u64 to)
{
	for (u64 n = from, next; n < to; n = next) {
		next = piece_end(n, to);
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n)));
	}
}

} // namespace

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	const u64 to = range_end(from, count);

	/* Past the last device number there is nothing to register. */
	if (to > DEV_NUMBERS)
		return -EINVAL;
	for (u64 n = from, next; n < to; n = next) {
		next = piece_end(n, to);
		struct char_device_struct *cd =
			__register_chrdev_region(MAJOR(n), MINOR(n), (int)(next - n), name);
		if (IS_ERR(cd)) {
			unregister_pieces(from, n);
			return (int)PTR_ERR(cd);
		}
	}
	return 0;
}
EXPORT_SYMBOL(register_chrdev_region);

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}
EXPORT_SYMBOL(alloc_chrdev_region);

void unregister_chrdev_region(dev_t from, unsigned count)
{
	unregister_pieces(from, min(range_end(from, count), DEV_NUMBERS));
}
EXPORT_SYMBOL(unregister_chrdev_region);

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
		      const char *name, const struct file_operations *fops)
{
	struct char_device_struct *cd = __register_chrdev_region(major, baseminor, (int)count, name);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);

	int err = -ENOMEM;
	struct cdev *cdev = cdev_alloc();
	if (!cdev)
		goto out2;

	cdev->owner = fops->owner;
	cdev->ops = fops;
	kobject_set_name(&cdev->kobj, "%s", name);

	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;

	cd->cdev = cdev;
	return major ? 0 : (int)cd->major;
out:
	kobject_put(&cdev->kobj);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, (int)count));
	return err;
}
EXPORT_SYMBOL(__register_chrdev);

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *name)
{
	struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, (int)count);
	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}
EXPORT_SYMBOL(__unregister_chrdev);

void chrdev_show(struct seq_file *f, loff_t offset)
{
	if (offset < CHRDEV_MAJOR_HASH_SIZE) {
		MutexGuard guard(chrdevs_lock);
		for (struct char_device_struct *cd = chrdevs[offset]; cd; cd = cd->next)
			seq_printf(f, "%3d %s\n", cd->major, cd->name);
	}
}

namespace {

/*
 * A reference on a cdev reached through a bound inode or the map. Its last
 * reference may be going on another processor, with the release waiting
 * for cdev_lock to unbind the inodes: such a cdev is not taken back.
 */
struct kobject *cdev_get(struct cdev *p)
{
	struct module *owner = p->owner;
	if (owner && !try_module_get(owner))
		return nullptr;
	if (!kref_get_unless_zero(&p->kobj.kref)) {
		module_put(owner);
		return nullptr;
	}
	return &p->kobj;
}

void cdev_purge(struct cdev *cdev)
{
	SpinLock guard(cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
		list_del_init(&inode->i_devices);
		inode->i_cdev = nullptr;
	}
}

void cdev_default_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kobject_put(parent);
}

void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

constinit const struct kobj_type ktype_cdev_default = {
	.release = cdev_default_release,
	.sysfs_ops = nullptr,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

constinit const struct kobj_type ktype_cdev_dynamic = {
	.release = cdev_dynamic_release,
	.sysfs_ops = nullptr,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

struct kobject *exact_match(dev_t dev, int *part, void *data)
{
	return &static_cast<struct cdev *>(data)->kobj;
}

int exact_lock(dev_t dev, void *data)
{
	return cdev_get(static_cast<struct cdev *>(data)) ? 0 : -1;
}

struct kobject *base_probe(dev_t dev, int *part, void *data)
{
	if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		/* The older alias form. */
		request_module("char-major-%d", MAJOR(dev));
	return nullptr;
}

/* A reference on the operations: their module must stay while the file uses them. */
const struct file_operations *fops_get_checked(const struct file_operations *fops)
{
	if (!fops)
		return nullptr;
	return try_module_get(fops->owner) ? fops : nullptr;
}

} // namespace

void cdev_put(struct cdev *p)
{
	if (p) {
		struct module *owner = p->owner;
		kobject_put(&p->kobj);
		module_put(owner);
	}
}
EXPORT_SYMBOL(cdev_put);

int chrdev_open(struct inode *inode, struct file *filp)
{
	struct cdev *p;
	struct cdev *new_cdev = nullptr;

	spin_lock(&cdev_lock);
	p = inode->i_cdev;
	if (!p) {
		spin_unlock(&cdev_lock);
		int idx;
		struct kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
		if (!kobj)
			return -ENXIO;
		new_cdev = container_of(kobj, struct cdev, kobj);
		spin_lock(&cdev_lock);
		/* Another open may have bound the inode while the lock was dropped. */
		p = inode->i_cdev;
		if (!p) {
			inode->i_cdev = p = new_cdev;
			list_add(&inode->i_devices, &p->list);
			new_cdev = nullptr;
		} else if (!cdev_get(p)) {
			p = nullptr;
		}
	} else if (!cdev_get(p)) {
		p = nullptr;
	}
	spin_unlock(&cdev_lock);
	cdev_put(new_cdev);
	if (!p)
		return -ENXIO;

	const struct file_operations *fops = fops_get_checked(p->ops);
	if (!fops) {
		cdev_put(p);
		return -ENXIO;
	}
	/* The file now runs on the driver's operations. */
	module_put(filp->f_op ? filp->f_op->owner : nullptr);
	filp->f_op = fops;

	if (filp->f_op->open) {
		int ret = filp->f_op->open(inode, filp);
		if (ret) {
			cdev_put(p);
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL(chrdev_open);

void cd_forget(struct inode *inode)
{
	SpinLock guard(cdev_lock);
	list_del_init(&inode->i_devices);
	inode->i_cdev = nullptr;
	inode->i_mapping = &inode->i_data;
}

void cdev_del(struct cdev *p)
{
	kobj_unmap(cdev_map, p->dev, p->count);
	kobject_put(&p->kobj);
}
EXPORT_SYMBOL(cdev_del);

struct cdev *cdev_alloc(void)
{
	auto *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}
EXPORT_SYMBOL(cdev_alloc);

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}
EXPORT_SYMBOL(cdev_init);

int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
	p->dev = dev;
	p->count = count;

	int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
	if (error)
		return error;
	kobject_get(p->kobj.parent);
	return 0;
}
EXPORT_SYMBOL(cdev_add);

constinit const struct file_operations def_chr_fops = {
	.llseek = noop_llseek,
	.open = chrdev_open,
};
EXPORT_SYMBOL(def_chr_fops);

void __init chrdev_init(void)
{
	cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
}
