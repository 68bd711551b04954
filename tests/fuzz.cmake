# Bounded fuzz runs over the envelope, under AddressSanitizer and
# UndefinedBehaviorSanitizer. libFuzzer comes with clang while the project builds with
# the default compiler, so this file works in two places:
# - in the project's build, it configures a second build of this same source tree with
#   clang++ and the fuzzing instrumentation (KESTO_FUZZERS_ONLY, in fuzz-build/ under
#   this folder's build directory), builds the fuzz targets there, and runs them as
#   tests;
# - in that second build, it defines the fuzz targets over the folders' own libraries,
#   so every source list stays in its folder's CMakeLists.
set(_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/fuzz)

if(KESTO_FUZZERS_ONLY)
  # kesto_fuzzer(NAME HARNESS LIBRARIES...): the program NAME from HARNESS. Everything
  # here is compiled with -fsanitize=fuzzer-no-link (see below); only the program gets
  # libFuzzer's main.
  function(kesto_fuzzer name harness)
    add_executable(${name} ${harness})
    target_link_libraries(${name} PRIVATE ${ARGN})
    target_compile_definitions(${name} PRIVATE KESTO_FUZZ_SERVER_KEY="${_fuzz_dir}/server_key.txt")
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endfunction()
  # The whole envelope: the server identity over the OpenPGP layer.
  kesto_fuzzer(inbound_fuzzer ${_fuzz_dir}/inbound_fuzz.cpp vevuzezu_server_identity)
  # The native envelope path against the general one.
  kesto_fuzzer(envelope_diff_fuzzer ${_fuzz_dir}/envelope_diff_fuzz.cpp
    vevuzezu_asymcrypt vevuzezu_proto)
  return()
endif()

find_program(KESTO_CLANGXX NAMES clang++ clang++-14)
find_program(KESTO_CLANG NAMES clang clang-14)
if(NOT KESTO_CLANGXX OR NOT KESTO_CLANG)
  message(STATUS "clang++ not found: the fuzz runs are left out")
  return()
endif()

include(ExternalProject)
set(_fuzz_build ${CMAKE_CURRENT_BINARY_DIR}/fuzz-build)
# Compile jobs of the second build, which runs as one step of this one.
set(KESTO_FUZZ_JOBS 2 CACHE STRING "Parallel compile jobs of the fuzz targets' clang++ build")
set(_fuzz_flags "-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined")
# Always run the second build's own build step: its ninja decides what changed.
ExternalProject_Add(kesto_fuzzers
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${_fuzz_build}
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=${KESTO_CLANG}
    -DCMAKE_CXX_COMPILER=${KESTO_CLANGXX}
    -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
    -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
    -DCMAKE_BUILD_TYPE=Fuzz
    -DCMAKE_C_FLAGS_FUZZ=${_fuzz_flags}
    -DCMAKE_CXX_FLAGS_FUZZ=${_fuzz_flags}
    -DKESTO_FUZZERS_ONLY=ON
    -DKESTO_TESTS=OFF
    -DKESTO_BENCH=OFF
    -DKESTO_SANITIZE=OFF
    -DKESTO_WERROR=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${_fuzz_build} --parallel ${KESTO_FUZZ_JOBS}
    --target inbound_fuzzer envelope_diff_fuzzer
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

# A run of NAME for SECONDS from its committed seeds in fuzz/NAME_corpus (read only);
# new inputs go to a scratch folder in the build tree. The target NAME builds the program.
function(kesto_fuzz_run name seconds)
  add_custom_target(${name})
  add_dependencies(${name} kesto_fuzzers)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
    COMMAND ${_fuzz_build}/${name}er -max_total_time=${seconds} -timeout=20 -rss_limit_mb=2560
      -print_final_stats=1 ${work} ${_fuzz_dir}/${name}_corpus)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

kesto_fuzz_run(inbound_fuzz 60)
# Its seeds come from make_diff_seeds (see the comment at its top to regenerate them).
kesto_fuzz_run(envelope_diff_fuzz 60)
add_executable(make_diff_seeds ${_fuzz_dir}/make_diff_seeds.cpp)
target_link_libraries(make_diff_seeds PRIVATE kesto_test_support)
