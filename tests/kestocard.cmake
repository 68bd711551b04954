# The card tool's end-to-end test runs the built kestocard binary. The tool's folder is
# added after tests/, so the target is named by path here and resolved at generation.
if(TARGET kestocard_test AND EXISTS ${PROJECT_SOURCE_DIR}/kestocard/CMakeLists.txt)
  target_compile_definitions(kestocard_test PRIVATE KESTOCARD_BINARY="$<TARGET_FILE:kestocard>")
  add_dependencies(kestocard_test kestocard)
endif()
