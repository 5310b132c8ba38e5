# The frame-buffer console's renderers (four rotations, cursor), scrolling
# and fonts on a made-up frame buffer in ordinary memory.
varno_qemu_test(NAME ktest.fbcon_render APPEND "ktest=fbcon_render" KTEST)
# The tile renderer on a made-up frame buffer that records its tile requests.
varno_qemu_test(NAME ktest.fbcon_render_tile APPEND "ktest=fbcon_render_tile" KTEST)
