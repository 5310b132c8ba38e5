# Carried by the second of two concatenated archives.
echo "E2E: second archive unpacked"
