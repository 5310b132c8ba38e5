/*
 * I2C tracepoints (system "i2c"): each message of a transfer before it
 * runs, the data read back and the result after it (while the per-message
 * key is on: a probe on any of those four), and each SMBus transaction.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/jump_label.h>

struct i2c_adapter;
struct i2c_msg;
union i2c_smbus_data;

extern "C" {
/* On while any of i2c_write, i2c_read, i2c_reply, i2c_result has a probe. */
extern struct static_key_false i2c_trace_msg;
void i2c_transfer_trace_reg(void);
void i2c_transfer_trace_unreg(void);
}

DECLARE_TRACE(i2c_write, TP_PROTO(const struct i2c_adapter *adap, const struct i2c_msg *msg, int num),
	      TP_ARGS(adap, msg, num))
DECLARE_TRACE(i2c_read, TP_PROTO(const struct i2c_adapter *adap, const struct i2c_msg *msg, int num),
	      TP_ARGS(adap, msg, num))
DECLARE_TRACE(i2c_reply, TP_PROTO(const struct i2c_adapter *adap, const struct i2c_msg *msg, int num),
	      TP_ARGS(adap, msg, num))
DECLARE_TRACE(i2c_result, TP_PROTO(const struct i2c_adapter *adap, int num, int ret), TP_ARGS(adap, num, ret))
DECLARE_TRACE(smbus_write,
	      TP_PROTO(const struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		       int protocol, const union i2c_smbus_data *data),
	      TP_ARGS(adap, addr, flags, read_write, command, protocol, data))
DECLARE_TRACE(smbus_read,
	      TP_PROTO(const struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		       int protocol),
	      TP_ARGS(adap, addr, flags, read_write, command, protocol))
DECLARE_TRACE(smbus_reply,
	      TP_PROTO(const struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		       int protocol, const union i2c_smbus_data *data),
	      TP_ARGS(adap, addr, flags, read_write, command, protocol, data))
DECLARE_TRACE(smbus_result,
	      TP_PROTO(const struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		       int protocol, int res),
	      TP_ARGS(adap, addr, flags, read_write, command, protocol, res))
