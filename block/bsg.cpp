/*
 * Generic SCSI through a request queue's character device, /dev/bsg/<name>:
 * a program sends a command described by a version-4 header with the SG_IO
 * ioctl and waits for it, or writes headers to queue commands and reads them
 * back completed. All opens of one node share one instance, with one limit
 * on the commands it holds.
 */
#include <varno/bsg.h>
#include <varno/bsg-lib.h>
#include <varno/blkdev.h>
#include <varno/bio.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/uio.h>
#include <varno/poll.h>
#include <varno/idr.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <varno/jiffies.h>
#include <varno/sched.h>
#include <varno/sysfs.h>
#include <varno/printk.h>
#include <varno/module.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/lock_guard.h>
#include <varno/errno.h>
#include <varno/err.h>

namespace {

constexpr int BSG_MAX_DEVS = 32768;
constexpr int BSG_LIST_ARRAY_SIZE = 8;
constexpr int BSG_DEFAULT_CMDS = 64;
constexpr unsigned long BSG_F_BLOCK = 1UL << 1;	/* reads wait for completions */
constexpr unsigned int BSG_FLAG_Q_AT_TAIL = 0x10;
constexpr unsigned int BSG_SUB_PROTOCOL_SCSI_CMD = 0, BSG_SUB_PROTOCOL_SCSI_TRANSPORT = 2;
constexpr unsigned int SG_IO = 0x2285, SG_GET_COMMAND_Q = 0x2270, SG_SET_COMMAND_Q = 0x2271,
		       SG_GET_VERSION_NUM = 0x2282, SCSI_IOCTL_GET_IDLUN = 0x5382,
		       SCSI_IOCTL_GET_BUS_NUMBER = 0x5386, SG_SET_TIMEOUT = 0x2201, SG_GET_TIMEOUT = 0x2202,
		       SG_GET_RESERVED_SIZE = 0x2272, SG_SET_RESERVED_SIZE = 0x2275, SG_EMULATED_HOST = 0x2203,
		       SCSI_IOCTL_SEND_COMMAND = 0x0001;
constexpr unsigned int BLK_DEFAULT_SG_TIMEOUT = 60 * HZ, BLK_MIN_SG_TIMEOUT = 7 * HZ;
constexpr u32 SG_INFO_CHECK = 1;

/* One open queue, shared by every open of its node. */
struct bsg_device {
	struct request_queue *queue;
	spinlock_t lock;
	struct list_head busy_list;
	struct list_head done_list;
	struct hlist_node dev_list;
	atomic_t ref_count;
	int queued_cmds;
	int done_cmds;
	wait_queue_head_t wq_done;
	wait_queue_head_t wq_free;
	char name[20];
	int max_queue;
	unsigned long flags;
};

/* A command on its way: from a write until its header is read back. */
struct bsg_command {
	struct bsg_device *bd;
	struct list_head list;
	struct request *rq;
	struct bio *bio;
	struct bio *bidi_bio;
	int err;
	struct sg_io_v4 hdr;
	char sense[SCSI_SENSE_BUFFERSIZE];
};

DEFINE_MUTEX(bsg_mutex);
DEFINE_IDR(bsg_minor_idr);
struct hlist_head bsg_device_list[BSG_LIST_ARRAY_SIZE];
struct class_ *bsg_class;
int bsg_major;
struct kmem_cache *bsg_cmd_cachep;
struct cdev bsg_cdev;

struct hlist_head *bsg_dev_idx_hash(int index) { return &bsg_device_list[index & (BSG_LIST_ARRAY_SIZE - 1)]; }

void __user *hdr_ptr(u64 addr) { return (void __user *)(unsigned long)addr; }

void bsg_free_command(struct bsg_command *bc)
{
	struct bsg_device *bd = bc->bd;

	kmem_cache_free(bsg_cmd_cachep, bc);
	{
		SpinLockIrq guard(bd->lock);
		bd->queued_cmds--;
	}
	wake_up(&bd->wq_free);
}

struct bsg_command *bsg_alloc_command(struct bsg_device *bd)
{
	{
		SpinLockIrq guard(bd->lock);
		if (bd->queued_cmds >= bd->max_queue)
			return (struct bsg_command *)ERR_PTR(-EINVAL);
		bd->queued_cmds++;
	}
	auto *bc = (struct bsg_command *)kmem_cache_zalloc(bsg_cmd_cachep, GFP_KERNEL);
	if (unlikely(!bc)) {
		SpinLockIrq guard(bd->lock);
		bd->queued_cmds--;
		return (struct bsg_command *)ERR_PTR(-ENOMEM);
	}
	bc->bd = bd;
	INIT_LIST_HEAD(&bc->list);
	return bc;
}

int blk_fill_sgv4_hdr_rq(struct request_queue *q, struct request *rq, struct sg_io_v4 *hdr, fmode_t has_write_perm)
{
	if (hdr->request_len > BLK_MAX_CDB) {
		rq->cmd = (unsigned char *)kzalloc(hdr->request_len, GFP_KERNEL);
		if (!rq->cmd)
			return -ENOMEM;
	}
	if (copy_from_user(rq->cmd, hdr_ptr(hdr->request), hdr->request_len))
		return -EFAULT;
	if (hdr->subprotocol == BSG_SUB_PROTOCOL_SCSI_CMD) {
		if (blk_verify_command(rq->cmd, has_write_perm))
			return -EPERM;
	} else if (!capable(CAP_SYS_RAWIO)) {
		return -EPERM;
	}
	rq->cmd_len = (unsigned short)hdr->request_len;
	rq->timeout = (unsigned int)msecs_to_jiffies(hdr->timeout);
	if (!rq->timeout)
		rq->timeout = q->sg_timeout;
	if (!rq->timeout)
		rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
	if (rq->timeout < BLK_MIN_SG_TIMEOUT)
		rq->timeout = BLK_MIN_SG_TIMEOUT;
	return 0;
}

/* The longest command a request can say it holds. */
constexpr u32 BSG_MAX_REQUEST_LEN = (1u << (8 * sizeof(request::cmd_len))) - 1;

int bsg_validate_sgv4_hdr(struct sg_io_v4 *hdr)
{
	if (hdr->guard != 'Q' || hdr->protocol != 0)
		return -EINVAL;
	if (hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_CMD && hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT)
		return -EINVAL;
	/* Longer would be cut short in the request, and any length is the caller's to ask a buffer for. */
	if (hdr->request_len > BSG_MAX_REQUEST_LEN)
		return -EINVAL;
	return 0;
}

void bsg_free_rq_cmd(struct request *rq)
{
	if (rq->cmd != rq->__cmd)
		kfree(rq->cmd);
	rq->cmd = rq->__cmd;
}

/* A packet request (with its reply partner for a two-way command) carrying the header's command and buffers. */
struct request *bsg_map_hdr(struct request_queue *q, struct sg_io_v4 *hdr, fmode_t has_write_perm, u8 *sense)
{
	struct request *next_rq = nullptr;
	int ret;

	if (!q->bsg_dev.class_dev)
		return (struct request *)ERR_PTR(-ENXIO);
	ret = bsg_validate_sgv4_hdr(hdr);
	if (ret)
		return (struct request *)ERR_PTR(ret);
	struct request *rq = blk_get_request(q, hdr->dout_xfer_len ? REQ_OP_WRITE : REQ_OP_READ, GFP_KERNEL);
	if (IS_ERR(rq))
		return rq;
	blk_rq_set_block_pc(rq);
	ret = blk_fill_sgv4_hdr_rq(q, rq, hdr, has_write_perm);
	if (ret)
		goto out;
	if (hdr->dout_xfer_len && hdr->din_xfer_len) {
		if (!(q->queue_flags & (1UL << QUEUE_FLAG_BIDI))) {
			ret = -EOPNOTSUPP;
			goto out;
		}
		next_rq = blk_get_request(q, REQ_OP_READ, GFP_KERNEL);
		if (IS_ERR(next_rq)) {
			ret = (int)PTR_ERR(next_rq);
			next_rq = nullptr;
			goto out;
		}
		blk_rq_set_block_pc(next_rq);
		rq->next_rq = next_rq;
		ret = blk_rq_map_user(q, next_rq, nullptr, hdr_ptr(hdr->din_xferp), hdr->din_xfer_len, GFP_KERNEL);
		if (ret)
			goto out;
	}
	if (hdr->dout_xfer_len)
		ret = blk_rq_map_user(q, rq, nullptr, hdr_ptr(hdr->dout_xferp), hdr->dout_xfer_len, GFP_KERNEL);
	else if (hdr->din_xfer_len)
		ret = blk_rq_map_user(q, rq, nullptr, hdr_ptr(hdr->din_xferp), hdr->din_xfer_len, GFP_KERNEL);
	if (ret)
		goto unmap_rq;
	rq->sense = sense;
	rq->sense_len = 0;
	return rq;
unmap_rq:
	if (next_rq) {
		blk_rq_unmap_user(next_rq->bio);
		next_rq->bio = nullptr;
	}
out:
	bsg_free_rq_cmd(rq);
	rq->next_rq = nullptr;
	blk_put_request(rq);
	if (next_rq) {
		blk_rq_unmap_user(next_rq->bio);
		next_rq->bio = nullptr;
		blk_put_request(next_rq);
	}
	return (struct request *)ERR_PTR(ret);
}

/* A queued command has ended: it waits on the done list for a reader. */
void bsg_rq_end_io(struct request *rq, int uptodate)
{
	auto *bc = static_cast<struct bsg_command *>(rq->end_io_data);
	struct bsg_device *bd = bc->bd;

	bc->hdr.duration = jiffies_to_msecs(jiffies - bc->hdr.duration);
	/*
	 * Woken under the lock: the last close, which waits for every command
	 * to be done and then frees the instance, sees the count only once
	 * this completion no longer touches it.
	 */
	SpinLockIrqSave guard(bd->lock);
	list_move_tail(&bc->list, &bd->done_list);
	bd->done_cmds++;
	wake_up(&bd->wq_done);
}

void bsg_add_command(struct bsg_device *bd, struct request_queue *q, struct bsg_command *bc, struct request *rq)
{
	const int at_head = !(bc->hdr.flags & BSG_FLAG_Q_AT_TAIL);

	bc->rq = rq;
	bc->bio = rq->bio;
	if (rq->next_rq)
		bc->bidi_bio = rq->next_rq->bio;
	bc->hdr.duration = (u32)jiffies;
	{
		SpinLockIrq guard(bd->lock);
		list_add_tail(&bc->list, &bd->busy_list);
	}
	rq->end_io_data = bc;
	blk_execute_rq_nowait(q, nullptr, rq, at_head, bsg_rq_end_io);
}

struct bsg_command *bsg_next_done_cmd(struct bsg_device *bd)
{
	SpinLockIrq guard(bd->lock);
	if (!bd->done_cmds)
		return nullptr;
	auto *bc = list_first_entry(&bd->done_list, struct bsg_command, list);
	list_del(&bc->list);
	bd->done_cmds--;
	return bc;
}

/*
 * The next completed command, waiting for one when block is set. Whether a
 * read waits is its own file's mode: the instance's flag is shared by every
 * open of the node, and another open's read may change it while this one
 * waits.
 */
struct bsg_command *bsg_get_done_cmd(struct bsg_device *bd, bool block)
{
	struct bsg_command *bc;

	do {
		bc = bsg_next_done_cmd(bd);
		if (bc)
			break;
		if (!block)
			return (struct bsg_command *)ERR_PTR(-EAGAIN);
		if (wait_event_interruptible(bd->wq_done, bd->done_cmds))
			return (struct bsg_command *)ERR_PTR(-ERESTARTSYS);
	} while (true);
	return bc;
}

int bsg_complete_all_commands(struct bsg_device *bd)
{
	int ret = 0;

	/* Everything submitted must have ended before it can be collected. */
	bd->flags |= BSG_F_BLOCK;
	wait_event(bd->wq_done, ({
			   SpinLockIrq guard(bd->lock);
			   bd->done_cmds == bd->queued_cmds;
		   }));
	for (;;) {
		struct bsg_command *bc = bsg_next_done_cmd(bd);

		if (!bc)
			break;
		int tret = blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->bio, bc->bidi_bio);
		if (!ret)
			ret = tret;
		bsg_free_command(bc);
	}
	return ret;
}

void bsg_set_block(struct bsg_device *bd, struct file *file)
{
	if (file->f_flags & O_NONBLOCK)
		bd->flags &= ~BSG_F_BLOCK;
	else
		bd->flags |= BSG_F_BLOCK;
}

/* Either the bytes done, or the error when nothing was done or the error is a hard one. */
bool err_block_err(int ret) { return ret && ret != -ENOSPC && ret != -ENODATA && ret != -EAGAIN; }

ssize_t bsg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	auto *bd = static_cast<struct bsg_device *>(file->private_data);
	ssize_t bytes_read = 0;
	int ret = 0;

	bsg_set_block(bd, file);
	/*
	 * Finishing a command writes its sense bytes where its header said, an
	 * address taken from the writer and checked only now: never with the
	 * kernel's address limit (a splice), where any address would pass.
	 */
	if (unlikely(uaccess_kernel()))
		return -EINVAL;
	if (count % sizeof(struct sg_io_v4))
		return -EINVAL;
	for (size_t nr = count / sizeof(struct sg_io_v4); nr; nr--) {
		struct bsg_command *bc = bsg_get_done_cmd(bd, !(file->f_flags & O_NONBLOCK));

		if (IS_ERR(bc)) {
			ret = (int)PTR_ERR(bc);
			/* A signal ends the wait, not the read: the headers handed over are its answer. */
			if (ret == -ERESTARTSYS && bytes_read)
				ret = 0;
			break;
		}
		/* The header tells how the command ended even when finishing it failed. */
		ret = blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->bio, bc->bidi_bio);
		if (copy_to_user(buf, &bc->hdr, sizeof(bc->hdr)))
			ret = -EFAULT;
		bsg_free_command(bc);
		if (ret)
			break;
		buf += sizeof(struct sg_io_v4);
		bytes_read += sizeof(struct sg_io_v4);
	}
	*ppos = bytes_read;
	if (!bytes_read || err_block_err(ret))
		bytes_read = ret;
	return bytes_read;
}

ssize_t bsg_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	auto *bd = static_cast<struct bsg_device *>(file->private_data);
	struct request_queue *q = bd->queue;
	ssize_t bytes_written = 0;
	int ret = 0;

	bsg_set_block(bd, file);
	if (unlikely(uaccess_kernel()))
		return -EINVAL;
	if (count % sizeof(struct sg_io_v4))
		return -EINVAL;
	const fmode_t has_write_perm = file->f_mode & FMODE_WRITE;
	for (size_t nr = count / sizeof(struct sg_io_v4); nr; nr--) {
		struct bsg_command *bc = bsg_alloc_command(bd);

		if (IS_ERR(bc)) {
			ret = (int)PTR_ERR(bc);
			break;
		}
		if (copy_from_user(&bc->hdr, buf, sizeof(bc->hdr))) {
			ret = -EFAULT;
			bsg_free_command(bc);
			break;
		}
		struct request *rq = bsg_map_hdr(q, &bc->hdr, has_write_perm, (u8 *)bc->sense);
		if (IS_ERR(rq)) {
			ret = (int)PTR_ERR(rq);
			bsg_free_command(bc);
			break;
		}
		bsg_add_command(bd, q, bc, rq);
		buf += sizeof(struct sg_io_v4);
		bytes_written += sizeof(struct sg_io_v4);
	}
	*ppos = bytes_written;
	if (!bytes_written || err_block_err(ret))
		bytes_written = ret;
	return bytes_written;
}

unsigned int bsg_poll(struct file *file, poll_table *wait)
{
	auto *bd = static_cast<struct bsg_device *>(file->private_data);
	unsigned int mask = 0;

	poll_wait(file, &bd->wq_done, wait);
	poll_wait(file, &bd->wq_free, wait);
	SpinLockIrq guard(bd->lock);
	if (!list_empty(&bd->done_list))
		mask |= POLLIN | POLLRDNORM;
	if (bd->queued_cmds < bd->max_queue)
		mask |= POLLOUT;
	return mask;
}

long bsg_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *bd = static_cast<struct bsg_device *>(file->private_data);
	void __user *uarg = (void __user *)arg;

	switch (cmd) {
	case SG_GET_COMMAND_Q:
		return put_user(bd->max_queue, (int __user *)uarg);
	case SG_SET_COMMAND_Q: {
		int queue;

		if (get_user(queue, (int __user *)uarg))
			return -EFAULT;
		if (queue < 1)
			return -EINVAL;
		SpinLockIrq guard(bd->lock);
		bd->max_queue = queue;
		return 0;
	}
	case SG_GET_VERSION_NUM:
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
	case SG_SET_TIMEOUT:
	case SG_GET_TIMEOUT:
	case SG_GET_RESERVED_SIZE:
	case SG_SET_RESERVED_SIZE:
	case SG_EMULATED_HOST:
	case SCSI_IOCTL_SEND_COMMAND:
		return scsi_cmd_ioctl(bd->queue, nullptr, file->f_mode, cmd, uarg);
	case SG_IO: {
		struct sg_io_v4 hdr;
		/* Zeroed: a driver may say it answered more sense bytes than it wrote. */
		u8 sense[SCSI_SENSE_BUFFERSIZE] = {};

		if (copy_from_user(&hdr, uarg, sizeof(hdr)))
			return -EFAULT;
		struct request *rq = bsg_map_hdr(bd->queue, &hdr, file->f_mode & FMODE_WRITE, sense);
		if (IS_ERR(rq))
			return PTR_ERR(rq);
		struct bio *bio = rq->bio;
		struct bio *bidi_bio = rq->next_rq ? rq->next_rq->bio : nullptr;
		const unsigned long start = jiffies;

		blk_execute_rq(bd->queue, nullptr, rq, !(hdr.flags & BSG_FLAG_Q_AT_TAIL));
		hdr.duration = jiffies_to_msecs(jiffies - start);
		int ret = blk_complete_sgv4_hdr_rq(rq, &hdr, bio, bidi_bio);
		if (copy_to_user(uarg, &hdr, sizeof(hdr)))
			return -EFAULT;
		return ret;
	}
	default:
		return -ENOTTY;
	}
}

void bsg_kref_release_function(struct kref *kref)
{
	struct bsg_class_device *bcd = container_of(kref, struct bsg_class_device, ref);
	struct device *parent = bcd->parent;

	if (bcd->release)
		bcd->release(bcd->parent);
	put_device(parent);
}

struct bsg_device *bsg_add_device(struct inode *inode, struct request_queue *rq, struct file *file)
{
	if (!blk_get_queue(rq))
		return (struct bsg_device *)ERR_PTR(-ENXIO);
	auto *bd = (struct bsg_device *)kzalloc(sizeof(struct bsg_device), GFP_KERNEL);
	if (unlikely(!bd)) {
		blk_put_queue(rq);
		return (struct bsg_device *)ERR_PTR(-ENOMEM);
	}
	bd->queue = rq;
	spin_lock_init(&bd->lock);
	INIT_LIST_HEAD(&bd->busy_list);
	INIT_LIST_HEAD(&bd->done_list);
	init_waitqueue_head(&bd->wq_done);
	init_waitqueue_head(&bd->wq_free);
	bd->max_queue = BSG_DEFAULT_CMDS;
	bsg_set_block(bd, file);
	atomic_set(&bd->ref_count, 1);
	hlist_add_head(&bd->dev_list, bsg_dev_idx_hash((int)MINOR(inode->i_rdev)));
	strscpy(bd->name, dev_name(rq->bsg_dev.class_dev), sizeof(bd->name));
	return bd;
}

struct bsg_device *__bsg_get_device(int minor, struct request_queue *q)
{
	struct bsg_device *bd;

	hlist_for_each_entry(bd, bsg_dev_idx_hash(minor), dev_list) {
		if (bd->queue == q) {
			atomic_inc(&bd->ref_count);
			return bd;
		}
	}
	return nullptr;
}

int bsg_open(struct inode *inode, struct file *file)
{
	struct bsg_device *bd;

	mutex_lock(&bsg_mutex);
	auto *bcd = (struct bsg_class_device *)idr_find(&bsg_minor_idr, (int)MINOR(inode->i_rdev));
	if (!bcd) {
		mutex_unlock(&bsg_mutex);
		return -ENODEV;
	}
	kref_get(&bcd->ref);
	bd = __bsg_get_device((int)MINOR(inode->i_rdev), bcd->queue);
	if (!bd)
		bd = bsg_add_device(inode, bcd->queue, file);
	if (IS_ERR(bd)) {
		/* Under the mutex: without an instance nothing holds the queue that holds the registration. */
		kref_put(&bcd->ref, bsg_kref_release_function);
		mutex_unlock(&bsg_mutex);
		return (int)PTR_ERR(bd);
	}
	mutex_unlock(&bsg_mutex);
	file->private_data = bd;
	return 0;
}

int bsg_release(struct inode *inode, struct file *file)
{
	auto *bd = static_cast<struct bsg_device *>(file->private_data);
	struct request_queue *q = bd->queue;

	file->private_data = nullptr;
	mutex_lock(&bsg_mutex);
	const bool last = atomic_dec_and_test(&bd->ref_count);
	if (!last) {
		/*
		 * The registration lives in the queue, and only the instance holds
		 * the queue: once the mutex goes, the last close may free both.
		 */
		kref_put(&q->bsg_dev.ref, bsg_kref_release_function);
		mutex_unlock(&bsg_mutex);
		return 0;
	}
	hlist_del(&bd->dev_list);
	mutex_unlock(&bsg_mutex);
	const int ret = bsg_complete_all_commands(bd);
	kfree(bd);
	/* The registration lives in the queue: the queue goes last. */
	kref_put(&q->bsg_dev.ref, bsg_kref_release_function);
	blk_put_queue(q);
	return ret;
}

constinit const struct file_operations bsg_fops = {
	.owner = THIS_MODULE,
	.llseek = default_llseek,
	.read = bsg_read,
	.write = bsg_write,
	.poll = bsg_poll,
	.unlocked_ioctl = bsg_ioctl,
	.open = bsg_open,
	.release = bsg_release,
};

char *bsg_devnode(struct device *dev, umode_t *mode) { return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev)); }

} // namespace

extern "C" {

int blk_complete_sgv4_hdr_rq(struct request *rq, struct sg_io_v4 *hdr, struct bio *bio, struct bio *bidi_bio)
{
	int ret = 0;

	hdr->device_status = (u32)rq->errors & 0xff;
	hdr->transport_status = ((u32)rq->errors >> 16) & 0xff;
	hdr->driver_status = ((u32)rq->errors >> 24) & 0xff;
	hdr->info = 0;
	if (hdr->device_status || hdr->transport_status || hdr->driver_status)
		hdr->info |= SG_INFO_CHECK;
	hdr->response_len = 0;
	if (rq->sense_len && hdr->response) {
		const unsigned int len = min(hdr->max_response_len, rq->sense_len);

		if (copy_to_user(hdr_ptr(hdr->response), rq->sense, len))
			ret = -EFAULT;
		else
			hdr->response_len = len;
	}
	if (rq->next_rq) {
		hdr->dout_resid = (s32)rq->resid_len;
		hdr->din_resid = (s32)rq->next_rq->resid_len;
		blk_rq_unmap_user(bidi_bio);
		rq->next_rq->bio = nullptr;
		blk_put_request(rq->next_rq);
		rq->next_rq = nullptr;
	} else if (rq_data_dir(rq) == READ) {
		hdr->din_resid = (s32)rq->resid_len;
	} else {
		hdr->dout_resid = (s32)rq->resid_len;
	}
	/* A failure of the request itself, when nothing else failed first. */
	if (!ret && rq->errors < 0)
		ret = rq->errors;
	int uret = blk_rq_unmap_user(bio);
	if (!ret)
		ret = uret;
	rq->bio = nullptr;
	bsg_free_rq_cmd(rq);
	blk_put_request(rq);
	return ret;
}

void bsg_unregister_queue(struct request_queue *q)
{
	struct bsg_class_device *bcd = &q->bsg_dev;

	if (!bcd->class_dev)
		return;
	MutexGuard guard(bsg_mutex);
	idr_remove(&bsg_minor_idr, bcd->minor);
	if (q->queue_flags & (1UL << QUEUE_FLAG_REGISTERED))
		sysfs_remove_link(&q->kobj, "bsg");
	device_unregister(bcd->class_dev);
	bcd->class_dev = nullptr;
	kref_put(&bcd->ref, bsg_kref_release_function);
}
EXPORT_SYMBOL_GPL(bsg_unregister_queue);

int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
		       void (*release)(struct device *parent))
{
	const char *devname = name ? name : dev_name(parent);
	int ret;

	/* Only a queue that takes requests can carry packet commands. */
	if (!q->request_fn && !q->mq_ops)
		return 0;
	struct bsg_class_device *bcd = &q->bsg_dev;
	MutexGuard guard(bsg_mutex);
	memset(bcd, 0, sizeof(*bcd));
	ret = idr_alloc(&bsg_minor_idr, bcd, 0, BSG_MAX_DEVS, GFP_KERNEL);
	if (ret < 0) {
		if (ret == -ENOSPC) {
			printk(KERN_ERR "bsg: too many bsg devices\n");
			ret = -EINVAL;
		}
		return ret;
	}
	bcd->minor = ret;
	bcd->queue = q;
	bcd->parent = get_device(parent);
	bcd->release = release;
	kref_init(&bcd->ref);
	struct device *class_dev =
		device_create(bsg_class, parent, MKDEV(bsg_major, bcd->minor), nullptr, "%s", devname);
	if (IS_ERR(class_dev)) {
		ret = (int)PTR_ERR(class_dev);
		goto put_dev;
	}
	bcd->class_dev = class_dev;
	if (q->queue_flags & (1UL << QUEUE_FLAG_REGISTERED)) {
		ret = sysfs_create_link(&q->kobj, &bcd->class_dev->kobj, "bsg");
		if (ret)
			goto unregister_class_dev;
	}
	return 0;
unregister_class_dev:
	device_unregister(class_dev);
	bcd->class_dev = nullptr;
put_dev:
	put_device(parent);
	idr_remove(&bsg_minor_idr, bcd->minor);
	return ret;
}
EXPORT_SYMBOL_GPL(bsg_register_queue);

} // extern "C"

namespace {

int __init bsg_init(void)
{
	dev_t devid;
	int ret;

	bsg_cmd_cachep = kmem_cache_create("bsg_cmd", sizeof(struct bsg_command), 0, 0, nullptr);
	if (!bsg_cmd_cachep) {
		printk(KERN_ERR "bsg: failed creating slab cache\n");
		return -ENOMEM;
	}
	for (int i = 0; i < BSG_LIST_ARRAY_SIZE; i++)
		INIT_HLIST_HEAD(&bsg_device_list[i]);
	bsg_class = class_create(THIS_MODULE, "bsg");
	if (IS_ERR(bsg_class)) {
		ret = (int)PTR_ERR(bsg_class);
		goto destroy_kmemcache;
	}
	bsg_class->devnode = bsg_devnode;
	ret = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
	if (ret)
		goto destroy_bsg_class;
	bsg_major = (int)MAJOR(devid);
	cdev_init(&bsg_cdev, &bsg_fops);
	ret = cdev_add(&bsg_cdev, MKDEV(bsg_major, 0), BSG_MAX_DEVS);
	if (ret)
		goto unregister_chrdev;
	printk(KERN_INFO "Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", bsg_major);
	return 0;
unregister_chrdev:
	unregister_chrdev_region(MKDEV(bsg_major, 0), BSG_MAX_DEVS);
destroy_bsg_class:
	class_destroy(bsg_class);
destroy_kmemcache:
	kmem_cache_destroy(bsg_cmd_cachep);
	return ret;
}

} // namespace

device_initcall(bsg_init);
