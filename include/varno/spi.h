/*
 * The SPI bus: controllers ("spi_master", devices "spi%u"), the slaves on
 * their chip selects (bus "spi", named "spiB.C"), the drivers that bind to
 * slaves by name, and messages of transfers, queued per controller and run
 * one at a time by its message pump or in a synchronous caller's context.
 */
#pragma once
#include <varno/types.h>
#include <varno/completion.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/module.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/scatterlist.h>

struct spi_device;
struct spi_master;
struct module;

/* Mode bits of a slave (and what a controller supports). */
#define SPI_CPHA	0x01
#define SPI_CPOL	0x02
#define SPI_MODE_0	(0 | 0)
#define SPI_MODE_1	(0 | SPI_CPHA)
#define SPI_MODE_2	(SPI_CPOL | 0)
#define SPI_MODE_3	(SPI_CPOL | SPI_CPHA)
#define SPI_CS_HIGH	0x04
#define SPI_LSB_FIRST	0x08
#define SPI_3WIRE	0x10
#define SPI_LOOP	0x20
#define SPI_NO_CS	0x40
#define SPI_READY	0x80
#define SPI_TX_DUAL	0x100
#define SPI_TX_QUAD	0x200
#define SPI_RX_DUAL	0x400
#define SPI_RX_QUAD	0x800

/* Controller flags. */
#define SPI_MASTER_HALF_DUPLEX	0x01
#define SPI_MASTER_NO_RX	0x02
#define SPI_MASTER_NO_TX	0x04
#define SPI_MASTER_MUST_RX	0x08
#define SPI_MASTER_MUST_TX	0x10

#define SPI_NAME_SIZE		32
#define SPI_NBITS_SINGLE	0x01
#define SPI_NBITS_DUAL		0x02
#define SPI_NBITS_QUAD		0x04
#define SPI_BPW_MASK(bits)	(1U << ((bits) - 1))

#define SPI_STATISTICS_HISTO_SIZE 17

/* What a controller and each slave have done; every read and update under lock. */
struct spi_statistics {
	spinlock_t lock;
	unsigned long messages;
	unsigned long transfers;
	unsigned long errors;
	unsigned long timedout;
	unsigned long spi_sync;
	unsigned long spi_sync_immediate;
	unsigned long spi_async;
	u64 bytes;
	u64 bytes_rx;
	u64 bytes_tx;
	unsigned long transfer_bytes_histo[SPI_STATISTICS_HISTO_SIZE];
	unsigned long transfers_split_maxsize;
};

#define SPI_STATISTICS_INCREMENT_FIELD(stats, field)                                               \
	do {                                                                                       \
		unsigned long __flags;                                                             \
		spin_lock_irqsave(&(stats)->lock, __flags);                                        \
		(stats)->field++;                                                                  \
		spin_unlock_irqrestore(&(stats)->lock, __flags);                                   \
	} while (0)

struct dma_chan;

/* One read of a flash chip through the controller's fast path. */
struct spi_flash_read_message {
	void *buf;
	loff_t from;
	size_t len;
	size_t retlen;
	u8 read_opcode;
	u8 addr_width;
	u8 dummy_bytes;
	u8 opcode_nbits;
	u8 addr_nbits;
	u8 data_nbits;
	struct sg_table rx_sg;
	bool cur_msg_mapped;
};

struct spi_transfer {
	const void *tx_buf;
	void *rx_buf;
	unsigned int len;
	u64 tx_dma;
	u64 rx_dma;
	/* Filled by the core's DMA mapping for controllers that can_dma. */
	struct sg_table tx_sg;
	struct sg_table rx_sg;
	unsigned int cs_change : 1;
	unsigned int tx_nbits : 3;
	unsigned int rx_nbits : 3;
	u8 bits_per_word;
	u16 delay_usecs;
	u32 speed_hz;
	struct list_head transfer_list;
};

struct spi_message {
	struct list_head transfers;
	struct spi_device *spi;
	unsigned int is_dma_mapped : 1;
	void (*complete)(void *context);
	void *context;
	unsigned int frame_length;
	unsigned int actual_length;
	int status;
	struct list_head queue;
	void *state;
	struct list_head resources;
};

struct spi_device {
	struct device dev;
	struct spi_master *master;
	u32 max_speed_hz;
	u8 chip_select;
	u8 bits_per_word;
	u16 mode;
	int irq;
	void *controller_state;
	void *controller_data;
	char modalias[SPI_NAME_SIZE];
	int cs_gpio; /* -2: none */
	struct spi_statistics statistics;
};

struct spi_master {
	struct device dev;
	struct list_head list;
	s16 bus_num;
	u16 num_chipselect;
	u16 dma_alignment;
	u16 mode_bits;
	u32 bits_per_word_mask;
	u32 min_speed_hz;
	u32 max_speed_hz;
	u16 flags;
	size_t (*max_transfer_size)(struct spi_device *spi);
	size_t (*max_message_size)(struct spi_device *spi);
	struct mutex io_mutex;
	spinlock_t bus_lock_spinlock;
	struct mutex bus_lock_mutex;
	bool bus_lock_flag;
	int (*setup)(struct spi_device *spi);
	/* Submits a message; the core's queue unless the driver brings its own (deprecated). */
	int (*transfer)(struct spi_device *spi, struct spi_message *mesg);
	void (*cleanup)(struct spi_device *spi);
	bool (*can_dma)(struct spi_master *master, struct spi_device *spi, struct spi_transfer *xfer);
	bool queued;
	struct kthread_worker *kworker;
	struct task_struct *kworker_task;
	struct kthread_work pump_messages;
	spinlock_t queue_lock;
	struct list_head queue;
	struct spi_message *cur_msg;
	bool idling;
	bool busy;
	bool running;
	bool rt;
	bool auto_runtime_pm;
	bool cur_msg_prepared;
	bool cur_msg_mapped;
	struct completion xfer_completion;
	size_t max_dma_len;
	/* DMA channels whose devices the buffers are mapped for (else the parent). */
	struct dma_chan *dma_tx;
	struct dma_chan *dma_rx;
	/* The controller's fast path for reading a flash chip. */
	int (*spi_flash_read)(struct spi_device *spi, struct spi_flash_read_message *msg);
	bool (*flash_read_supported)(struct spi_device *spi);
	int (*prepare_transfer_hardware)(struct spi_master *master);
	int (*transfer_one_message)(struct spi_master *master, struct spi_message *mesg);
	int (*unprepare_transfer_hardware)(struct spi_master *master);
	int (*prepare_message)(struct spi_master *master, struct spi_message *message);
	int (*unprepare_message)(struct spi_master *master, struct spi_message *message);
	void (*set_cs)(struct spi_device *spi, bool enable);
	/* 0: done; positive: running on, spi_finalize_current_transfer() ends it; negative: failed. */
	int (*transfer_one)(struct spi_master *master, struct spi_device *spi, struct spi_transfer *transfer);
	void (*handle_err)(struct spi_master *master, struct spi_message *message);
	int *cs_gpios;
	struct spi_statistics statistics;
	void *dummy_rx;
	void *dummy_tx;
	/* A firmware-described chip select to the master's own number, or a negative error. */
	int (*fw_translate_cs)(struct spi_master *master, unsigned cs);
};

struct spi_device_id {
	char name[SPI_NAME_SIZE];
	unsigned long driver_data;
};

struct spi_driver {
	const struct spi_device_id *id_table;
	int (*probe)(struct spi_device *spi);
	int (*remove)(struct spi_device *spi);
	void (*shutdown)(struct spi_device *spi);
	struct device_driver driver;
};

struct spi_board_info {
	char modalias[SPI_NAME_SIZE];
	const void *platform_data;
	void *controller_data;
	int irq;
	u32 max_speed_hz;
	u16 bus_num;
	u16 chip_select;
	u16 mode;
};

static inline struct spi_device *to_spi_device(struct device *dev)
{
	return container_of(dev, struct spi_device, dev);
}

static inline struct spi_driver *to_spi_driver(struct device_driver *drv)
{
	return drv ? container_of(drv, struct spi_driver, driver) : nullptr;
}

static inline void *spi_master_get_devdata(struct spi_master *master)
{
	return dev_get_drvdata(&master->dev);
}

static inline struct spi_master *spi_master_get(struct spi_master *master)
{
	if (!master || !get_device(&master->dev))
		return nullptr;
	return master;
}

static inline void spi_master_put(struct spi_master *master)
{
	if (master)
		put_device(&master->dev);
}

static inline void spi_dev_put(struct spi_device *spi)
{
	if (spi)
		put_device(&spi->dev);
}

static inline void spi_message_init(struct spi_message *m)
{
	*m = {};
	INIT_LIST_HEAD(&m->transfers);
	INIT_LIST_HEAD(&m->resources);
}

/* A record released with its message: release (master, message, data) runs first, newest first. */
typedef void (*spi_res_release_t)(struct spi_master *master, struct spi_message *msg, void *res);

/* The record of replaced transfers: they come back when the message's records are released. */
struct spi_replaced_transfers {
	spi_res_release_t release;
	void *extradata;
	struct list_head replaced_transfers;
	struct list_head *replaced_after;
	size_t inserted;
	struct spi_transfer inserted_transfers[];
};

static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
	list_add_tail(&t->transfer_list, &m->transfers);
}

extern "C" {
extern struct bus_type spi_bus_type;

struct spi_master *spi_alloc_master(struct device *dev, unsigned int size);
int spi_register_master(struct spi_master *master);
int devm_spi_register_master(struct device *dev, struct spi_master *master);
void spi_unregister_master(struct spi_master *master);
struct spi_master *spi_busnum_to_master(u16 busnum);
int spi_master_suspend(struct spi_master *master);
int spi_master_resume(struct spi_master *master);

struct spi_device *spi_alloc_device(struct spi_master *master);
int spi_add_device(struct spi_device *spi);
struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip);
void spi_unregister_device(struct spi_device *spi);
int spi_register_board_info(struct spi_board_info const *info, unsigned int n);
int spi_setup(struct spi_device *spi);

int __spi_register_driver(struct module *owner, struct spi_driver *sdrv);
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev);

int spi_sync(struct spi_device *spi, struct spi_message *message);
int spi_sync_locked(struct spi_device *spi, struct spi_message *message);
int spi_async(struct spi_device *spi, struct spi_message *message);
int spi_async_locked(struct spi_device *spi, struct spi_message *message);
int spi_bus_lock(struct spi_master *master);
int spi_bus_unlock(struct spi_master *master);
int spi_flash_read(struct spi_device *spi, struct spi_flash_read_message *msg);
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned int n_tx, void *rxbuf,
			unsigned int n_rx);
void spi_finalize_current_message(struct spi_master *master);
void spi_finalize_current_transfer(struct spi_master *master);
struct spi_message *spi_get_next_queued_message(struct spi_master *master);

void spi_statistics_add_transfer_stats(struct spi_statistics *stats, struct spi_transfer *xfer,
				       struct spi_master *master);
void *spi_res_alloc(struct spi_device *spi, spi_res_release_t release, size_t size, gfp_t gfp);
void spi_res_add(struct spi_message *message, void *res);
void spi_res_free(void *res);
void spi_res_release(struct spi_master *master, struct spi_message *message);
struct spi_replaced_transfers *spi_replace_transfers(struct spi_message *msg, struct spi_transfer *xfer_first,
						     size_t remove, size_t insert, spi_res_release_t release,
						     size_t extradatasize, gfp_t gfp);
int spi_split_transfers_maxsize(struct spi_master *master, struct spi_message *msg, size_t maxsize, gfp_t gfp);
}

static inline void spi_unregister_driver(struct spi_driver *sdrv)
{
	if (sdrv)
		driver_unregister(&sdrv->driver);
}

#define spi_register_driver(driver) __spi_register_driver(THIS_MODULE, driver)
