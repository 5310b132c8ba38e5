/*
 * Owners of the eight ISA DMA channels, listed in /proc/dma. Channel 4
 * links the two controllers and is never free.
 */
#define pr_fmt(fmt) fmt

#include <asm/dma.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>

extern "C" {
// Keeps a busy flag and an owner name for each channel. request_dma claims a channel and free_dma
// gives it back by atomically exchanging the flag, so neither takes a lock; the /proc listing
// reads the same table locklessly and prints the busy channels.
constinit DEFINE_SPINLOCK(dma_spin_lock);

struct dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
	{ 0, nullptr },
	{ 0, nullptr },
	{ 0, nullptr },
	{ 0, nullptr },
	{ 1, "cascade" },
	{ 0, nullptr },
	{ 0, nullptr },
	{ 0, nullptr },
};
}

extern "C" int request_dma(unsigned int dmanr, const char *device_id)
{
	if (dmanr >= MAX_DMA_CHANNELS)
		return -EINVAL;
	// The old flag decides: 0 means this caller won the channel, 1 means it was taken, and its
	// owner's name stays untouched.
	if (__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 1, __ATOMIC_SEQ_CST))
		return -EBUSY;
	/* Published after the exchange: only the winner writes it. */
	WRITE_ONCE(dma_chan_busy[dmanr].device_id, device_id);
	return 0;
}

extern "C" void free_dma(unsigned int dmanr)
{
	if (dmanr >= MAX_DMA_CHANNELS) {
		pr_warn("Trying to free DMA%d\n", dmanr);
		return;
	}
	// device_id is left in place; the listing skips it while the flag is 0.
	if (!__atomic_exchange_n(&dma_chan_busy[dmanr].lock, 0, __ATOMIC_SEQ_CST))
		pr_warn("Trying to free free DMA%d\n", dmanr);
}

namespace {

int proc_dma_show(struct seq_file *m, void *)
{
	for (int i = 0; i < MAX_DMA_CHANNELS; i++) {
		if (READ_ONCE(dma_chan_busy[i].lock))
			seq_printf(m, "%2d: %s\n", i, READ_ONCE(dma_chan_busy[i].device_id));
	}
	return 0;
}

int proc_dma_open(struct inode *, struct file *file)
{
	return single_open(file, proc_dma_show, nullptr);
}

// single_open allocates state that single_release frees, so the two must stay paired.
constinit const struct file_operations proc_dma_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_dma_open,
	.release = single_release,
};

} // namespace

static int __init proc_dma_init(void)
{
	proc_create("dma", 0, nullptr, &proc_dma_operations);
	return 0;
}
device_initcall(proc_dma_init);
