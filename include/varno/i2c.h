/*
 * The I2C bus: adapters (one per bus segment, "i2c-%d"), the clients at
 * their addresses and the drivers that bind to them by name; raw message
 * transfers under the adapter's bus lock and the SMBus transactions, done
 * by the adapter itself or emulated over raw messages.
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>
#include <varno/completion.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rtmutex.h>

struct module;

/* Message flags. */
#define I2C_M_RD		0x0001
#define I2C_M_TEN		0x0010
#define I2C_M_RECV_LEN		0x0400
#define I2C_M_NOSTART		0x4000

/* Client flags. */
#define I2C_CLIENT_PEC		0x0004
#define I2C_CLIENT_TEN		0x0010
#define I2C_CLIENT_SLAVE	0x0020
#define I2C_CLIENT_WAKE		0x0080
#define I2C_CLIENT_SCCB		0x9000

/* Address spaces folded into one number for the busy check, names and files. */
#define I2C_ADDR_OFFSET_TEN_BIT	0xa000
#define I2C_ADDR_OFFSET_SLAVE	0x1000

/* Adapter classes. */
#define I2C_CLASS_HWMON		(1 << 0)
#define I2C_CLASS_DEPRECATED	(1 << 8)

/* The end of an address list. */
#define I2C_CLIENT_END		0xfffeU

/* What an adapter can do. */
#define I2C_FUNC_I2C				0x00000001
#define I2C_FUNC_10BIT_ADDR			0x00000002
#define I2C_FUNC_PROTOCOL_MANGLING		0x00000004
#define I2C_FUNC_SMBUS_PEC			0x00000008
#define I2C_FUNC_NOSTART			0x00000010
#define I2C_FUNC_SMBUS_BLOCK_PROC_CALL		0x00008000
#define I2C_FUNC_SMBUS_QUICK			0x00010000
#define I2C_FUNC_SMBUS_READ_BYTE		0x00020000
#define I2C_FUNC_SMBUS_WRITE_BYTE		0x00040000
#define I2C_FUNC_SMBUS_READ_BYTE_DATA		0x00080000
#define I2C_FUNC_SMBUS_WRITE_BYTE_DATA		0x00100000
#define I2C_FUNC_SMBUS_READ_WORD_DATA		0x00200000
#define I2C_FUNC_SMBUS_WRITE_WORD_DATA		0x00400000
#define I2C_FUNC_SMBUS_PROC_CALL		0x00800000
#define I2C_FUNC_SMBUS_READ_BLOCK_DATA		0x01000000
#define I2C_FUNC_SMBUS_WRITE_BLOCK_DATA		0x02000000
#define I2C_FUNC_SMBUS_READ_I2C_BLOCK		0x04000000
#define I2C_FUNC_SMBUS_WRITE_I2C_BLOCK		0x08000000
#define I2C_FUNC_SMBUS_BYTE (I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE)
#define I2C_FUNC_SMBUS_BYTE_DATA \
	(I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA)
#define I2C_FUNC_SMBUS_WORD_DATA \
	(I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA)
#define I2C_FUNC_SMBUS_BLOCK_DATA \
	(I2C_FUNC_SMBUS_READ_BLOCK_DATA | I2C_FUNC_SMBUS_WRITE_BLOCK_DATA)
#define I2C_FUNC_SMBUS_I2C_BLOCK \
	(I2C_FUNC_SMBUS_READ_I2C_BLOCK | I2C_FUNC_SMBUS_WRITE_I2C_BLOCK)
#define I2C_FUNC_SMBUS_EMUL                                                                        \
	(I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |                   \
	 I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_PROC_CALL | I2C_FUNC_SMBUS_WRITE_BLOCK_DATA |  \
	 I2C_FUNC_SMBUS_I2C_BLOCK | I2C_FUNC_SMBUS_PEC)

/* SMBus transfer directions and protocols. */
#define I2C_SMBUS_WRITE		0
#define I2C_SMBUS_READ		1
#define I2C_SMBUS_QUICK		0
#define I2C_SMBUS_BYTE		1
#define I2C_SMBUS_BYTE_DATA	2
#define I2C_SMBUS_WORD_DATA	3
#define I2C_SMBUS_PROC_CALL	4
#define I2C_SMBUS_BLOCK_DATA	5
#define I2C_SMBUS_I2C_BLOCK_BROKEN 6
#define I2C_SMBUS_BLOCK_PROC_CALL 7
#define I2C_SMBUS_I2C_BLOCK_DATA 8
#define I2C_SMBUS_BLOCK_MAX	32

/* The flags every lock operation of this core passes. */
#define I2C_LOCK_SEGMENT	2

/* Adapter quirks: limits checked before every transfer. */
#define I2C_AQ_COMB		(1ULL << 0)
#define I2C_AQ_COMB_WRITE_FIRST	(1ULL << 1)
#define I2C_AQ_COMB_READ_SECOND	(1ULL << 2)
#define I2C_AQ_COMB_SAME_ADDR	(1ULL << 3)

#define I2C_NAME_SIZE		20

struct i2c_msg {
	u16 addr;
	u16 flags;
	u16 len;
	u8 *buf;
};

union i2c_smbus_data {
	u8 byte;
	u16 word;
	u8 block[I2C_SMBUS_BLOCK_MAX + 2]; /* block[0] is the count; room for a PEC byte */
};

struct i2c_adapter;

struct i2c_algorithm {
	/* The number of messages transferred, or an error; -EAGAIN asks for a retry. */
	int (*master_xfer)(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
	int (*smbus_xfer)(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write,
			  u8 command, int size, union i2c_smbus_data *data);
	u32 (*functionality)(struct i2c_adapter *adap);
};

struct i2c_lock_operations {
	void (*lock_bus)(struct i2c_adapter *adap, unsigned int flags);
	int (*trylock_bus)(struct i2c_adapter *adap, unsigned int flags);
	void (*unlock_bus)(struct i2c_adapter *adap, unsigned int flags);
};

struct i2c_adapter_quirks {
	u64 flags;
	int max_num_msgs;
	u16 max_write_len;
	u16 max_read_len;
	u16 max_comb_1st_msg_len;
	u16 max_comb_2nd_msg_len;
};

/* How an adapter's driver can clock a bus whose slave holds SDA low. */
struct i2c_bus_recovery_info {
	int (*recover_bus)(struct i2c_adapter *adap);
	int (*get_scl)(struct i2c_adapter *adap);
	void (*set_scl)(struct i2c_adapter *adap, int val);
	int (*get_sda)(struct i2c_adapter *adap);
	void (*prepare_recovery)(struct i2c_adapter *adap);
	void (*unprepare_recovery)(struct i2c_adapter *adap);
	int scl_gpio;
	int sda_gpio;
};

/* A controller's bus timings. */
struct i2c_timings {
	u32 bus_freq_hz;
	u32 scl_rise_ns;
	u32 scl_fall_ns;
	u32 scl_int_delay_ns;
	u32 sda_fall_ns;
};

struct i2c_adapter {
	struct module *owner;
	unsigned int class_; /* "class": a keyword here */
	const struct i2c_algorithm *algo;
	void *algo_data;
	const struct i2c_lock_operations *lock_ops;
	struct rt_mutex bus_lock;
	struct rt_mutex mux_lock;
	int timeout; /* in ticks */
	int retries;
	struct device dev;
	int nr;
	char name[48];
	struct completion dev_released;
	struct mutex userspace_clients_lock;
	struct list_head userspace_clients;
	struct i2c_bus_recovery_info *bus_recovery_info;
	const struct i2c_adapter_quirks *quirks;
};

struct i2c_client {
	unsigned short flags;
	unsigned short addr;
	char name[I2C_NAME_SIZE];
	struct i2c_adapter *adapter;
	struct device dev;
	int irq;
	struct list_head detected;
};

struct i2c_device_id {
	char name[I2C_NAME_SIZE];
	unsigned long driver_data;
};

struct i2c_board_info {
	char type[I2C_NAME_SIZE];
	unsigned short flags;
	unsigned short addr;
	void *platform_data;
	struct dev_archdata *archdata;
	void *of_node;
	struct fwnode_handle *fwnode;
	int irq;
};

struct i2c_driver {
	unsigned int class_; /* "class": a keyword here */
	int (*attach_adapter)(struct i2c_adapter *adap);
	int (*probe)(struct i2c_client *client, const struct i2c_device_id *id);
	int (*remove)(struct i2c_client *client);
	void (*shutdown)(struct i2c_client *client);
	void (*alert)(struct i2c_client *client, unsigned int data);
	int (*command)(struct i2c_client *client, unsigned int cmd, void *arg);
	struct device_driver driver;
	const struct i2c_device_id *id_table;
	int (*detect)(struct i2c_client *client, struct i2c_board_info *info);
	const unsigned short *address_list;
	struct list_head clients;
};

static inline struct i2c_client *to_i2c_client(struct device *dev)
{
	return container_of(dev, struct i2c_client, dev);
}

static inline struct i2c_adapter *to_i2c_adapter(struct device *dev)
{
	return container_of(dev, struct i2c_adapter, dev);
}

static inline struct i2c_driver *to_i2c_driver(struct device_driver *drv)
{
	return container_of(drv, struct i2c_driver, driver);
}

static inline void *i2c_get_clientdata(const struct i2c_client *client)
{
	return dev_get_drvdata(&client->dev);
}

static inline void i2c_set_clientdata(struct i2c_client *client, void *data)
{
	dev_set_drvdata(&client->dev, data);
}

static inline void *i2c_get_adapdata(const struct i2c_adapter *adap)
{
	return dev_get_drvdata(&adap->dev);
}

static inline void i2c_set_adapdata(struct i2c_adapter *adap, void *data)
{
	dev_set_drvdata(&adap->dev, data);
}

static inline int i2c_adapter_id(const struct i2c_adapter *adap)
{
	return adap->nr;
}

static inline u32 i2c_get_functionality(struct i2c_adapter *adap)
{
	return adap->algo->functionality(adap);
}

static inline bool i2c_check_functionality(struct i2c_adapter *adap, u32 func)
{
	return (i2c_get_functionality(adap) & func) == func;
}

static inline void i2c_lock_bus(struct i2c_adapter *adap, unsigned int flags)
{
	adap->lock_ops->lock_bus(adap, flags);
}

static inline int i2c_trylock_bus(struct i2c_adapter *adap, unsigned int flags)
{
	return adap->lock_ops->trylock_bus(adap, flags);
}

static inline void i2c_unlock_bus(struct i2c_adapter *adap, unsigned int flags)
{
	adap->lock_ops->unlock_bus(adap, flags);
}

#define I2C_BOARD_INFO(dev_type, dev_addr) .type = dev_type, .addr = (dev_addr)

extern "C" {
extern struct bus_type i2c_bus_type;
extern const struct device_type i2c_adapter_type;
extern const struct device_type i2c_client_type;
extern const struct i2c_lock_operations i2c_adapter_lock_ops;
extern int __i2c_first_dynamic_bus_num;

/* Adapters. */
int i2c_add_adapter(struct i2c_adapter *adap);
int i2c_add_numbered_adapter(struct i2c_adapter *adap);
void i2c_del_adapter(struct i2c_adapter *adap);
struct i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(struct i2c_adapter *adap);
struct i2c_adapter *i2c_verify_adapter(struct device *dev);
struct i2c_client *i2c_verify_client(struct device *dev);
int i2c_adapter_depth(struct i2c_adapter *adap);
int i2c_for_each_dev(void *data, int (*fn)(struct device *dev, void *data));
void i2c_clients_command(struct i2c_adapter *adap, unsigned int cmd, void *arg);

/* Clients. */
struct i2c_client *i2c_new_device(struct i2c_adapter *adap, const struct i2c_board_info *info);
struct i2c_client *i2c_new_dummy(struct i2c_adapter *adap, u16 address);
struct i2c_client *i2c_new_secondary_device(struct i2c_client *client, const char *name, u16 default_addr);
struct i2c_client *i2c_new_probed_device(struct i2c_adapter *adap, struct i2c_board_info *info,
					 const unsigned short *addr_list,
					 int (*probe)(struct i2c_adapter *adap, unsigned short addr));
void i2c_unregister_device(struct i2c_client *client);
struct i2c_client *i2c_use_client(struct i2c_client *client);
void i2c_release_client(struct i2c_client *client);
int i2c_probe_func_quick_read(struct i2c_adapter *adap, unsigned short addr);

/* Drivers. */
int i2c_register_driver(struct module *owner, struct i2c_driver *driver);
void i2c_del_driver(struct i2c_driver *driver);

/* Static descriptions of the clients of numbered buses, before the adapters exist. */
int i2c_register_board_info(int busnum, struct i2c_board_info const *info, unsigned int n);

/* Bus recovery and timings. */
int i2c_recover_bus(struct i2c_adapter *adap);
int i2c_generic_scl_recovery(struct i2c_adapter *adap);
int i2c_generic_gpio_recovery(struct i2c_adapter *adap);
void i2c_parse_fw_timings(struct device *dev, struct i2c_timings *t, bool use_defaults);

/* Transfers. */
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int __i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int i2c_master_send(const struct i2c_client *client, const char *buf, int count);
int i2c_master_recv(const struct i2c_client *client, char *buf, int count);
s32 i2c_smbus_xfer(struct i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write, u8 command,
		   int protocol, union i2c_smbus_data *data);
s32 i2c_smbus_read_byte(const struct i2c_client *client);
s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value);
s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(const struct i2c_client *client, u8 command, u8 *values);
s32 i2c_smbus_write_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values);
s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length,
				  u8 *values);
s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length,
				   const u8 *values);
s32 i2c_smbus_read_i2c_block_data_or_emulated(const struct i2c_client *client, u8 command, u8 length,
					      u8 *values);
/* The SMBus packet error check (CRC-8) over a message's address byte and bytes, from a partial value. */
u8 i2c_smbus_msg_pec(u8 pec, struct i2c_msg *msg);
}
