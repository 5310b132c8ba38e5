/*
 * SPI devices and messages as register maps reach them.
 *
 * STAND-IN until the SPI core exists: a controller is one routine that
 * takes a message and reports its end through the message's completion
 * routine (at once or later); spi_sync, spi_async and spi_write_then_read
 * sit on it (drivers/spi/spi_core_standin.cpp). No bus, no drivers, no
 * queueing or chip-select handling.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/device.h>

struct spi_device;

struct spi_transfer {
	const void *tx_buf;
	void *rx_buf;
	unsigned int len;
	struct list_head transfer_list;
};

struct spi_message {
	struct list_head transfers;
	struct spi_device *spi;
	void (*complete)(void *context);
	void *context;
	unsigned int actual_length;
	int status;
};

struct spi_master {
	/* Starts the message: 0, or an error when it cannot; its end runs complete(). */
	int (*transfer)(struct spi_device *spi, struct spi_message *mesg);
};

struct spi_device {
	struct device dev;
	struct spi_master *master;
};

static inline void spi_message_init(struct spi_message *m)
{
	*m = {};
	INIT_LIST_HEAD(&m->transfers);
}

static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
	list_add_tail(&t->transfer_list, &m->transfers);
}

extern "C" {
int spi_async(struct spi_device *spi, struct spi_message *message);
int spi_sync(struct spi_device *spi, struct spi_message *message);
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned int n_tx, void *rxbuf,
			unsigned int n_rx);
}
