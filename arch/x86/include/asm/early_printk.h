/* Consoles that work before any driver: a polled 16550 UART and the VGA text buffer. */
#pragma once

#include <varno/types.h>

struct console;

/* Legacy UART register offsets (in register units; memory-mapped UARTs space them 4 bytes apart). */
#define UART_TXR 0	/* transmit holding; divisor low byte while DLAB is set */
#define UART_IER 1	/* interrupt enable; divisor high byte while DLAB is set */
#define UART_FCR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_DLL 0
#define UART_DLH 1

#define UART_LCR_8N1  0x03
#define UART_LCR_DLAB 0x80
#define UART_MCR_DTR_RTS 0x03
#define UART_LSR_THRE 0x20	/* transmit holding register empty */

/* The UART clock divided by 16: the rate at divisor 1. */
#define EARLY_SERIAL_BASE_BAUD 115200
#define EARLY_SERIAL_DEFAULT_BAUD 9600

extern "C" {

extern struct console early_serial_console;
extern struct console early_vga_console;
extern unsigned long early_serial_base;
extern unsigned int (*serial_in)(unsigned long addr, int offset);
extern void (*serial_out)(unsigned long addr, int offset, int value);

unsigned int io_serial_in(unsigned long addr, int offset);
void io_serial_out(unsigned long addr, int offset, int value);
unsigned int mem32_serial_in(unsigned long addr, int offset);
void mem32_serial_out(unsigned long addr, int offset, int value);

void early_serial_hw_init(unsigned divisor);
void early_pci_serial_init(char *s);
void early_serial_init(char *s);
int early_serial_putc(unsigned char ch);
void early_serial_write(struct console *con, const char *s, unsigned n);
void early_vga_write(struct console *con, const char *str, unsigned n);
void early_console_register(struct console *con, int keep_early);
int setup_early_printk(char *buf);

}
