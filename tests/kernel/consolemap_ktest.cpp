/*
 * Translation tables, Unicode font maps and the font operation, on consoles
 * 51 and 52 (indexes 50 and 51) bound to a display driver that keeps the
 * font it is given. User pointers are kernel buffers under the kernel
 * address limit.
 */
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/vt_kern.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/kd.h>

#include "../../drivers/tty/vt/vt_internal.h"

namespace {

// The cases allocate spare consoles through alloc_vt, run the translation, map or font calls on
// them, and release them through free_vt. Their driver, fs_con, draws nothing; its font hooks keep
// one font in the shared fstore, so a case can check what reached the driver. Glyph lookups and
// table selection run under the console lock, while con_set_unimap, con_get_unimap and con_font_op
// are called without it. Calls that take user pointers run inside a kernel_ds scope.
constexpr unsigned VT_A = 50, VT_B = 51;

// One font for both consoles, in the layout con_font_op passes on: glyphs sit in slots of 32 rows,
// whatever the real height is.
struct font_store {
	unsigned w, h, n;
	unsigned char data[MAX_FONT_SIZE];
	// Index given to the last font copy. Since 0 is a valid console, font_operation sets it to -1
	// first to tell "never called" from "copied from 0".
	int copied_from;
};

constinit font_store fstore;

const char *fs_startup(void) { return "font store"; }

void fs_init(struct vc_data *vc, int init)
{
	// Colour is set on every call, but the size only when init is nonzero, so other calls leave
	// the current columns and rows alone.
	vc->vc_can_do_color = 1;
	if (init) {
		vc->vc_cols = 80;
		vc->vc_rows = 25;
	}
}

void fs_deinit(struct vc_data *) {}
void fs_clear(struct vc_data *, int, int, int, int) {}
void fs_putc(struct vc_data *, int, int, int) {}
void fs_putcs(struct vc_data *, const unsigned short *, int, int, int) {}
void fs_cursor(struct vc_data *, int) {}
int fs_scroll(struct vc_data *, int, int, int, int) { return 0; }
int fs_switch(struct vc_data *) { return 1; }
int fs_blank(struct vc_data *, int, int) { return 0; }

int fs_font_set(struct vc_data *, struct console_font *font, unsigned int)
{
	fstore.w = font->width;
	fstore.h = font->height;
	fstore.n = font->charcount;
	// Row bytes are rounded up, then multiplied by 32 rows and the glyph count: 8 wide with 256
	// glyphs is 1 * 32 * 256 = 8192 bytes. There is no bound here, so con_font_op must refuse
	// oversized fonts before this runs.
	memcpy(fstore.data, font->data, (font->width + 7) / 8 * 32 * font->charcount);
	return 0;
}

// Overwrites the caller's sizes without comparing them to the stored font. The -ENOSPC results
// expected in font_operation therefore have to come from con_font_op, not from here. Null data
// asks for the sizes alone.
int fs_font_get(struct vc_data *, struct console_font *font)
{
	font->width = fstore.w;
	font->height = fstore.h;
	font->charcount = fstore.n;
	if (font->data)
		memcpy(font->data, fstore.data, (fstore.w + 7) / 8 * 32 * fstore.n);
	return 0;
}

// Reports 8x16 but leaves fstore and the caller's charcount untouched.
int fs_font_default(struct vc_data *, struct console_font *font, char *)
{
	font->width = 8;
	font->height = 16;
	return 0;
}

int fs_font_copy(struct vc_data *, int con)
{
	fstore.copied_from = con;
	return 0;
}

constinit const struct consw fs_con = {
	.owner = nullptr,
	.con_startup = fs_startup,
	.con_init = fs_init,
	.con_deinit = fs_deinit,
	.con_clear = fs_clear,
	.con_putc = fs_putc,
	.con_putcs = fs_putcs,
	.con_cursor = fs_cursor,
	.con_scroll = fs_scroll,
	.con_switch = fs_switch,
	.con_blank = fs_blank,
	.con_font_set = fs_font_set,
	.con_font_get = fs_font_get,
	.con_font_default = fs_font_default,
	.con_font_copy = fs_font_copy,
	.con_resize = nullptr,
	.con_set_palette = nullptr,
	.con_scrolldelta = nullptr,
	.con_set_origin = nullptr,
	.con_save_screen = nullptr,
	.con_build_attr = nullptr,
	.con_invert_region = nullptr,
	.con_screen_pos = nullptr,
	.con_getxy = nullptr,
	.con_debug_enter = nullptr,
	.con_debug_leave = nullptr,
};

// Returns null only after reporting the failure, so callers just return.
struct vc_data *alloc_vt(struct ktest *t, unsigned n)
{
	console_lock();
	if (vc_cons_allocated(n)) {
		console_unlock();
		ktest_fail(t, __FILE__, __LINE__, "console %u is in use", n + 1);
		return nullptr;
	}
	const struct consw *old = con_driver_map[n];
	// The driver map is changed only around vc_allocate and put back even when that fails. Holding
	// the console lock throughout keeps other lock holders from seeing fs_con in the map.
	con_driver_map[n] = &fs_con;
	int err = vc_allocate(n);
	con_driver_map[n] = old;
	struct vc_data *vc = err ? nullptr : vc_cons[n].d;
	console_unlock();
	if (!vc)
		ktest_fail(t, __FILE__, __LINE__, "vc_allocate(%u): %d", n, err);
	return vc;
}

// The console is detached under the lock and its memory released after unlocking. Nothing is freed
// if vc_deallocate returns null.
void free_vt(unsigned n)
{
	console_lock();
	struct vc_data *vc = vc_deallocate(n);
	console_unlock();
	if (vc) {
		// The port is embedded in vc, so it must be destroyed before vc is freed.
		tty_port_destroy(&vc->port);
		kfree(vc);
	}
}

/* User pointers to kernel buffers for the length of a scope. */
struct kernel_ds {
	// The member initializer runs before the constructor body, so this holds the limit from before
	// set_fs and nested scopes unwind correctly.
	mm_segment_t old = get_fs();
	kernel_ds() { set_fs(KERNEL_DS); }
	~kernel_ds() { set_fs(old); }
	// A copy would restore the limit a second time, at the wrong moment.
	kernel_ds(const kernel_ds &) = delete;
	kernel_ds &operator=(const kernel_ds &) = delete;
};

// Gives the map itself, without taking a reference; sharing is tested by comparing these pointers.
struct uni_pagedir *map_of(const struct vc_data *vc)
{
	return *vc->vc_uni_pagedir_loc;
}

void tables(struct ktest *t)
{
	struct vc_data *vc = alloc_vt(t, VT_A);
	if (!vc)
		return;
	console_lock();
	unsigned short *lat1 = set_translate(LAT1_MAP, vc);
	unsigned short *graf = set_translate(GRAF_MAP, vc);
	unsigned short *ibm = set_translate(IBMPC_MAP, vc);
	unsigned short *user = set_translate(USER_MAP, vc);
	// Makes Latin-1 active again, which the inverse_translate call with 0 as its last argument
	// relies on below. The four pointers must stay usable after this switch.
	set_translate(LAT1_MAP, vc);
	console_unlock();
	KTEST_EXPECT_EQ(t, lat1[0xe9], 0xe9);
	KTEST_EXPECT_EQ(t, graf[0x71], 0x2500);
	KTEST_EXPECT_EQ(t, graf[0x60], 0x25c6);
	KTEST_EXPECT_EQ(t, graf[0x7e], 0x00b7);
	KTEST_EXPECT_EQ(t, graf[0x41], 0x41);
	KTEST_EXPECT_EQ(t, ibm[0x00], 0);
	KTEST_EXPECT_EQ(t, ibm[0x01], 0x263a);
	KTEST_EXPECT_EQ(t, ibm[0x7f], 0x2302);
	KTEST_EXPECT_EQ(t, ibm[0xc4], 0x2500);
	KTEST_EXPECT_EQ(t, ibm[0xff], 0x00a0);
	// The start-up user table sends a byte to 0xf000 plus the byte, the range that addresses font
	// positions directly.
	KTEST_EXPECT_EQ(t, user[0x80], 0xf080);

	struct lookup {
		long ucs;
		int glyph;
	};
	// Negative results are -1 for control codes, -2 for zero-width characters and -4 for no glyph.
	// Codes from 0xf000 bypass the map and keep their low nine bits: 0xf1ff gives 0x1ff.
	static constexpr lookup LOOKUPS[] = {
		{'A', 'A'}, {0xc0, 'A'}, {0x212b, 0x8f}, {0xfffd, 0xfe}, {0x2500, 0xc4}, {0xe9, 0x82},
		{0x10000, -4}, {0x1f, -1}, {0, -1}, {0xfeff, -2}, {0x200b, -2}, {0x200f, -2},
		{0xf041, 0x41}, {0xf1ff, 0x1ff}, {0x0100, -4},
	};
	console_lock();
	for (const lookup &l : LOOKUPS) {
		int g = conv_uni_to_pc(vc, l.ucs);
		if (g != l.glyph)
			ktest_fail(t, __FILE__, __LINE__, "U+%04lx: glyph %d, expected %d", l.ucs, g, l.glyph);
	}
	/* Reading back: the glyph of 'A' is 'A', in Unicode and through the active table. */
	KTEST_EXPECT_EQ(t, inverse_translate(vc, 'A', 1), 'A');
	KTEST_EXPECT_EQ(t, inverse_translate(vc, 0x82, 1), 0xe9);
	KTEST_EXPECT_EQ(t, inverse_translate(vc, 0x82, 0), 0xe9);
	// Glyphs end at 511, so 512 is the first position out of range and reads back as 0.
	KTEST_EXPECT_EQ(t, inverse_translate(vc, 512, 1), 0);
	console_unlock();
	free_vt(VT_A);
}

void map_of_512_glyphs(struct ktest *t)
{
	struct vc_data *vc = alloc_vt(t, VT_A);
	if (!vc)
		return;
	// 300 and 511 would be damaged if a position were kept in one byte. 512 and 0xfffe are out of
	// range: the load still succeeds, but looking them up gives -4.
	static struct unipair pairs[] = {
		{0x0410, 300}, {0x0411, 511}, {0x0412, 512}, {0x0413, 0xfffe}, {0x0041, 0x41},
	};
	// Empties the map first, which is why 'B', present by default, is later not found.
	KTEST_EXPECT_EQ(t, con_clear_unimap(vc), 0);
	{
		kernel_ds ds;
		KTEST_EXPECT_EQ(t, con_set_unimap(vc, ARRAY_SIZE(pairs), pairs), 0);
	}
	console_lock();
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0x0410), 300);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0x0411), 511);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0x0412), -4);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0x0413), -4);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 'B'), -4);
	KTEST_EXPECT_EQ(t, inverse_translate(vc, 300, 1), 0x0410);
	KTEST_EXPECT_EQ(t, inverse_translate(vc, 511, 1), 0x0411);
	console_unlock();
	free_vt(VT_A);
}

void sharing(struct ktest *t)
{
	struct vc_data *a = alloc_vt(t, VT_A);
	// b is null if either allocation fails, so one test covers both and only a may need freeing.
	struct vc_data *b = a ? alloc_vt(t, VT_B) : nullptr;
	if (!b) {
		if (a)
			free_vt(VT_A);
		return;
	}
	/* New consoles share the default map. */
	KTEST_EXPECT(t, map_of(a) == map_of(b));
	struct uni_pagedir *dflt_map = map_of(a);

	/* A load into a shared map makes a private copy holding the old entries and the new. */
	static struct unipair snowman[] = {{0x2603, 0x01}};
	{
		kernel_ds ds;
		KTEST_EXPECT_EQ(t, con_set_unimap(a, 1, snowman), 0);
	}
	KTEST_EXPECT(t, map_of(a) != map_of(b));
	KTEST_EXPECT(t, map_of(b) == dflt_map);
	console_lock();
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(a, 0x2603), 1);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(a, 'A'), 'A');
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(b, 0x2603), -4);
	console_unlock();

	/* The same list on both: unified into one map with two users. */
	static struct unipair list[] = {{0x0391, 'A'}, {0x0392, 'B'}, {0x03a9, 0xea}};
	// Both maps are emptied so that they end up with exactly the same pairs; the snowman left in
	// a's would keep them from being unified.
	KTEST_EXPECT_EQ(t, con_clear_unimap(a), 0);
	KTEST_EXPECT_EQ(t, con_clear_unimap(b), 0);
	{
		kernel_ds ds;
		KTEST_EXPECT_EQ(t, con_set_unimap(a, ARRAY_SIZE(list), list), 0);
		KTEST_EXPECT_EQ(t, con_set_unimap(b, ARRAY_SIZE(list), list), 0);
	}
	KTEST_EXPECT(t, map_of(a) == map_of(b));
	KTEST_EXPECT_EQ(t, map_of(a)->refcount, 2);

	/* Copying a map shares it; the default comes back on request. */
	console_lock();
	KTEST_EXPECT_EQ(t, con_set_default_unimap(b), 0);
	KTEST_EXPECT(t, map_of(b) == dflt_map);
	// b has left the shared map, so its count drops from 2 to 1.
	KTEST_EXPECT_EQ(t, map_of(a)->refcount, 1);
	// The destination comes first: a takes over b's map, which is the default one by now.
	KTEST_EXPECT_EQ(t, con_copy_unimap(a, b), 0);
	KTEST_EXPECT(t, map_of(a) == dflt_map);
	console_unlock();
	free_vt(VT_B);
	free_vt(VT_A);
}

void reading_a_map(struct ktest *t)
{
	struct vc_data *vc = alloc_vt(t, VT_A);
	if (!vc)
		return;
	struct unipair list[10];
	unsigned short ct = 0;
	int ret;
	{
		kernel_ds ds;
		ret = con_get_unimap(vc, 10, &ct, list);
	}
	/* The default map has 303 pairs: too many for 10; the first 10 in code-point order arrive. */
	KTEST_EXPECT_EQ(t, ret, -ENOMEM);
	// The full count is reported even on -ENOMEM, so a caller can size its next buffer.
	KTEST_EXPECT_EQ(t, ct, 303);
	KTEST_EXPECT_EQ(t, list[0].unicode, 0);
	KTEST_EXPECT_EQ(t, list[1].unicode, 0x20);
	KTEST_EXPECT_EQ(t, list[1].fontpos, 0x20);
	// Entry 0 is code point 0 and entry 1 is 0x20; the run then continues without gaps, so entry 9
	// is 0x20 + 8 = 0x28.
	KTEST_EXPECT_EQ(t, list[9].unicode, 0x28);

	auto *all = static_cast<struct unipair *>(kmalloc(400 * sizeof(struct unipair), GFP_KERNEL));
	KTEST_ASSERT(t, all);
	{
		kernel_ds ds;
		ret = con_get_unimap(vc, 400, &ct, all);
	}
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, ct, 303);
	bool ordered = true;
	// The strict comparison rules out duplicates as well as wrong order.
	for (int i = 1; i < ct; i++)
		ordered &= all[i - 1].unicode < all[i].unicode;
	KTEST_EXPECT(t, ordered);
	kfree(all);
	free_vt(VT_A);
}

// The user table is set without naming a console, so changes outlive this one; the case ends by
// loading the start-up contents again.
void user_table(struct ktest *t)
{
	struct vc_data *vc = alloc_vt(t, VT_A);
	if (!vc)
		return;
	static unsigned char table[256];
	for (int i = 0; i < 256; i++)
		table[i] = static_cast<unsigned char>(i);
	table[0x80] = 0x41;
	{
		kernel_ds ds;
		KTEST_EXPECT_EQ(t, con_set_trans_old(table), 0);
	}
	console_lock();
	// The old layout takes font positions: 0x41 is stored as 0xf000 + 0x41.
	KTEST_EXPECT_EQ(t, set_translate(USER_MAP, vc)[0x80], 0xf041);
	KTEST_EXPECT_EQ(t, conv_uni_to_pc(vc, 0xf041), 0x41);
	set_translate(LAT1_MAP, vc);
	console_unlock();
	KTEST_EXPECT_EQ(t, conv_8bit_to_uni(0x80), 0xf041);
	// Byte 0x81 still maps to its own direct position, 0xf081, which is reported as the plain
	// byte. At 0x80 the position belongs to another byte, so 0xf041 comes back whole.
	KTEST_EXPECT_EQ(t, conv_8bit_to_uni(0x81), 0x81);
	/* The first byte showing the code point: 0x41 itself comes before 0x80. */
	KTEST_EXPECT_EQ(t, conv_uni_to_8bit(0xf041), 0x41);
	KTEST_EXPECT_EQ(t, conv_uni_to_8bit(0x81), 0x81);
	KTEST_EXPECT_EQ(t, conv_uni_to_8bit(0x2603), -1);

	static unsigned char back[256];
	static unsigned short wide[256];
	{
		kernel_ds ds;
		KTEST_EXPECT_EQ(t, con_get_trans_old(back), 0);
		KTEST_EXPECT_EQ(t, con_get_trans_new(wide), 0);
	}
	KTEST_EXPECT_EQ(t, back[0x80], 0x41);
	KTEST_EXPECT_EQ(t, back[0x81], 0x81);
	KTEST_EXPECT_EQ(t, wide[0x80], 0xf041);

	/* The new layout takes code points. */
	wide[0x80] = 0x00e9;
	{
		kernel_ds ds;
		KTEST_EXPECT_EQ(t, con_set_trans_new(wide), 0);
	}
	KTEST_EXPECT_EQ(t, conv_8bit_to_uni(0x80), 0xe9);
	// 0x80 is found before byte 0xe9, which also shows this code point.
	KTEST_EXPECT_EQ(t, conv_uni_to_8bit(0xe9), 0x80);
	console_lock();
	KTEST_EXPECT_EQ(t, inverse_translate(vc, 0x82, 0), 0xe9);	/* Latin-1 is the active table */
	console_unlock();

	/* Back to the start-up table. */
	table[0x80] = 0x80;
	{
		kernel_ds ds;
		KTEST_EXPECT_EQ(t, con_set_trans_old(table), 0);
	}
	KTEST_EXPECT_EQ(t, conv_8bit_to_uni(0x80), 0x80);
	free_vt(VT_A);
}

void font_operation(struct ktest *t)
{
	struct vc_data *vc = alloc_vt(t, VT_A);
	if (!vc)
		return;
	auto *data = static_cast<unsigned char *>(kzalloc(MAX_FONT_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, data);
	memset(&fstore, 0, sizeof(fstore));
	fstore.copied_from = -1;

	struct font_case {
		unsigned flags, width, height, charcount;
		int result;
	};
	// The accepted sets come last, so the 8-wide, 256-glyph font is what fstore holds after the
	// loop.
	static constexpr font_case SETS[] = {
		{0, 8, 16, 513, -EINVAL},
		{0, 33, 16, 256, -EINVAL},
		{0, 0, 16, 256, -EINVAL},
		{0, 8, 33, 256, -EINVAL},
		{0, 8, 0, 256, -EINVAL},		/* a height is guessed only for old callers */
		{0, 32, 32, 512, 0},			/* exactly 65536 bytes */
		{0, 8, 16, 256, 0},
	};
	// Stays in force to the end of the function, covering every con_font_op call below.
	kernel_ds ds;
	for (const font_case &c : SETS) {
		struct console_font_op op = {KD_FONT_OP_SET, c.flags, c.width, c.height, c.charcount, data};
		int r = con_font_op(vc, &op);
		if (r != c.result)
			ktest_fail(t, __FILE__, __LINE__, "set %ux%u x%u: %d, expected %d", c.width, c.height,
				   c.charcount, r, c.result);
	}
	KTEST_EXPECT_EQ(t, fstore.w, 8);
	KTEST_EXPECT_EQ(t, fstore.n, 256);
	struct console_font_op nodata = {KD_FONT_OP_SET, 0, 8, 16, 256, nullptr};
	KTEST_EXPECT_EQ(t, con_font_op(vc, &nodata), -EINVAL);

	/* Old callers: the height is the lowest row any glyph uses. */
	memset(data, 0, MAX_FONT_SIZE);
	// Glyph 5 starts at byte 5 * 32; marking its row 13, counted from 0, makes the guessed height
	// 14.
	data[5 * 32 + 13] = 0x18;
	struct console_font_op old = {KD_FONT_OP_SET, KD_FONT_FLAG_OLD, 8, 0, 256, data};
	KTEST_EXPECT_EQ(t, con_font_op(vc, &old), 0);
	KTEST_EXPECT_EQ(t, fstore.h, 14);
	memset(data, 0, MAX_FONT_SIZE);
	struct console_font_op blank = {KD_FONT_OP_SET, KD_FONT_FLAG_OLD, 8, 0, 256, data};
	// With no row used there is no height to guess. The refused call leaves the marked font in
	// fstore, and data is now clear, so the 0x18 read back below can only come from the driver.
	KTEST_EXPECT_EQ(t, con_font_op(vc, &blank), -EINVAL);

	/* Reading back. */
	struct console_font_op get = {KD_FONT_OP_GET, 0, 32, 32, 512, data};
	// The sizes going in are the room available; on return they are the font's own.
	KTEST_EXPECT_EQ(t, con_font_op(vc, &get), 0);
	KTEST_EXPECT_EQ(t, get.width, 8);
	KTEST_EXPECT_EQ(t, get.height, 14);
	KTEST_EXPECT_EQ(t, get.charcount, 256);
	KTEST_EXPECT_EQ(t, data[5 * 32 + 13], 0x18);
	struct console_font_op small = {KD_FONT_OP_GET, 0, 32, 32, 128, data};
	KTEST_EXPECT_EQ(t, con_font_op(vc, &small), -ENOSPC);
	struct console_font_op narrow = {KD_FONT_OP_GET, 0, 4, 32, 512, data};
	KTEST_EXPECT_EQ(t, con_font_op(vc, &narrow), -ENOSPC);
	struct console_font_op size_only = {KD_FONT_OP_GET, 0, 8, 16, 0, nullptr};
	// Without a buffer the room is not checked, so a charcount of 0 is accepted.
	KTEST_EXPECT_EQ(t, con_font_op(vc, &size_only), 0);
	KTEST_EXPECT_EQ(t, size_only.charcount, 256);

	struct console_font_op dflt = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr};
	KTEST_EXPECT_EQ(t, con_font_op(vc, &dflt), 0);
	KTEST_EXPECT_EQ(t, dflt.height, 16);

	struct console_font_op copy = {KD_FONT_OP_COPY, 0, 0, 62, 0, nullptr};
	// For a copy, height carries the source console's index; 62 is not an allocated console.
	KTEST_EXPECT_EQ(t, con_font_op(vc, &copy), -ENOTTY);
	copy.height = VT_A;
	KTEST_EXPECT_EQ(t, con_font_op(vc, &copy), 0);
	// Copying a console's font onto itself succeeds without calling the driver.
	KTEST_EXPECT_EQ(t, fstore.copied_from, -1);
	copy.height = 0;
	KTEST_EXPECT_EQ(t, con_font_op(vc, &copy), 0);
	KTEST_EXPECT_EQ(t, fstore.copied_from, 0);

	struct console_font_op bad = {7, 0, 0, 0, 0, nullptr};
	KTEST_EXPECT_EQ(t, con_font_op(vc, &bad), -ENOSYS);

	/* Not in text mode: refused. */
	console_lock();
	vc->vc_mode = KD_GRAPHICS;
	console_unlock();
	struct console_font_op again = {KD_FONT_OP_GET, 0, 32, 32, 512, data};
	KTEST_EXPECT_EQ(t, con_font_op(vc, &again), -EINVAL);
	console_lock();
	// Text mode is restored before the console is freed.
	vc->vc_mode = KD_TEXT;
	console_unlock();
	kfree(data);
	free_vt(VT_A);
}

} // namespace

KTEST_SUITE(consolemap, KTEST_CASE(tables), KTEST_CASE(map_of_512_glyphs), KTEST_CASE(sharing),
	    KTEST_CASE(reading_a_map), KTEST_CASE(user_table), KTEST_CASE(font_operation));
