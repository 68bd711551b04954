# Compiler settings shared by every target of the project. Generated code (protobuf)
# gets the sanitizers but not our warning set.
add_library(kesto_flags INTERFACE)
target_compile_options(kesto_flags INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(KESTO_WERROR)
  target_compile_options(kesto_flags INTERFACE -Werror)
endif()
target_include_directories(kesto_flags INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)

if(KESTO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
