/*
 * The I2C bus character devices (/dev/i2c-N): the ioctl numbers and the
 * records they take. Messages and SMBus data keep the layouts the kernel's
 * own transfers use.
 */
#ifndef _UAPI_VARNO_I2C_DEV_H
#define _UAPI_VARNO_I2C_DEV_H

/* Ioctls; each takes its argument as a value unless it says otherwise. */
#define I2C_RETRIES	0x0701	/* times a transfer is tried again after arbitration loss */
#define I2C_TIMEOUT	0x0702	/* transfer time-out, in units of 10 ms */
#define I2C_SLAVE	0x0703	/* the address of read and write; refused while a driver uses it */
#define I2C_SLAVE_FORCE	0x0706	/* the same, even while a driver uses it */
#define I2C_TENBIT	0x0704	/* non-zero: ten-bit addresses */
#define I2C_FUNCS	0x0705	/* the adapter's I2C_FUNC_* bits, into an unsigned long */
#define I2C_RDWR	0x0707	/* combined transfer: a struct i2c_rdwr_ioctl_data */
#define I2C_PEC		0x0708	/* non-zero: SMBus packet error checking */
#define I2C_SMBUS	0x0720	/* one SMBus transaction: a struct i2c_smbus_ioctl_data */

#define I2C_RDWR_IOCTL_MAX_MSGS	42
/* The most bytes one read, write or message moves. */
#define I2C_DEV_MAX_XFER	8192

#ifndef I2C_M_RD
#define I2C_M_RD		0x0001
#define I2C_M_TEN		0x0010
#define I2C_M_RECV_LEN		0x0400
#define I2C_M_NOSTART		0x4000

struct i2c_msg {
	unsigned short addr;
	unsigned short flags;
	unsigned short len;
	unsigned char *buf;
};

#define I2C_SMBUS_BLOCK_MAX	32

union i2c_smbus_data {
	unsigned char byte;
	unsigned short word;
	unsigned char block[I2C_SMBUS_BLOCK_MAX + 2]; /* block[0] is the count */
};

#define I2C_SMBUS_READ		1
#define I2C_SMBUS_WRITE		0
#define I2C_SMBUS_QUICK		0
#define I2C_SMBUS_BYTE		1
#define I2C_SMBUS_BYTE_DATA	2
#define I2C_SMBUS_WORD_DATA	3
#define I2C_SMBUS_PROC_CALL	4
#define I2C_SMBUS_BLOCK_DATA	5
#define I2C_SMBUS_I2C_BLOCK_BROKEN 6
#define I2C_SMBUS_BLOCK_PROC_CALL 7
#define I2C_SMBUS_I2C_BLOCK_DATA 8

#define I2C_FUNC_I2C			0x00000001
#define I2C_FUNC_10BIT_ADDR		0x00000002
#define I2C_FUNC_SMBUS_PEC		0x00000008
#define I2C_FUNC_SMBUS_QUICK		0x00010000
#define I2C_FUNC_SMBUS_READ_BYTE	0x00020000
#define I2C_FUNC_SMBUS_WRITE_BYTE	0x00040000
#define I2C_FUNC_SMBUS_READ_BYTE_DATA	0x00080000
#define I2C_FUNC_SMBUS_WRITE_BYTE_DATA	0x00100000
#define I2C_FUNC_SMBUS_READ_WORD_DATA	0x00200000
#define I2C_FUNC_SMBUS_WRITE_WORD_DATA	0x00400000
#define I2C_FUNC_SMBUS_READ_BLOCK_DATA	0x01000000
#define I2C_FUNC_SMBUS_WRITE_BLOCK_DATA	0x02000000
#define I2C_FUNC_SMBUS_READ_I2C_BLOCK	0x04000000
#define I2C_FUNC_SMBUS_WRITE_I2C_BLOCK	0x08000000
#endif

struct i2c_smbus_ioctl_data {
	unsigned char read_write;
	unsigned char command;
	unsigned int size;
	union i2c_smbus_data *data;
};

struct i2c_rdwr_ioctl_data {
	struct i2c_msg *msgs;
	unsigned int nmsgs;
};

#endif
