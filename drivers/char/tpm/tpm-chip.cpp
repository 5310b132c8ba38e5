/*
 * The registry of TPM chips: every chip gets a number from 0 to 65535 and
 * a class device "tpm%d" with its character device. The driver's
 * operations sit behind a read-write semaphore so that a chip can be
 * withdrawn (unregistered) while users still hold references to it: they
 * then find the operations gone and fail instead of calling into a driver
 * that left.
 */
#include "tpm.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sysfs.h>
#include <varno/device/devres.h>

extern "C" {
struct class_ *tpm_class;
dev_t tpm_devt;
}

/* The number map: number -> chip while registered, reserved and empty otherwise. */
namespace tpm_registry {
DEFINE_IDR(dev_nums_idr);
DEFINE_MUTEX(idr_lock);
} // namespace tpm_registry

using tpm_registry::dev_nums_idr;

namespace {

void tpm_dev_release(struct device *dev)
{
	struct tpm_chip *chip = to_tpm_chip(dev);

	{
		MutexGuard guard(tpm_registry::idr_lock);
		idr_remove(&dev_nums_idr, chip->dev_num);
	}
	kfree(chip);
}

/*
 * System shutdown: a TPM 2.0 loses its state unless told it is going down,
 * and counts an unannounced power loss against its dictionary-attack limit.
 */
int tpm_class_shutdown(struct device *dev)
{
	struct tpm_chip *chip = to_tpm_chip(dev);

	if (chip->flags & TPM_CHIP_FLAG_TPM2) {
		down_write(&chip->ops_sem);
		if (chip->ops)
			tpm2_shutdown(chip, TPM2_SU_CLEAR);
		chip->ops = nullptr;
		up_write(&chip->ops_sem);
	}
	if (dev->bus && dev->bus->shutdown)
		dev->bus->shutdown(dev);
	else if (dev->driver && dev->driver->shutdown)
		dev->driver->shutdown(dev);
	return 0;
}

void tpmm_chip_remove(void *data)
{
	put_device(&static_cast<struct tpm_chip *>(data)->dev);
}

int tpm_add_char_device(struct tpm_chip *chip)
{
	int rc = cdev_add(&chip->cdev, chip->dev.devt, 1);
	if (rc) {
		dev_err(&chip->dev, "unable to cdev_add() %s, major %d, minor %d, err=%d\n", dev_name(&chip->dev),
			MAJOR(chip->dev.devt), MINOR(chip->dev.devt), rc);
		return rc;
	}
	rc = device_add(&chip->dev);
	if (rc) {
		dev_err(&chip->dev, "unable to device_register() %s, major %d, minor %d, err=%d\n",
			dev_name(&chip->dev), MAJOR(chip->dev.devt), MINOR(chip->dev.devt), rc);
		cdev_del(&chip->cdev);
		return rc;
	}
	{
		MutexGuard guard(tpm_registry::idr_lock);
		idr_replace(&dev_nums_idr, chip, chip->dev_num);
	}
	return 0;
}

void tpm_del_char_device(struct tpm_chip *chip)
{
	cdev_del(&chip->cdev);
	device_del(&chip->dev);

	{
		MutexGuard guard(tpm_registry::idr_lock);
		idr_replace(&dev_nums_idr, nullptr, chip->dev_num);
	}

	/* Running commands finish first; everyone after them finds no operations. */
	down_write(&chip->ops_sem);
	if (chip->ops && (chip->flags & TPM_CHIP_FLAG_TPM2))
		tpm2_shutdown(chip, TPM2_SU_CLEAR);
	chip->ops = nullptr;
	up_write(&chip->ops_sem);
}

/* The attributes of the chip's first group, and "ppi", seen from the parent's directory too. */
bool has_legacy_links(const struct tpm_chip *chip)
{
	return !(chip->flags & TPM_CHIP_FLAG_TPM2) && !(chip->flags & TPM_CHIP_FLAG_VIRTUAL);
}

void tpm_del_legacy_sysfs(struct tpm_chip *chip)
{
	if (!has_legacy_links(chip))
		return;
	sysfs_remove_link(&chip->dev.parent->kobj, "ppi");
	if (chip->groups_cnt == 0 || !chip->groups[0]->attrs)
		return;
	for (struct attribute **i = chip->groups[0]->attrs; *i; i++)
		sysfs_remove_link(&chip->dev.parent->kobj, (*i)->name);
}

int tpm_add_legacy_sysfs(struct tpm_chip *chip)
{
	if (!has_legacy_links(chip))
		return 0;
	int rc = __compat_only_sysfs_link_entry_to_kobj(&chip->dev.parent->kobj, &chip->dev.kobj, "ppi");
	if (rc && rc != -ENOENT)
		return rc;
	if (chip->groups_cnt == 0 || !chip->groups[0]->attrs)
		return 0;
	for (struct attribute **i = chip->groups[0]->attrs; *i; i++) {
		rc = __compat_only_sysfs_link_entry_to_kobj(&chip->dev.parent->kobj, &chip->dev.kobj, (*i)->name);
		if (rc) {
			tpm_del_legacy_sysfs(chip);
			return rc;
		}
	}
	return 0;
}

} // namespace

extern "C" {

int tpm_try_get_ops(struct tpm_chip *chip)
{
	get_device(&chip->dev);
	down_read(&chip->ops_sem);
	if (chip->ops)
		return 0;
	up_read(&chip->ops_sem);
	put_device(&chip->dev);
	return -EIO;
}
EXPORT_SYMBOL_GPL(tpm_try_get_ops);

void tpm_put_ops(struct tpm_chip *chip)
{
	up_read(&chip->ops_sem);
	put_device(&chip->dev);
}
EXPORT_SYMBOL_GPL(tpm_put_ops);

struct tpm_chip *tpm_chip_find_get(int chip_num)
{
	MutexGuard guard(tpm_registry::idr_lock);

	if (chip_num == TPM_ANY_NUM) {
		/* Reserved numbers hold no chip yet: the walk passes over them. */
		int num = 0;
		auto *chip = static_cast<struct tpm_chip *>(idr_get_next(&dev_nums_idr, &num));
		if (chip && tpm_try_get_ops(chip) == 0)
			return chip;
		return nullptr;
	}

	auto *chip = static_cast<struct tpm_chip *>(idr_find(&dev_nums_idr, chip_num));
	if (chip && tpm_try_get_ops(chip) == 0)
		return chip;
	return nullptr;
}

struct tpm_chip *tpm_chip_alloc(struct device *pdev, const struct tpm_class_ops *ops)
{
	auto *chip = static_cast<struct tpm_chip *>(kzalloc(sizeof(struct tpm_chip), GFP_KERNEL));
	if (chip == nullptr)
		return (struct tpm_chip *)ERR_PTR(-ENOMEM);

	mutex_init(&chip->tpm_mutex);
	init_rwsem(&chip->ops_sem);
	chip->ops = ops;

	int rc;
	{
		MutexGuard guard(tpm_registry::idr_lock);
		rc = idr_alloc(&dev_nums_idr, nullptr, 0, TPM_NUM_DEVICES, GFP_KERNEL);
	}
	if (rc < 0) {
		dev_err(pdev, "No available tpm device numbers\n");
		kfree(chip);
		return (struct tpm_chip *)ERR_PTR(rc);
	}
	chip->dev_num = rc;

	device_initialize(&chip->dev);
	chip->dev.class_ = tpm_class;
	chip->dev.release = tpm_dev_release;
	chip->dev.parent = pdev;
	chip->dev.groups = chip->groups;

	if (chip->dev_num == 0)
		chip->dev.devt = MKDEV(MISC_MAJOR, TPM_MINOR);
	else
		chip->dev.devt = MKDEV(MAJOR(tpm_devt), chip->dev_num);

	rc = dev_set_name(&chip->dev, "tpm%d", chip->dev_num);
	if (rc) {
		/* The release gives back the number and the memory. */
		put_device(&chip->dev);
		return (struct tpm_chip *)ERR_PTR(rc);
	}

	if (!pdev)
		chip->flags |= TPM_CHIP_FLAG_VIRTUAL;

	cdev_init(&chip->cdev, &tpm_fops);
	chip->cdev.owner = THIS_MODULE;
	chip->cdev.kobj.parent = &chip->dev.kobj;
	return chip;
}
EXPORT_SYMBOL_GPL(tpm_chip_alloc);

struct tpm_chip *tpmm_chip_alloc(struct device *pdev, const struct tpm_class_ops *ops)
{
	struct tpm_chip *chip = tpm_chip_alloc(pdev, ops);
	if (IS_ERR(chip))
		return chip;

	int rc = devm_add_action(pdev, tpmm_chip_remove, chip);
	if (rc) {
		put_device(&chip->dev);
		return (struct tpm_chip *)ERR_PTR(rc);
	}
	dev_set_drvdata(pdev, chip);
	return chip;
}
EXPORT_SYMBOL_GPL(tpmm_chip_alloc);

int tpm_chip_register(struct tpm_chip *chip)
{
	int rc;

	if (chip->ops->flags & TPM_OPS_AUTO_STARTUP) {
		if (chip->flags & TPM_CHIP_FLAG_TPM2)
			rc = tpm2_auto_startup(chip);
		else
			rc = tpm1_auto_startup(chip);
		if (rc)
			return rc;
	}

	if (!(chip->flags & TPM_CHIP_FLAG_TPM2)) {
		tpm_sysfs_add_device(chip);
		chip->bios_dir = tpm_bios_log_setup(dev_name(&chip->dev));
	}
	tpm_add_ppi(chip);

	rc = tpm_add_char_device(chip);
	if (rc) {
		if (chip->bios_dir)
			tpm_bios_log_teardown(chip->bios_dir);
		chip->bios_dir = nullptr;
		return rc;
	}
	chip->flags |= TPM_CHIP_FLAG_REGISTERED;

	rc = tpm_add_legacy_sysfs(chip);
	if (rc) {
		tpm_chip_unregister(chip);
		return rc;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(tpm_chip_register);

void tpm_chip_unregister(struct tpm_chip *chip)
{
	if (!(chip->flags & TPM_CHIP_FLAG_REGISTERED))
		return;
	tpm_del_legacy_sysfs(chip);
	if (chip->bios_dir)
		tpm_bios_log_teardown(chip->bios_dir);
	chip->bios_dir = nullptr;
	tpm_del_char_device(chip);
	chip->flags &= ~TPM_CHIP_FLAG_REGISTERED;
}
EXPORT_SYMBOL_GPL(tpm_chip_unregister);

} // extern "C"

namespace {

int __init tpm_init(void)
{
	tpm_class = class_create(THIS_MODULE, "tpm");
	if (IS_ERR(tpm_class)) {
		pr_err("couldn't create tpm class\n");
		return (int)PTR_ERR(tpm_class);
	}
	tpm_class->shutdown = tpm_class_shutdown;

	int rc = alloc_chrdev_region(&tpm_devt, 0, TPM_NUM_DEVICES, "tpm");
	if (rc < 0) {
		pr_err("tpm: failed to allocate char dev region\n");
		class_destroy(tpm_class);
		return rc;
	}
	return 0;
}
subsys_initcall(tpm_init);

} // namespace
