/*
 * Software drawing (cfb_* and sys_*) against a pixel-by-pixel model: random
 * fills, copies and image blits at every supported depth, on screens whose
 * lines are not a multiple of 4 or 8 bytes and whose memory does not start
 * on a word, with guard bytes around the screen that must stay untouched;
 * then the edge cases one by one.
 */
#include <varno/ktest.h>
#include <varno/fb.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr u32 GUARD = 64;
constexpr u8 GUARD_BYTE = 0xA5;

/* Bit i of the screen is bit i % 8 of byte i / 8 (little-endian words). */
u32 get_bits(const u8 *buf, u64 pos, u32 n)
{
	u32 v = 0;
	for (u32 i = 0; i < n; i++)
		if (buf[(pos + i) / 8] & (1U << ((pos + i) % 8)))
			v |= 1U << i;
	return v;
}

void set_bits(u8 *buf, u64 pos, u32 n, u32 v)
{
	for (u32 i = 0; i < n; i++) {
		u8 bit = (u8)(1U << ((pos + i) % 8));
		if (v & (1U << i))
			buf[(pos + i) / 8] |= bit;
		else
			buf[(pos + i) / 8] &= (u8)~bit;
	}
}

struct Screen {
	struct fb_info info;
	struct fb_ops ops;
	u8 *mem;       /* GUARD + skew + size + GUARD bytes */
	u8 *model;     /* the same, drawn by the model */
	u32 skew;      /* screen_base - (mem + GUARD) */
	u32 size;
	u32 palette[16];
	u32 xres, yres, bpp, line_length;

	u64 pos(u32 x, u32 y) const { return (u64)y * line_length * 8 + (u64)x * bpp; }
	u32 pmask() const { return bpp >= 32 ? ~0U : (1U << bpp) - 1; }
	u32 model_get(u32 x, u32 y) const { return get_bits(model + GUARD + skew, pos(x, y), bpp); }
	void model_set(u32 x, u32 y, u32 v) { set_bits(model + GUARD + skew, pos(x, y), bpp, v & pmask()); }
	u32 color(u32 c) const { return info.fix.visual == FB_VISUAL_TRUECOLOR ? palette[c] : c; }
};

bool screen_init(Screen *s, u32 bpp, u32 xres, u32 yres, u32 extra_bytes, u32 skew, bool truecolor)
{
	memset(s, 0, sizeof(*s));
	s->bpp = bpp;
	s->xres = xres;
	s->yres = yres;
	s->line_length = (xres * bpp + 7) / 8 + extra_bytes;
	s->size = s->line_length * yres;
	s->skew = skew;
	u32 total = GUARD + skew + s->size + GUARD;
	s->mem = static_cast<u8 *>(kmalloc(total, GFP_KERNEL));
	s->model = static_cast<u8 *>(kmalloc(total, GFP_KERNEL));
	if (!s->mem || !s->model)
		return false;
	for (u32 i = 0; i < total; i++)
		s->mem[i] = s->model[i] = (i >= GUARD + skew && i < GUARD + skew + s->size) ? (u8)(i * 7) : GUARD_BYTE;
	s->info.screen_base = reinterpret_cast<char *>(s->mem + GUARD + skew);
	s->info.fbops = &s->ops;
	s->info.state = FB_STATE_RUNNING;
	s->info.var.bits_per_pixel = bpp;
	s->info.var.xres = s->info.var.xres_virtual = xres;
	s->info.var.yres = s->info.var.yres_virtual = yres;
	s->info.fix.line_length = s->line_length;
	s->info.fix.visual = truecolor ? FB_VISUAL_TRUECOLOR : FB_VISUAL_PSEUDOCOLOR;
	for (u32 i = 0; i < 16; i++)
		s->palette[i] = (0x9E3779B9U * (i + 1)) & s->pmask();
	s->info.pseudo_palette = s->palette;
	return true;
}

void screen_free(Screen *s)
{
	kfree(s->mem);
	kfree(s->model);
}

bool screen_matches(struct ktest *t, const Screen *s, const char *what)
{
	u32 total = GUARD + s->skew + s->size + GUARD;
	for (u32 i = 0; i < total; i++) {
		if (s->mem[i] != s->model[i]) {
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: bpp %u line %u skew %u: byte %d is %02x, model %02x", what, s->bpp,
				   s->line_length, s->skew, (int)i - (int)(GUARD + s->skew), s->mem[i],
				   s->model[i]);
			return false;
		}
	}
	return true;
}

void model_fill(Screen *s, const struct fb_fillrect &r)
{
	u32 c = s->color(r.color) & s->pmask();
	for (u32 y = r.dy; y < r.dy + r.height; y++)
		for (u32 x = r.dx; x < r.dx + r.width; x++)
			s->model_set(x, y, r.rop == ROP_XOR ? s->model_get(x, y) ^ c : c);
}

void model_copy(Screen *s, const struct fb_copyarea &a)
{
	u32 *tmp = static_cast<u32 *>(kmalloc(sizeof(u32) * a.width * a.height + 1, GFP_KERNEL));
	if (!tmp)
		return;
	for (u32 y = 0; y < a.height; y++)
		for (u32 x = 0; x < a.width; x++)
			tmp[y * a.width + x] = s->model_get(a.sx + x, a.sy + y);
	for (u32 y = 0; y < a.height; y++)
		for (u32 x = 0; x < a.width; x++)
			s->model_set(a.dx + x, a.dy + y, tmp[y * a.width + x]);
	kfree(tmp);
}

void model_blit(Screen *s, const struct fb_image &im)
{
	const u8 *d = reinterpret_cast<const u8 *>(im.data);
	for (u32 y = 0; y < im.height; y++) {
		for (u32 x = 0; x < im.width; x++) {
			u32 v;
			if (im.depth == 1) {
				u32 pitch = (im.width + 7) / 8;
				bool set = d[y * pitch + x / 8] & (0x80 >> (x % 8));
				v = s->color(set ? im.fg_color : im.bg_color);
			} else {
				v = s->color(d[y * im.width + x]);
			}
			s->model_set(im.dx + x, im.dy + y, v);
		}
	}
}

struct Family {
	const char *name;
	void (*fill)(struct fb_info *, const struct fb_fillrect *);
	void (*copy)(struct fb_info *, const struct fb_copyarea *);
	void (*blit)(struct fb_info *, const struct fb_image *);
};

constexpr Family FAMILIES[] = {
	{ "cfb", cfb_fillrect, cfb_copyarea, cfb_imageblit },
	{ "sys", sys_fillrect, sys_copyarea, sys_imageblit },
};

constexpr u32 DEPTHS[] = { 1, 2, 4, 8, 12, 16, 24, 32 };

/* A fixed sequence, so that a failure comes back the same in every run. */
struct Rng {
	u64 s;
	u32 next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return (u32)(s >> 11);
	}
};

u32 rnd(Rng *st, u32 n)
{
	return n ? st->next() % n : 0;
}

/* A random rectangle inside the screen, sometimes empty. */
void rnd_rect(Rng *st, const Screen &s, u32 *x, u32 *y, u32 *w, u32 *h)
{
	*x = rnd(st, s.xres);
	*y = rnd(st, s.yres);
	*w = rnd(st, s.xres - *x + 1);
	*h = rnd(st, s.yres - *y + 1);
}

void random_ops(struct ktest *t, const Family &f, u32 bpp, u32 extra, u32 skew, bool truecolor,
		Rng *st)
{
	Screen s;
	if (!screen_init(&s, bpp, 67, 9, extra, skew, truecolor)) {
		screen_free(&s);
		KTEST_ASSERT(t, false);
	}
	u8 *img = static_cast<u8 *>(kmalloc(67 * 9, GFP_KERNEL));
	KTEST_ASSERT(t, img);
	for (int op = 0; op < 120; op++) {
		u32 x, y, w, h;
		rnd_rect(st, s, &x, &y, &w, &h);
		u32 kind = rnd(st, 4);
		u32 colors = truecolor ? 16 : (s.pmask() + 1 ? s.pmask() + 1 : ~0U);
		if (kind == 0) {
			struct fb_fillrect r = { x, y, w, h, rnd(st, colors), rnd(st, 2) };
			f.fill(&s.info, &r);
			model_fill(&s, r);
		} else if (kind == 1) {
			u32 sx = rnd(st, s.xres - w + 1), sy = rnd(st, s.yres - h + 1);
			/* Overlapping on the same rows half of the time. */
			if (rnd(st, 2)) {
				sy = y;
				sx = rnd(st, s.xres - w + 1);
			}
			struct fb_copyarea a = { x, y, w, h, sx, sy };
			f.copy(&s.info, &a);
			model_copy(&s, a);
		} else {
			bool mono = kind == 2;
			u32 bytes = mono ? (w + 7) / 8 * h : w * h;
			for (u32 i = 0; i < bytes; i++)
				img[i] = (u8)(mono ? st->next() : rnd(st, truecolor ? 16 : 256));
			struct fb_image im = {};
			im.dx = x;
			im.dy = y;
			im.width = w;
			im.height = h;
			im.fg_color = rnd(st, colors);
			im.bg_color = rnd(st, colors);
			im.depth = mono ? 1 : 8;
			im.data = reinterpret_cast<const char *>(img);
			f.blit(&s.info, &im);
			model_blit(&s, im);
		}
		if (!screen_matches(t, &s, kind == 0 ? "fill" : kind == 1 ? "copy" : "blit")) {
			ktest_fail(t, __FILE__, __LINE__, "%s op %d (%u,%u %ux%u)", f.name, op, x, y, w, h);
			break;
		}
	}
	kfree(img);
	screen_free(&s);
}

void draw_matches_model(struct ktest *t)
{
	Rng st = { 0x5eed5eed5eedULL };
	for (const Family &f : FAMILIES)
		for (u32 bpp : DEPTHS) {
			/* Lines a multiple of 8 bytes from a word; odd lines from an odd start. */
			random_ops(t, f, bpp, (8 - (67 * bpp + 7) / 8 % 8) % 8, 0, false, &st);
			random_ops(t, f, bpp, 3, 5, false, &st);
			if (bpp >= 8)
				random_ops(t, f, bpp, 1, 4, true, &st);
		}
}

/* The listed cases, each on a fresh screen. */
void draw_edges(struct ktest *t)
{
	for (const Family &f : FAMILIES) {
		Screen s;

		/* A fill of width 0 writes nothing. */
		KTEST_ASSERT(t, screen_init(&s, 32, 16, 4, 0, 0, false));
		struct fb_fillrect empty = { 3, 1, 0, 2, 0x12345678, ROP_COPY };
		f.fill(&s.info, &empty);
		screen_matches(t, &s, "empty fill");
		screen_free(&s);

		/* One 24-bit pixel at x = 1 changes bits 24 to 47 of the row, no more. */
		KTEST_ASSERT(t, screen_init(&s, 24, 16, 2, 0, 0, false));
		memset(s.mem, 0, GUARD + s.size + GUARD);
		struct fb_fillrect one = { 1, 0, 1, 1, 0xffffff, ROP_COPY };
		f.fill(&s.info, &one);
		const u8 *row = s.mem + GUARD;
		for (u32 i = 0; i < 16 * 3; i++)
			KTEST_EXPECT_EQ(t, row[i], (i >= 3 && i < 6) ? 0xff : 0);
		screen_free(&s);

		/* A copy one pixel to the right on the same row shifts without smearing. */
		KTEST_ASSERT(t, screen_init(&s, 8, 16, 1, 0, 0, false));
		for (u32 x = 0; x < 10; x++)
			s.mem[GUARD + x] = (u8)(x + 1);
		struct fb_copyarea shift = { 1, 0, 10, 1, 0, 0 };
		f.copy(&s.info, &shift);
		KTEST_EXPECT_EQ(t, s.mem[GUARD + 0], 1);
		for (u32 x = 0; x < 10; x++)
			KTEST_EXPECT_EQ(t, s.mem[GUARD + 1 + x], x + 1);
		screen_free(&s);

		/* A monochrome blit at x = 0 (word-aligned rows) and at x = 1 gives the
		 * same pixels, shifted by one. */
		KTEST_ASSERT(t, screen_init(&s, 8, 16, 2, 0, 0, false));
		memset(s.mem + GUARD, 0, s.size);
		const char glyph[2] = { (char)0xA5, (char)0x3C };
		struct fb_image im = {};
		im.width = 8;
		im.height = 2;
		im.fg_color = 7;
		im.bg_color = 1;
		im.depth = 1;
		im.data = glyph;
		f.blit(&s.info, &im);
		u8 at0[2][9];
		for (u32 y = 0; y < 2; y++)
			memcpy(at0[y], s.mem + GUARD + y * 16, 9);
		memset(s.mem + GUARD, 0, s.size);
		im.dx = 1;
		f.blit(&s.info, &im);
		for (u32 y = 0; y < 2; y++) {
			KTEST_EXPECT_EQ(t, s.mem[GUARD + y * 16], 0);
			KTEST_EXPECT(t, !memcmp(at0[y], s.mem + GUARD + y * 16 + 1, 8));
			KTEST_EXPECT_EQ(t, at0[y][0], (glyph[y] & 0x80) ? 7 : 1);
		}
		screen_free(&s);

		/* Nothing is drawn on a suspended frame buffer. */
		KTEST_ASSERT(t, screen_init(&s, 16, 16, 4, 0, 0, false));
		s.info.state = FB_STATE_SUSPENDED;
		struct fb_fillrect all = { 0, 0, 16, 4, 0xffff, ROP_COPY };
		struct fb_copyarea mv = { 0, 1, 16, 3, 0, 0 };
		f.fill(&s.info, &all);
		f.copy(&s.info, &mv);
		im.dx = 0;
		f.blit(&s.info, &im);
		screen_matches(t, &s, "suspended");
		screen_free(&s);

		/* An unknown raster operation fills as a copy. */
		KTEST_ASSERT(t, screen_init(&s, 8, 16, 4, 0, 0, false));
		struct fb_fillrect odd = { 2, 1, 5, 2, 0x42, 7 };
		f.fill(&s.info, &odd);
		odd.rop = ROP_COPY;
		model_fill(&s, odd);
		screen_matches(t, &s, "unknown rop");
		screen_free(&s);
	}
}

} // namespace

KTEST_SUITE(fb_draw, KTEST_CASE(draw_matches_model), KTEST_CASE(draw_edges));
