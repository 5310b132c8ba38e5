/*
 * STAND-IN: the 8250 DMA state until the DMA engine exists. Only the fields
 * the port driver touches are here; the DMA code replaces this header with
 * the full record and its channels.
 */
#pragma once
#include <varno/types.h>

struct uart_8250_port;

struct uart_8250_dma {
	int (*tx_dma)(struct uart_8250_port *p);   /* starts a transmit transfer */
	int (*rx_dma)(struct uart_8250_port *p);   /* starts a receive transfer */
	u8 tx_running;
	u8 tx_err;      /* the last transmit could not start: the interrupt path feeds THR */
	u8 rx_running;
};

#ifdef __cplusplus
extern "C" {
#endif

int serial8250_request_dma(struct uart_8250_port *p);
void serial8250_release_dma(struct uart_8250_port *p);
int serial8250_tx_dma(struct uart_8250_port *p);
int serial8250_rx_dma(struct uart_8250_port *p);
void serial8250_rx_dma_flush(struct uart_8250_port *p);

#ifdef __cplusplus
}
#endif
