# The frame-buffer console's renderers (four rotations, cursor), scrolling
# and fonts on a made-up frame buffer in ordinary memory.
varno_qemu_test(NAME ktest.fbcon_render APPEND "ktest=fbcon_render" KTEST)
