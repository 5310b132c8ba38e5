/*
 * Character sets: the registry of translation tables (loadable modules
 * provide them; the only one built in is "default", Latin-1 one to one),
 * loading the module of a missing table, and the UTF-8 / UTF-32 / UTF-16
 * conversions.
 */
#include <varno/nls.h>
#include <varno/module.h>
#include <varno/kmod.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

/* UTF-8 lead-byte classes: the byte's mask and value, the bits below it, the range it encodes. */
struct utf8_table {
	int cmask;
	int cval;
	int shift;
	long lmask;
	// Smallest value the class may carry. A smaller result means the character was spelled with
	// more bytes than it needs, and the decoder refuses it.
	long lval;
};

// Ordered by sequence length: entry 0 stands for one byte, entry 1 for two, and so on. Both
// converters count entries to know the length, and the zero cmask ends their loops.
constexpr struct utf8_table utf8_table[] = {
	{ 0x80, 0x00, 0 * 6, 0x7F, 0 },
	{ 0xE0, 0xC0, 1 * 6, 0x7FF, 0x80 },
	{ 0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800 },
	{ 0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000 },
	{ 0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000 },
	{ 0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000 },
	{ 0, 0, 0, 0, 0 },
};

// Clears the low 11 bits, so 0xD800 through 0xDFFF all compare equal to SURROGATE_PAIR.
constexpr unsigned long SURROGATE_MASK = 0xfffff800;
constexpr unsigned long SURROGATE_PAIR = 0x0000d800;
constexpr unsigned long SURROGATE_LOW = 0x00000400;
constexpr unsigned long SURROGATE_BITS = 0x000003ff;
constexpr unsigned long PLANE_SIZE = 0x00010000;

bool is_surrogate(unsigned long u)
{
	return (u & SURROGATE_MASK) == SURROGATE_PAIR;
}

void put_utf16(u16 *s, unsigned int c, enum utf16_endian endian)
{
	u16 v = (u16)c;

	// A named byte order is stored byte by byte, whatever the CPU's own order; any other value
	// stores the unit in host order.
	switch (endian) {
	case UTF16_LITTLE_ENDIAN:
		((u8 *)s)[0] = (u8)v;
		((u8 *)s)[1] = (u8)(v >> 8);
		break;
	case UTF16_BIG_ENDIAN:
		((u8 *)s)[0] = (u8)(v >> 8);
		((u8 *)s)[1] = (u8)v;
		break;
	default:
		*s = v;
		break;
	}
}

unsigned long get_utf16(const u16 *s, enum utf16_endian endian)
{
	const u8 *b = (const u8 *)s;

	switch (endian) {
	case UTF16_LITTLE_ENDIAN:
		return (unsigned long)b[0] | ((unsigned long)b[1] << 8);
	case UTF16_BIG_ENDIAN:
		return ((unsigned long)b[0] << 8) | (unsigned long)b[1];
	default:
		return *s;
	}
}

/* ---- The built-in table: bytes 0x01-0xFF are U+0001-U+00FF ---- */

struct byte_map {
	unsigned char v[256];
};

struct uni_map {
	u16 v[256];
};

consteval uni_map make_charset2uni()
{
	uni_map m{};
	for (int i = 0; i < 256; i++)
		m.v[i] = (u16)i;
	return m;
}

consteval byte_map make_page00()
{
	byte_map m{};
	for (int i = 0; i < 256; i++)
		m.v[i] = (unsigned char)i;
	return m;
}

// Only ASCII letters change: with upper set, 0x61 becomes 0x41, while 0xE9 maps to itself.
consteval byte_map make_case(bool upper)
{
	byte_map m{};
	for (int i = 0; i < 256; i++) {
		int c = i;
		if (upper && c >= 'a' && c <= 'z')
			c -= 'a' - 'A';
		if (!upper && c >= 'A' && c <= 'Z')
			c += 'a' - 'A';
		m.v[i] = (unsigned char)c;
	}
	return m;
}

constinit const uni_map charset2uni = make_charset2uni();
constinit const byte_map page00 = make_page00();
constinit const byte_map charset2lower = make_case(false);
constinit const byte_map charset2upper = make_case(true);

/* Only page 0 (U+0000-U+00FF) has a translation. */
const unsigned char *page_uni2charset(unsigned int page)
{
	return page == 0 ? page00.v : nullptr;
}

int default_uni2char(u16 uni, unsigned char *out, int boundlen)
{
	const unsigned char *uni2charset = page_uni2charset(uni >> 8);
	unsigned char cl = (unsigned char)(uni & 0xff);

	if (boundlen <= 0)
		return -ENAMETOOLONG;
	// A zero entry means no translation, so U+0000 is refused just like a character outside page
	// 0.
	if (!uni2charset || !uni2charset[cl])
		return -EINVAL;
	out[0] = uni2charset[cl];
	return 1;
}

int default_char2uni(const unsigned char *rawstring, int boundlen, u16 *uni)
{
	*uni = charset2uni.v[*rawstring];
	if (*uni == 0)
		return -EINVAL;
	return 1;
}

struct nls_table default_table = {
	.charset = "default",
	.alias = nullptr,
	.uni2char = default_uni2char,
	.char2uni = default_char2uni,
	.charset2lower = charset2lower.v,
	.charset2upper = charset2upper.v,
	.owner = nullptr,
	.next = nullptr,
};

/* ---- The registry ---- */

struct nls_table *tables = &default_table;
DEFINE_SPINLOCK(nls_lock);

// Matches the name or the alias. The module reference is taken while nls_lock is still held, so
// the table cannot be unregistered between being found and being pinned. The caller gives the
// reference back with unload_nls.
struct nls_table *find_nls(const char *charset)
{
	struct nls_table *nls;

	SpinLock guard(nls_lock);
	for (nls = tables; nls; nls = nls->next) {
		if (!strcmp(nls->charset, charset))
			break;
		if (nls->alias && !strcmp(nls->alias, charset))
			break;
	}
	/* A table whose module is going away is not handed out. */
	if (nls && !try_module_get(nls->owner))
		nls = nullptr;
	return nls;
}

} // namespace

// Returns the number of bytes used, or -1. The first byte is read before inlen is looked at, so at
// least one must be present. The lead byte stays in l while continuation bytes are shifted in: E2
// 82 AC builds up 0xE20AC, and the three-byte lmask cuts that to 0x20AC.
int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu)
{
	unsigned long l;
	int c0, c, nc = 0;

	c0 = *s;
	l = (unsigned long)c0;
	for (const struct utf8_table *t = utf8_table; t->cmask; t++) {
		nc++;
		if ((c0 & t->cmask) == t->cval) {
			l &= (unsigned long)t->lmask;
			// C0 80 ends up here as 0, below the two-byte minimum of 0x80, and is rejected.
			if (l < (unsigned long)t->lval || l > MAX_UNICODE || is_surrogate(l))
				return -1;
			*pu = (unicode_t)l;
			return nc;
		}
		if (inlen <= nc)
			return -1;
		s++;
		// Flipping the top bit turns 10xxxxxx into 00xxxxxx, leaving just the six payload bits;
		// any other byte keeps bit 6 or 7 set.
		c = (*s ^ 0x80) & 0xFF;
		/* Not a continuation byte (10xxxxxx). */
		if (c & 0xC0)
			return -1;
		l = (l << 6) | (unsigned long)c;
	}
	return -1;
}
EXPORT_SYMBOL(utf8_to_utf32);

int utf32_to_utf8(unicode_t u, u8 *s, int maxout)
{
	unsigned long l = u;
	int c, nc = 0;

	if (!s)
		return 0;
	if (l > MAX_UNICODE || is_surrogate(l))
		return -1;

	// maxout drops along with each longer class, so a class is reached only if its whole sequence
	// fits, and nothing is written otherwise.
	for (const struct utf8_table *t = utf8_table; t->cmask && maxout; t++, maxout--) {
		nc++;
		if (l <= (unsigned long)t->lmask) {
			// U+20AC has shift 12: the lead byte is 0xE0 | 2 = E2, then shifts 6 and 0 give 82 and
			// AC.
			c = t->shift;
			*s = (u8)((unsigned long)t->cval | (l >> c));
			while (c > 0) {
				c -= 6;
				s++;
				*s = (u8)(0x80 | ((l >> c) & 0x3F));
			}
			return nc;
		}
	}
	return -1;
}
EXPORT_SYMBOL(utf32_to_utf8);

// maxout counts 16-bit units. Conversion stops at a NUL byte, and no terminator is written. On
// -EINVAL, units already converted remain in pwcs.
int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, u16 *pwcs, int maxout)
{
	u16 *op = pwcs;
	unicode_t u;

	while (inlen > 0 && maxout > 0 && *s) {
		if (*s & 0x80) {
			int size = utf8_to_utf32(s, inlen, &u);
			if (size < 0)
				return -EINVAL;
			s += size;
			inlen -= size;

			if (u >= PLANE_SIZE) {
				// A pair is never split: with one unit left, the output ends before this
				// character.
				if (maxout < 2)
					break;
				// U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten,
				// 0x200, give DE00.
				u -= PLANE_SIZE;
				put_utf16(op++, (unsigned int)(SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS)),
					  endian);
				put_utf16(op++,
					  (unsigned int)(SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS)),
					  endian);
				maxout -= 2;
			} else {
				put_utf16(op++, u, endian);
				maxout--;
			}
		} else {
			put_utf16(op++, *s++, endian);
			inlen--;
			maxout--;
		}
	}
	return (int)(op - pwcs);
}
EXPORT_SYMBOL(utf8s_to_utf16s);

// inlen counts 16-bit units and maxout bytes. A zero unit ends the input, and the result is not
// terminated.
int utf16s_to_utf8s(const u16 *pwcs, int inlen, enum utf16_endian endian, u8 *s, int maxout)
{
	u8 *op = s;

	while (inlen > 0 && maxout > 0) {
		unsigned long u = get_utf16(pwcs, endian);
		if (!u)
			break;
		pwcs++;
		inlen--;
		if (u > 0x7f) {
			if (is_surrogate(u)) {
				/* A low surrogate on its own is dropped. */
				if (u & SURROGATE_LOW)
					continue;
				if (inlen <= 0)
					break;
				// v is only peeked at here. If it is no low surrogate, pwcs has not moved past it
				// and the next round converts it as a character of its own.
				unsigned long v = get_utf16(pwcs, endian);
				/* A high surrogate without its low half is dropped. */
				if (!is_surrogate(v) || !(v & SURROGATE_LOW))
					continue;
				u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
				pwcs++;
				inlen--;
			}
			// A skipped character leaves maxout as it was, so a shorter one may still follow: with
			// two bytes left, U+20AC is dropped but a later 'A' is stored.
			int size = utf32_to_utf8((unicode_t)u, op, maxout);
			/* A character that does not fit is skipped. */
			if (size != -1) {
				op += size;
				maxout -= size;
			}
		} else {
			*op++ = (u8)u;
			maxout--;
		}
	}
	return (int)(op - s);
}
EXPORT_SYMBOL(utf16s_to_utf8s);

int __register_nls(struct nls_table *nls, struct module *owner)
{
	if (nls->next)
		return -EBUSY;

	SpinLock guard(nls_lock);
	// The last table in the list has a null next, so the test above cannot recognise it as
	// registered; this walk does.
	for (struct nls_table *t = tables; t; t = t->next) {
		if (t == nls)
			return -EBUSY;
	}
	/*
	 * The owner is recorded only once the table is known to be new: a
	 * refused registration must not hand out a registered table under
	 * another module's reference.
	 */
	nls->owner = owner;
	// New tables go to the front. Names are not compared, so a later table hides an earlier one of
	// the same name from find_nls.
	nls->next = tables;
	tables = nls;
	return 0;
}
EXPORT_SYMBOL(__register_nls);

int unregister_nls(struct nls_table *nls)
{
	// Points at the link rather than the table, so removing the head needs no special case.
	struct nls_table **tmp = &tables;

	SpinLock guard(nls_lock);
	while (*tmp) {
		if (nls == *tmp) {
			*tmp = nls->next;
			// __register_nls refuses a table whose next is set; clearing it lets this one be
			// registered again.
			nls->next = nullptr;
			return 0;
		}
		tmp = &(*tmp)->next;
	}
	return -EINVAL;
}
EXPORT_SYMBOL(unregister_nls);

// Returns null if the table is still not found after the module request. A table that is returned
// holds a module reference.
struct nls_table *load_nls(const char *charset)
{
	struct nls_table *nls = find_nls(charset);

	if (nls)
		return nls;
	if (__request_module(true, "nls_%s", charset) == 0)
		nls = find_nls(charset);
	return nls;
}
EXPORT_SYMBOL(load_nls);

void unload_nls(struct nls_table *nls)
{
	if (nls)
		module_put(nls->owner);
}
EXPORT_SYMBOL(unload_nls);

struct nls_table *load_nls_default(void)
{
	struct nls_table *nls = load_nls("utf8");

	if (nls)
		return nls;
	// The fallback has no owner, so no module reference is taken; the caller never gets null.
	return &default_table;
}
EXPORT_SYMBOL(load_nls_default);
