# Where scripts/build-deps.sh keeps the libraries it builds and the wine
# prefix lives: $PATCHER_DEPS_CACHE, else ~/.cache/patcher-deps. The one
# place that says so: the toolchains and builder/CMakeLists.txt include it
# (PATCHER_DEPS_CACHE_DIR); the scripts run it, and it prints the folder:
#
#   cache=$(cmake -P cmake/deps-cache.cmake)
if(DEFINED ENV{PATCHER_DEPS_CACHE} AND NOT "$ENV{PATCHER_DEPS_CACHE}" STREQUAL "")
  set(PATCHER_DEPS_CACHE_DIR "$ENV{PATCHER_DEPS_CACHE}")
else()
  set(PATCHER_DEPS_CACHE_DIR "$ENV{HOME}/.cache/patcher-deps")
endif()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${PATCHER_DEPS_CACHE_DIR}")
endif()
