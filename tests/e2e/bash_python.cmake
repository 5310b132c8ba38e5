# Debian's dynamically linked bash and python3.11 from the initramfs, with
# their libraries and the dynamic loader (tests/e2e/bash_python/init.sh):
# bash's own --version and a script of its features whose output must equal
# what the same bash prints on the build machine (made at build time), then
# modules of python's own test suite through its test runner, on two
# processors with 1 GiB. bash_python/python-tests.txt names the modules of
# the short run ("ci") and the long one ("full": e2e.soak.bash_python, declared
# with cmake -DVARNO_QEMU_SOAK=ON), and those of a second run in both that
# keeps only their unix-socket tests; bash_python/exclude.txt lists the tests
# that cannot pass here, one a line with its reason. A third run keeps the
# POSIX semaphore, shared-memory and connection-passing tests of
# multiprocessing, with the fork start method and the fork server.
# e2e.python_tcp and e2e.python_tcp_smp4 boot the same image for the run of
# python's TCP tests over the loopback device alone, on one processor and on
# four ("tcp" and "tcp-match" in python-tests.txt).
set(_bp_py /usr/lib/python3.11)
if(NOT EXISTS /usr/bin/bash OR NOT EXISTS /usr/bin/python3.11 OR NOT EXISTS ${_bp_py}/test/libregrtest)
  message(WARNING "bash, python3.11 or libpython3.11-testsuite missing (scripts/install-deps.sh "
                  "installs them): no e2e.bash_python")
  return()
endif()
set(_bp_src ${CMAKE_CURRENT_SOURCE_DIR}/bash_python)
set(_bp_out ${CMAKE_CURRENT_BINARY_DIR}/bash_python)

# What the build machine's bash prints: its version line, and the script's
# output, run the way init.sh runs it.
add_custom_command(OUTPUT ${_bp_out}/bash-version.txt ${_bp_out}/features.expected
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_bp_out}/run
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_bp_out}/run
  COMMAND sh -c "/usr/bin/bash --version | head -1 > ${_bp_out}/bash-version.txt"
  COMMAND sh -c "cd ${_bp_out}/run && /usr/bin/bash ${_bp_src}/features.bash </dev/null >${_bp_out}/features.expected 2>&1; true"
  DEPENDS ${_bp_src}/features.bash /usr/bin/bash
  COMMENT "Running the bash feature script on the build machine" VERBATIM)

# A seed for the guest's random pool, new with every build, which init.sh
# credits at boot as a distribution's seed service credits its saved seed:
# the pool has no jitter source here and may take minutes to fill on its
# own, and python's tests (and python starting them) read it blocking.
add_custom_command(OUTPUT ${_bp_out}/random-seed
  COMMAND sh -c "head -c 64 /dev/urandom > ${_bp_out}/random-seed"
  COMMENT "Making the bash/python boot's random seed" VERBATIM)

# The test modules the two runs name, with the runner, its support package
# and the helpers the modules import or run as scripts (multiprocessing's
# fork-bomb and preload checks); the rest of the test suite stays out.
file(STRINGS ${_bp_src}/python-tests.txt _bp_lines REGEX "^[a-z]+: ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bp_src}/python-tests.txt)
set(_bp_modules __init__ __main__ mapping_tests fork_wait lock_tests signalinterproctester tf_inherit_check
    _test_multiprocessing mp_fork_bomb mp_preload)
foreach(l ${_bp_lines})
  string(REGEX REPLACE "^[a-z]+: " "" l "${l}")
  separate_arguments(l UNIX_COMMAND "${l}")
  list(APPEND _bp_modules ${l})
endforeach()
list(REMOVE_DUPLICATES _bp_modules)
set(_bp_files)
# The certificates asyncio's test helpers name when they are imported.
foreach(f ssl_cert.pem ssl_key.pem keycert3.pem pycacert.pem)
  list(APPEND _bp_files ${_bp_py}/test/${f}:${_bp_py}/test/${f}:644)
endforeach()
foreach(m ${_bp_modules})
  foreach(f ${m}.py __pycache__/${m}.cpython-311.pyc)
    if(EXISTS ${_bp_py}/test/${f})
      list(APPEND _bp_files ${_bp_py}/test/${f}:${_bp_py}/test/${f}:644)
    endif()
  endforeach()
endforeach()

# The standard library without the test suite, what only building, the GUI or
# the package installer use, and the extension modules that bring large
# libraries no test here needs (TLS, databases, curses). The byte-code caches
# stay: python starts without compiling.
set(_bp_excl test config-3.11-* idlelib tkinter turtledemo lib2to3 distutils pydoc_data ensurepip
    site-packages dist-packages lib-dynload/_ssl.* lib-dynload/_hashlib.* lib-dynload/_sqlite3.*
    lib-dynload/_dbm.* lib-dynload/_curses* lib-dynload/nis.* lib-dynload/ossaudiodev.*)
string(REPLACE ";" "," _bp_excl "${_bp_excl}")

# The C library loads libgcc_s itself when a thread exits (pthread_exit
# unwinds the stack with it): no program links it, so it is named here.
varno_e2e_image(NAME bash_python INIT bash_python/init.sh
  FILES bash_python/features.bash:/etc/features.bash:644
        ${_bp_out}/features.expected:/etc/features.expected:644
        ${_bp_out}/bash-version.txt:/etc/bash-version.txt:644
        bash_python/python-tests.txt:/etc/python-tests.txt:644
        bash_python/exclude.txt:/etc/python-exclude.txt:644
        bash_python/passwd:/etc/passwd:644 bash_python/group:/etc/group:644
        ${_bp_out}/random-seed:/etc/random-seed:600
        /etc/python3.11/sitecustomize.py:/etc/python3.11/sitecustomize.py:644
        ${_bp_files}
  HOST_PROGRAMS /usr/bin/bash /usr/bin/python3 /lib/x86_64-linux-gnu/libgcc_s.so.1
  TREES ${_bp_py}:${_bp_py}:${_bp_excl}
        ${_bp_py}/test/support:${_bp_py}/test/support
        ${_bp_py}/test/libregrtest:${_bp_py}/test/libregrtest
        ${_bp_py}/test/subprocessdata:${_bp_py}/test/subprocessdata
        ${_bp_py}/test/test_asyncio:${_bp_py}/test/test_asyncio)

set(_bp_expect
  "^E2E: bash version matches the build machine's"
  "^E2E: random seed credited"
  "^E2E: bash script status 0"
  "^E2E: bash script output matches the build machine's"
  "^Tests result: SUCCESS"
  "^E2E: python3 regrtest status 0"
  "^E2E: python3 unix regrtest status 0"
  "^E2E: python3 ipc regrtest status 0")
varno_e2e_test(NAME bash_python IMAGE bash_python SMP 2 TIMEOUT 400 QEMU_ARGS "-m 1G"
  EXPECT ${_bp_expect}
  REJECT "differs from the build machine's")
if(VARNO_QEMU_SOAK)
  varno_e2e_test(NAME soak.bash_python IMAGE bash_python SMP 2 TIMEOUT 3600 QEMU_ARGS "-m 1G"
    APPEND "pytests=full"
    EXPECT ${_bp_expect}
    REJECT "differs from the build machine's")
endif()
set(_bp_tcp_expect
  "^E2E: bash script status 0"
  "^E2E: python3 tcp regrtest status 0")
varno_e2e_test(NAME python_tcp IMAGE bash_python SMP 1 TIMEOUT 600 QEMU_ARGS "-m 1G"
  APPEND "pytests=none pyruns=tcp"
  EXPECT ${_bp_tcp_expect}
  REJECT "differs from the build machine's")
varno_e2e_test(NAME python_tcp_smp4 IMAGE bash_python SMP 4 TIMEOUT 600 QEMU_ARGS "-m 1G"
  APPEND "pytests=none pyruns=tcp"
  EXPECT ${_bp_tcp_expect}
  REJECT "differs from the build machine's")
