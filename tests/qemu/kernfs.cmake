# kernfs: a private hierarchy built, looked up (nothing below a file), renamed (never into a file,
# itself or against a tag rule) and removed (by name while its parent goes, and while the tree is
# activated), then mounted and used through
# the file-system core (reads and writes with their size limits, removal with open files, listing
# while it changes, links, kept attributes, poll wake-ups, mounts per tag), on one processor and on
# four (where a remover waits for a reader's running callback on another processor).
varno_qemu_test(NAME ktest.kernfs APPEND "ktest=kernfs" KTEST)
varno_qemu_test(NAME ktest.kernfs_smp4 SMP 4 APPEND "ktest=kernfs" KTEST)
