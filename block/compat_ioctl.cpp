/*
 * Block-device ioctls of 32-bit programs. Requests whose records or results
 * have another width there (unsigned long, pointers, size_t in the command
 * number) are answered here in the 32-bit layout; the rest reach
 * blkdev_ioctl with the argument widened, and drivers without a 32-bit
 * handler of their own get the generic pass-through for the driver
 * commands whose records are the same in both modes, and the optical
 * drives' packet and audio-read records rebuilt in the native layout.
 */
#include <varno/blkdev.h>
#include <varno/blkpg.h>
#include <varno/blktrace_api.h>
#include <varno/cdrom.h>
#include <varno/compat.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <varno/backing-dev.h>
#include <varno/fs.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/export.h>

namespace {

void __user *compat_ptr(compat_uptr_t uptr) { return (void __user *)(unsigned long)uptr; }

loff_t bd_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }

/* The 32-bit numbers of requests whose size field differs. */
constexpr unsigned int BLKBSZGET_32 = 0x80041270, BLKBSZSET_32 = 0x40041271, BLKGETSIZE64_32 = 0x80041272;

struct compat_hd_geometry {
	u8 heads;
	u8 sectors;
	u16 cylinders;
	u32 start;
};
static_assert(sizeof(compat_hd_geometry) == 8);

struct compat_blkpg_ioctl_arg {
	s32 op;
	s32 flags;
	s32 datalen;
	u32 data;
};

template <typename T>
int compat_put(unsigned long arg, T v)
{
	return copy_to_user(compat_ptr((compat_uptr_t)arg), &v, sizeof(v)) ? -EFAULT : 0;
}

int compat_hdio_getgeo(struct gendisk *disk, struct block_device *bdev, unsigned long arg)
{
	struct hd_geometry geo = {};
	struct compat_hd_geometry cgeo;

	if (!arg)
		return -EINVAL;
	if (!disk->fops->getgeo)
		return -ENOTTY;
	geo.start = (unsigned long)bdev->bd_part->start_sect;
	int ret = disk->fops->getgeo(bdev, &geo);
	if (ret)
		return ret;
	cgeo.heads = geo.heads;
	cgeo.sectors = geo.sectors;
	cgeo.cylinders = geo.cylinders;
	cgeo.start = (u32)geo.start;
	return copy_to_user(compat_ptr((compat_uptr_t)arg), &cgeo, sizeof(cgeo)) ? -EFAULT : 0;
}

/* The partition request rebuilt natively in user memory, as blkdev_ioctl reads it. */
int compat_blkpg_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	struct compat_blkpg_ioctl_arg c;
	struct blkpg_ioctl_arg native;

	if (copy_from_user(&c, compat_ptr((compat_uptr_t)arg), sizeof(c)))
		return -EFAULT;
	auto *a = (struct blkpg_ioctl_arg __user *)compat_alloc_user_space(sizeof(native));
	/* The hole before the pointer goes to user memory too: none of this stack's old contents. */
	memset(&native, 0, sizeof(native));
	native.op = c.op;
	native.flags = c.flags;
	native.datalen = c.datalen;
	native.data = compat_ptr(c.data);
	if (copy_to_user(a, &native, sizeof(native)))
		return -EFAULT;
	return (int)blkdev_ioctl(bdev, mode, cmd, (unsigned long)a);
}

bool in(unsigned int cmd, unsigned int lo, unsigned int hi) { return cmd >= lo && cmd <= hi; }

/* Driver commands whose record is the same in both modes, or that take a pointer to one. */
bool pass_pointer(unsigned int cmd)
{
	switch (cmd) {
	case 0x0241: case 0x0254: case 0x0256: case 0x400C0248: case 0x4014024C: case 0x8010020F:
	case 0x8014020E: case 0x030D: case 0x031E: case 0x031F: case 0x0330: case 0x1266: case 0x5327:
	case 0x5328: case 0x5331:
		return true;
	default:
		return in(cmd, 0x0245, 0x0247) || in(cmd, 0x0249, 0x024B) || in(cmd, 0x0258, 0x025A) ||
		       in(cmd, 0x5301, 0x530D) || in(cmd, 0x5310, 0x5319) || in(cmd, 0x5390, 0x5392);
	}
}

bool pass_number(unsigned int cmd)
{
	switch (cmd) {
	case 0x0329: case 0x032F: case 0x530F: case 0x5325: case 0x5326: case 0x5329: case 0x5330:
		return true;
	default:
		return in(cmd, 0x0321, 0x0327) || in(cmd, 0x032B, 0x032D) || in(cmd, 0x5320, 0x5323);
	}
}

/* Disk value queries: the driver writes an unsigned long, the caller gets 32 bits. */
bool value_query(unsigned int cmd)
{
	return cmd == 0x0302 || cmd == 0x0304 || in(cmd, 0x0308, 0x030C) || in(cmd, 0x030E, 0x0310) || cmd == 0x031A;
}

constexpr unsigned int CDROMREADAUDIO = 0x530E, CDROM_SEND_PACKET = 0x5393;

struct compat_cdrom_read_audio {
	union cdrom_addr addr;
	u8 addr_format;
	s32 nframes;
	compat_uptr_t buf;
};
static_assert(sizeof(compat_cdrom_read_audio) == 16);

struct compat_cdrom_generic_command {
	u8 cmd[12];
	compat_uptr_t buffer;
	u32 buflen;
	s32 stat;
	compat_uptr_t sense;
	u8 data_direction;
	s32 quiet;
	s32 timeout;
	compat_uptr_t reserved[1];
};
static_assert(sizeof(compat_cdrom_generic_command) == 44);

/* A native record in user memory below the caller's stack, as the driver reads it. */
template <typename T>
T __user *native_copy(const T &native)
{
	auto *a = static_cast<T __user *>(compat_alloc_user_space(sizeof(native)));

	return copy_to_user(a, &native, sizeof(native)) ? nullptr : a;
}

int compat_cdrom_read_audio(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	struct compat_cdrom_read_audio c;
	struct cdrom_read_audio native;

	if (copy_from_user(&c, compat_ptr((compat_uptr_t)arg), sizeof(c)))
		return -EFAULT;
	/* The holes go to user memory too: zeros, nothing of this stack's old contents. */
	memset(&native, 0, sizeof(native));
	native.addr = c.addr;
	native.addr_format = c.addr_format;
	native.nframes = c.nframes;
	native.buf = static_cast<u8 __user *>(compat_ptr(c.buf));
	auto *a = native_copy(native);
	if (!a)
		return -EFAULT;
	return __blkdev_driver_ioctl(bdev, mode, cmd, (unsigned long)a);
}

/*
 * A packet command: the driver writes its status and the length it left
 * over into the native record, and they go back into the caller's.
 */
int compat_cdrom_send_packet(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	auto *uc = static_cast<struct compat_cdrom_generic_command __user *>(compat_ptr((compat_uptr_t)arg));
	struct compat_cdrom_generic_command c;
	struct cdrom_generic_command native;

	if (copy_from_user(&c, uc, sizeof(c)))
		return -EFAULT;
	memset(&native, 0, sizeof(native));
	memcpy(native.cmd, c.cmd, sizeof(native.cmd));
	native.buffer = static_cast<unsigned char __user *>(compat_ptr(c.buffer));
	native.buflen = c.buflen;
	native.stat = c.stat;
	native.sense = static_cast<struct request_sense __user *>(compat_ptr(c.sense));
	native.data_direction = c.data_direction;
	native.quiet = c.quiet;
	native.timeout = c.timeout;
	native.reserved[0] = compat_ptr(c.reserved[0]);
	auto *a = native_copy(native);
	if (!a)
		return -EFAULT;
	int ret = __blkdev_driver_ioctl(bdev, mode, cmd, (unsigned long)a);
	if (copy_from_user(&native, a, sizeof(native)) || put_user(native.buflen, &uc->buflen) ||
	    put_user(native.stat, &uc->stat))
		return -EFAULT;
	return ret;
}

/* FIXME: the floppy structures are not rebuilt: no floppy driver exists here. */
int compat_blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	if (cmd == CDROMREADAUDIO)
		return compat_cdrom_read_audio(bdev, mode, cmd, arg);
	if (cmd == CDROM_SEND_PACKET)
		return compat_cdrom_send_packet(bdev, mode, cmd, arg);
	if (pass_pointer(cmd))
		return __blkdev_driver_ioctl(bdev, mode, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
	if (pass_number(cmd))
		return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
	if (value_query(cmd)) {
		auto *scratch = (unsigned long __user *)compat_alloc_user_space(sizeof(unsigned long));
		int ret = __blkdev_driver_ioctl(bdev, mode, cmd, (unsigned long)scratch);
		unsigned long v;

		if (ret)
			return ret;
		if (get_user(v, scratch))
			return -EFAULT;
		return compat_put<u32>(arg, (u32)v);
	}
	return -ENOIOCTLCMD;
}

} // namespace

extern "C" long compat_blkdev_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
	struct block_device *bdev = I_BDEV(file->f_mapping->host);
	struct gendisk *disk = bdev->bd_disk;
	struct request_queue *q = bdev_get_queue(bdev);
	fmode_t mode = file->f_mode;
	loff_t size;

	if (file->f_flags & O_NDELAY)
		mode |= FMODE_NDELAY;
	else
		mode &= ~FMODE_NDELAY;
	switch (cmd) {
	case HDIO_GETGEO:
		return compat_hdio_getgeo(disk, bdev, arg);
	case BLKPBSZGET:
		return compat_put<u32>(arg, q ? q->limits.physical_block_size : 512);
	case BLKIOMIN:
		return compat_put<u32>(arg, q ? q->limits.io_min : 512);
	case BLKIOOPT:
		return compat_put<u32>(arg, q ? q->limits.io_opt : 0);
	case BLKALIGNOFF:
		return compat_put<s32>(arg, bdev_alignment_offset(bdev));
	case BLKDISCARDZEROES:
		return compat_put<u32>(arg, q && q->limits.max_discard_sectors && q->limits.discard_zeroes_data);
	case BLKROSET:
	case BLKRRPART:
	case BLKFLSBUF:
	case BLKDISCARD:
	case BLKSECDISCARD:
	case BLKZEROOUT:
		return blkdev_ioctl(bdev, mode, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
	/* The 32-bit set-up record has a number of its own, which native callers never send. */
	case BLKTRACESETUP32:
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
		return blk_trace_ioctl(bdev, cmd, static_cast<char __user *>(compat_ptr((compat_uptr_t)arg)));
	case BLKBSZSET_32:
		return blkdev_ioctl(bdev, mode, BLKBSZSET, (unsigned long)compat_ptr((compat_uptr_t)arg));
	case BLKPG:
		return compat_blkpg_ioctl(bdev, mode, cmd, arg);
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		return compat_put<u32>(arg, (u32)((q ? q->backing_dev_info->ra_pages : 0) * (PAGE_SIZE / 512)));
	case BLKROGET:
		return compat_put<s32>(arg, bdev_read_only(bdev) ? 1 : 0);
	case BLKBSZGET_32:
		return compat_put<s32>(arg, (s32)block_size(bdev));
	case BLKSSZGET:
		return compat_put<s32>(arg, bdev_logical_block_size(bdev));
	case BLKSECTGET:
		return compat_put<u16>(arg, (u16)(q ? (queue_max_sectors(q) > 0xffff ? 0xffff : queue_max_sectors(q)) : 0));
	case BLKROTATIONAL:
		return compat_put<u16>(arg, (u16)!(q && (q->queue_flags & (1UL << QUEUE_FLAG_NONROT))));
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (q && q->backing_dev_info != &noop_backing_dev_info)
			q->backing_dev_info->ra_pages = (unsigned long)(compat_ulong_t)arg * 512 / PAGE_SIZE;
		return 0;
	case BLKGETSIZE:
		/* The caller's unsigned long holds 32 bits: a larger count is cut, not refused. */
		size = bd_size_read(bdev->bd_inode);
		return compat_put<u32>(arg, (u32)(size >> 9));
	case BLKGETSIZE64_32:
		return compat_put<u64>(arg, (u64)bd_size_read(bdev->bd_inode));
	default: {
		int ret = -ENOIOCTLCMD;

		if (disk->fops->compat_ioctl)
			ret = disk->fops->compat_ioctl(bdev, mode, cmd, arg);
		if (ret == -ENOIOCTLCMD)
			ret = compat_blkdev_driver_ioctl(bdev, mode, cmd, arg);
		return ret;
	}
	}
}
EXPORT_SYMBOL(compat_blkdev_ioctl);
