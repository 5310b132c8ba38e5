/*
 * SCSI commands from user space on block devices whose drivers take packet
 * requests: SG_IO with its header, the older send-command record, the
 * optical-drive packet command and the start/stop shortcuts. A filter
 * decides which commands an opener without the raw-I/O right may send.
 */
#include <varno/blkdev.h>
#include <varno/cdrom.h>
#include <varno/genhd.h>
#include <varno/uio.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <varno/bitops.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sched.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/err.h>

/* The SG_IO header. */
struct sg_io_hdr {
	int interface_id;
	int dxfer_direction;
	unsigned char cmd_len;
	unsigned char mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	void __user *dxferp;
	unsigned char __user *cmdp;
	void __user *sbp;
	unsigned int timeout;
	unsigned int flags;
	int pack_id;
	void __user *usr_ptr;
	unsigned char status;
	unsigned char masked_status;
	unsigned char msg_status;
	unsigned char sb_len_wr;
	unsigned short host_status;
	unsigned short driver_status;
	int resid;
	unsigned int duration;
	unsigned int info;
};
// The struct is copied whole from and to user space, so field order and padding are part of the
// interface; 88 bytes assumes 8-byte pointers.
static_assert(sizeof(struct sg_io_hdr) == 88);

/* The older send-command record: lengths, then the command and its output data. */
struct scsi_ioctl_command {
	// inlen bytes go to the device and follow the command in data; outlen bytes come back and
	// overwrite data from its start.
	unsigned int inlen;
	unsigned int outlen;
	unsigned char data[];
};

namespace {

enum {
	SG_DXFER_NONE = -1,
	SG_DXFER_TO_DEV = -2,
	SG_DXFER_FROM_DEV = -3,
	SG_DXFER_TO_FROM_DEV = -4,
	SG_DXFER_UNKNOWN = -5,
	SG_FLAG_Q_AT_HEAD = 0x20,
	SG_INFO_CHECK = 1,
};

constexpr unsigned int SG_GET_VERSION_NUM = 0x2282, SCSI_IOCTL_GET_IDLUN = 0x5382,
		       SCSI_IOCTL_GET_BUS_NUMBER = 0x5386, SG_SET_TIMEOUT = 0x2201, SG_GET_TIMEOUT = 0x2202,
		       SG_GET_RESERVED_SIZE = 0x2272, SG_SET_RESERVED_SIZE = 0x2275, SG_EMULATED_HOST = 0x2203,
		       SG_IO = 0x2285, CDROM_SEND_PACKET = 0x5393, SCSI_IOCTL_SEND_COMMAND = 0x0001,
		       CDROMEJECT = 0x5309, CDROMCLOSETRAY = 0x5319, SCSI_IOCTL_PROBE_HOST = 0x5385,
		       SCSI_IOCTL_GET_PCI = 0x5387, CDROM_GET_CAPABILITY = 0x5331;

constexpr unsigned int BLK_DEFAULT_SG_TIMEOUT = 60 * HZ, BLK_MIN_SG_TIMEOUT = 7 * HZ;
constexpr unsigned int OMAX_SB_LEN = 16;
constexpr unsigned char GPCMD_START_STOP_UNIT = 0x1b;
constexpr unsigned int DRIVER_ERROR = 0x04;

/* The commands anyone who opened the device may send, and those that need write access. */
struct blk_cmd_filter {
	// One bit per opcode, filled from the two tables below by blk_scsi_ioctl_init; until that has
	// run, only openers with CAP_SYS_RAWIO pass blk_verify_command.
	unsigned long read_ok[BITS_TO_LONGS(256)];
	unsigned long write_ok[BITS_TO_LONGS(256)];
};

struct blk_cmd_filter blk_default_cmd_filter;

constinit const unsigned char read_ok_cmds[] = {
	0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
	0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
	0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe,
};
static_assert(sizeof(read_ok_cmds) == 43);

// 0xa3 stands in both tables; the read table is looked at first, so it needs no write access.
constinit const unsigned char write_ok_cmds[] = {
	0x04, 0x0a, 0x0d, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x41, 0x4c, 0x53, 0x54, 0x55, 0x58,
	0x5b, 0x5d, 0x8a, 0x93, 0xa1, 0xa2, 0xa3, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea,
};
static_assert(sizeof(write_ok_cmds) == 31);

/* Command block length by the top three bits of the opcode. */
constinit const unsigned char scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};

// Ticks to hundredths of a second; the unsigned long parameter gives the product room. With HZ at
// 250, 1250 ticks give 500.
unsigned int jiffies_to_clock_t_100(unsigned long j) { return (unsigned int)(j * 100 / HZ); }
/* Hundredths of a second in ticks, the longest the queue's setting holds when there are more. */
unsigned int clock_t_100_to_jiffies(unsigned long c)
{
	// Below this bound c * HZ / 100 stays under UINT_MAX, so the cast loses nothing; testing first
	// also keeps the product from overflowing for a huge c.
	if (c >= UINT_MAX / HZ * 100)
		return UINT_MAX;
	return (unsigned int)(c * HZ / 100);
}

// rq->cmd must already have room for cmd_len bytes; sg_io puts in a larger buffer when the command
// is longer than BLK_MAX_CDB.
int blk_fill_sghdr_rq(struct request_queue *q, struct request *rq, struct sg_io_hdr *hdr, fmode_t mode)
{
	if (copy_from_user(rq->cmd, hdr->cmdp, hdr->cmd_len))
		return -EFAULT;
	// The filter reads the kernel's copy, which is also what is sent, so a later change to the
	// caller's memory has no effect on the decision.
	if (blk_verify_command(rq->cmd, mode & FMODE_WRITE))
		return -EPERM;
	rq->cmd_len = hdr->cmd_len;
	rq->timeout = (unsigned int)msecs_to_jiffies(hdr->timeout);
	// The caller's milliseconds come first, then the queue's setting, then 60 seconds; whichever
	// is taken is raised to at least 7 seconds, so a request for 2000 ms still gets 7 s.
	if (!rq->timeout)
		rq->timeout = q->sg_timeout;
	if (!rq->timeout)
		rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
	if (rq->timeout < BLK_MIN_SG_TIMEOUT)
		rq->timeout = BLK_MIN_SG_TIMEOUT;
	return 0;
}

// Splits rq->errors into the header's fields: from the lowest byte up, status, message, host and
// driver. For 0x08000002, status is 2, masked_status 1, driver_status 8, and info gets
// SG_INFO_CHECK.
int blk_complete_sghdr_rq(struct request *rq, struct sg_io_hdr *hdr, struct bio *bio)
{
	int r, ret = 0;

	hdr->status = (unsigned char)(rq->errors & 0xff);
	hdr->masked_status = (unsigned char)((rq->errors >> 1) & 0x7f);
	hdr->msg_status = (unsigned char)((rq->errors >> 8) & 0xff);
	hdr->host_status = (unsigned short)((rq->errors >> 16) & 0xff);
	hdr->driver_status = (unsigned short)(((unsigned int)rq->errors >> 24) & 0xff);
	hdr->info = 0;
	if (hdr->masked_status || hdr->host_status || hdr->driver_status)
		hdr->info |= SG_INFO_CHECK;
	hdr->resid = (int)rq->resid_len;
	// Stays 0 unless sense bytes really reach the caller; the length copied is the smaller of the
	// caller's room and what the request returned.
	hdr->sb_len_wr = 0;
	if (rq->sense_len && hdr->sbp) {
		const unsigned int len = min((unsigned int)hdr->mx_sb_len, rq->sense_len);

		if (!copy_to_user(hdr->sbp, rq->sense, len))
			hdr->sb_len_wr = (unsigned char)len;
		else
			ret = -EFAULT;
	}
	// The unmap runs even after a failed sense copy, or the mapping would be left behind; the
	// earlier error is the one returned.
	r = blk_rq_unmap_user(bio);
	if (!ret)
		ret = r;
	return ret;
}

int sg_io(struct request_queue *q, struct gendisk *bd_disk, struct sg_io_hdr *hdr, fmode_t mode)
{
	unsigned char sense[SCSI_SENSE_BUFFERSIZE];
	int writing = 0, ret;

	if (hdr->interface_id != 'S')
		return -EINVAL;
	/* The limit in bytes takes 64 bits: a 4 GiB one would be 0 in 32, refusing every transfer. */
	if (hdr->dxfer_len > ((u64)queue_max_hw_sectors(q) << 9))
		return -EIO;
	// The direction counts only when there is data, so a header without data may hold any value
	// here. The two-way direction runs as a read.
	if (hdr->dxfer_len)
		switch (hdr->dxfer_direction) {
		case SG_DXFER_TO_DEV:
			writing = 1;
			break;
		case SG_DXFER_TO_FROM_DEV:
		case SG_DXFER_FROM_DEV:
			break;
		default:
			return -EINVAL;
		}
	struct request *rq = blk_get_request(q, writing ? REQ_OP_WRITE : REQ_OP_READ, GFP_KERNEL);
	if (IS_ERR(rq))
		return (int)PTR_ERR(rq);
	blk_rq_set_block_pc(rq);
	unsigned char *cmd = nullptr;
	// A command longer than BLK_MAX_CDB gets its own zeroed buffer, owned by this function and
	// freed at out_free_cdb; otherwise cmd stays null, which kfree accepts.
	if (hdr->cmd_len > BLK_MAX_CDB) {
		cmd = (unsigned char *)kzalloc(hdr->cmd_len, GFP_KERNEL);
		if (!cmd) {
			blk_put_request(rq);
			return -ENOMEM;
		}
		rq->cmd = cmd;
	}
	struct bio *bio = nullptr;
	ret = blk_fill_sghdr_rq(q, rq, hdr, mode);
	if (ret)
		goto out_free_cdb;
	if (hdr->iovec_count) {
		struct iovec *iov = nullptr;
		struct iov_iter i;

		ret = import_iovec(rq_data_dir(rq) ? WRITE : READ, (const struct iovec __user *)hdr->dxferp,
				   hdr->iovec_count, 0, &iov, &i);
		if (ret < 0)
			goto out_free_cdb;
		/* The vectors may hold more than the transfer asks for. */
		if (iov_iter_count(&i) > hdr->dxfer_len)
			i.count = hdr->dxfer_len;
		ret = blk_rq_map_user_iov(q, rq, nullptr, &i, GFP_KERNEL);
		kfree(iov);
	} else if (hdr->dxfer_len) {
		ret = blk_rq_map_user(q, rq, nullptr, hdr->dxferp, hdr->dxfer_len, GFP_KERNEL);
	}
	if (ret)
		goto out_free_cdb;
	// Kept from before the run: blk_complete_sghdr_rq must unmap the chain that was mapped here,
	// whatever rq->bio is afterwards.
	bio = rq->bio;
	memset(sense, 0, sizeof(sense));
	// rq->sense points into this stack frame, which works because blk_execute_rq waits for the
	// request and the sense is copied out before this function returns.
	rq->sense = sense;
	rq->sense_len = 0;
	rq->retries = 0;
	{
		const unsigned long start_time = jiffies;

		/* The command's own status is reported in the header, not here. */
		blk_execute_rq(q, bd_disk, rq, !!(hdr->flags & SG_FLAG_Q_AT_HEAD));
		hdr->duration = jiffies_to_msecs(jiffies - start_time);
	}
	ret = blk_complete_sghdr_rq(rq, hdr, bio);
out_free_cdb:
	kfree(cmd);
	blk_put_request(rq);
	return ret;
}

// Sends a six-byte command without data; the opcode and the fifth byte come from the tray cases of
// scsi_cmd_ioctl, not from user space, so the filter is not consulted.
int __blk_send_generic(struct request_queue *q, struct gendisk *bd_disk, unsigned char cmd, unsigned char data)
{
	struct request *rq = blk_get_request(q, REQ_OP_WRITE, GFP_KERNEL);

	if (IS_ERR(rq))
		return (int)PTR_ERR(rq);
	blk_rq_set_block_pc(rq);
	rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
	rq->cmd[0] = cmd;
	rq->cmd[4] = data;
	rq->cmd_len = 6;
	int err = blk_execute_rq(q, bd_disk, rq, 0);
	blk_put_request(rq);
	return err;
}

int cdrom_send_packet(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, void __user *arg)
{
	struct cdrom_generic_command cgc;
	struct sg_io_hdr hdr;

	if (copy_from_user(&cgc, arg, sizeof(cgc)))
		return -EFAULT;
	memset(&hdr, 0, sizeof(hdr));
	hdr.interface_id = 'S';
	hdr.cmd_len = sizeof(cgc.cmd);
	hdr.dxfer_len = cgc.buflen;
	switch (cgc.data_direction) {
	// Directions 0 and 3 both end in sg_io's -EINVAL if buflen is not zero, and are accepted when
	// it is.
	case 0:
		hdr.dxfer_direction = SG_DXFER_UNKNOWN;
		break;
	case 1:
		hdr.dxfer_direction = SG_DXFER_TO_DEV;
		break;
	case 2:
		hdr.dxfer_direction = SG_DXFER_FROM_DEV;
		break;
	case 3:
		hdr.dxfer_direction = SG_DXFER_NONE;
		break;
	default:
		return -EINVAL;
	}
	hdr.dxferp = cgc.buffer;
	hdr.sbp = cgc.sense;
	if (hdr.sbp)
		hdr.mx_sb_len = 64;
	/* Hundredths of a second in milliseconds, the longest a header holds when there are more. */
	hdr.timeout = (unsigned int)min((unsigned long)(unsigned int)cgc.timeout * 10, (unsigned long)UINT_MAX);
	/* The command block is read from the caller's record. */
	hdr.cmdp = ((struct cdrom_generic_command __user *)arg)->cmd;
	int err = sg_io(q, bd_disk, &hdr, mode);
	if (err == -EFAULT)
		return -EFAULT;
	if (hdr.status)
		err = -EIO;
	cgc.stat = err;
	// buflen comes back as the count not transferred: 48 after a 2048-byte read that delivered
	// 2000.
	cgc.buflen = (unsigned int)hdr.resid;
	if (copy_to_user(arg, &cgc, sizeof(cgc)))
		err = -EFAULT;
	return err;
}

int max_sectors_bytes(struct request_queue *q)
{
	unsigned int max_sectors = queue_max_sectors(q);

	// 0x3fffff sectors are 2147483136 bytes, the largest whole number of sectors an int can hold;
	// one more would turn the result negative.
	max_sectors = min(max_sectors, 0x3fffffU);
	return (int)(max_sectors << 9);
}

} // namespace

extern "C" {

// Decides from the opcode byte alone: CAP_SYS_RAWIO passes everything, then the read table is
// tried, then the write table if has_write_perm is non-zero.
int blk_verify_command(unsigned char *cmd, fmode_t has_write_perm)
{
	if (capable(CAP_SYS_RAWIO))
		return 0;
	if (test_bit(cmd[0], blk_default_cmd_filter.read_ok))
		return 0;
	if (has_write_perm && test_bit(cmd[0], blk_default_cmd_filter.write_ok))
		return 0;
	return -EPERM;
}
EXPORT_SYMBOL(blk_verify_command);

int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode, struct scsi_ioctl_command __user *sic)
{
	unsigned char sense[SCSI_SENSE_BUFFERSIZE];
	unsigned int in_len, out_len, bytes;
	unsigned char opcode;
	int err;

	if (!sic)
		return -EINVAL;
	unsigned char __user *sic_data = sic->data;
	if (get_user(in_len, &sic->inlen) || get_user(out_len, &sic->outlen))
		return -EFAULT;
	if (in_len > PAGE_SIZE || out_len > PAGE_SIZE)
		return -EINVAL;
	if (get_user(opcode, sic_data))
		return -EFAULT;
	// One buffer serves both directions: it carries in_len bytes to the device or receives the
	// reply, so it takes the larger length. It is zeroed, so a short reply leaves zeros rather
	// than old kernel memory in what is copied back.
	bytes = max(in_len, out_len);
	char *buffer = nullptr;
	if (bytes) {
		buffer = (char *)kzalloc(bytes, GFP_NOIO);
		if (!buffer)
			return -ENOMEM;
	}
	struct request *rq = blk_get_request(q, in_len ? REQ_OP_WRITE : REQ_OP_READ, GFP_KERNEL);
	if (IS_ERR(rq)) {
		kfree(buffer);
		return (int)PTR_ERR(rq);
	}
	blk_rq_set_block_pc(rq);
	// The opcode's top three bits give the command's length and so the place where the output data
	// begins: 0x28 gives index 1 and 10 bytes, 0xa5 index 5 and 12 bytes.
	const unsigned int cmdlen = scsi_command_size_tbl[(opcode >> 5) & 7];
	rq->cmd_len = (unsigned short)cmdlen;
	err = -EFAULT;
	if (copy_from_user(rq->cmd, sic_data, cmdlen))
		goto error;
	if (in_len && copy_from_user(buffer, sic_data + cmdlen, in_len))
		goto error;
	err = blk_verify_command(rq->cmd, mode & FMODE_WRITE);
	if (err)
		goto error;
	switch (opcode) {
	case 0x04: /* FORMAT UNIT */
	case 0x1d: /* SEND DIAGNOSTIC */
		rq->timeout = 7200 * HZ;
		rq->retries = 1;
		break;
	case 0xa5: /* the slow changer and audio commands */
	case 0xb8:
		rq->timeout = 300 * HZ;
		rq->retries = 5;
		break;
	case 0x37: /* READ DEFECT DATA */
		rq->timeout = 60 * HZ;
		rq->retries = 1;
		break;
	default:
		rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
		rq->retries = 5;
		break;
	}
	{
		/* The buffer is kernel memory: mapped (or copied) as such, and ended with the request. */
		if (bytes && blk_rq_map_kern(q, rq, buffer, bytes, GFP_NOIO)) {
			// Returned as a positive value in the layout of rq->errors, with the code in the
			// driver byte, not as an errno.
			err = DRIVER_ERROR << 24;
			goto error;
		}
		memset(sense, 0, sizeof(sense));
		rq->sense = sense;
		rq->sense_len = 0;
		blk_execute_rq(q, disk, rq, 0);
		// The result is the device's status byte, positive when the command failed. In that case
		// up to 16 sense bytes replace the command in the caller's record; on success out_len
		// reply bytes do.
		err = rq->errors & 0xff;
		if (err) {
			if (rq->sense_len && rq->sense) {
				bytes = min(OMAX_SB_LEN, rq->sense_len);
				if (copy_to_user(sic_data, rq->sense, bytes))
					err = -EFAULT;
			}
		} else if (copy_to_user(sic_data, buffer, out_len)) {
			err = -EFAULT;
		}
	}
error:
	kfree(buffer);
	blk_put_request(rq);
	return err;
}
EXPORT_SYMBOL(sg_scsi_ioctl);

int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, unsigned int cmd,
		   void __user *arg)
{
	int err;

	if (!q)
		return -ENXIO;
	switch (cmd) {
	case SG_GET_VERSION_NUM:
		return put_user(30527, (int __user *)arg);
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
		return put_user(0, (int __user *)arg);
	case SG_SET_TIMEOUT: {
		int timeout;

		if (get_user(timeout, (int __user *)arg))
			return -EFAULT;
		/* A negative one reads as too long to hold, as it always has. */
		q->sg_timeout = clock_t_100_to_jiffies((unsigned long)timeout);
		return 0;
	}
	case SG_GET_TIMEOUT:
		return (int)jiffies_to_clock_t_100(q->sg_timeout);
	case SG_GET_RESERVED_SIZE: {
		int val = min((int)q->sg_reserved_size, max_sectors_bytes(q));
		return put_user(val, (int __user *)arg);
	}
	case SG_SET_RESERVED_SIZE: {
		int size;

		if (get_user(size, (int __user *)arg))
			return -EFAULT;
		if (size < 0)
			return -EINVAL;
		q->sg_reserved_size = (unsigned int)min(size, max_sectors_bytes(q));
		return 0;
	}
	case SG_EMULATED_HOST:
		return put_user(1, (int __user *)arg);
	case SG_IO: {
		struct sg_io_hdr hdr;

		if (copy_from_user(&hdr, arg, sizeof(hdr)))
			return -EFAULT;
		err = sg_io(q, bd_disk, &hdr, mode);
		// Only a bad address skips the copy back; after other errors the caller still gets the
		// header.
		if (err == -EFAULT)
			return err;
		if (copy_to_user(arg, &hdr, sizeof(hdr)))
			return -EFAULT;
		return err;
	}
	case CDROM_SEND_PACKET:
		return cdrom_send_packet(q, bd_disk, mode, arg);
	case SCSI_IOCTL_SEND_COMMAND:
		printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
		       current->comm);
		if (!arg)
			return -EINVAL;
		return sg_scsi_ioctl(q, bd_disk, mode, (struct scsi_ioctl_command __user *)arg);
	case CDROMEJECT:
		return __blk_send_generic(q, bd_disk, GPCMD_START_STOP_UNIT, 0x02);
	case CDROMCLOSETRAY:
		return __blk_send_generic(q, bd_disk, GPCMD_START_STOP_UNIT, 0x03);
	default:
		return -ENOTTY;
	}
}
EXPORT_SYMBOL(scsi_cmd_ioctl);

int scsi_verify_blk_ioctl(struct block_device *bd, unsigned int cmd)
{
	// A whole disk contains itself, so every command passes; a partition, or a null bd, goes
	// through the list below.
	if (bd && bd == bd->bd_contains)
		return 0;
	switch (cmd) {
	// In scsi_cmd_ioctl these read or set queue values or return constants, and send nothing to
	// the device. SCSI_IOCTL_PROBE_HOST and SCSI_IOCTL_GET_PCI pass here but have no case there,
	// so they end in -ENOTTY.
	case SG_GET_VERSION_NUM:
	case SG_SET_TIMEOUT:
	case SG_GET_TIMEOUT:
	case SG_EMULATED_HOST:
	case SG_GET_RESERVED_SIZE:
	case SG_SET_RESERVED_SIZE:
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_PROBE_HOST:
	case SCSI_IOCTL_GET_BUS_NUMBER:
	case SCSI_IOCTL_GET_PCI:
		return 0;
	case CDROM_GET_CAPABILITY:
		/* Asked of every partition by disk tools: refused without a word. */
		return -ENOIOCTLCMD;
	default:
		break;
	}
	if (capable(CAP_SYS_RAWIO))
		return 0;
	/* Commands sent to a partition reach the whole disk: not without the raw-I/O right. */
	printk_ratelimited(KERN_WARNING "%s: sending ioctl %x to a partition!\n", current->comm, cmd);
	return -ENOIOCTLCMD;
}
EXPORT_SYMBOL(scsi_verify_blk_ioctl);

// bd must not be null, as its disk and queue are used once the check has passed.
int scsi_cmd_blk_ioctl(struct block_device *bd, fmode_t mode, unsigned int cmd, void __user *arg)
{
	int ret = scsi_verify_blk_ioctl(bd, cmd);

	if (ret < 0)
		return ret;
	return scsi_cmd_ioctl(bd->bd_disk->queue, bd->bd_disk, mode, cmd, arg);
}
EXPORT_SYMBOL(scsi_cmd_blk_ioctl);

} // extern "C"

namespace {

int __init blk_scsi_ioctl_init(void)
{
	for (unsigned char c : read_ok_cmds)
		__set_bit(c, blk_default_cmd_filter.read_ok);
	for (unsigned char c : write_ok_cmds)
		__set_bit(c, blk_default_cmd_filter.write_ok);
	return 0;
}

} // namespace

fs_initcall(blk_scsi_ioctl_init);
