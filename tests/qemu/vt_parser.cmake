# The console output path on consoles of their own bound to recording display drivers: the escape-sequence
# table (cursor motion, erase, scroll regions, colours and attributes, character sets, UTF-8 with malformed
# bytes, the query replies), drawing runs, a short fuzz of random bytes; translation tables, Unicode maps and
# their sharing, the font operation. The fuzz runs for a minute on request (cmake -DVARNO_QEMU_SOAK=ON).
varno_qemu_test(NAME ktest.vt_parser APPEND "ktest=vt_parser,consolemap" KTEST)
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.vt_parser APPEND "ktest=vt_parser_soak" KTEST TIMEOUT 300)
endif()
# The braille console: its frames, registration and console mode on the foreground console.
varno_qemu_test(NAME ktest.braille APPEND "ktest=braille" KTEST)
