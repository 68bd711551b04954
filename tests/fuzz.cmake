# A bounded fuzz run over ProcessInbound, under AddressSanitizer and
# UndefinedBehaviorSanitizer. libFuzzer comes with clang, so the target is compiled by
# clang++ on its own (the rest of the project builds with the default compiler): the
# sources it needs, and the generated schema code, in one command.
find_program(KESTO_CLANGXX NAMES clang++ clang++-14)
if(NOT KESTO_CLANGXX)
  message(STATUS "clang++ not found: the inbound fuzz run is left out")
  return()
endif()

set(_fuzz_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
set(_fuzz_srcs
  ${_fuzz_dir}/inbound_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/server/identity/identity.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/asymcrypt.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/keytext.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/keyring.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/keycache.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/publickeyring.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/encryptandsign.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/decryptandcheck.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/openpgp_packets.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/rnp_handles.cpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/rnp_error.cpp)
set(_fuzz_pb ${PROJECT_BINARY_DIR}/gen/vevuzezu/messages.pb.cc)
set(_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/inbound_fuzzer)
file(GLOB _fuzz_headers ${PROJECT_SOURCE_DIR}/vevuzezu/asymcrypt/*.hpp
  ${PROJECT_SOURCE_DIR}/vevuzezu/server/identity/*.hpp)

add_custom_command(OUTPUT ${_fuzz_bin}
  COMMAND ${KESTO_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -DKESTO_FUZZ_SERVER_KEY="${_fuzz_dir}/server_key.txt"
    -I${PROJECT_SOURCE_DIR} -I${PROJECT_BINARY_DIR}/gen
    ${_fuzz_srcs} ${_fuzz_pb} -o ${_fuzz_bin} -lrnp -lsodium -lprotobuf -lpthread
  DEPENDS ${_fuzz_srcs} ${_fuzz_headers} ${_fuzz_pb} ${_fuzz_dir}/server_key.txt
  COMMENT "Building the inbound fuzz target with clang++"
  VERBATIM)
add_custom_target(inbound_fuzz ALL DEPENDS ${_fuzz_bin})
add_dependencies(inbound_fuzz vevuzezu_proto)

# About a minute of fuzzing per test run. New inputs go to a scratch folder in the build
# tree; the committed seeds are only read.
set(_fuzz_work ${CMAKE_CURRENT_BINARY_DIR}/inbound_fuzz_corpus)
file(MAKE_DIRECTORY ${_fuzz_work})
add_test(NAME inbound_fuzz
  COMMAND ${_fuzz_bin} -max_total_time=60 -timeout=20 -rss_limit_mb=2560 -print_final_stats=1
    ${_fuzz_work} ${_fuzz_dir}/corpus)
set_tests_properties(inbound_fuzz PROPERTIES TIMEOUT 240)
