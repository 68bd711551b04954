# Bounded fuzz runs over the envelope, under AddressSanitizer and
# UndefinedBehaviorSanitizer. libFuzzer comes with clang, so the target is compiled by
# clang++ on its own (the rest of the project builds with the default compiler): the
# sources it needs, and the generated schema code, in one command.
find_program(KESTO_CLANGXX NAMES clang++ clang++-14)
if(NOT KESTO_CLANGXX)
  message(STATUS "clang++ not found: the fuzz runs are left out")
  return()
endif()

set(_fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
# Everything under the envelope: the OpenPGP layer (native and general paths) and the
# server identity.
file(GLOB_RECURSE _fuzz_lib_srcs CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/*.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/server/identity/*.cpp)
file(GLOB_RECURSE _fuzz_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/*.hpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/server/identity/*.hpp)
set(_fuzz_pb ${PROJECT_BINARY_DIR}/gen/vevuzezu/messages.pb.cc)

# kesto_fuzzer(NAME HARNESS SECONDS): builds NAME from HARNESS and the sources above, and
# runs it for SECONDS from its committed seeds in fuzz/NAME_corpus (read only); new inputs
# go to a scratch folder in the build tree.
function(kesto_fuzzer name harness seconds)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}er)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${KESTO_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -DKESTO_FUZZ_SERVER_KEY="${_fuzz_dir}/server_key.txt"
      -I${PROJECT_SOURCE_DIR} -I${PROJECT_BINARY_DIR}/gen
      ${harness} ${_fuzz_lib_srcs} ${_fuzz_pb} -o ${bin}
      -lrnp -lsodium -lprotobuf -lcrypto -lz -lpthread
    DEPENDS ${harness} ${_fuzz_lib_srcs} ${_fuzz_headers} ${_fuzz_pb} ${_fuzz_dir}/server_key.txt
    COMMENT "Building the ${name} target with clang++"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
  add_dependencies(${name} vevuzezu_proto)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
    COMMAND ${bin} -max_total_time=${seconds} -timeout=20 -rss_limit_mb=2560
      -print_final_stats=1 ${work} ${_fuzz_dir}/${name}_corpus)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

kesto_fuzzer(inbound_fuzz ${_fuzz_dir}/inbound_fuzz.cpp 60)

# The native envelope path against the general one on the same inputs; its seeds come
# from make_diff_seeds (see the comment at its top to regenerate them).
kesto_fuzzer(envelope_diff_fuzz ${_fuzz_dir}/envelope_diff_fuzz.cpp 60)
add_executable(make_diff_seeds ${_fuzz_dir}/make_diff_seeds.cpp)
target_link_libraries(make_diff_seeds PRIVATE kesto_test_support)
