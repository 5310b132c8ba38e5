/*
 * The display driver for consoles with nothing to draw on: a frame buffer
 * the text console cannot use, a graphics mode, or no adapter at all. The
 * consoles keep their text in memory at a fixed 80 x 25 and nothing is
 * shown.
 */
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/vt_kern.h>

namespace {

constexpr unsigned int DUMMY_COLUMNS = 80;
constexpr unsigned int DUMMY_ROWS = 25;

const char *dummycon_startup(void)
{
	return "dummy device";
}

void dummycon_init(struct vc_data *vc, int init)
{
	vc->vc_can_do_color = 1;
	if (init) {
		vc->vc_cols = DUMMY_COLUMNS;
		vc->vc_rows = DUMMY_ROWS;
	} else {
		vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS);
	}
}

void dummycon_deinit(struct vc_data *) {}
void dummycon_clear(struct vc_data *, int, int, int, int) {}
void dummycon_putc(struct vc_data *, int, int, int) {}
void dummycon_putcs(struct vc_data *, const unsigned short *, int, int, int) {}
void dummycon_cursor(struct vc_data *, int) {}
/* The virtual-terminal layer moves the cells of its own buffer. */
int dummycon_scroll(struct vc_data *, int, int, int, int) { return 0; }
int dummycon_switch(struct vc_data *) { return 0; }
int dummycon_blank(struct vc_data *, int, int) { return 0; }
int dummycon_font_set(struct vc_data *, struct console_font *, unsigned int) { return 0; }
int dummycon_font_get(struct vc_data *, struct console_font *) { return 0; }
int dummycon_font_default(struct vc_data *, struct console_font *, char *) { return 0; }
int dummycon_font_copy(struct vc_data *, int) { return 0; }

} // namespace

extern "C" constinit const struct consw dummy_con = {
	.owner = nullptr,
	.con_startup = dummycon_startup,
	.con_init = dummycon_init,
	.con_deinit = dummycon_deinit,
	.con_clear = dummycon_clear,
	.con_putc = dummycon_putc,
	.con_putcs = dummycon_putcs,
	.con_cursor = dummycon_cursor,
	.con_scroll = dummycon_scroll,
	.con_switch = dummycon_switch,
	.con_blank = dummycon_blank,
	.con_font_set = dummycon_font_set,
	.con_font_get = dummycon_font_get,
	.con_font_default = dummycon_font_default,
	.con_font_copy = dummycon_font_copy,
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
