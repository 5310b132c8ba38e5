# move_pages on the two-node machine: queries, moves both ways over several
# chunks of requests, per-page statuses, refused node numbers and flags,
# shared pages; contents are checked by hash after every move.
check_match "move_pages" "^numa_move pages ok$" /bin/numa_move pages
check_match "migrate_pages" "^numa_move migrate ok$" /bin/numa_move migrate
vm=$(cat /proc/vmstat)
check_match "pages were migrated" "^pgmigrate_success [1-9]" echo "$vm"
checks_done move-pages
