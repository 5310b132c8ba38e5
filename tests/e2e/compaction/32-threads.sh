# One compaction thread per node with memory.
check_match "kcompactd0 runs" "\[?kcompactd0\]?" ps
checks_done threads
