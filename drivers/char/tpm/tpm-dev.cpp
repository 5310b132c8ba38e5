/*
 * /dev/tpmN: one process at a time sends raw commands. A write sends a
 * command and keeps the response; the next read returns it. A response
 * nobody reads within a minute is thrown away, so a program that dies
 * between write and read cannot leave stale data for the next one.
 */
#include "tpm.h"
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

namespace {

constexpr unsigned int RESPONSE_TIMEOUT_SECONDS = 60;

struct file_priv {
	struct tpm_chip *chip;
	atomic_t data_pending; /* bytes of response waiting to be read; 0 none */
	struct mutex buffer_mutex;
	struct timer_list user_read_timer;
	struct work_struct work;
	u8 data_buffer[TPM_BUFSIZE];
};

void user_reader_timeout(struct timer_list *t)
{
	struct file_priv *priv = from_timer(priv, t, user_read_timer);

	/* Timer context: the buffer's mutex is taken by the work item. */
	schedule_work(&priv->work);
}

void timeout_work(struct work_struct *work)
{
	struct file_priv *priv = container_of(work, struct file_priv, work);

	MutexGuard guard(priv->buffer_mutex);
	atomic_set(&priv->data_pending, 0);
	memset(priv->data_buffer, 0, sizeof(priv->data_buffer));
}

void stop_timeout(struct file_priv *priv)
{
	del_timer_sync(&priv->user_read_timer);
	flush_work(&priv->work);
}

int tpm_open(struct inode *inode, struct file *file)
{
	struct tpm_chip *chip = container_of(inode->i_cdev, struct tpm_chip, cdev);

	if (test_and_set_bit(0, &chip->is_open)) {
		dev_dbg(&chip->dev, "Another process owns this TPM\n");
		return -EBUSY;
	}

	auto *priv = static_cast<struct file_priv *>(kzalloc(sizeof(struct file_priv), GFP_KERNEL));
	if (priv == nullptr) {
		clear_bit(0, &chip->is_open);
		return -ENOMEM;
	}
	priv->chip = chip;
	mutex_init(&priv->buffer_mutex);
	timer_setup(&priv->user_read_timer, user_reader_timeout, 0);
	INIT_WORK(&priv->work, timeout_work);
	file->private_data = priv;
	return 0;
}

ssize_t tpm_read(struct file *file, char __user *buf, size_t size, loff_t *off)
{
	auto *priv = static_cast<struct file_priv *>(file->private_data);
	ssize_t ret_size = 0;

	stop_timeout(priv);
	const int pending = atomic_read(&priv->data_pending);
	if (pending > 0) {
		MutexGuard guard(priv->buffer_mutex);
		ret_size = (ssize_t)((size_t)pending < size ? (size_t)pending : size);
		if (copy_to_user(buf, priv->data_buffer, (unsigned long)ret_size))
			ret_size = -EFAULT;
		/* What the reader did not take is gone: a response is read once. */
		memset(priv->data_buffer, 0, (size_t)pending);
	}
	atomic_set(&priv->data_pending, 0);
	return ret_size;
}

ssize_t tpm_write(struct file *file, const char __user *buf, size_t size, loff_t *off)
{
	auto *priv = static_cast<struct file_priv *>(file->private_data);

	if (atomic_read(&priv->data_pending) != 0)
		return -EBUSY;
	if (size > TPM_BUFSIZE)
		return -E2BIG;

	MutexGuard guard(priv->buffer_mutex);
	/*
	 * Two writers sharing the file may both have passed the check above;
	 * the second one in must not overwrite the response the first stored.
	 */
	if (atomic_read(&priv->data_pending) != 0)
		return -EBUSY;
	if (copy_from_user(priv->data_buffer, buf, (unsigned long)size))
		return -EFAULT;

	if (tpm_try_get_ops(priv->chip))
		return -EPIPE;
	const ssize_t out_size = tpm_transmit(priv->chip, priv->data_buffer, sizeof(priv->data_buffer), 0);
	tpm_put_ops(priv->chip);
	if (out_size < 0)
		return out_size;

	atomic_set(&priv->data_pending, (int)out_size);
	guard.unlock();

	mod_timer(&priv->user_read_timer, jiffies + RESPONSE_TIMEOUT_SECONDS * HZ);
	return (ssize_t)size;
}

int tpm_release(struct inode *inode, struct file *file)
{
	auto *priv = static_cast<struct file_priv *>(file->private_data);

	stop_timeout(priv);
	file->private_data = nullptr;
	atomic_set(&priv->data_pending, 0);
	clear_bit(0, &priv->chip->is_open);
	kfree(priv);
	return 0;
}

} // namespace

extern "C" constinit const struct file_operations tpm_fops = {
	.owner = THIS_MODULE,
	.llseek = no_llseek,
	.read = tpm_read,
	.write = tpm_write,
	.open = tpm_open,
	.release = tpm_release,
};
