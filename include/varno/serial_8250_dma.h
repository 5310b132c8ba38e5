/*
 * DMA for 8250-family ports: the record a glue driver hands its port before
 * registration, and the transfer operations the port driver calls
 * (drivers/tty/serial/8250/8250_dma.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/dmaengine.h>

struct uart_8250_port;

struct uart_8250_dma {
	int (*tx_dma)(struct uart_8250_port *p); /* default serial8250_tx_dma */
	int (*rx_dma)(struct uart_8250_port *p); /* default serial8250_rx_dma */

	/* From the glue: a filter for when the port's device has no named channels. */
	dma_filter_fn fn;
	void *rx_param;
	void *tx_param;

	struct dma_slave_config rxconf;
	struct dma_slave_config txconf;

	struct dma_chan *rxchan;
	struct dma_chan *txchan;

	/* From the glue: bus address of the data register; 0 means the port's mapbase. */
	phys_addr_t rx_dma_addr;
	phys_addr_t tx_dma_addr;

	dma_addr_t rx_addr; /* the receive buffer */
	dma_addr_t tx_addr; /* the mapped transmit ring */

	dma_cookie_t rx_cookie;
	dma_cookie_t tx_cookie;

	void *rx_buf;

	size_t rx_size; /* 0: 4096 */
	size_t tx_size; /* bytes of the running transmit transfer */

	unsigned char tx_running;
	unsigned char tx_err; /* the last transmit could not start: feed THR by program */
	unsigned char rx_running;
};

#ifdef __cplusplus
extern "C" {
#endif
int serial8250_tx_dma(struct uart_8250_port *p);
int serial8250_rx_dma(struct uart_8250_port *p);
void serial8250_rx_dma_flush(struct uart_8250_port *p);
int serial8250_request_dma(struct uart_8250_port *p);
void serial8250_release_dma(struct uart_8250_port *p);
#ifdef __cplusplus
}
#endif
