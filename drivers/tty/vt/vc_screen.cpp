/*
 * The screen-memory devices of the virtual consoles (major 7): minor n
 * ("vcs%u") is the text of console n, minor 128 + n ("vcsa%u") the same
 * with attributes behind a 4-byte header (rows, columns, cursor column,
 * cursor row). Minors 0 and 128 stand for the foreground console and read
 * its viewed image, scroll-back included.
 *
 * The image is touched only under the console lock, which is dropped around
 * each copy to or from user memory; so the console may change size or go
 * away between chunks, and every chunk checks both again.
 */
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/vt_kern.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/device/class.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/poll.h>
#include <varno/rw.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

#include "vt_internal.h"

namespace {

constexpr unsigned VCS_MAJOR = 7;
constexpr unsigned HEADER_SIZE = 4;
constexpr size_t CON_BUF_SIZE = PAGE_SIZE;

struct vcs_poll_data {
	struct notifier_block notifier;
	unsigned int cons_num;		/* the minor's console part: 0 the foreground */
	bool seen_last_update;
	wait_queue_head_t waitq;
	struct fasync_struct *fasync;
};

constinit struct class_ *vc_class;

unsigned minor_of(const struct inode *inode)
{
	return MINOR(inode->i_rdev);
}

bool use_attributes(const struct inode *inode)
{
	return minor_of(inode) & 128;
}

/* The console behind the node, or NULL when it is gone; viewed: the foreground's viewed image. */
struct vc_data *vcs_vc(const struct inode *inode, bool *viewed)
{
	unsigned currcons = minor_of(inode) & 127;

	if (currcons == 0) {
		currcons = static_cast<unsigned>(fg_console);
		*viewed = true;
	} else {
		currcons--;
		*viewed = false;
	}
	if (!vc_cons_allocated(currcons))
		return nullptr;
	return vc_cons[currcons].d;
}

/* The file's size now, or -ENXIO. */
long long vcs_size(const struct inode *inode)
{
	bool viewed;
	struct vc_data *vc = vcs_vc(inode, &viewed);
	if (!vc)
		return -ENXIO;
	long long size = static_cast<long long>(vc->vc_rows) * vc->vc_cols;
	if (use_attributes(inode))
		size = 2 * size + HEADER_SIZE;
	return size;
}

int vcs_notifier(struct notifier_block *nb, unsigned long code, void *_param)
{
	auto *param = static_cast<struct vt_notifier_param *>(_param);
	struct vcs_poll_data *poll = container_of(nb, struct vcs_poll_data, notifier);
	unsigned currcons = poll->cons_num;

	if (code != VT_UPDATE)
		return NOTIFIER_RESULT_DONE;
	currcons = currcons ? currcons - 1 : static_cast<unsigned>(fg_console);
	if (currcons != param->vc->vc_num)
		return NOTIFIER_RESULT_DONE;
	poll->seen_last_update = false;
	wake_up_interruptible(&poll->waitq);
	kill_fasync(&poll->fasync, SIGIO, FASYNC_POLL_IN);
	return NOTIFIER_RESULT_OK;
}

void vcs_poll_data_free(struct vcs_poll_data *poll)
{
	unregister_vt_notifier(&poll->notifier);
	kfree(poll);
}

struct vcs_poll_data *vcs_poll_data_get(struct file *file)
{
	auto *poll = static_cast<struct vcs_poll_data *>(file->private_data);
	if (poll)
		return poll;

	poll = static_cast<struct vcs_poll_data *>(kzalloc(sizeof(*poll), GFP_KERNEL));
	if (!poll)
		return nullptr;
	poll->cons_num = minor_of(file_inode(file)) & 127;
	init_waitqueue_head(&poll->waitq);
	poll->notifier.notifier_call = vcs_notifier;
	if (register_vt_notifier(&poll->notifier) != 0) {
		kfree(poll);
		return nullptr;
	}

	/* Another thread of the same open file may have been quicker: keep its record. */
	struct vcs_poll_data *loser = nullptr;
	spin_lock(&file->f_lock);
	if (!file->private_data) {
		file->private_data = poll;
	} else {
		loser = poll;
		poll = static_cast<struct vcs_poll_data *>(file->private_data);
	}
	spin_unlock(&file->f_lock);
	if (loser)
		vcs_poll_data_free(loser);
	return poll;
}

/* Byte b of the attribute form: the header, then each cell glyph first. */
unsigned char vcsa_byte(struct vc_data *vc, bool viewed, long long b)
{
	if (b < HEADER_SIZE) {
		unsigned char header[HEADER_SIZE];
		header[0] = static_cast<unsigned char>(vc->vc_rows);
		header[1] = static_cast<unsigned char>(vc->vc_cols);
		getconsxy(vc, header + 2);
		return header[b];
	}
	long long off = b - HEADER_SIZE;
	u16 cell = vcs_scr_readw(vc, screen_pos(vc, static_cast<int>(off / 2), viewed));
	return static_cast<unsigned char>(off & 1 ? cell >> 8 : cell & 0xff);
}

/* Fills buf with n bytes of the file from pos (inside the file). */
void vcs_fill(struct vc_data *vc, bool viewed, bool attr, long long pos, unsigned char *buf, size_t n)
{
	if (attr) {
		for (size_t i = 0; i < n; i++)
			buf[i] = vcsa_byte(vc, viewed, pos + static_cast<long long>(i));
		return;
	}
	/* The text form walks a row's cells in order and asks for each row start anew. */
	const unsigned maxcol = vc->vc_cols;
	int p = static_cast<int>(pos);
	unsigned col = static_cast<unsigned>(p) % maxcol;
	const u16 *org = screen_pos(vc, p, viewed);
	for (size_t i = 0; i < n; i++) {
		buf[i] = static_cast<unsigned char>(vcs_scr_readw(vc, org++) & 0xff);
		p++;
		if (++col == maxcol && i + 1 < n) {
			org = screen_pos(vc, p, viewed);
			col = 0;
		}
	}
}

loff_t vcs_lseek(struct file *file, loff_t offset, int orig)
{
	console_lock();
	long long size = vcs_size(file_inode(file));
	console_unlock();
	if (size < 0)
		return size;
	return fixed_size_llseek(file, offset, orig, size);
}

ssize_t vcs_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	const bool attr = use_attributes(inode);
	bool viewed;
	long long pos = *ppos;
	ssize_t ret;
	size_t read = 0;

	auto *con_buf = reinterpret_cast<unsigned char *>(__get_free_page(GFP_KERNEL));
	if (!con_buf)
		return -ENOMEM;

	console_lock();
	struct vc_data *vc = vcs_vc(inode, &viewed);
	ret = -ENXIO;
	if (!vc)
		goto unlock_out;
	ret = -EINVAL;
	if (pos < 0)
		goto unlock_out;
	if (count) {
		auto *poll = static_cast<struct vcs_poll_data *>(file->private_data);
		if (poll)
			poll->seen_last_update = true;
	}

	ret = 0;
	while (count) {
		vc = vcs_vc(inode, &viewed);
		long long size = vcs_size(inode);
		if (!vc || size < 0) {
			if (!read)
				ret = -ENXIO;
			break;
		}
		if (pos >= size)
			break;
		if (static_cast<long long>(count) > size - pos)
			count = static_cast<size_t>(size - pos);
		size_t this_round = count > CON_BUF_SIZE ? CON_BUF_SIZE : count;

		vcs_fill(vc, viewed, attr, pos, con_buf, this_round);

		console_unlock();
		unsigned long left = copy_to_user(buf, con_buf, this_round);
		console_lock();
		if (left) {
			read += this_round - left;
			ret = -EFAULT;
			break;
		}
		buf += this_round;
		pos += static_cast<long long>(this_round);
		read += this_round;
		count -= this_round;
	}
	*ppos += static_cast<loff_t>(read);
	if (read)
		ret = static_cast<ssize_t>(read);
unlock_out:
	console_unlock();
	free_page(reinterpret_cast<unsigned long>(con_buf));
	return ret;
}

/* Stores n bytes at file position pos; returns the first and count of cells changed. */
void vcs_store(struct vc_data *vc, bool viewed, bool attr, long long pos, const unsigned char *src, size_t n,
	       u16 **first, int *cells)
{
	*first = nullptr;
	*cells = 0;
	size_t i = 0;
	if (!attr) {
		int p = static_cast<int>(pos);
		u16 *org = screen_pos(vc, p, viewed);
		*first = org;
		unsigned col = static_cast<unsigned>(p) % vc->vc_cols;
		for (; i < n; i++) {
			u16 w = vcs_scr_readw(vc, org);
			vcs_scr_writew(vc, static_cast<u16>((w & 0xff00) | src[i]), org);
			org++;
			(*cells)++;
			p++;
			if (++col == vc->vc_cols && i + 1 < n) {
				org = screen_pos(vc, p, viewed);
				col = 0;
			}
		}
		return;
	}

	if (pos < HEADER_SIZE) {
		unsigned char header[HEADER_SIZE];
		getconsxy(vc, header + 2);
		while (pos < HEADER_SIZE && i < n)
			header[pos++] = src[i++];
		/* Bytes 2 and 3 move the cursor, but never the foreground nodes'. */
		if (!viewed)
			putconsxy(vc, header + 2);
	}
	if (i == n)
		return;

	long long off = pos - HEADER_SIZE;
	int cell = static_cast<int>(off / 2);
	*first = screen_pos(vc, cell, viewed);
	while (i < n) {
		u16 *org = screen_pos(vc, cell, viewed);
		u16 w = vcs_scr_readw(vc, org);
		if (off & 1) {
			/* Only the attribute byte of this cell. */
			w = static_cast<u16>((w & 0xff) | (src[i++] << 8));
			off++;
		} else if (i + 1 < n) {
			w = static_cast<u16>(src[i] | (src[i + 1] << 8));
			i += 2;
			off += 2;
		} else {
			/* A final odd byte: only the glyph byte. */
			w = static_cast<u16>((w & 0xff00) | src[i++]);
			off++;
		}
		vcs_scr_writew(vc, w, org);
		(*cells)++;
		cell++;
	}
}

ssize_t vcs_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	const bool attr = use_attributes(inode);
	bool viewed;
	long long pos = *ppos;
	ssize_t ret;
	size_t written = 0;

	auto *con_buf = reinterpret_cast<unsigned char *>(__get_free_page(GFP_KERNEL));
	if (!con_buf)
		return -ENOMEM;

	console_lock();
	struct vc_data *vc = vcs_vc(inode, &viewed);
	long long size = vcs_size(inode);
	ret = -ENXIO;
	if (!vc || size < 0)
		goto unlock_out;
	ret = -EINVAL;
	if (pos < 0 || pos > size)
		goto unlock_out;
	if (static_cast<long long>(count) > size - pos)
		count = static_cast<size_t>(size - pos);

	ret = 0;
	while (count) {
		size_t this_round = count > CON_BUF_SIZE ? CON_BUF_SIZE : count;

		console_unlock();
		unsigned long left = copy_from_user(con_buf, buf, this_round);
		console_lock();
		if (left) {
			this_round -= left;
			if (!this_round) {
				/* Nothing arrived: a fault, unless something was written already. */
				if (!written)
					ret = -EFAULT;
				break;
			}
		}

		/* The console may have changed while the lock was dropped. */
		vc = vcs_vc(inode, &viewed);
		size = vcs_size(inode);
		if (!vc || size < 0) {
			if (!written)
				ret = -ENXIO;
			break;
		}
		if (pos >= size)
			break;
		if (static_cast<long long>(this_round) > size - pos)
			this_round = static_cast<size_t>(size - pos);

		u16 *first;
		int cells;
		vcs_store(vc, viewed, attr, pos, con_buf, this_round, &first, &cells);
		if (cells)
			update_region(vc, reinterpret_cast<unsigned long>(first), cells);

		buf += this_round;
		pos += static_cast<long long>(this_round);
		written += this_round;
		count -= this_round;
		if (left)
			break;
	}
	*ppos += static_cast<loff_t>(written);
	if (written) {
		ret = static_cast<ssize_t>(written);
		/* A console that went away while the lock was dropped has nobody to tell (and may be freed). */
		if (vc)
			vcs_scr_updated(vc);
	}
unlock_out:
	console_unlock();
	free_page(reinterpret_cast<unsigned long>(con_buf));
	return ret;
}

unsigned int vcs_poll(struct file *file, poll_table *wait)
{
	struct vcs_poll_data *poll = vcs_poll_data_get(file);
	unsigned int ret = DEFAULT_POLLMASK | POLLERR | POLLPRI;

	if (poll) {
		poll_wait(file, &poll->waitq, wait);
		if (poll->seen_last_update)
			ret = DEFAULT_POLLMASK;
	}
	return ret;
}

int vcs_fasync(int fd, struct file *file, int on)
{
	auto *poll = static_cast<struct vcs_poll_data *>(file->private_data);

	if (!poll) {
		/* Notification off and never on: nothing to do. */
		if (!on)
			return 0;
		poll = vcs_poll_data_get(file);
		if (!poll)
			return -ENOMEM;
	}
	return fasync_helper(fd, file, on, &poll->fasync);
}

int vcs_open(struct inode *inode, struct file *filp)
{
	unsigned currcons = minor_of(inode) & 127;
	int ret = 0;

	(void)filp;
	console_lock();
	if (currcons && !vc_cons_allocated(currcons - 1))
		ret = -ENXIO;
	console_unlock();
	return ret;
}

int vcs_release(struct inode *inode, struct file *file)
{
	(void)inode;
	auto *poll = static_cast<struct vcs_poll_data *>(file->private_data);
	if (poll)
		vcs_poll_data_free(poll);
	return 0;
}

constinit const struct file_operations vcs_fops = {
	.llseek = vcs_lseek,
	.read = vcs_read,
	.write = vcs_write,
	.poll = vcs_poll,
	.open = vcs_open,
	.release = vcs_release,
	.fasync = vcs_fasync,
};

} // namespace

extern "C" void vcs_make_sysfs(int index)
{
	if (IS_ERR_OR_NULL(vc_class))
		return;
	unsigned n = static_cast<unsigned>(index) + 1;
	device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, n), nullptr, "vcs%u", n);
	device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, n + 128), nullptr, "vcsa%u", n);
}

extern "C" void vcs_remove_sysfs(int index)
{
	if (IS_ERR_OR_NULL(vc_class))
		return;
	unsigned n = static_cast<unsigned>(index) + 1;
	device_destroy(vc_class, MKDEV(VCS_MAJOR, n));
	device_destroy(vc_class, MKDEV(VCS_MAJOR, n + 128));
}

extern "C" int vcs_init(void)
{
	if (register_chrdev(VCS_MAJOR, "vcs", &vcs_fops))
		panic("unable to get major %d for vcs device", VCS_MAJOR);
	vc_class = class_create(THIS_MODULE, "vc");
	if (IS_ERR(vc_class)) {
		pr_warn("vcs: cannot create the class \"vc\"\n");
		return 0;
	}
	device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 0), nullptr, "vcs");
	device_create(vc_class, nullptr, MKDEV(VCS_MAJOR, 128), nullptr, "vcsa");
	vcs_make_sysfs(0);
	return 0;
}
