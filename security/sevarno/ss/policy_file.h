/* The cursor over a binary policy image the reader and writer share. */
#pragma once
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/string.h>

struct policy_file {
	char *data;
	size_t len;
};

/* Takes bytes bytes from the front; -EINVAL and nothing taken when fewer are left. */
static inline int next_entry(void *buf, struct policy_file *fp, size_t bytes)
{
	if (bytes > fp->len)
		return -EINVAL;
	memcpy(buf, fp->data, bytes);
	fp->data += bytes;
	fp->len -= bytes;
	return 0;
}

/* The writer checks for room, so a short buffer is an error and never an overrun. */
static inline int put_entry(const void *buf, size_t bytes, size_t num, struct policy_file *fp)
{
	size_t len = bytes * num;
	if (len > fp->len)
		return -EINVAL;
	memcpy(fp->data, buf, len);
	fp->data += len;
	fp->len -= len;
	return 0;
}

static inline u32 le32_at(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

static inline u16 le16_at(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return (u16)(b[0] | b[1] << 8);
}

static inline u64 le64_at(const void *p)
{
	return (u64)le32_at(p) | (u64)le32_at(static_cast<const u8 *>(p) + 4) << 32;
}

/* Reads n little-endian words into host order. */
static inline int read_u32s(u32 *out, struct policy_file *fp, size_t n)
{
	u8 raw[4 * 16];
	if (n > 16)
		return -EINVAL;
	int rc = next_entry(raw, fp, 4 * n);
	if (rc)
		return rc;
	for (size_t i = 0; i < n; i++)
		out[i] = le32_at(raw + 4 * i);
	return 0;
}
