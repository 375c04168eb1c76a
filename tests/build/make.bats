#!/usr/bin/env bats
# The make wrapper and the files around the build, as a developer meets them.
# SRC names the source tree.

setup() {
  cd "$BATS_TEST_TMPDIR"
}

# What `make install` would configure, run as it would run it: make -n prints
# the recipe's lines, of which the configuring one is taken.
configure_as_make_install() {  # configure_as_make_install BUILD [MAKE ARGS...]
  local build=$1
  shift
  (cd "$SRC" && make -n install BUILD="$build" PREFIX="$BATS_TEST_TMPDIR/prefix" "$@" |
    grep '^cmake -S ' | bash)
}

@test "make install after a shared one configures the static default again" {
  configure_as_make_install "$PWD/b" CMAKE_ARGS=-DBUILD_SHARED_LIBS=ON
  grep -x 'BUILD_SHARED_LIBS:BOOL=ON' b/CMakeCache.txt
  configure_as_make_install "$PWD/b"
  grep -x 'BUILD_SHARED_LIBS:BOOL=OFF' b/CMakeCache.txt
  configure_as_make_install "$PWD/b" CMAKE_ARGS=-DBUILD_SHARED_LIBS=ON
  grep -x 'BUILD_SHARED_LIBS:BOOL=ON' b/CMakeCache.txt
}

@test "the README's virtual environment is ignored by git" {
  git -C "$SRC" rev-parse --is-inside-work-tree > /dev/null 2>&1 || skip "not a git checkout"
  grep -q -- '-m venv --system-site-packages venv ' "$SRC/README.md"
  git -C "$SRC" check-ignore -q venv/
  git -C "$SRC" check-ignore -q venv/bin/python
}

# A small CTest project with a GoogleTest-style skip, a skip by exit status, a
# pass and, in one run, a failure.
write_project() {  # write_project WITH_FAILURE
  cat > CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
add_test(NAME Path.Gfni COMMAND printf "[ RUN      ] Path.Gfni\nsrc/aria_test.cpp:54: Skipped\nthe GFNI path does not run on this processor\n\n[  SKIPPED ] Path.Gfni (0 ms)\n")
set_tests_properties(Path.Gfni PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME Replay COMMAND sh -c "echo replaying; echo 'skipped: no AVX-512 here'; exit 77")
set_tests_properties(Replay PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Plain COMMAND true)
if(WITH_FAILURE)
  add_test(NAME Broken COMMAND false)
endif()
CMAKE
  cmake -S . -B b -DWITH_FAILURE="$1" > /dev/null
}

@test "the suite's runner says why each skipped test was skipped, then the counts" {
  write_project ON
  run "$SRC/cmake/ctest.sh" b -j 2
  [ "$status" -ne 0 ]
  [[ "$output" == *"Why the tests that did not run were skipped:
  "* ]]
  [[ "$output" == *"
  Path.Gfni: the GFNI path does not run on this processor"* ]]
  [[ "$output" == *"
  Replay: skipped: no AVX-512 here"* ]]
  [ "${lines[-1]}" = "ctest: 1 passed, 1 failed, 2 skipped" ]

  write_project OFF
  run "$SRC/cmake/ctest.sh" b
  [ "$status" -eq 0 ]
  [ "${lines[-1]}" = "ctest: 1 passed, 0 failed, 2 skipped" ]
}

@test "without skips the runner ends on CTest's own summary" {
  printf '%s\n' 'cmake_minimum_required(VERSION 3.20)' 'project(plain NONE)' 'enable_testing()' \
    'add_test(NAME Plain COMMAND true)' > CMakeLists.txt
  cmake -S . -B b > /dev/null
  run "$SRC/cmake/ctest.sh" b
  [ "$status" -eq 0 ]
  [[ "$output" == *"100% tests passed, 0 tests failed out of 1"* ]]
  [[ "${lines[-1]}" == "Total Test time (real) = "* ]]
  [[ "$output" != *"Why the tests"* ]]
}
