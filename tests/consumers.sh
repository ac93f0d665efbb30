# What the install test and the package test check alike, sourced by both.
# Each function prints its reason and returns 1 when the check fails.

# libmorvix.so at `$1` exports the eight entry points and nothing else.
check_exports() {
  local exports
  exports=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
  [[ $exports == "cfgGetDword cfgGetItem cfgGetString cfgRemoveValue cfgSetDword cfgSetItem cfgSetString morvixGetLibraryVersion " ]] ||
    { echo "libmorvix.so exports: $exports"; return 1; }
}

# Builds tests/install_consumer.c from the sources at `$1` in the fresh
# directory `$2`, with pkg-config and with find_package(morvix), and runs
# both. Further arguments go to the compiler and to CMake's configuration
# alike (say -Wl,-rpath,... and -DCMAKE_PREFIX_PATH=...): those starting
# with -D go to CMake, the others to the compiler.
build_consumers() {
  local source=$1 work=$2
  shift 2
  local cc_flags=() cmake_flags=()
  for flag in "$@"; do
    if [[ $flag == -D* ]]; then cmake_flags+=("$flag"); else cc_flags+=("$flag"); fi
  done
  cc -Wall -Werror "$source/tests/install_consumer.c" -o "$work/with-pkg-config" \
    $(pkg-config --cflags --libs morvix) "${cc_flags[@]}"
  [[ $("$work/with-pkg-config") == ok ]] || { echo "the pkg-config consumer failed"; return 1; }
  mkdir "$work/consumer"
  cp "$source/tests/install_consumer.c" "$work/consumer/"
  cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(morvix CONFIG REQUIRED)
add_executable(consumer install_consumer.c)
target_link_libraries(consumer PRIVATE morvix::morvix)
CMAKE
  cmake -S "$work/consumer" -B "$work/consumer/build" "${cmake_flags[@]}" >/dev/null
  cmake --build "$work/consumer/build" >/dev/null
  [[ $("$work/consumer/build/consumer") == ok ]] || { echo "the find_package consumer failed"; return 1; }
}
