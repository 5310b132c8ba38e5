/*
 * The glyphs of the built-in fonts. They are not kept in the tree: the build
 * extracts them from the VGA BIOS image (tools/vga_bios_fonts.py) into a
 * generated source that defines these arrays.
 */
#pragma once

extern "C" {
extern const unsigned char font_vga_8x8_data[256 * 8];
extern const unsigned char font_vga_8x16_data[256 * 16];
}
