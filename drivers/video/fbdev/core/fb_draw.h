/*
 * Software drawing on packed-pixel frame buffers of 1 to 32 bits per pixel,
 * shared by the I/O-memory routines (cfb_*) and the system-memory ones
 * (sys_*): the two differ only in how a word of screen memory is loaded
 * and stored, which the accessor type gives.
 *
 * Bit numbering is little-endian: bit i of the screen is bit i % 64 of the
 * 64-bit word at byte (i / 64) * 8, so the first pixel of a word is in its
 * low bits. Fill and copy work on 64-bit words from screen_base rounded
 * down to 8 bytes; the image blitter on 32-bit words.
 *
 * Nothing is clipped: the caller keeps requests inside the virtual screen.
 */
#pragma once
#include <varno/fb.h>
#include <varno/printk.h>

namespace fbdraw {

/* Device memory: each word one load or store, never merged or split. */
struct IoAccess {
	static u64 rd64(const u64 *p) { return *static_cast<const volatile u64 *>(p); }
	static void wr64(u64 *p, u64 v) { *static_cast<volatile u64 *>(p) = v; }
	static u32 rd32(const u32 *p) { return *static_cast<const volatile u32 *>(p); }
	static void wr32(u32 *p, u32 v) { *static_cast<volatile u32 *>(p) = v; }
};

struct SysAccess {
	static u64 rd64(const u64 *p) { return *p; }
	static void wr64(u64 *p, u64 v) { *p = v; }
	static u32 rd32(const u32 *p) { return *p; }
	static void wr32(u32 *p, u32 v) { *p = v; }
};

constexpr unsigned int BITS = 64;

/* Masked write of v: only the bits under mask change. */
inline u64 comp(u64 v, u64 old, u64 mask)
{
	return ((v ^ old) & mask) ^ old;
}

inline bool uses_palette(const struct fb_info *info)
{
	return info->fix.visual == FB_VISUAL_TRUECOLOR || info->fix.visual == FB_VISUAL_DIRECTCOLOR;
}

inline u32 pixel_of(const struct fb_info *info, u32 color)
{
	if (uses_palette(info))
		return static_cast<const u32 *>(info->pseudo_palette)[color];
	return color;
}

inline u64 pixel_to_pat(u32 bpp, u32 pixel)
{
	switch (bpp) {
	case 1:
		return 0xffffffffffffffffULL * pixel;
	case 2:
		return 0x5555555555555555ULL * pixel;
	case 4:
		return 0x1111111111111111ULL * pixel;
	case 8:
		return 0x0101010101010101ULL * pixel;
	case 12:
		return 0x1001001001001001ULL * pixel;
	case 16:
		return 0x0001000100010001ULL * pixel;
	case 24:
		return 0x0001000001000001ULL * pixel;
	case 32:
		return 0x0000000100000001ULL * pixel;
	}
	pr_warn("pixel_to_pat(): unsupported pixelformat %d\n", bpp);
	return 0;
}

/* Screen memory as 64-bit words and the bit offset of screen_base in the first. */
inline u64 *word_base(const struct fb_info *info, u64 *bit0)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(info->screen_base);
	*bit0 = (p & 7) * 8;
	return reinterpret_cast<u64 *>(p & ~static_cast<uintptr_t>(7));
}

/* One row of a fill whose pattern repeats in every word (bpp divides 64). */
template <class A, bool Xor>
void bitfill_aligned(u64 *dst, u32 idx, u64 pat, u64 n)
{
	if (!n)
		return;
	u64 first = ~0ULL << idx;
	u64 last = ~(~0ULL << ((idx + n) % BITS));
	auto put = [](u64 *p, u64 v, u64 mask) {
		u64 old = A::rd64(p);
		A::wr64(p, Xor ? old ^ (v & mask) : comp(v, old, mask));
	};
	if (idx + n <= BITS) {
		if (last)
			first &= last;
		put(dst, pat, first);
		return;
	}
	if (first != ~0ULL) {
		put(dst, pat, first);
		dst++;
		n -= BITS - idx;
	}
	n /= BITS;
	if (Xor) {
		while (n--) {
			A::wr64(dst, A::rd64(dst) ^ pat);
			dst++;
		}
	} else {
		while (n >= 8) {
			A::wr64(&dst[0], pat);
			A::wr64(&dst[1], pat);
			A::wr64(&dst[2], pat);
			A::wr64(&dst[3], pat);
			A::wr64(&dst[4], pat);
			A::wr64(&dst[5], pat);
			A::wr64(&dst[6], pat);
			A::wr64(&dst[7], pat);
			dst += 8;
			n -= 8;
		}
		while (n--)
			A::wr64(dst++, pat);
	}
	if (last)
		put(dst, pat, last);
}

/* One row of a 12- or 24-bit fill: the pattern moves on after every word. */
template <class A, bool Xor>
void bitfill_unaligned(u64 *dst, u32 idx, u64 pat, u32 left, u32 right, u64 n)
{
	if (!n)
		return;
	u64 first = ~0ULL << idx;
	u64 last = ~(~0ULL << ((idx + n) % BITS));
	auto put = [](u64 *p, u64 v, u64 mask) {
		u64 old = A::rd64(p);
		A::wr64(p, Xor ? old ^ (v & mask) : comp(v, old, mask));
	};
	auto next = [left, right](u64 p) { return (p << left) | (p >> right); };
	if (idx + n <= BITS) {
		if (last)
			first &= last;
		put(dst, pat, first);
		return;
	}
	put(dst, pat, first);
	dst++;
	pat = next(pat);
	n -= BITS - idx;
	n /= BITS;
	while (n >= 4) {
		for (int k = 0; k < 4; k++) {
			put(dst, pat, ~0ULL);
			dst++;
			pat = next(pat);
		}
		n -= 4;
	}
	while (n--) {
		put(dst, pat, ~0ULL);
		dst++;
		pat = next(pat);
	}
	if (last)
		put(dst, pat, last);
}

template <class A>
void fillrect(struct fb_info *p, const struct fb_fillrect *rect, const char *who)
{
	if (p->state != FB_STATE_RUNNING)
		return;
	if (p->fbops->fb_sync)
		p->fbops->fb_sync(p);

	u32 bpp = p->var.bits_per_pixel;
	u32 rop = rect->rop;
	if (rop != ROP_COPY && rop != ROP_XOR) {
		pr_err("%s(): unknown rop, defaulting to ROP_COPY\n", who);
		rop = ROP_COPY;
	}
	u32 pixel = pixel_of(p, rect->color);
	if (bpp < 32)
		pixel &= (1U << bpp) - 1;
	u64 pat = pixel_to_pat(bpp, pixel);
	u64 bits_per_line = (u64)p->fix.line_length * 8;
	u64 bit0;
	u64 *base = word_base(p, &bit0);
	u64 dst_idx = bit0 + rect->dy * bits_per_line + (u64)rect->dx * bpp;
	u64 n = (u64)rect->width * bpp;
	u32 height = rect->height;

	if (bpp && BITS % bpp == 0) {
		while (height--) {
			u64 *dst = base + dst_idx / BITS;
			u32 idx = dst_idx % BITS;
			/* A row that does not start on a pixel boundary of the word
			 * (an odd line length, an unaligned screen) takes the
			 * pattern rotated to its first pixel. */
			u32 r = idx % bpp;
			u64 pat2 = r ? (pat << r) | (pat >> (BITS - r)) : pat;
			if (rop == ROP_XOR)
				bitfill_aligned<A, true>(dst, idx, pat2, n);
			else
				bitfill_aligned<A, false>(dst, idx, pat2, n);
			dst_idx += bits_per_line;
		}
		return;
	}
	if (!bpp)
		return;
	u32 right = BITS % bpp, left = bpp - right;
	while (height--) {
		u64 *dst = base + dst_idx / BITS;
		u32 idx = dst_idx % BITS;
		u32 r = idx % bpp;
		/* The pattern repeats every bpp bits: rotated to the row's start. */
		u64 pat2 = r ? (pat << r) | (pat >> (bpp - r)) : pat;
		if (rop == ROP_XOR)
			bitfill_unaligned<A, true>(dst, idx, pat2, left, right, n);
		else
			bitfill_unaligned<A, false>(dst, idx, pat2, left, right, n);
		dst_idx += bits_per_line;
	}
}

/*
 * One row of a copy: n bits from bit src_bit to bit dst_bit (both counted
 * from base). Every destination word is made of at most two source words
 * at a constant shift; only the source words holding wanted bits are read.
 * A reverse copy walks the words from the end, for a destination to the
 * right of an overlapping source.
 */
template <class A>
void bitcpy(u64 *base, u64 dst_bit, u64 src_bit, u64 n, bool reverse)
{
	if (!n)
		return;
	u64 w_first = dst_bit / BITS, w_last = (dst_bit + n - 1) / BITS;
	s64 delta = (s64)dst_bit - (s64)src_bit;
	/* Source bit of destination bit 64w is 64w - delta = 64(w + J) + r. */
	s64 t = -delta;
	s64 J = t >= 0 ? t / (s64)BITS : -((-t + (s64)BITS - 1) / (s64)BITS);
	u32 r = (u32)(t - J * (s64)BITS);
	u64 lo_mask = ~0ULL << (dst_bit % BITS);
	u64 hi_mask = ~(~0ULL << ((dst_bit + n) % BITS));
	if (!hi_mask)
		hi_mask = ~0ULL;

	auto src = [&](u64 w) -> u64 * { return base + (s64)w + J; };
	/* An edge word: masked, reading only the source words it needs. */
	auto edge = [&](u64 w, u64 mask) {
		u64 *d = base + w;
		u64 v;
		if (!r) {
			v = A::rd64(src(w));
		} else {
			u32 lo = __builtin_ctzll(mask), hi = 63 - __builtin_clzll(mask);
			v = 0;
			/* Bits below 64 - r come from the lower source word. */
			if (lo < BITS - r)
				v |= A::rd64(src(w)) >> r;
			if (hi >= BITS - r)
				v |= A::rd64(src(w) + 1) << (BITS - r);
		}
		A::wr64(d, comp(v, A::rd64(d), mask));
	};

	if (w_first == w_last) {
		edge(w_first, lo_mask & hi_mask);
		return;
	}
	if (!reverse) {
		edge(w_first, lo_mask);
		u64 w = w_first + 1;
		u64 *d = base + w;
		const u64 *sp = src(w);
		if (!r) {
			for (; w + 8 <= w_last; w += 8, d += 8, sp += 8) {
				A::wr64(&d[0], A::rd64(&sp[0]));
				A::wr64(&d[1], A::rd64(&sp[1]));
				A::wr64(&d[2], A::rd64(&sp[2]));
				A::wr64(&d[3], A::rd64(&sp[3]));
				A::wr64(&d[4], A::rd64(&sp[4]));
				A::wr64(&d[5], A::rd64(&sp[5]));
				A::wr64(&d[6], A::rd64(&sp[6]));
				A::wr64(&d[7], A::rd64(&sp[7]));
			}
			for (; w < w_last; w++)
				A::wr64(d++, A::rd64(sp++));
		} else if (w < w_last) {
			u64 carry = A::rd64(sp);
			for (; w < w_last; w++) {
				u64 hi = A::rd64(++sp);
				A::wr64(d++, (carry >> r) | (hi << (BITS - r)));
				carry = hi;
			}
		}
		edge(w_last, hi_mask);
	} else {
		edge(w_last, hi_mask);
		u64 w = w_last - 1;
		u64 *d = base + w;
		const u64 *sp = src(w);
		if (!r) {
			for (; w > w_first; w--)
				A::wr64(d--, A::rd64(sp--));
		} else if (w > w_first) {
			u64 carry = A::rd64(sp + 1);
			for (; w > w_first; w--) {
				u64 lo = A::rd64(sp--);
				A::wr64(d--, (lo >> r) | (carry << (BITS - r)));
				carry = lo;
			}
		}
		edge(w_first, lo_mask);
	}
}

template <class A>
void copyarea(struct fb_info *p, const struct fb_copyarea *area)
{
	if (p->state != FB_STATE_RUNNING)
		return;
	if (p->fbops->fb_sync)
		p->fbops->fb_sync(p);

	u32 bpp = p->var.bits_per_pixel;
	u64 bits_per_line = (u64)p->fix.line_length * 8;
	u64 bit0;
	u64 *base = word_base(p, &bit0);
	u32 height = area->height;
	u64 n = (u64)area->width * bpp;
	bool rev = area->dy > area->sy || (area->dy == area->sy && area->dx > area->sx);
	u64 dst_idx = bit0 + area->dy * bits_per_line + (u64)area->dx * bpp;
	u64 src_idx = bit0 + area->sy * bits_per_line + (u64)area->sx * bpp;

	if (rev) {
		/* Bottom-up, each row from its end. */
		if (!height)
			return;
		dst_idx += (height - 1) * bits_per_line;
		src_idx += (height - 1) * bits_per_line;
		while (height--) {
			bitcpy<A>(base, dst_idx, src_idx, n, true);
			dst_idx -= bits_per_line;
			src_idx -= bits_per_line;
		}
	} else {
		while (height--) {
			bitcpy<A>(base, dst_idx, src_idx, n, false);
			dst_idx += bits_per_line;
			src_idx += bits_per_line;
		}
	}
}

/* Image blitting on 32-bit words. */

constexpr u32 cfb_tab8_le[] = {
	0x00000000, 0xff000000, 0x00ff0000, 0xffff0000, 0x0000ff00, 0xff00ff00, 0x00ffff00, 0xffffff00,
	0x000000ff, 0xff0000ff, 0x00ff00ff, 0xffff00ff, 0x0000ffff, 0xff00ffff, 0x00ffffff, 0xffffffff,
};
constexpr u32 cfb_tab16_le[] = { 0x00000000, 0xffff0000, 0x0000ffff, 0xffffffff };
constexpr u32 cfb_tab32[] = { 0x00000000, 0xffffffff };

/*
 * Pixels packed into 32-bit words at increasing bit positions from bit
 * start of *dst; the first word keeps its bits below start and a partial
 * last word its bits above the written ones.
 */
template <class A, class Pixel>
void slow_row(u32 *dst, u32 start, u32 bpp, u32 width, Pixel pixel)
{
	u32 pmask = bpp >= 32 ? ~0U : (1U << bpp) - 1;
	u32 shift = start;
	u32 val = start ? A::rd32(dst) & ((1U << start) - 1) : 0;
	for (u32 i = 0; i < width; i++) {
		u32 color = pixel(i) & pmask;
		val |= color << shift;
		if (shift + bpp >= 32) {
			A::wr32(dst++, val);
			u32 rem = shift + bpp - 32;
			val = rem ? color >> (bpp - rem) : 0;
		}
		shift = (shift + bpp) & 31;
	}
	if (shift) {
		u32 end_mask = ~0U << shift;
		A::wr32(dst, (A::rd32(dst) & end_mask) | val);
	}
}

/* One row of a monochrome bitmap, a whole 32-bit word per table lookup. */
template <class A, u32 Bpp>
void fast_row(u32 *dst, const u8 *src, u32 width, u32 fgx, u32 bgx)
{
	constexpr u32 PPW = 32 / Bpp;		/* pixels per word: bits per group */
	constexpr u32 MASK = (1U << PPW) - 1;
	const u32 *tab = Bpp == 8 ? cfb_tab8_le : Bpp == 16 ? cfb_tab16_le : cfb_tab32;
	u32 eorx = fgx ^ bgx;
	u32 words = width / PPW;
	/* Groups of PPW bits, taken from the high end of each byte downwards. */
	for (; words >= 8 / PPW; words -= 8 / PPW) {
		u32 byte = *src++;
		for (int shift = 8 - (int)PPW; shift >= 0; shift -= (int)PPW)
			A::wr32(dst++, (tab[(byte >> shift) & MASK] & eorx) ^ bgx);
	}
	if (words) {
		u32 byte = *src;
		for (int shift = 8 - (int)PPW; words--; shift -= (int)PPW)
			A::wr32(dst++, (tab[(byte >> shift) & MASK] & eorx) ^ bgx);
	}
}

template <class A>
void imageblit(struct fb_info *p, const struct fb_image *image)
{
	if (p->state != FB_STATE_RUNNING)
		return;
	if (p->fbops->fb_sync)
		p->fbops->fb_sync(p);

	u32 bpp = p->var.bits_per_pixel;
	if (!bpp || bpp > 32)
		return;
	u32 line_length = p->fix.line_length;
	u64 start_bit = (u64)image->dy * line_length * 8 + (u64)image->dx * bpp;
	uintptr_t sb = reinterpret_cast<uintptr_t>(p->screen_base);
	/* Every row is addressed from its exact start: a line length that is
	 * not a multiple of 4 moves the start index from row to row. */
	auto row_dst = [&](u64 bit, u32 *start) {
		uintptr_t byte = sb + bit / 8;
		*start = (u32)(((byte & 3) * 8) + bit % 8) % 32;
		return reinterpret_cast<u32 *>(byte & ~static_cast<uintptr_t>(3));
	};
	u32 pitch_index = (line_length & 3) * 8;
	const u8 *src = reinterpret_cast<const u8 *>(image->data);

	if (image->depth == 1) {
		u32 fg = pixel_of(p, image->fg_color), bg = pixel_of(p, image->bg_color);
		u32 spitch = (image->width + 7) / 8;
		u32 start;
		row_dst(start_bit, &start);
		if (32 % bpp == 0 && (bpp == 8 || bpp == 16 || bpp == 32) && !start && !pitch_index &&
		    image->width % (32 / bpp) == 0) {
			u32 fgx = fg, bgx = bg;
			for (u32 i = bpp; i < 32; i += bpp) {
				fgx |= fg << i;
				bgx |= bg << i;
			}
			auto *row = bpp == 8 ? fast_row<A, 8> : bpp == 16 ? fast_row<A, 16> : fast_row<A, 32>;
			u32 *dst = row_dst(start_bit, &start);
			for (u32 j = 0; j < image->height; j++) {
				row(dst, src + j * spitch, image->width, fgx, bgx);
				dst += line_length / 4;
			}
			return;
		}
		for (u32 j = 0; j < image->height; j++) {
			u32 *dst = row_dst(start_bit + (u64)j * line_length * 8, &start);
			const u8 *s = src + j * spitch;
			slow_row<A>(dst, start, bpp, image->width, [s, fg, bg](u32 i) {
				return (s[i / 8] & (0x80 >> (i % 8))) ? fg : bg;
			});
		}
		return;
	}
	for (u32 j = 0; j < image->height; j++) {
		u32 start;
		u32 *dst = row_dst(start_bit + (u64)j * line_length * 8, &start);
		const u8 *s = src + j * image->width;
		slow_row<A>(dst, start, bpp, image->width, [s, p](u32 i) { return pixel_of(p, s[i]); });
	}
}

} // namespace fbdraw
