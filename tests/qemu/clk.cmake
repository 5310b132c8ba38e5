# The clock tree with test-only providers: orphans, gating counts, rate
# changes with their notifiers and vetoes, re-parenting, consumer windows,
# the look-up table, the basic types' register encodings and the "clk"
# directory of debugfs. Unbalanced calls and critical clocks warn on purpose.
varno_qemu_test(NAME ktest.clk.tree APPEND "ktest=clk" KTEST ALLOW warning)
# "clk_ignore_unused" is taken as a boot option and the sweep says it leaves
# the clocks alone.
varno_qemu_test(NAME ktest.clk.ignore_unused APPEND "ktest=clk clk_ignore_unused" KTEST ALLOW warning
                EXPECT "clk: Not disabling unused clocks")
