/*
 * Early look-up of one file in an uncompressed "newc" cpio archive, used
 * before the initial root file system is unpacked (microcode, ACPI tables).
 * Nothing is allocated or copied: the result points into the archive.
 */
#include <varno/earlycpio.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

enum cpio_fields {
	C_MAGIC,
	C_INO,
	C_MODE,
	C_UID,
	C_GID,
	C_NLINK,
	C_MTIME,
	C_FILESIZE,
	C_MAJ,
	C_MIN,
	C_RMAJ,
	C_RMIN,
	C_NAMESIZE,
	C_CHKSUM,
	C_NFIELDS
};

constexpr size_t cpio_header_len = 6 + 8 * (C_NFIELDS - 1);
constexpr unsigned int S_IFMT_BITS = 0170000;
constexpr unsigned int S_IFREG_BITS = 0100000;

inline int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = (char)(c | 0x20);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/* Round an archive position up to the 4-byte boundary, failing on wrap. */
inline bool align4(uintptr_t v, uintptr_t *out)
{
	uintptr_t r = (v + 3) & ~(uintptr_t)3;
	if (r < v)
		return false;
	*out = r;
	return true;
}

} // namespace

extern "C" struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	struct cpio_data cd = { nullptr, 0, "" };
	const char *p = (const char *)data;
	const char *dptr;
	const char *nptr;
	unsigned int ch[C_NFIELDS];
	size_t mypathsize = strlen(path);

	while (len > cpio_header_len) {
		if (!*p) {
			/* Padding between concatenated archives. */
			p += 4;
			len = len < 4 ? 0 : len - 4;
			continue;
		}

		const char *s = p;
		for (int i = 0; i < C_NFIELDS; i++) {
			unsigned int x = 0;
			int digits = i == C_MAGIC ? 6 : 8;
			for (int j = 0; j < digits; j++) {
				int v = hexval(*s++);
				if (v < 0)
					return cd;
				x = (x << 4) + (unsigned int)v;
			}
			ch[i] = x;
		}

		if ((ch[C_MAGIC] - 0x070701) > 1)
			return cd; /* not a newc archive */

		len -= cpio_header_len;

		uintptr_t pos;
		uintptr_t base = (uintptr_t)p;
		if (!align4(base + cpio_header_len + ch[C_NAMESIZE], &pos))
			return cd;
		dptr = (const char *)pos;
		uintptr_t next;
		if (pos + ch[C_FILESIZE] < pos || !align4(pos + ch[C_FILESIZE], &next))
			return cd;
		nptr = (const char *)next;

		/* The whole entry must lie inside what was handed to us. */
		if (next < base + cpio_header_len || next - base - cpio_header_len > len)
			return cd;

		if ((ch[C_MODE] & S_IFMT_BITS) == S_IFREG_BITS &&
		    ch[C_NAMESIZE] >= mypathsize &&
		    !memcmp(p + cpio_header_len, path, mypathsize)) {
			if (nextoff)
				*nextoff = (long)(nptr - (const char *)data);
			const char *rest = p + cpio_header_len + mypathsize;
			size_t restlen = ch[C_NAMESIZE] - mypathsize; /* includes the NUL */
			if (restlen > MAX_CPIO_FILE_NAME) {
				pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n", (int)ch[C_NAMESIZE],
					p + cpio_header_len, MAX_CPIO_FILE_NAME);
			}
			size_t n = 0;
			while (n < MAX_CPIO_FILE_NAME - 1 && n < restlen && rest[n]) {
				cd.name[n] = rest[n];
				n++;
			}
			cd.name[n] = '\0';
			cd.data = (void *)dptr;
			cd.size = ch[C_FILESIZE];
			return cd;
		}
		len -= (size_t)(next - base - cpio_header_len);
		p = nptr;
	}
	return cd;
}
