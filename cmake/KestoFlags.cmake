# Compiler settings shared by every target of the project. Generated code (protobuf)
# gets the sanitizers but not our warning set.
add_library(kesto_flags INTERFACE)
target_compile_options(kesto_flags INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(KESTO_WERROR)
  target_compile_options(kesto_flags INTERFACE -Werror)
  # GCC 12 at -O2 and above warns falsely about overlapping copies inside std::string's
  # operator+ ("a" + std::to_string(n)), GCC bug 105329: kept a warning, not an error, so
  # that an optimised build with warnings as errors builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(kesto_flags INTERFACE -Wno-error=restrict)
  endif()
endif()
target_include_directories(kesto_flags INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)

if(KESTO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
