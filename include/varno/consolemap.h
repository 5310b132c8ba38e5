/*
 * The two mappings text passes through on a virtual console: in 8-bit mode
 * a byte becomes a code point through one of four translation tables, and
 * every code point becomes a glyph of the loaded font through the console's
 * Unicode map (shared by consoles that load the same list). The inverse
 * directions serve reading text back from the screen. The font operation
 * that loads, reads and copies glyph shapes through the display driver
 * lives here too.
 *
 * Everything that changes a table or a map holds the console lock; the
 * lookups are made by callers that hold it.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

struct vc_data;
struct unipair;
struct console_font_op;

/* Translation table numbers (the G0/G1 designations select among them). */
enum : int {
	LAT1_MAP = 0,	/* Latin-1: the identity */
	GRAF_MAP = 1,	/* DEC special graphics */
	IBMPC_MAP = 2,	/* IBM PC code page 437 */
	USER_MAP = 3,	/* loaded by user space; starts as the direct-to-font range */
};

/* Code points 0xF000-0xF1FF name glyph (code point & 0x1FF) directly. */
constexpr u32 UNI_DIRECT_BASE = 0xF000;
constexpr u32 UNI_DIRECT_MASK = 0x1FF;

/* Glyph positions of a console font are below this. */
constexpr int MAX_GLYPH = 512;

/* The largest font the font operation moves: 32 pixels wide and high, 512 glyphs. */
constexpr unsigned MAX_FONT_SIZE = 65536;

/*
 * One Unicode-to-glyph map: code point u is found at
 * uni_pgdir[u >> 11][(u >> 6) & 31][u & 63]; 0xFFFF means no glyph.
 */
struct uni_pagedir {
	u16 **uni_pgdir[32];
	unsigned long refcount;			/* consoles sharing the map */
	unsigned long sum;			/* sum of (glyph << 20) + code point over the entries */
	unsigned char *inverse_translations[4];	/* per table: the byte showing each glyph */
	u16 *inverse_trans_unicode;		/* the code point showing each glyph */
};

/* The built-in font's map: per glyph a count, then the code points in glyph order. */
extern const unsigned char dfont_unicount[256];
extern const unsigned short dfont_unitable[303];

extern "C" {

/* Lookups: callers hold the console lock. */
unsigned short *set_translate(int m, struct vc_data *vc);
/* Glyph of a code point, or -1 (control), -2 (zero width), -3 (no map), -4 (not found). */
int conv_uni_to_pc(struct vc_data *conp, long ucs);
u16 inverse_translate(const struct vc_data *conp, int glyph, int use_unicode);
u32 conv_8bit_to_uni(unsigned char c);
int conv_uni_to_8bit(u32 uni);

/* The user translation table (the old 8-bit and the new 16-bit layouts). */
int con_set_trans_old(unsigned char __user *table);
int con_get_trans_old(unsigned char __user *table);
int con_set_trans_new(unsigned short __user *table);
int con_get_trans_new(unsigned short __user *table);

/* Unicode maps; those that take the console lock themselves say so in consolemap.cpp. */
int con_clear_unimap(struct vc_data *vc);
int con_set_unimap(struct vc_data *vc, unsigned short ct, struct unipair __user *list);
int con_get_unimap(struct vc_data *vc, unsigned short ct, unsigned short __user *uct,
		   struct unipair __user *list);
int con_set_default_unimap(struct vc_data *vc);
void con_free_unimap(struct vc_data *vc);
int con_copy_unimap(struct vc_data *dst_vc, struct vc_data *src_vc);
void console_map_init(void);

/* The font operation (set, get, set default, copy); takes the console lock itself. */
int con_font_op(struct vc_data *vc, struct console_font_op *op);

}
