/*
 * The SPI slave character devices (/dev/spidevB.C): mode words, the
 * transfer record of SPI_IOC_MESSAGE(n) and the ioctl numbers. The record
 * is 32 bytes with 64-bit buffer addresses, the same for 32-bit and 64-bit
 * programs.
 */
#ifndef _UAPI_VARNO_SPIDEV_H
#define _UAPI_VARNO_SPIDEV_H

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

#define SPI_IOC_MAGIC	'k'

struct spi_ioc_transfer {
	unsigned long long tx_buf;
	unsigned long long rx_buf;
	unsigned int len;
	unsigned int speed_hz;
	unsigned short delay_usecs;
	unsigned char bits_per_word;
	unsigned char cs_change;
	unsigned char tx_nbits;
	unsigned char rx_nbits;
	unsigned short pad;
};

/* The ioctl number's fields: number, type, size (14 bits) and direction. */
#define SPI_IOC_SIZEBITS	14
#define SPI_IOC_WRITE		1U
#define SPI_IOC_READ		2U
#define SPI_IOC_NR(cmd)		((cmd) & 0xffU)
#define SPI_IOC_TYPE(cmd)	(((cmd) >> 8) & 0xffU)
#define SPI_IOC_SIZE(cmd)	(((cmd) >> 16) & ((1U << SPI_IOC_SIZEBITS) - 1))
#define SPI_IOC_DIR(cmd)	((cmd) >> 30)
#define SPI_IOC(dir, nr, size) \
	(((dir) << 30) | ((unsigned int)(size) << 16) | ((unsigned int)SPI_IOC_MAGIC << 8) | (nr))

/* n transfers in one message; 0 when they would not fit the size field. */
#define SPI_MSGSIZE(n) \
	((((n) * sizeof(struct spi_ioc_transfer)) < (1U << SPI_IOC_SIZEBITS)) \
		 ? ((n) * sizeof(struct spi_ioc_transfer)) : 0)
#define SPI_IOC_MESSAGE(n)	SPI_IOC(SPI_IOC_WRITE, 0, SPI_MSGSIZE(n))

/* The low byte of the mode word; MODE32 the whole word. */
#define SPI_IOC_RD_MODE		SPI_IOC(SPI_IOC_READ, 1, 1)
#define SPI_IOC_WR_MODE		SPI_IOC(SPI_IOC_WRITE, 1, 1)
#define SPI_IOC_RD_LSB_FIRST	SPI_IOC(SPI_IOC_READ, 2, 1)
#define SPI_IOC_WR_LSB_FIRST	SPI_IOC(SPI_IOC_WRITE, 2, 1)
#define SPI_IOC_RD_BITS_PER_WORD SPI_IOC(SPI_IOC_READ, 3, 1)
#define SPI_IOC_WR_BITS_PER_WORD SPI_IOC(SPI_IOC_WRITE, 3, 1)
#define SPI_IOC_RD_MAX_SPEED_HZ	SPI_IOC(SPI_IOC_READ, 4, 4)
#define SPI_IOC_WR_MAX_SPEED_HZ	SPI_IOC(SPI_IOC_WRITE, 4, 4)
#define SPI_IOC_RD_MODE32	SPI_IOC(SPI_IOC_READ, 5, 4)
#define SPI_IOC_WR_MODE32	SPI_IOC(SPI_IOC_WRITE, 5, 4)

/* The most bytes one read or write, or one message's transmit or receive side, moves. */
#define SPIDEV_BUFSIZ	4096

#endif
