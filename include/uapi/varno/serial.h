/*
 * Serial lines as user programs see them: the port description of the
 * get/set serial-info requests, the RS-485 setting, the interrupt counters
 * and the UART type numbers.
 */
#ifndef _UAPI_VARNO_SERIAL_H
#define _UAPI_VARNO_SERIAL_H

/* Requests 0x541E (get) and 0x541F (set); 72 bytes on x86-64. */
struct serial_struct {
	int type;                       /* PORT_* */
	int line;
	unsigned int port;              /* low 32 bits of the I/O base */
	int irq;
	int flags;                      /* ASYNC_* */
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;                  /* input clock / 16 */
	unsigned short close_delay;     /* hundredths of a second */
	char io_type;                   /* SERIAL_IO_* */
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait;    /* hundredths of a second; ASYNC_CLOSING_WAIT_NONE */
	unsigned short closing_wait2;
	unsigned char *iomem_base;      /* carries the physical register address */
	unsigned short iomem_reg_shift;
	unsigned int port_high;         /* high 32 bits of the I/O base */
	unsigned long iomap_base;
};

#define ASYNC_CLOSING_WAIT_INF  0
#define ASYNC_CLOSING_WAIT_NONE 65535

/* io_type */
#define SERIAL_IO_PORT    0
#define SERIAL_IO_HUB6    1
#define SERIAL_IO_MEM     2
#define SERIAL_IO_MEM32   3
#define SERIAL_IO_AU      4
#define SERIAL_IO_TSI     5
#define SERIAL_IO_MEM32BE 6
#define SERIAL_IO_MEM16   7

/* UART types (`type`); the names are those the 8250 driver reports. */
#define PORT_UNKNOWN     0
#define PORT_8250        1
#define PORT_16450       2
#define PORT_16550       3
#define PORT_16550A      4
#define PORT_CIRRUS      5
#define PORT_16650       6
#define PORT_16650V2     7
#define PORT_16750       8
#define PORT_STARTECH    9
#define PORT_16C950      10
#define PORT_16654       11
#define PORT_16850       12
#define PORT_RSA         13
#define PORT_NS16550A    14
#define PORT_XSCALE      15
#define PORT_RM9000      16     /* no longer supported: an empty row */
#define PORT_OCTEON      17
#define PORT_AR7         18
#define PORT_U6_16550A   19
#define PORT_TEGRA       20
#define PORT_XR17D15X    21
#define PORT_LPC3220     22
#define PORT_8250_CIR    23
#define PORT_XR17V35X    24
#define PORT_BRCM_TRUMANAGE 25
#define PORT_ALTR_16550_F32  26
#define PORT_ALTR_16550_F64  27
#define PORT_ALTR_16550_F128 28
#define PORT_RT2880      29
#define PORT_16550A_FSL64 30
#define PORT_MAX_8250    30

/* flags of serial_struct (the same bits as the port's configuration flags). */
#define ASYNC_HUP_NOTIFY     0x0001
#define ASYNC_FOURPORT       0x0002
#define ASYNC_SAK            0x0004
#define ASYNC_SPD_HI         0x0010     /* 38400 means 57600 */
#define ASYNC_SPD_VHI        0x0020     /* 38400 means 115200 */
#define ASYNC_SKIP_TEST      0x0040
#define ASYNC_AUTO_IRQ       0x0080
#define ASYNC_HARDPPS_CD     0x0800
#define ASYNC_SPD_SHI        0x1000     /* 38400 means 230400 */
#define ASYNC_LOW_LATENCY    0x2000
#define ASYNC_BUGGY_UART     0x4000
#define ASYNC_MAGIC_MULTIPLIER 0x10000
#define ASYNC_SPD_CUST       (ASYNC_SPD_HI | ASYNC_SPD_VHI)          /* the custom divisor */
#define ASYNC_SPD_WARP       (ASYNC_SPD_HI | ASYNC_SPD_SHI)          /* 38400 means 460800 */
#define ASYNC_SPD_MASK       (ASYNC_SPD_HI | ASYNC_SPD_VHI | ASYNC_SPD_SHI)
#define ASYNC_FLAGS          0x7fff
#define ASYNC_USR_MASK       (ASYNC_SPD_MASK | ASYNC_LOW_LATENCY)

/* Request 0x5459 (get line status): the transmitter is empty. */
#define TIOCSER_TEMT 1

/* Requests 0x542E (get) and 0x542F (set); 32 bytes. */
struct serial_rs485 {
	unsigned int flags;
#define SER_RS485_ENABLED        (1U << 0)
#define SER_RS485_RTS_ON_SEND    (1U << 1)
#define SER_RS485_RTS_AFTER_SEND (1U << 2)
#define SER_RS485_RX_DURING_TX   (1U << 4)
	unsigned int delay_rts_before_send;     /* milliseconds */
	unsigned int delay_rts_after_send;      /* milliseconds */
	unsigned int padding[5];
};

/* Request 0x545D; 80 bytes. */
struct serial_icounter_struct {
	int cts, dsr, rng, dcd;
	int rx, tx;
	int frame, overrun, parity, brk;
	int buf_overrun;
	int reserved[9];
};

#endif
