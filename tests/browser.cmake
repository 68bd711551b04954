# The test page in a real browser: Debian's Chromium driven by playwright-core (installed
# by scripts/install-deps.sh, no browser download) against the built server.
find_program(KESTO_NODE NAMES node nodejs)
if(NOT KESTO_NODE OR NOT EXISTS /usr/bin/chromium OR NOT TARGET kestosrv
   OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/browser/node_modules/playwright-core)
  message(STATUS "node, chromium or playwright-core missing: the browser test is left out")
  return()
endif()

add_test(NAME browser_echo_page
  COMMAND ${KESTO_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/echo_page.js $<TARGET_FILE:kestosrv>)
set_tests_properties(browser_echo_page PROPERTIES TIMEOUT 180)
