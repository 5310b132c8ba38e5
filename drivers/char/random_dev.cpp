/*
 * The random-number service's user interfaces: /dev/random (the blocking
 * pool, which may wait for entropy), /dev/urandom (the generator, which
 * never waits), the getrandom call, and the files under
 * /proc/sys/kernel/random.
 */
#include "random_internal.h"
#include <varno/random.h>
#include <varno/capability.h>
#include <varno/chacha20.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/sysctl.h>
#include <varno/trace_events_random.h>
#include <varno/uaccess.h>
#include <varno/uuid.h>
#include <uapi/varno/random.h>

namespace {

/* Notices for /dev/urandom reads before the generator is seeded: a budget per boot. */
int maxwarn = 10;

// Turns reads, writes, polls, ioctls and sysctl accesses into calls on the shared pools and
// generator. Blocking reads loop on the blocking pool and sleep until the input pool's count
// reaches the read threshold, while generator reads go straight to extract_crng_user. Writes from
// either device end in the input pool through write_pool, and only the privileged ioctls raise the
// entropy count. The thresholds that readers and pollers compare against are the same integers the
// sysctl table lets an administrator change at run time.
constexpr size_t RANDOM_READ_MAX = OUTPUT_POOL_WORDS * 16; /* 512 bytes */
constexpr int ENTROPY_CREDIT_MAX = 0x0fffffff;

int input_entropy_bits(void)
{
	// The count is kept in eighths, so the shift rounds down: a stored 15 reads as 1 bit. The
	// relaxed load takes no lock, so the result is a snapshot that may be stale at once.
	return AtomicRef(input_pool.entropy_count).load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT;
}

int blocking_entropy_bits(void)
{
	return AtomicRef(blocking_pool.entropy_count).load(MemoryOrder::Relaxed) >> ENTROPY_SHIFT;
}

// Kept out of line so that _RET_IP_ in the trace names the real caller, whether random_read or
// getrandom.
noinline ssize_t _random_read(int nonblock, char __user *buf, size_t nbytes)
{
	if (nbytes == 0)
		return 0;
	// One call returns at most 512 bytes, so callers must expect short reads and loop for more.
	nbytes = min(nbytes, RANDOM_READ_MAX);
	for (;;) {
		trace_extract_entropy_user(blocking_pool.name, (int)nbytes, blocking_entropy_bits(), _RET_IP_);
		ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);

		if (n >= 0)
			trace_random_read((int)(8 * n), (int)(8 * (nbytes - (size_t)n)), blocking_entropy_bits(),
					  input_entropy_bits());
		// A positive count, even a short one, or an error ends the call; only zero, meaning
		// nothing could be extracted, goes on to wait.
		if (n != 0)
			return n;
		if (nonblock)
			return -EAGAIN;
		// The sleep watches the input pool although the bytes come from the blocking pool. Waking
		// promises nothing, since another reader may get there first, so the loop extracts again.
		// A signal ends the wait with -ERESTARTSYS.
		if (wait_event_interruptible(random_read_wait,
					     input_entropy_bits() >= random_read_wakeup_bits))
			return -ERESTARTSYS;
	}
}

ssize_t urandom_read_common(char __user *buf, size_t nbytes)
{
	// Both the notice and the restart of the fast load spend the same budget, so after ten such
	// reads neither happens again.
	if (crng_init == 0 && maxwarn > 0) {
		maxwarn--;
		pr_notice("random: %s: uninitialized urandom read (%zd bytes read)\n", current->comm,
			  (ssize_t)nbytes);
		/* The early timing folded in so far was not enough: start the fast load over. */
		SpinLockIrqSave guard(primary_crng.lock);
		// Reset under the generator's lock with interrupts off; the guard releases it at the end
		// of this block, before any output is produced.
		crng_init_cnt = 0;
	}
	// Keeps the bit arithmetic within an int: INT_MAX >> 6 is 33554431 bytes, and eight times that
	// is 268435448.
	nbytes = min(nbytes, (size_t)(INT_MAX >> (ENTROPY_SHIFT + 3)));
	const ssize_t ret = extract_crng_user(buf, nbytes);
	trace_urandom_read((int)(8 * nbytes), 0, input_entropy_bits());
	return ret;
}

/* Mixes user bytes into the input pool in 64-byte chunks; nothing is credited. */
int write_pool(struct entropy_store *r, const char __user *buffer, size_t count)
{
	u32 buf[16];

	while (count > 0) {
		size_t bytes = min(count, sizeof(buf));

		// User memory is copied to the stack first because the copy can fault. If a later chunk
		// fails, the chunks before it stay mixed in although the caller gets -EFAULT.
		if (copy_from_user(buf, buffer, bytes))
			return -EFAULT;
		count -= bytes;
		buffer += bytes;
		mix_pool_bytes(r, buf, (int)bytes);
	}
	// memzero_explicit is used because a plain memset of a buffer about to go out of scope may be
	// optimised away.
	memzero_explicit(buf, sizeof(buf));
	return 0;
}

/* Credits from user space: never negative, capped so the eighths cannot overflow. */
int user_credit(int bits)
{
	if (bits < 0)
		return -EINVAL;
	// The cap shifted left by ENTROPY_SHIFT is 0x7ffffff8, which still fits in a signed int.
	return min(bits, ENTROPY_CREDIT_MAX);
}

} // namespace

extern "C" {

ssize_t random_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	return _random_read(file->f_flags & O_NONBLOCK, buf, nbytes);
}

ssize_t urandom_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
	return urandom_read_common(buf, nbytes);
}

ssize_t random_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	int ret = write_pool(&input_pool, buffer, count);

	// A write succeeds in full or reports an error; partial progress is not returned.
	return ret ? ret : (ssize_t)count;
}

unsigned int random_poll(struct file *file, poll_table *wait)
{
	unsigned int mask = 0;

	// Registering on both queues before sampling the count matters: a wakeup arriving between the
	// two steps would otherwise be missed.
	poll_wait(file, &random_read_wait, wait);
	poll_wait(file, &random_write_wait, wait);
	// One sample decides both answers. The device is readable and writable at once when the count
	// is at least the read threshold but below the write threshold.
	const int bits = input_entropy_bits();
	if (bits >= random_read_wakeup_bits)
		mask |= POLLIN | POLLRDNORM;
	if (bits < random_write_wakeup_bits)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

long random_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	int __user *p = (int __user *)arg;
	int size, ent_count;

	switch (cmd) {
	case RNDGETENTCNT:
		if (put_user(input_entropy_bits(), p))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p))
			return -EFAULT;
		ent_count = user_credit(ent_count);
		if (ent_count < 0)
			return ent_count;
		credit_entropy_bits(&input_pool, ent_count);
		return 0;
	// The argument is laid out as an int credit, an int byte count, then the data, and each p++
	// steps over one int. The bytes are mixed before the credit is given, so a failed copy never
	// raises the count.
	case RNDADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p++))
			return -EFAULT;
		ent_count = user_credit(ent_count);
		if (ent_count < 0)
			return ent_count;
		if (get_user(size, p++))
			return -EFAULT;
		if (size < 0)
			return -EINVAL;
		int ret = write_pool(&input_pool, (const char __user *)p, (size_t)size);
		if (ret < 0)
			return ret;
		credit_entropy_bits(&input_pool, ent_count);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		// Only the counts drop to zero; the pools' contents stay as they are.
		AtomicRef(input_pool.entropy_count).store(0, MemoryOrder::Relaxed);
		AtomicRef(blocking_pool.entropy_count).store(0, MemoryOrder::Relaxed);
		return 0;
	default:
		return -EINVAL;
	}
}

int random_fasync(int fd, struct file *filp, int on)
{
	return fasync_helper(fd, filp, on, &fasync);
}

const struct file_operations random_fops = {
	.llseek = noop_llseek,
	.read = random_read,
	.write = random_write,
	.poll = random_poll,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

// Differs from random_fops in its read method and in having no poll method; writes and ioctls act
// on the same pools.
const struct file_operations urandom_fops = {
	.llseek = noop_llseek,
	.read = urandom_read,
	.write = random_write,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

SYSCALL_DEFINE3(getrandom, char __user *, buf, size_t, count, unsigned int, flags)
{
	// Unknown flag bits are refused rather than ignored.
	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM))
		return -EINVAL;
	// The count must fit the signed return value; the read helpers then clamp it further.
	if (count > INT_MAX)
		count = INT_MAX;
	if (flags & GRND_RANDOM)
		return _random_read(flags & GRND_NONBLOCK, buf, count);
	if (crng_init == 0) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		// Sleeps until crng_init leaves zero; callers that passed GRND_NONBLOCK have already got
		// -EAGAIN.
		if (wait_event_interruptible(crng_init_wait, crng_init > 0))
			return -ERESTARTSYS;
	}
	return urandom_read_common(buf, count);
}

} // extern "C"

/* ---- /proc/sys/kernel/random ---- */

namespace {

int sysctl_poolsize = INPUT_POOL_WORDS * 32;
// Bounds in bits for the read threshold: 8 is a single byte, and 32 words of 32 bits give 1024.
int min_read_thresh = 8, max_read_thresh = OUTPUT_POOL_WORDS * 32;
int min_write_thresh, max_write_thresh = INPUT_POOL_WORDS * 32;
unsigned char sysctl_bootid[16];
DEFINE_SPINLOCK(bootid_spinlock);

int proc_do_entropy(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		    loff_t *ppos)
{
	// A stack copy of the table entry points at a local holding the converted count, so
	// proc_dointvec prints whole bits and the shared entry is never modified.
	struct ctl_table fake_table;
	int entropy_count = input_entropy_bits();

	fake_table = *table;
	fake_table.data = &entropy_count;
	fake_table.maxlen = sizeof(entropy_count);
	return proc_dointvec(&fake_table, write, buffer, lenp, ppos);
}

/* boot_id (with storage): made once per boot; uuid (without): new on every read. */
int proc_do_uuid(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		 loff_t *ppos)
{
	struct ctl_table fake_table;
	unsigned char buf[64], tmp_uuid[16], *uuid;

	uuid = (unsigned char *)table->data;
	if (!uuid) {
		uuid = tmp_uuid;
		generate_random_uuid(uuid);
	} else {
		// Without the lock, two first readers could each generate an ID and see different values
		// for the same boot.
		SpinLock guard(bootid_spinlock);
		/* A generated UUID has its variant bit set in byte 8: zero means never made. */
		if (!uuid[8])
			generate_random_uuid(uuid);
	}
	// The text form is 36 characters plus the terminator, which fits the 64-byte buffer.
	// Formatting can follow the unlock because a boot ID, once made, is not changed here.
	snprintf((char *)buf, sizeof(buf), "%pU", uuid);
	fake_table = *table;
	fake_table.data = buf;
	fake_table.maxlen = sizeof(buf);
	return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

// Entries without .data rely on their handler: proc_do_entropy supplies its own, and proc_do_uuid
// takes the null as a request for a fresh value. The empty last entry ends the table.
struct ctl_table random_table[] = {
	{
		.procname = "poolsize",
		.data = &sysctl_poolsize,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "entropy_avail",
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_do_entropy,
	},
	{
		.procname = "read_wakeup_threshold",
		.data = &random_read_wakeup_bits,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &min_read_thresh,
		.extra2 = &max_read_thresh,
	},
	{
		.procname = "write_wakeup_threshold",
		.data = &random_write_wakeup_bits,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &min_write_thresh,
		.extra2 = &max_write_thresh,
	},
	{
		.procname = "urandom_min_reseed_secs",
		.data = &random_min_urandom_seed,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "boot_id",
		.data = &sysctl_bootid,
		.maxlen = 16,
		.mode = 0444,
		.proc_handler = proc_do_uuid,
	},
	{
		.procname = "uuid",
		.maxlen = 16,
		.mode = 0444,
		.proc_handler = proc_do_uuid,
	},
	{}
};

int __init random_sysctl_init(void)
{
	register_sysctl("kernel/random", random_table);
	return 0;
}
device_initcall(random_sysctl_init);

} // namespace
