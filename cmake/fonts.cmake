# The glyphs of the built-in console fonts (lib/fonts/) come from the VGA BIOS
# image of the emulator's firmware package (Debian "seabios"): a build step
# finds the 8x8 and 8x16 fonts in it and writes them out as a C++ source.
set(VARNO_VGA_BIOS /usr/share/seabios/vgabios-stdvga.bin CACHE FILEPATH
    "VGA BIOS image the built-in console fonts are taken from")

# varno_vga_fonts(<output .cpp>): the rule that generates the glyph arrays.
function(varno_vga_fonts out)
  set(deps ${CMAKE_SOURCE_DIR}/tools/vga_bios_fonts.py)
  # A missing image is left to the tool, whose message says what to install.
  if(EXISTS ${VARNO_VGA_BIOS})
    list(APPEND deps ${VARNO_VGA_BIOS})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${VARNO_PYTHON} ${CMAKE_SOURCE_DIR}/tools/vga_bios_fonts.py ${VARNO_VGA_BIOS} ${out}
    DEPENDS ${deps}
    COMMENT "Extracting the VGA fonts from ${VARNO_VGA_BIOS}"
    VERBATIM)
  # The generated source includes lib/fonts/font_data.h, which checks the sizes.
  set_property(SOURCE ${out} APPEND PROPERTY INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/lib/fonts)
endfunction()
