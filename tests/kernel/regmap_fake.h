/*
 * A fake register-map device for the suites: a RAM register file behind a
 * byte-moving bus. Writes are decoded as a register address followed by one
 * or more values for consecutive registers (or, in pair mode, by (register,
 * value) pairs); reads send the address and return consecutive values.
 * Every transfer is counted and its bytes logged; per-register write
 * counts show which registers a sync touched. Failures can be injected.
 */
#pragma once
#include <varno/regmap.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/err.h>

namespace regmap_fake {

constexpr unsigned int NREGS = 512;
constexpr unsigned int NLOG = 32;
constexpr unsigned int LOGBYTES = 80;

struct Xfer {
	u8 bytes[LOGBYTES];
	size_t len;
	bool read;
};

struct Dev {
	/* Layout the device decodes. */
	unsigned int reg_bytes;
	unsigned int pad_bytes;
	unsigned int val_bytes;
	bool val_big;
	bool reg_big;
	unsigned int reg_shift;    /* address sits shifted left in its bytes */
	unsigned int stride;       /* auto-increment step */
	unsigned long flag_mask;   /* stripped from the address bytes */
	bool pairs; /* a write is (reg, value) pairs */

	u32 regs[NREGS];
	unsigned int writes_to[NREGS];
	unsigned int reads_of[NREGS];
	int writes, reads, gathers;
	int fail_writes; /* error for the next writes */
	int fail_reads;
	int fail_reg; /* reads of this register fail */
	Xfer log[NLOG];
	unsigned int nlog;

	struct device dev;
};

inline unsigned int get(const u8 *b, unsigned int n, bool big)
{
	unsigned long long v = 0;
	for (unsigned int i = 0; i < n; i++)
		v |= (unsigned long long)b[i] << (8 * (big ? n - 1 - i : i));
	return (unsigned int)v;
}

inline void put(u8 *b, unsigned int n, bool big, unsigned int val)
{
	for (unsigned int i = 0; i < n; i++)
		b[i] = (u8)((unsigned long long)val >> (8 * (big ? n - 1 - i : i)));
}

inline unsigned int decode_reg(Dev *d, const u8 *b)
{
	u8 tmp[8];
	memcpy(tmp, b, d->reg_bytes);
	for (unsigned int i = 0; i < d->reg_bytes; i++)
		tmp[i] &= (u8)~(d->flag_mask >> (8 * i));
	return get(tmp, d->reg_bytes, d->reg_big) >> d->reg_shift;
}

inline void note(Dev *d, const void *a, size_t alen, const void *b, size_t blen, bool read)
{
	if (d->nlog >= NLOG)
		return;
	Xfer *x = &d->log[d->nlog++];
	x->read = read;
	x->len = alen + blen;
	size_t n = alen < LOGBYTES ? alen : LOGBYTES;
	memcpy(x->bytes, a, n);
	if (blen && n < LOGBYTES)
		memcpy(x->bytes + n, b, blen < LOGBYTES - n ? blen : LOGBYTES - n);
}

inline void store(Dev *d, const u8 *buf, size_t len)
{
	size_t hdr = d->reg_bytes + d->pad_bytes;
	if (d->pairs) {
		for (size_t off = 0; off + hdr + d->val_bytes <= len; off += hdr + d->val_bytes) {
			unsigned int r = decode_reg(d, buf + off);
			if (r < NREGS) {
				d->regs[r] = get(buf + off + hdr, d->val_bytes, d->val_big);
				d->writes_to[r]++;
			}
		}
		return;
	}
	unsigned int r = decode_reg(d, buf);
	for (size_t off = hdr; off + d->val_bytes <= len; off += d->val_bytes, r += d->stride) {
		if (r < NREGS) {
			d->regs[r] = get(buf + off, d->val_bytes, d->val_big);
			d->writes_to[r]++;
		}
	}
}

inline int bus_write(void *ctx, const void *data, size_t count)
{
	Dev *d = static_cast<Dev *>(ctx);
	d->writes++;
	note(d, data, count, nullptr, 0, false);
	if (d->fail_writes)
		return d->fail_writes;
	store(d, static_cast<const u8 *>(data), count);
	return 0;
}

inline int bus_gather_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len)
{
	Dev *d = static_cast<Dev *>(ctx);
	d->gathers++;
	d->writes++;
	note(d, reg, reg_len, val, val_len, false);
	if (d->fail_writes)
		return d->fail_writes;
	u8 buf[LOGBYTES * 4];
	if (reg_len + val_len > sizeof(buf))
		return -E2BIG;
	memcpy(buf, reg, reg_len);
	memcpy(buf + reg_len, val, val_len);
	store(d, buf, reg_len + val_len);
	return 0;
}

inline int bus_read(void *ctx, const void *reg, size_t reg_size, void *val, size_t val_size)
{
	Dev *d = static_cast<Dev *>(ctx);
	d->reads++;
	note(d, reg, reg_size, nullptr, 0, true);
	if (d->fail_reads)
		return d->fail_reads;
	unsigned int r = decode_reg(d, static_cast<const u8 *>(reg));
	for (size_t off = 0; off + d->val_bytes <= val_size; off += d->val_bytes, r += d->stride) {
		if ((int)r == d->fail_reg)
			return -EIO;
		if (r < NREGS)
			d->reads_of[r]++;
		put(static_cast<u8 *>(val) + off, d->val_bytes, d->val_big, r < NREGS ? d->regs[r] : 0);
	}
	return 0;
}

/* A bus with write, gather write and read. */
inline constexpr struct regmap_bus BUS = {
	.write = bus_write,
	.gather_write = bus_gather_write,
	.read = bus_read,
};

/* The same without gather writes: blocks are linearised by the core. */
inline constexpr struct regmap_bus BUS_NO_GATHER = {
	.write = bus_write,
	.read = bus_read,
};

inline void reset_counts(Dev *d)
{
	d->writes = d->reads = d->gathers = 0;
	memset(d->writes_to, 0, sizeof(d->writes_to));
	memset(d->reads_of, 0, sizeof(d->reads_of));
	memset(d->log, 0, sizeof(d->log));
	d->nlog = 0;
}

/* A fresh device named name; free with destroy(). */
inline Dev *create(const char *name)
{
	Dev *d = static_cast<Dev *>(kzalloc(sizeof(Dev), GFP_KERNEL));
	if (!d)
		return nullptr;
	d->reg_bytes = 1;
	d->val_bytes = 1;
	d->val_big = d->reg_big = true;
	d->stride = 1;
	d->fail_reg = -1;
	device_initialize(&d->dev);
	d->dev.init_name = name;
	return d;
}

inline void destroy(Dev *d)
{
	if (!d)
		return;
	devres_release_all(&d->dev);
	kfree(d);
}

/* A map of d's device over bus with cfg; the test fails when creation does. */
inline struct regmap *map(Dev *d, const struct regmap_config *cfg, const struct regmap_bus *bus = &BUS)
{
	struct regmap *m = __regmap_init(&d->dev, bus, d, cfg, nullptr, "ktest");
	return IS_ERR(m) ? nullptr : m;
}

/* A fake device for the length of a scope. */
struct DevGuard {
	Dev *d;
	explicit DevGuard(const char *name) : d(create(name)) {}
	~DevGuard() { destroy(d); }
	DevGuard(const DevGuard &) = delete;
	DevGuard &operator=(const DevGuard &) = delete;
};

/* A map (null when its set-up failed) released at the end of the scope. */
struct MapGuard {
	struct regmap *m;
	explicit MapGuard(struct regmap *map) : m(map) {}
	~MapGuard()
	{
		if (m)
			regmap_exit(m);
	}
	MapGuard(const MapGuard &) = delete;
	MapGuard &operator=(const MapGuard &) = delete;
};

} // namespace regmap_fake
