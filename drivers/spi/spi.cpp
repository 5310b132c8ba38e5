/*
 * The SPI core: controllers, slaves and drivers on the "spi" bus, the
 * board table, and the message queue of each controller.
 *
 * A queued controller runs one message at a time: its pump, a kernel
 * thread worker named after it, takes messages off the queue; a
 * synchronous caller runs the same pump in its own context so that its
 * message does not wait for the thread. Only the thread idles a controller
 * whose queue ran dry. The default runner drives the chip select around
 * the transfers and waits for each with a time-out from its length and
 * speed.
 *
 * Firmware enumeration of slaves waits for the ACPI interpreter. A chip
 * select on a GPIO line (the controller's cs_gpios) is driven raw on that
 * line instead of through the controller's set_cs.
 */
#include <varno/spi.h>
#include <varno/gpio.h>
#include <varno/dma-mapping.h>
#include <varno/dmaengine.h>
#include <varno/vmalloc.h>
#include <varno/trace_events_spi.h>
#include <varno/atomic.h>
#include <varno/delay.h>
#include <varno/device/class.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/pm_domain.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>

DEFINE_TRACE(spi_master_busy);
DEFINE_TRACE(spi_master_idle);
DEFINE_TRACE(spi_message_submit);
DEFINE_TRACE(spi_message_start);
DEFINE_TRACE(spi_message_done);
DEFINE_TRACE(spi_transfer_start);
DEFINE_TRACE(spi_transfer_stop);

namespace {

LIST_HEAD(board_list);
LIST_HEAD(spi_master_list);
DEFINE_MUTEX(board_lock);
DEFINE_MUTEX(spi_add_lock);
/* Dynamic bus numbers count down from the top. */
atomic_t dyn_bus_id = ATOMIC_INIT((1 << 15) - 1);

constexpr size_t SPI_BUFSIZ = 64;
u8 *buf;
DEFINE_MUTEX(write_then_read_lock);

struct boardinfo {
	struct list_head list;
	struct spi_board_info board_info;
};

void spidev_release(struct device *dev)
{
	struct spi_device *spi = to_spi_device(dev);
	if (spi->master->cleanup)
		spi->master->cleanup(spi);
	spi_master_put(spi->master);
	kfree(spi);
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *out)
{
	return sprintf(out, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}

struct device_attribute dev_attr_modalias = __ATTR(modalias, 0444, modalias_show, nullptr);
struct attribute *spi_dev_attrs[] = { &dev_attr_modalias.attr, nullptr };
const struct attribute_group spi_dev_group = { .attrs = spi_dev_attrs };

/* ---- the "statistics" directories of controllers and slaves ---- */

template <bool OfMaster> struct spi_statistics *stats_of(struct device *dev)
{
	if (OfMaster)
		return &container_of(dev, struct spi_master, dev)->statistics;
	return &to_spi_device(dev)->statistics;
}

template <bool OfMaster, unsigned long spi_statistics::*Field>
ssize_t show_counter(struct device *dev, struct device_attribute *, char *out)
{
	struct spi_statistics *stat = stats_of<OfMaster>(dev);
	unsigned long flags;
	spin_lock_irqsave(&stat->lock, flags);
	ssize_t len = sprintf(out, "%lu", stat->*Field);
	spin_unlock_irqrestore(&stat->lock, flags);
	return len;
}

template <bool OfMaster, u64 spi_statistics::*Field>
ssize_t show_bytes(struct device *dev, struct device_attribute *, char *out)
{
	struct spi_statistics *stat = stats_of<OfMaster>(dev);
	unsigned long flags;
	spin_lock_irqsave(&stat->lock, flags);
	ssize_t len = sprintf(out, "%llu", (unsigned long long)(stat->*Field));
	spin_unlock_irqrestore(&stat->lock, flags);
	return len;
}

template <bool OfMaster, int Bucket> ssize_t show_histo(struct device *dev, struct device_attribute *, char *out)
{
	struct spi_statistics *stat = stats_of<OfMaster>(dev);
	unsigned long flags;
	spin_lock_irqsave(&stat->lock, flags);
	ssize_t len = sprintf(out, "%lu", stat->transfer_bytes_histo[Bucket]);
	spin_unlock_irqrestore(&stat->lock, flags);
	return len;
}

template <bool M> struct StatFiles {
	static inline struct device_attribute files[] = {
		{ { "messages", 0444 }, show_counter<M, &spi_statistics::messages>, nullptr },
		{ { "transfers", 0444 }, show_counter<M, &spi_statistics::transfers>, nullptr },
		{ { "errors", 0444 }, show_counter<M, &spi_statistics::errors>, nullptr },
		{ { "timedout", 0444 }, show_counter<M, &spi_statistics::timedout>, nullptr },
		{ { "spi_sync", 0444 }, show_counter<M, &spi_statistics::spi_sync>, nullptr },
		{ { "spi_sync_immediate", 0444 }, show_counter<M, &spi_statistics::spi_sync_immediate>, nullptr },
		{ { "spi_async", 0444 }, show_counter<M, &spi_statistics::spi_async>, nullptr },
		{ { "bytes", 0444 }, show_bytes<M, &spi_statistics::bytes>, nullptr },
		{ { "bytes_rx", 0444 }, show_bytes<M, &spi_statistics::bytes_rx>, nullptr },
		{ { "bytes_tx", 0444 }, show_bytes<M, &spi_statistics::bytes_tx>, nullptr },
		{ { "transfer_bytes_histo_0-1", 0444 }, show_histo<M, 0>, nullptr },
		{ { "transfer_bytes_histo_2-3", 0444 }, show_histo<M, 1>, nullptr },
		{ { "transfer_bytes_histo_4-7", 0444 }, show_histo<M, 2>, nullptr },
		{ { "transfer_bytes_histo_8-15", 0444 }, show_histo<M, 3>, nullptr },
		{ { "transfer_bytes_histo_16-31", 0444 }, show_histo<M, 4>, nullptr },
		{ { "transfer_bytes_histo_32-63", 0444 }, show_histo<M, 5>, nullptr },
		{ { "transfer_bytes_histo_64-127", 0444 }, show_histo<M, 6>, nullptr },
		{ { "transfer_bytes_histo_128-255", 0444 }, show_histo<M, 7>, nullptr },
		{ { "transfer_bytes_histo_256-511", 0444 }, show_histo<M, 8>, nullptr },
		{ { "transfer_bytes_histo_512-1023", 0444 }, show_histo<M, 9>, nullptr },
		{ { "transfer_bytes_histo_1024-2047", 0444 }, show_histo<M, 10>, nullptr },
		{ { "transfer_bytes_histo_2048-4095", 0444 }, show_histo<M, 11>, nullptr },
		{ { "transfer_bytes_histo_4096-8191", 0444 }, show_histo<M, 12>, nullptr },
		{ { "transfer_bytes_histo_8192-16383", 0444 }, show_histo<M, 13>, nullptr },
		{ { "transfer_bytes_histo_16384-32767", 0444 }, show_histo<M, 14>, nullptr },
		{ { "transfer_bytes_histo_32768-65535", 0444 }, show_histo<M, 15>, nullptr },
		{ { "transfer_bytes_histo_65536+", 0444 }, show_histo<M, 16>, nullptr },
		{ { "transfers_split_maxsize", 0444 }, show_counter<M, &spi_statistics::transfers_split_maxsize>, nullptr },
	};
	static constexpr size_t N = sizeof(files) / sizeof(files[0]);
	static inline struct attribute *attrs[N + 1] = {};
	static inline struct attribute_group group = { .name = "statistics", .attrs = attrs };

	/* The attribute list points into the files table; filled once at start-up. */
	static void fill()
	{
		for (size_t i = 0; i < N; i++)
			attrs[i] = &files[i].attr;
	}
};

const struct attribute_group *spi_dev_groups[] = { &spi_dev_group, &StatFiles<false>::group, nullptr };
const struct attribute_group *spi_master_groups[] = { &StatFiles<true>::group, nullptr };

/* Counts an event on the controller and on the slave. */
#define SPI_STATS_BOTH(master, spi, field)                                                         \
	do {                                                                                       \
		SPI_STATISTICS_INCREMENT_FIELD(&(master)->statistics, field);                      \
		SPI_STATISTICS_INCREMENT_FIELD(&(spi)->statistics, field);                         \
	} while (0)

const struct spi_device_id *spi_match_id(const struct spi_device_id *id, const struct spi_device *sdev)
{
	for (; id->name[0]; id++)
		if (!strcmp(sdev->modalias, id->name))
			return id;
	return nullptr;
}

int spi_match_device(struct device *dev, struct device_driver *drv)
{
	const struct spi_device *spi = to_spi_device(dev);
	const struct spi_driver *sdrv = to_spi_driver(drv);
	if (sdrv->id_table)
		return spi_match_id(sdrv->id_table, spi) != nullptr;
	return strcmp(spi->modalias, drv->name) == 0;
}

int spi_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
}

int spi_drv_probe(struct device *dev)
{
	const struct spi_driver *sdrv = to_spi_driver(dev->driver);
	int ret = dev_pm_domain_attach(dev, true);
	if (ret == -EPROBE_DEFER)
		return ret;
	ret = sdrv->probe(to_spi_device(dev));
	if (ret)
		dev_pm_domain_detach(dev, true);
	return ret;
}

int spi_drv_remove(struct device *dev)
{
	const struct spi_driver *sdrv = to_spi_driver(dev->driver);
	int ret = sdrv->remove(to_spi_device(dev));
	dev_pm_domain_detach(dev, true);
	return ret;
}

void spi_drv_shutdown(struct device *dev)
{
	to_spi_driver(dev->driver)->shutdown(to_spi_device(dev));
}

void spi_master_release(struct device *dev)
{
	kfree(container_of(dev, struct spi_master, dev));
}

struct class_ spi_master_class = {
	.name = "spi_master",
	.owner = THIS_MODULE,
	.dev_groups = spi_master_groups,
	.dev_release = spi_master_release,
};

void spi_match_master_to_boardinfo(struct spi_master *master, struct spi_board_info *bi)
{
	if (master->bus_num != bi->bus_num)
		return;
	if (!spi_new_device(master, bi))
		dev_err(master->dev.parent, "can't create new device for %s\n", bi->modalias);
}

int spi_dev_check(struct device *dev, void *data)
{
	struct spi_device *spi = to_spi_device(dev);
	struct spi_device *new_spi = static_cast<struct spi_device *>(data);
	if (spi->master == new_spi->master && spi->chip_select == new_spi->chip_select)
		return -EBUSY;
	return 0;
}

/* Drives the chip select: an active-low select is driven low when enabled. */
void spi_set_cs(struct spi_device *spi, bool enable)
{
	if (spi->mode & SPI_CS_HIGH)
		enable = !enable;
	if (gpio_is_valid(spi->cs_gpio))
		gpio_set_value(spi->cs_gpio, !enable);
	else if (spi->master->set_cs)
		spi->master->set_cs(spi, !enable);
}

/* ---- the queue ---- */

int __spi_validate_bits_per_word(struct spi_master *master, u8 bits_per_word)
{
	if (master->bits_per_word_mask) {
		if (bits_per_word > 32)
			return -EINVAL;
		if (!(master->bits_per_word_mask & SPI_BPW_MASK(bits_per_word)))
			return -EINVAL;
	}
	return 0;
}

int __spi_validate(struct spi_device *spi, struct spi_message *message)
{
	struct spi_master *master = spi->master;
	struct spi_transfer *xfer;

	if (list_empty(&message->transfers))
		return -EINVAL;

	if ((master->flags & SPI_MASTER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
		unsigned int flags = master->flags;
		list_for_each_entry(xfer, &message->transfers, transfer_list) {
			if (xfer->rx_buf && xfer->tx_buf)
				return -EINVAL;
			if ((flags & SPI_MASTER_NO_TX) && xfer->tx_buf)
				return -EINVAL;
			if ((flags & SPI_MASTER_NO_RX) && xfer->rx_buf)
				return -EINVAL;
		}
	}

	message->frame_length = 0;
	list_for_each_entry(xfer, &message->transfers, transfer_list) {
		message->frame_length += xfer->len;
		if (!xfer->bits_per_word)
			xfer->bits_per_word = spi->bits_per_word;
		if (!xfer->speed_hz)
			xfer->speed_hz = spi->max_speed_hz;
		if (!xfer->speed_hz)
			xfer->speed_hz = master->max_speed_hz;
		if (master->max_speed_hz && xfer->speed_hz > master->max_speed_hz)
			xfer->speed_hz = master->max_speed_hz;
		if (__spi_validate_bits_per_word(master, xfer->bits_per_word))
			return -EINVAL;

		/* Whole words only. */
		unsigned int w_size = xfer->bits_per_word <= 8 ? 1 : xfer->bits_per_word <= 16 ? 2 : 4;
		if (xfer->len % w_size)
			return -EINVAL;
		if (xfer->speed_hz && master->min_speed_hz && xfer->speed_hz < master->min_speed_hz)
			return -EINVAL;

		if (xfer->tx_buf && !xfer->tx_nbits)
			xfer->tx_nbits = SPI_NBITS_SINGLE;
		if (xfer->rx_buf && !xfer->rx_nbits)
			xfer->rx_nbits = SPI_NBITS_SINGLE;
		if (xfer->tx_buf) {
			if (xfer->tx_nbits != SPI_NBITS_SINGLE && xfer->tx_nbits != SPI_NBITS_DUAL &&
			    xfer->tx_nbits != SPI_NBITS_QUAD)
				return -EINVAL;
			if (xfer->tx_nbits == SPI_NBITS_DUAL && !(spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD)))
				return -EINVAL;
			if (xfer->tx_nbits == SPI_NBITS_QUAD && !(spi->mode & SPI_TX_QUAD))
				return -EINVAL;
		}
		if (xfer->rx_buf) {
			if (xfer->rx_nbits != SPI_NBITS_SINGLE && xfer->rx_nbits != SPI_NBITS_DUAL &&
			    xfer->rx_nbits != SPI_NBITS_QUAD)
				return -EINVAL;
			if (xfer->rx_nbits == SPI_NBITS_DUAL && !(spi->mode & (SPI_RX_DUAL | SPI_RX_QUAD)))
				return -EINVAL;
			if (xfer->rx_nbits == SPI_NBITS_QUAD && !(spi->mode & SPI_RX_QUAD))
				return -EINVAL;
		}
	}
	message->status = -EINPROGRESS;
	return 0;
}

int __spi_queued_transfer(struct spi_device *spi, struct spi_message *msg, bool need_pump)
{
	struct spi_master *master = spi->master;
	unsigned long flags;

	spin_lock_irqsave(&master->queue_lock, flags);
	if (!master->running) {
		spin_unlock_irqrestore(&master->queue_lock, flags);
		return -ESHUTDOWN;
	}
	msg->actual_length = 0;
	msg->status = -EINPROGRESS;
	list_add_tail(&msg->queue, &master->queue);
	if (!master->busy && need_pump)
		kthread_queue_work(master->kworker, &master->pump_messages);
	spin_unlock_irqrestore(&master->queue_lock, flags);
	return 0;
}

int spi_queued_transfer(struct spi_device *spi, struct spi_message *msg)
{
	return __spi_queued_transfer(spi, msg, true);
}

/*
 * One buffer as a scatter table mapped for dev: page by page for a
 * virtually mapped buffer (its pages are scattered), else in pieces of at
 * most the controller's DMA length.
 */
int spi_map_buf(struct spi_master *master, struct device *dev, struct sg_table *sgt, void *buf, size_t len,
		enum dma_data_direction dir)
{
	const bool vmalloced_buf = is_vmalloc_addr(buf);
	unsigned int max_seg_size = dev->dma_parms && dev->dma_parms->max_segment_size ?
					    dev->dma_parms->max_segment_size : 65536;
	size_t desc_len;
	int sgs, ret;
	struct scatterlist *sg;

	if (vmalloced_buf) {
		desc_len = min_t(size_t, max_seg_size, PAGE_SIZE);
		sgs = (int)DIV_ROUND_UP(len + offset_in_page(buf), desc_len);
	} else if (virt_addr_valid(buf)) {
		/* A controller that gives no DMA length takes whole segments (0 would divide by zero). */
		desc_len = master->max_dma_len ? min_t(size_t, max_seg_size, master->max_dma_len) : max_seg_size;
		sgs = (int)DIV_ROUND_UP(len, desc_len);
	} else {
		return -EINVAL;
	}

	ret = sg_alloc_table(sgt, (unsigned)sgs, GFP_KERNEL);
	if (ret != 0)
		return ret;
	sg = sgt->sgl;
	for (int i = 0; i < sgs; i++) {
		size_t min;

		if (vmalloced_buf) {
			/* The first piece ends at its page's end. */
			min = min_t(size_t, len, desc_len - offset_in_page(buf));
			struct page *vm_page = vmalloc_to_page(buf);
			if (!vm_page) {
				sg_free_table(sgt);
				return -ENOMEM;
			}
			sg_set_page(sg, vm_page, (unsigned)min, (unsigned)offset_in_page(buf));
		} else {
			min = min_t(size_t, len, desc_len);
			sg_set_buf(sg, buf, (unsigned)min);
		}
		buf = static_cast<u8 *>(buf) + min;
		len -= min;
		sg = sg_next(sg);
	}

	ret = dma_map_sg(dev, sgt->sgl, (int)sgt->nents, dir);
	if (!ret)
		ret = -ENOMEM;
	if (ret < 0) {
		sg_free_table(sgt);
		return ret;
	}
	sgt->nents = (unsigned)ret;
	return 0;
}

void spi_unmap_buf(struct spi_master *, struct device *dev, struct sg_table *sgt, enum dma_data_direction dir)
{
	if (sgt->orig_nents) {
		dma_unmap_sg(dev, sgt->sgl, (int)sgt->orig_nents, dir);
		sg_free_table(sgt);
	}
}

struct device *dma_dev_tx(struct spi_master *master)
{
	return master->dma_tx ? master->dma_tx->device->dev : master->dev.parent;
}

struct device *dma_dev_rx(struct spi_master *master)
{
	return master->dma_rx ? master->dma_rx->device->dev : master->dev.parent;
}

/* The transfers the controller wants by DMA, mapped; cur_msg_mapped says so. */
int __spi_map_msg(struct spi_master *master, struct spi_message *msg)
{
	struct device *tx_dev = dma_dev_tx(master), *rx_dev = dma_dev_rx(master);
	struct spi_transfer *xfer;
	int ret;

	if (!master->can_dma)
		return 0;
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		if (!master->can_dma(master, msg->spi, xfer))
			continue;
		if (xfer->tx_buf) {
			ret = spi_map_buf(master, tx_dev, &xfer->tx_sg, const_cast<void *>(xfer->tx_buf), xfer->len,
					  DMA_TO_DEVICE);
			if (ret != 0)
				goto undo;
		}
		if (xfer->rx_buf) {
			ret = spi_map_buf(master, rx_dev, &xfer->rx_sg, xfer->rx_buf, xfer->len, DMA_FROM_DEVICE);
			if (ret != 0) {
				spi_unmap_buf(master, tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
				goto undo;
			}
		}
	}
	master->cur_msg_mapped = true;
	return 0;

undo:
	/* The message is not run: the transfers before the failed one are unmapped again. */
	for (struct spi_transfer *done = list_first_entry(&msg->transfers, struct spi_transfer, transfer_list);
	     done != xfer; done = list_next_entry(done, transfer_list)) {
		if (!master->can_dma(master, msg->spi, done))
			continue;
		spi_unmap_buf(master, rx_dev, &done->rx_sg, DMA_FROM_DEVICE);
		spi_unmap_buf(master, tx_dev, &done->tx_sg, DMA_TO_DEVICE);
	}
	return ret;
}

void __spi_unmap_msg(struct spi_master *master, struct spi_message *msg)
{
	struct device *tx_dev = dma_dev_tx(master), *rx_dev = dma_dev_rx(master);
	struct spi_transfer *xfer;

	if (!master->cur_msg_mapped || !master->can_dma)
		return;
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		if (!master->can_dma(master, msg->spi, xfer))
			continue;
		spi_unmap_buf(master, rx_dev, &xfer->rx_sg, DMA_FROM_DEVICE);
		spi_unmap_buf(master, tx_dev, &xfer->tx_sg, DMA_TO_DEVICE);
	}
	master->cur_msg_mapped = false;
}

/* Scratch buffers for controllers that need both directions on every transfer, then the DMA mapping. */
int spi_map_msg(struct spi_master *master, struct spi_message *msg)
{
	if (!(master->flags & (SPI_MASTER_MUST_RX | SPI_MASTER_MUST_TX)))
		return __spi_map_msg(master, msg);
	struct spi_transfer *xfer;
	unsigned int max_tx = 0, max_rx = 0;
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		if ((master->flags & SPI_MASTER_MUST_TX) && !xfer->tx_buf)
			max_tx = max(xfer->len, max_tx);
		if ((master->flags & SPI_MASTER_MUST_RX) && !xfer->rx_buf)
			max_rx = max(xfer->len, max_rx);
	}
	if (max_tx) {
		void *tmp = krealloc(master->dummy_tx, max_tx, GFP_KERNEL | GFP_DMA);
		if (!tmp)
			return -ENOMEM;
		master->dummy_tx = tmp;
		memset(tmp, 0, max_tx);
	}
	if (max_rx) {
		void *tmp = krealloc(master->dummy_rx, max_rx, GFP_KERNEL | GFP_DMA);
		if (!tmp)
			return -ENOMEM;
		master->dummy_rx = tmp;
	}
	if (max_tx || max_rx) {
		list_for_each_entry(xfer, &msg->transfers, transfer_list) {
			if (!xfer->tx_buf)
				xfer->tx_buf = master->dummy_tx;
			if (!xfer->rx_buf)
				xfer->rx_buf = master->dummy_rx;
		}
	}
	return __spi_map_msg(master, msg);
}

void spi_unmap_msg(struct spi_master *master, struct spi_message *msg)
{
	struct spi_transfer *xfer;
	__spi_unmap_msg(master, msg);
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		if (master->dummy_tx && xfer->tx_buf == master->dummy_tx)
			xfer->tx_buf = nullptr;
		if (master->dummy_rx && xfer->rx_buf == master->dummy_rx)
			xfer->rx_buf = nullptr;
	}
}

/*
 * Powering or preparing an idle controller failed: the current message
 * ends with that error rather than blocking the queue, and the controller
 * counts as idle again, so that the next message tries again.
 */
void spi_fail_unstarted(struct spi_master *master, int err)
{
	unsigned long flags;

	spin_lock_irqsave(&master->queue_lock, flags);
	master->busy = false;
	spin_unlock_irqrestore(&master->queue_lock, flags);
	master->cur_msg->status = err;
	spi_finalize_current_message(master);
}

void __spi_pump_messages(struct spi_master *master, bool in_kthread)
{
	unsigned long flags;
	bool was_busy = false;
	int ret;

	spin_lock_irqsave(&master->queue_lock, flags);
	if (master->cur_msg) {
		spin_unlock_irqrestore(&master->queue_lock, flags);
		return;
	}
	if (master->idling) {
		kthread_queue_work(master->kworker, &master->pump_messages);
		spin_unlock_irqrestore(&master->queue_lock, flags);
		return;
	}
	if (list_empty(&master->queue) || !master->running) {
		if (!master->busy) {
			spin_unlock_irqrestore(&master->queue_lock, flags);
			return;
		}
		/* Only the thread idles the controller. */
		if (!in_kthread) {
			kthread_queue_work(master->kworker, &master->pump_messages);
			spin_unlock_irqrestore(&master->queue_lock, flags);
			return;
		}
		master->busy = false;
		master->idling = true;
		spin_unlock_irqrestore(&master->queue_lock, flags);

		kfree(master->dummy_rx);
		master->dummy_rx = nullptr;
		kfree(master->dummy_tx);
		master->dummy_tx = nullptr;
		if (master->unprepare_transfer_hardware && master->unprepare_transfer_hardware(master))
			dev_err(&master->dev, "failed to unprepare transfer hardware\n");
		if (master->auto_runtime_pm) {
			pm_runtime_mark_last_busy(master->dev.parent);
			pm_runtime_put_autosuspend(master->dev.parent);
		}
		trace_spi_master_idle(master);
		spin_lock_irqsave(&master->queue_lock, flags);
		master->idling = false;
		spin_unlock_irqrestore(&master->queue_lock, flags);
		return;
	}

	master->cur_msg = list_first_entry(&master->queue, struct spi_message, queue);
	list_del_init(&master->cur_msg->queue);
	if (master->busy)
		was_busy = true;
	else
		master->busy = true;
	spin_unlock_irqrestore(&master->queue_lock, flags);

	mutex_lock(&master->io_mutex);

	if (!was_busy && master->auto_runtime_pm) {
		ret = pm_runtime_get_sync(master->dev.parent);
		if (ret < 0) {
			dev_err(&master->dev, "Failed to power device: %d\n", ret);
			/* The usage count was raised all the same. */
			pm_runtime_put_noidle(master->dev.parent);
			spi_fail_unstarted(master, ret);
			goto out;
		}
	}
	if (!was_busy)
		trace_spi_master_busy(master);
	if (!was_busy && master->prepare_transfer_hardware) {
		ret = master->prepare_transfer_hardware(master);
		if (ret) {
			dev_err(&master->dev, "failed to prepare transfer hardware\n");
			if (master->auto_runtime_pm)
				pm_runtime_put(master->dev.parent);
			spi_fail_unstarted(master, ret);
			goto out;
		}
	}

	trace_spi_message_start(master->cur_msg);
	if (master->prepare_message) {
		ret = master->prepare_message(master, master->cur_msg);
		if (ret) {
			dev_err(&master->dev, "failed to prepare message: %d\n", ret);
			master->cur_msg->status = ret;
			spi_finalize_current_message(master);
			goto out;
		}
		master->cur_msg_prepared = true;
	}

	ret = spi_map_msg(master, master->cur_msg);
	if (ret) {
		master->cur_msg->status = ret;
		spi_finalize_current_message(master);
		goto out;
	}

	ret = master->transfer_one_message(master, master->cur_msg);
	if (ret)
		dev_err(&master->dev, "failed to transfer one message from queue\n");
out:
	mutex_unlock(&master->io_mutex);
}

void spi_pump_messages(struct kthread_work *work)
{
	__spi_pump_messages(container_of(work, struct spi_master, pump_messages), true);
}

int spi_transfer_one_message(struct spi_master *master, struct spi_message *msg)
{
	struct spi_transfer *xfer;
	bool keep_cs = false;
	int ret = 0;

	spi_set_cs(msg->spi, true);
	SPI_STATS_BOTH(master, msg->spi, messages);
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		trace_spi_transfer_start(msg, xfer);
		spi_statistics_add_transfer_stats(&master->statistics, xfer, master);
		spi_statistics_add_transfer_stats(&msg->spi->statistics, xfer, master);
		if (xfer->tx_buf || xfer->rx_buf) {
			reinit_completion(&master->xfer_completion);
			ret = master->transfer_one(master, msg->spi, xfer);
			if (ret < 0) {
				SPI_STATS_BOTH(master, msg->spi, errors);
				dev_err(&msg->spi->dev, "SPI transfer failed: %d\n", ret);
				goto out;
			}
			if (ret > 0) {
				ret = 0;
				/* Without a speed (neither slave nor controller gives one) the wait is the longest. */
				unsigned long long ms = UINT_MAX;
				if (xfer->speed_hz) {
					ms = 8ULL * 1000ULL * xfer->len / xfer->speed_hz;
					ms += ms + 200; /* twice the transfer, and some slack */
				}
				if (ms > UINT_MAX)
					ms = UINT_MAX;
				ms = wait_for_completion_timeout(&master->xfer_completion,
								 msecs_to_jiffies((unsigned int)ms));
				if (ms == 0) {
					SPI_STATS_BOTH(master, msg->spi, timedout);
					dev_err(&msg->spi->dev, "SPI transfer timed out\n");
					msg->status = -ETIMEDOUT;
				}
			}
		} else if (xfer->len) {
			dev_err(&msg->spi->dev, "Bufferless transfer has length %u\n", xfer->len);
		}
		trace_spi_transfer_stop(msg, xfer);

		if (msg->status != -EINPROGRESS)
			goto out;
		if (xfer->delay_usecs)
			udelay(xfer->delay_usecs);
		if (xfer->cs_change) {
			if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
				keep_cs = true;
			} else {
				spi_set_cs(msg->spi, false);
				udelay(10);
				spi_set_cs(msg->spi, true);
			}
		}
		msg->actual_length += xfer->len;
	}
out:
	if (ret != 0 || !keep_cs)
		spi_set_cs(msg->spi, false);
	if (msg->status == -EINPROGRESS)
		msg->status = ret;
	if (msg->status && master->handle_err)
		master->handle_err(master, msg);
	/* Finalizing releases the message's resources. */
	spi_finalize_current_message(master);
	return ret;
}

int spi_start_queue(struct spi_master *master)
{
	unsigned long flags;

	spin_lock_irqsave(&master->queue_lock, flags);
	if (master->running || master->busy) {
		spin_unlock_irqrestore(&master->queue_lock, flags);
		return -EBUSY;
	}
	master->running = true;
	master->cur_msg = nullptr;
	spin_unlock_irqrestore(&master->queue_lock, flags);
	kthread_queue_work(master->kworker, &master->pump_messages);
	return 0;
}

int spi_stop_queue(struct spi_master *master)
{
	unsigned long flags;
	unsigned int limit = 500;
	int ret = 0;

	spin_lock_irqsave(&master->queue_lock, flags);
	/* Waits for the queue to drain and the controller to go idle. */
	while ((!list_empty(&master->queue) || master->busy) && limit--) {
		spin_unlock_irqrestore(&master->queue_lock, flags);
		usleep_range(10000, 11000);
		spin_lock_irqsave(&master->queue_lock, flags);
	}
	if (!list_empty(&master->queue) || master->busy)
		ret = -EBUSY;
	else
		master->running = false;
	spin_unlock_irqrestore(&master->queue_lock, flags);
	if (ret)
		dev_warn(&master->dev, "could not stop message queue\n");
	return ret;
}

int spi_destroy_queue(struct spi_master *master)
{
	int ret = spi_stop_queue(master);
	if (ret) {
		dev_err(&master->dev, "problem destroying queue\n");
		return ret;
	}
	kthread_flush_worker(master->kworker);
	kthread_destroy_worker(master->kworker);
	return 0;
}

int spi_init_queue(struct spi_master *master)
{
	master->running = false;
	master->busy = false;
	master->kworker = kthread_create_worker(0, "%s", dev_name(&master->dev));
	if (IS_ERR(master->kworker)) {
		int err = (int)PTR_ERR(master->kworker);
		dev_err(&master->dev, "failed to create message pump task\n");
		master->kworker = nullptr;
		return err;
	}
	master->kworker_task = master->kworker->task;
	kthread_init_work(&master->pump_messages, spi_pump_messages);
	if (master->rt) {
		struct sched_param param = { .sched_priority = MAX_RT_PRIO - 1 };
		dev_info(&master->dev, "will run message pump with realtime priority\n");
		sched_setscheduler(master->kworker_task, SCHED_FIFO, &param);
	}
	return 0;
}

int spi_master_initialize_queue(struct spi_master *master)
{
	master->transfer = spi_queued_transfer;
	if (!master->transfer_one_message)
		master->transfer_one_message = spi_transfer_one_message;

	int ret = spi_init_queue(master);
	if (ret) {
		dev_err(&master->dev, "problem initializing queue\n");
		return ret;
	}
	master->queued = true;
	ret = spi_start_queue(master);
	if (ret) {
		dev_err(&master->dev, "problem starting queue\n");
		spi_destroy_queue(master);
		return ret;
	}
	return 0;
}

int __unregister(struct device *dev, void *)
{
	spi_unregister_device(to_spi_device(dev));
	return 0;
}

int __spi_master_match(struct device *dev, const void *data)
{
	struct spi_master *m = container_of(dev, struct spi_master, dev);
	return m->bus_num >= 0 && m->bus_num == *static_cast<const u16 *>(data);
}

void devm_spi_unregister(struct device *, void *res)
{
	spi_unregister_master(*static_cast<struct spi_master **>(res));
}

int __spi_async(struct spi_device *spi, struct spi_message *message)
{
	message->spi = spi;
	SPI_STATS_BOTH(spi->master, spi, spi_async);
	trace_spi_message_submit(message);
	return spi->master->transfer(spi, message);
}

/* Validates and submits; -EBUSY while another holds the bus lock, unless the caller is its holder. */
int validated_async(struct spi_device *spi, struct spi_message *message, bool honour_bus_lock)
{
	struct spi_master *master = spi->master;
	unsigned long flags;

	int ret = __spi_validate(spi, message);
	if (ret != 0)
		return ret;
	spin_lock_irqsave(&master->bus_lock_spinlock, flags);
	if (honour_bus_lock && master->bus_lock_flag)
		ret = -EBUSY;
	else
		ret = __spi_async(spi, message);
	spin_unlock_irqrestore(&master->bus_lock_spinlock, flags);
	return ret;
}

void spi_complete(void *arg)
{
	complete(static_cast<struct completion *>(arg));
}

int __spi_sync(struct spi_device *spi, struct spi_message *message)
{
	DECLARE_COMPLETION_ONSTACK(done);
	struct spi_master *master = spi->master;
	unsigned long flags;

	int status = __spi_validate(spi, message);
	if (status != 0)
		return status;

	message->complete = spi_complete;
	message->context = &done;
	message->spi = spi;
	SPI_STATS_BOTH(master, spi, spi_sync);

	if (master->transfer == spi_queued_transfer) {
		spin_lock_irqsave(&master->bus_lock_spinlock, flags);
		trace_spi_message_submit(message);
		status = __spi_queued_transfer(spi, message, false);
		spin_unlock_irqrestore(&master->bus_lock_spinlock, flags);
	} else {
		status = spi_async_locked(spi, message);
	}

	if (status == 0) {
		/* Run the queue here rather than wait for the pump thread. */
		if (master->transfer == spi_queued_transfer) {
			SPI_STATS_BOTH(master, spi, spi_sync_immediate);
			__spi_pump_messages(master, false);
		}
		wait_for_completion(&done);
		status = message->status;
	}
	message->context = nullptr;
	return status;
}

/* ---- message records and replaced transfers ---- */

struct spi_res {
	struct list_head entry;
	spi_res_release_t release;
	alignas(8) unsigned long long data[];
};

struct spi_res *res_of(void *data)
{
	return container_of(static_cast<unsigned long long *>(data), struct spi_res, data[0]);
}

void __spi_replace_transfers_release(struct spi_master *master, struct spi_message *msg, void *res)
{
	auto *rxfer = static_cast<struct spi_replaced_transfers *>(res);
	if (rxfer->release)
		rxfer->release(master, msg, res);
	list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
	for (size_t i = 0; i < rxfer->inserted; i++)
		list_del(&rxfer->inserted_transfers[i].transfer_list);
}

int __spi_split_transfer_maxsize(struct spi_master *master, struct spi_message *msg, struct spi_transfer **xferp,
				 size_t maxsize, gfp_t gfp)
{
	struct spi_transfer *xfer = *xferp;
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("spi_transfer of length %i exceed max length of %zu - needed to split transfers\n",
			(int)xfer->len, maxsize);
	}
	size_t count = DIV_ROUND_UP(xfer->len, maxsize);
	struct spi_replaced_transfers *srt = spi_replace_transfers(msg, xfer, 1, count, nullptr, 0, gfp);
	if (IS_ERR(srt))
		return (int)PTR_ERR(srt);
	xfer = srt->inserted_transfers;

	/* The first keeps the buffers; each next one starts maxsize further on. */
	xfer[0].len = (unsigned int)min(maxsize, (size_t)xfer[0].len);
	for (size_t i = 1, offset = maxsize; i < srt->inserted; offset += maxsize, i++) {
		if (xfer[i].rx_buf)
			xfer[i].rx_buf = static_cast<u8 *>(xfer[i].rx_buf) + offset;
		if (xfer[i].rx_dma)
			xfer[i].rx_dma += offset;
		if (xfer[i].tx_buf)
			xfer[i].tx_buf = static_cast<const u8 *>(xfer[i].tx_buf) + offset;
		if (xfer[i].tx_dma)
			xfer[i].tx_dma += offset;
		xfer[i].len = (unsigned int)min(maxsize, (size_t)xfer[i].len - offset);
	}
	*xferp = &xfer[count - 1];
	SPI_STATS_BOTH(master, msg->spi, transfers_split_maxsize);
	return 0;
}

int __init spi_init(void)
{
	buf = static_cast<u8 *>(kmalloc(SPI_BUFSIZ, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	StatFiles<true>::fill();
	StatFiles<false>::fill();
	int status = bus_register(&spi_bus_type);
	if (status < 0)
		goto err1;
	status = class_register(&spi_master_class);
	if (status < 0)
		goto err2;
	return 0;
err2:
	bus_unregister(&spi_bus_type);
err1:
	kfree(buf);
	buf = nullptr;
	return status;
}

} // namespace

postcore_initcall(spi_init);

extern "C" {

struct bus_type spi_bus_type = {
	.name = "spi",
	.dev_groups = spi_dev_groups,
	.match = spi_match_device,
	.uevent = spi_uevent,
};
EXPORT_SYMBOL_GPL(spi_bus_type);

int __spi_register_driver(struct module *owner, struct spi_driver *sdrv)
{
	sdrv->driver.owner = owner;
	sdrv->driver.bus = &spi_bus_type;
	if (sdrv->probe)
		sdrv->driver.probe = spi_drv_probe;
	if (sdrv->remove)
		sdrv->driver.remove = spi_drv_remove;
	if (sdrv->shutdown)
		sdrv->driver.shutdown = spi_drv_shutdown;
	return driver_register(&sdrv->driver);
}
EXPORT_SYMBOL_GPL(__spi_register_driver);

const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev)
{
	const struct spi_driver *sdrv = to_spi_driver(sdev->dev.driver);
	return spi_match_id(sdrv->id_table, sdev);
}
EXPORT_SYMBOL_GPL(spi_get_device_id);

struct spi_device *spi_alloc_device(struct spi_master *master)
{
	if (!spi_master_get(master))
		return nullptr;
	auto *spi = static_cast<struct spi_device *>(kzalloc(sizeof(struct spi_device), GFP_KERNEL));
	if (!spi) {
		spi_master_put(master);
		return nullptr;
	}
	spi->master = master;
	spi->dev.parent = &master->dev;
	spi->dev.bus = &spi_bus_type;
	spi->dev.release = spidev_release;
	spi->cs_gpio = -2;
	spin_lock_init(&spi->statistics.lock);
	device_initialize(&spi->dev);
	return spi;
}
EXPORT_SYMBOL_GPL(spi_alloc_device);

int spi_setup(struct spi_device *spi)
{
	if (((spi->mode & SPI_TX_DUAL) && (spi->mode & SPI_TX_QUAD)) ||
	    ((spi->mode & SPI_RX_DUAL) && (spi->mode & SPI_RX_QUAD))) {
		dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
		return -EINVAL;
	}
	if ((spi->mode & SPI_3WIRE) && (spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD)))
		return -EINVAL;

	unsigned int bad_bits = spi->mode & ~spi->master->mode_bits;
	unsigned int ugly_bits = bad_bits & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD);
	if (ugly_bits) {
		dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", ugly_bits);
		spi->mode = (u16)(spi->mode & ~ugly_bits);
		bad_bits &= ~ugly_bits;
	}
	if (bad_bits) {
		dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad_bits);
		return -EINVAL;
	}

	if (!spi->bits_per_word)
		spi->bits_per_word = 8;
	int status = __spi_validate_bits_per_word(spi->master, spi->bits_per_word);
	if (status)
		return status;
	if (!spi->max_speed_hz)
		spi->max_speed_hz = spi->master->max_speed_hz;
	if (spi->master->setup)
		status = spi->master->setup(spi);
	spi_set_cs(spi, false);

	dev_dbg(&spi->dev, "setup mode %d, %s%s%s%s%u bits/w, %u Hz max --> %d\n",
		(int)(spi->mode & (SPI_CPOL | SPI_CPHA)), (spi->mode & SPI_CS_HIGH) ? "cs_high, " : "",
		(spi->mode & SPI_LSB_FIRST) ? "lsb, " : "", (spi->mode & SPI_3WIRE) ? "3wire, " : "",
		(spi->mode & SPI_LOOP) ? "loopback, " : "", spi->bits_per_word, spi->max_speed_hz, status);
	return status;
}
EXPORT_SYMBOL_GPL(spi_setup);

int spi_add_device(struct spi_device *spi)
{
	struct spi_master *master = spi->master;
	struct device *dev = master->dev.parent;

	if (spi->chip_select >= master->num_chipselect) {
		dev_err(dev, "cs%d >= max %d\n", spi->chip_select, master->num_chipselect);
		return -EINVAL;
	}
	dev_set_name(&spi->dev, "%s.%u", dev_name(&spi->master->dev), spi->chip_select);

	mutex_lock(&spi_add_lock);
	int status = bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_dev_check);
	if (status) {
		dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
		goto done;
	}
	if (master->cs_gpios)
		spi->cs_gpio = master->cs_gpios[spi->chip_select];

	status = spi_setup(spi);
	if (status < 0) {
		dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
		goto done;
	}
	status = device_add(&spi->dev);
	if (status < 0)
		dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
	else
		dev_dbg(dev, "registered child %s\n", dev_name(&spi->dev));
done:
	mutex_unlock(&spi_add_lock);
	return status;
}
EXPORT_SYMBOL_GPL(spi_add_device);

struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip)
{
	struct spi_device *proxy = spi_alloc_device(master);
	if (!proxy)
		return nullptr;

	WARN_ON(strlen(chip->modalias) >= sizeof(proxy->modalias));
	/* A slave's chip select is a byte: a larger one must not wrap onto a small select. */
	if (chip->chip_select > U8_MAX) {
		dev_err(master->dev.parent, "cs%d >= max %d\n", chip->chip_select,
			min((int)master->num_chipselect, U8_MAX + 1));
		spi_dev_put(proxy);
		return nullptr;
	}
	proxy->chip_select = (u8)chip->chip_select;
	proxy->max_speed_hz = chip->max_speed_hz;
	proxy->mode = chip->mode;
	proxy->irq = chip->irq;
	strscpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias));
	proxy->dev.platform_data = const_cast<void *>(chip->platform_data);
	proxy->controller_data = chip->controller_data;
	proxy->controller_state = nullptr;

	if (spi_add_device(proxy) < 0) {
		spi_dev_put(proxy);
		return nullptr;
	}
	return proxy;
}
EXPORT_SYMBOL_GPL(spi_new_device);

void spi_unregister_device(struct spi_device *spi)
{
	if (spi)
		device_unregister(&spi->dev);
}
EXPORT_SYMBOL_GPL(spi_unregister_device);

int spi_register_board_info(struct spi_board_info const *info, unsigned int n)
{
	if (!n)
		return -EINVAL;
	auto *bi = static_cast<struct boardinfo *>(kcalloc(n, sizeof(struct boardinfo), GFP_KERNEL));
	if (!bi)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++, bi++, info++) {
		struct spi_master *master;
		bi->board_info = *info;
		mutex_lock(&board_lock);
		list_add_tail(&bi->list, &board_list);
		list_for_each_entry(master, &spi_master_list, list)
			spi_match_master_to_boardinfo(master, &bi->board_info);
		mutex_unlock(&board_lock);
	}
	return 0;
}

struct spi_master *spi_alloc_master(struct device *dev, unsigned int size)
{
	if (!dev)
		return nullptr;
	auto *master = static_cast<struct spi_master *>(kzalloc(size + sizeof(struct spi_master), GFP_KERNEL));
	if (!master)
		return nullptr;
	device_initialize(&master->dev);
	master->bus_num = -1;
	master->num_chipselect = 1;
	master->dev.class_ = &spi_master_class;
	master->dev.parent = dev;
	pm_suspend_ignore_children(&master->dev, true);
	dev_set_drvdata(&master->dev, &master[1]);
	return master;
}
EXPORT_SYMBOL_GPL(spi_alloc_master);

int spi_register_master(struct spi_master *master)
{
	struct device *dev = master->dev.parent;
	struct boardinfo *bi;
	bool dynamic = false;

	if (!dev)
		return -ENODEV;
	if (master->num_chipselect == 0)
		return -EINVAL;
	if (master->bus_num < 0) {
		master->bus_num = (s16)atomic_dec_return(&dyn_bus_id);
		dynamic = true;
	}

	INIT_LIST_HEAD(&master->queue);
	spin_lock_init(&master->queue_lock);
	spin_lock_init(&master->bus_lock_spinlock);
	mutex_init(&master->bus_lock_mutex);
	mutex_init(&master->io_mutex);
	master->bus_lock_flag = false;
	init_completion(&master->xfer_completion);
	if (!master->max_dma_len)
		master->max_dma_len = INT_MAX;

	dev_set_name(&master->dev, "spi%u", master->bus_num);
	int status = device_add(&master->dev);
	if (status < 0)
		return status;
	dev_dbg(dev, "registered master %s%s\n", dev_name(&master->dev), dynamic ? " (dynamic)" : "");

	if (master->transfer) {
		dev_info(dev, "master is unqueued, this is deprecated\n");
	} else {
		status = spi_master_initialize_queue(master);
		if (status) {
			device_del(&master->dev);
			return status;
		}
	}

	spin_lock_init(&master->statistics.lock);
	mutex_lock(&board_lock);
	list_add_tail(&master->list, &spi_master_list);
	list_for_each_entry(bi, &board_list, list)
		spi_match_master_to_boardinfo(master, &bi->board_info);
	mutex_unlock(&board_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(spi_register_master);

int devm_spi_register_master(struct device *dev, struct spi_master *master)
{
	auto **ptr = static_cast<struct spi_master **>(
		devres_alloc(devm_spi_unregister, sizeof(struct spi_master *), GFP_KERNEL));
	if (!ptr)
		return -ENOMEM;
	int ret = spi_register_master(master);
	if (!ret) {
		*ptr = master;
		devres_add(dev, ptr);
	} else {
		devres_free(ptr);
	}
	return ret;
}
EXPORT_SYMBOL_GPL(devm_spi_register_master);

void spi_unregister_master(struct spi_master *master)
{
	if (master->queued && spi_destroy_queue(master))
		dev_err(&master->dev, "queue remove failed\n");
	mutex_lock(&board_lock);
	list_del(&master->list);
	mutex_unlock(&board_lock);
	device_for_each_child(&master->dev, nullptr, __unregister);
	device_unregister(&master->dev);
}
EXPORT_SYMBOL_GPL(spi_unregister_master);

int spi_master_suspend(struct spi_master *master)
{
	if (!master->queued)
		return 0;
	int ret = spi_stop_queue(master);
	if (ret)
		dev_err(&master->dev, "queue stop failed\n");
	return ret;
}
EXPORT_SYMBOL_GPL(spi_master_suspend);

int spi_master_resume(struct spi_master *master)
{
	if (!master->queued)
		return 0;
	int ret = spi_start_queue(master);
	if (ret)
		dev_err(&master->dev, "queue restart failed\n");
	return ret;
}
EXPORT_SYMBOL_GPL(spi_master_resume);

struct spi_master *spi_busnum_to_master(u16 bus_num)
{
	struct device *dev = class_find_device(&spi_master_class, nullptr, &bus_num, __spi_master_match);
	return dev ? container_of(dev, struct spi_master, dev) : nullptr;
}
EXPORT_SYMBOL_GPL(spi_busnum_to_master);

struct spi_message *spi_get_next_queued_message(struct spi_master *master)
{
	unsigned long flags;
	spin_lock_irqsave(&master->queue_lock, flags);
	struct spi_message *next = list_first_entry_or_null(&master->queue, struct spi_message, queue);
	spin_unlock_irqrestore(&master->queue_lock, flags);
	return next;
}
EXPORT_SYMBOL_GPL(spi_get_next_queued_message);

void spi_finalize_current_message(struct spi_master *master)
{
	unsigned long flags;

	spin_lock_irqsave(&master->queue_lock, flags);
	struct spi_message *mesg = master->cur_msg;
	spin_unlock_irqrestore(&master->queue_lock, flags);

	spi_unmap_msg(master, mesg);
	/*
	 * Only now, after the unmapping: transfers split when the message was
	 * prepared are the ones that were mapped, and releasing the resources
	 * puts the original ones back. Every way a message ends comes here.
	 */
	spi_res_release(master, mesg);
	if (master->cur_msg_prepared && master->unprepare_message) {
		int ret = master->unprepare_message(master, mesg);
		if (ret)
			dev_err(&master->dev, "failed to unprepare message: %d\n", ret);
	}

	spin_lock_irqsave(&master->queue_lock, flags);
	master->cur_msg = nullptr;
	master->cur_msg_prepared = false;
	kthread_queue_work(master->kworker, &master->pump_messages);
	spin_unlock_irqrestore(&master->queue_lock, flags);

	trace_spi_message_done(mesg);
	mesg->state = nullptr;
	if (mesg->complete)
		mesg->complete(mesg->context);
}
EXPORT_SYMBOL_GPL(spi_finalize_current_message);

void spi_finalize_current_transfer(struct spi_master *master)
{
	complete(&master->xfer_completion);
}
EXPORT_SYMBOL_GPL(spi_finalize_current_transfer);

void spi_statistics_add_transfer_stats(struct spi_statistics *stats, struct spi_transfer *xfer,
				       struct spi_master *master)
{
	unsigned long flags;
	int l2len = min(fls(xfer->len), SPI_STATISTICS_HISTO_SIZE) - 1;
	if (l2len < 0)
		l2len = 0;
	spin_lock_irqsave(&stats->lock, flags);
	stats->transfers++;
	stats->transfer_bytes_histo[l2len]++;
	stats->bytes += xfer->len;
	if (xfer->tx_buf && xfer->tx_buf != master->dummy_tx)
		stats->bytes_tx += xfer->len;
	if (xfer->rx_buf && xfer->rx_buf != master->dummy_rx)
		stats->bytes_rx += xfer->len;
	spin_unlock_irqrestore(&stats->lock, flags);
}
EXPORT_SYMBOL_GPL(spi_statistics_add_transfer_stats);

void *spi_res_alloc(struct spi_device *, spi_res_release_t release, size_t size, gfp_t gfp)
{
	auto *sres = static_cast<struct spi_res *>(kzalloc(sizeof(struct spi_res) + size, gfp));
	if (!sres)
		return nullptr;
	INIT_LIST_HEAD(&sres->entry);
	sres->release = release;
	return sres->data;
}
EXPORT_SYMBOL_GPL(spi_res_alloc);

void spi_res_free(void *res)
{
	if (!res)
		return;
	struct spi_res *sres = res_of(res);
	WARN_ON(!list_empty(&sres->entry));
	kfree(sres);
}
EXPORT_SYMBOL_GPL(spi_res_free);

void spi_res_add(struct spi_message *message, void *res)
{
	struct spi_res *sres = res_of(res);
	WARN_ON(!list_empty(&sres->entry));
	list_add_tail(&sres->entry, &message->resources);
}
EXPORT_SYMBOL_GPL(spi_res_add);

void spi_res_release(struct spi_master *master, struct spi_message *message)
{
	while (!list_empty(&message->resources)) {
		struct spi_res *res = list_last_entry(&message->resources, struct spi_res, entry);
		if (res->release)
			res->release(master, message, res->data);
		list_del(&res->entry);
		kfree(res);
	}
}
EXPORT_SYMBOL_GPL(spi_res_release);

struct spi_replaced_transfers *spi_replace_transfers(struct spi_message *msg, struct spi_transfer *xfer_first,
						     size_t remove, size_t insert, spi_res_release_t release,
						     size_t extradatasize, gfp_t gfp)
{
	auto *rxfer = static_cast<struct spi_replaced_transfers *>(
		spi_res_alloc(msg->spi, __spi_replace_transfers_release,
			      sizeof(struct spi_replaced_transfers) + insert * sizeof(struct spi_transfer) +
				      extradatasize,
			      gfp));
	if (!rxfer)
		return static_cast<struct spi_replaced_transfers *>(ERR_PTR(-ENOMEM));
	rxfer->release = release;
	if (extradatasize)
		rxfer->extradata = &rxfer->inserted_transfers[insert];
	INIT_LIST_HEAD(&rxfer->replaced_transfers);
	rxfer->replaced_after = xfer_first->transfer_list.prev;

	for (size_t i = 0; i < remove; i++) {
		if (rxfer->replaced_after->next == &msg->transfers) {
			dev_err(&msg->spi->dev, "requested to remove more spi_transfers than are available\n");
			list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
			spi_res_free(rxfer);
			return static_cast<struct spi_replaced_transfers *>(ERR_PTR(-EINVAL));
		}
		list_move_tail(rxfer->replaced_after->next, &rxfer->replaced_transfers);
	}

	/* Copies of the first replaced transfer, linked in order where the replaced ones were. */
	for (size_t i = 0; i < insert; i++) {
		struct spi_transfer *xfer = &rxfer->inserted_transfers[insert - 1 - i];
		memcpy(xfer, list_first_entry(&rxfer->replaced_transfers, struct spi_transfer, transfer_list),
		       sizeof(*xfer));
		list_add(&xfer->transfer_list, rxfer->replaced_after);
		if (i) {
			xfer->cs_change = 0;
			xfer->delay_usecs = 0;
		}
	}
	rxfer->inserted = insert;
	spi_res_add(msg, rxfer);
	return rxfer;
}
EXPORT_SYMBOL_GPL(spi_replace_transfers);

int spi_split_transfers_maxsize(struct spi_master *master, struct spi_message *msg, size_t maxsize, gfp_t gfp)
{
	struct spi_transfer *xfer;
	list_for_each_entry(xfer, &msg->transfers, transfer_list) {
		if (xfer->len > maxsize) {
			int ret = __spi_split_transfer_maxsize(master, msg, &xfer, maxsize, gfp);
			if (ret)
				return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(spi_split_transfers_maxsize);

int spi_async(struct spi_device *spi, struct spi_message *message)
{
	return validated_async(spi, message, true);
}
EXPORT_SYMBOL_GPL(spi_async);

int spi_async_locked(struct spi_device *spi, struct spi_message *message)
{
	return validated_async(spi, message, false);
}
EXPORT_SYMBOL_GPL(spi_async_locked);

int spi_sync(struct spi_device *spi, struct spi_message *message)
{
	mutex_lock(&spi->master->bus_lock_mutex);
	int ret = __spi_sync(spi, message);
	mutex_unlock(&spi->master->bus_lock_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(spi_sync);

int spi_sync_locked(struct spi_device *spi, struct spi_message *message)
{
	return __spi_sync(spi, message);
}
EXPORT_SYMBOL_GPL(spi_sync_locked);

int spi_bus_lock(struct spi_master *master)
{
	unsigned long flags;
	mutex_lock(&master->bus_lock_mutex);
	spin_lock_irqsave(&master->bus_lock_spinlock, flags);
	master->bus_lock_flag = true;
	spin_unlock_irqrestore(&master->bus_lock_spinlock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(spi_bus_lock);

int spi_bus_unlock(struct spi_master *master)
{
	master->bus_lock_flag = false;
	mutex_unlock(&master->bus_lock_mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(spi_bus_unlock);

int spi_flash_read(struct spi_device *spi, struct spi_flash_read_message *msg)
{
	struct spi_master *master = spi->master;
	struct device *rx_dev = nullptr;
	int ret;

	if ((msg->opcode_nbits == SPI_NBITS_DUAL || msg->addr_nbits == SPI_NBITS_DUAL) &&
	    !(spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD)))
		return -EINVAL;
	if ((msg->opcode_nbits == SPI_NBITS_QUAD || msg->addr_nbits == SPI_NBITS_QUAD) && !(spi->mode & SPI_TX_QUAD))
		return -EINVAL;
	if (msg->data_nbits == SPI_NBITS_DUAL && !(spi->mode & (SPI_RX_DUAL | SPI_RX_QUAD)))
		return -EINVAL;
	if (msg->data_nbits == SPI_NBITS_QUAD && !(spi->mode & SPI_RX_QUAD))
		return -EINVAL;

	if (master->auto_runtime_pm) {
		ret = pm_runtime_get_sync(master->dev.parent);
		if (ret < 0) {
			dev_err(&master->dev, "Failed to power device: %d\n", ret);
			/* The usage count was raised all the same. */
			pm_runtime_put_noidle(master->dev.parent);
			return ret;
		}
	}
	mutex_lock(&master->bus_lock_mutex);
	mutex_lock(&master->io_mutex);
	if (master->dma_rx) {
		rx_dev = master->dma_rx->device->dev;
		ret = spi_map_buf(master, rx_dev, &msg->rx_sg, msg->buf, msg->len, DMA_FROM_DEVICE);
		if (!ret)
			msg->cur_msg_mapped = true;
	}
	ret = master->spi_flash_read(spi, msg);
	if (msg->cur_msg_mapped)
		spi_unmap_buf(master, rx_dev, &msg->rx_sg, DMA_FROM_DEVICE);
	mutex_unlock(&master->io_mutex);
	mutex_unlock(&master->bus_lock_mutex);
	if (master->auto_runtime_pm)
		pm_runtime_put(master->dev.parent);
	return ret;
}
EXPORT_SYMBOL_GPL(spi_flash_read);

int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned int n_tx, void *rxbuf,
			unsigned int n_rx)
{
	struct spi_message message;
	struct spi_transfer x[2] = {};
	u8 *local_buf;

	/* One message counts its bytes in 32 bits. */
	if (n_rx > UINT_MAX - n_tx)
		return -EINVAL;
	/* The static buffer when it is free and large enough; never waited for. */
	if ((n_tx + n_rx) > SPI_BUFSIZ || !mutex_trylock(&write_then_read_lock)) {
		local_buf = static_cast<u8 *>(kmalloc(max(SPI_BUFSIZ, (size_t)(n_tx + n_rx)), GFP_KERNEL | GFP_DMA));
		if (!local_buf)
			return -ENOMEM;
	} else {
		local_buf = buf;
	}

	spi_message_init(&message);
	if (n_tx) {
		x[0].len = n_tx;
		spi_message_add_tail(&x[0], &message);
	}
	if (n_rx) {
		x[1].len = n_rx;
		spi_message_add_tail(&x[1], &message);
	}
	memcpy(local_buf, txbuf, n_tx);
	x[0].tx_buf = local_buf;
	x[1].rx_buf = local_buf + n_tx;

	int status = spi_sync(spi, &message);
	if (status == 0)
		memcpy(rxbuf, x[1].rx_buf, n_rx);

	if (x[0].tx_buf == buf)
		mutex_unlock(&write_then_read_lock);
	else
		kfree(local_buf);
	return status;
}
EXPORT_SYMBOL_GPL(spi_write_then_read);

} // extern "C"
