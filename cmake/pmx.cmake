# pmx_library(NAME SOURCES... [LIBS ...]): one static library per subsystem folder.
function(pmx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_LIBS} Threads::Threads)
endfunction()

# Test slots: ./dev test runs ctest with PMX_TEST_SLOTS slots a core (ctest -j CORES*SLOTS). A
# test that keeps a core busy takes a core's slots (PMX_BUSY_TEST): every unit test, and an
# integration test marked BUSY (a browser). Any other integration test waits on the program and
# its peers most of its time and takes one slot (PMX_WAITING_TEST). The integration tests start
# first (COST), the busy ones before the waiting ones, and the unit tests fill the cores behind
# them. Every integration test also takes one of the sandbox slots that ./dev test gives ctest in
# its resource file (sandboxes.json; without one, as in a ctest run by hand, nothing is counted),
# and a busy one one of its busy slots too (a third of the cores).
set(PMX_TEST_SLOTS 3 CACHE STRING "ctest slots a core (./dev test sets it)")
set(PMX_BUSY_TEST PROCESSORS ${PMX_TEST_SLOTS})
set(PMX_WAITING_TEST PROCESSORS 1 COST 1000 RESOURCE_GROUPS sandboxes:1)

# pmx_test(NAME SOURCES... LIBS... [TSAN] [INTEGRATION] [BUSY] [WIRED] [LABELS...] [MAIN target])
#   unit tests (the default) build and run in the asan flavour, and also in the
#   tsan flavour when TSAN is given; INTEGRATION tests run the plain build. LABELS
#   are CTest labels beside unit or integration, given to every test of the folder.
#   LIBS names what the test tests; the main is pmx_testmain, which registers no
#   layer's hooks. WIRED tests run with the program's hooks registered (pmx_wiredmain,
#   which links the whole program); MAIN replaces the main for tests of code outside src/.
#   BUSY: an integration test that keeps a core busy (test slots above).
function(pmx_test name)
  cmake_parse_arguments(A "TSAN;INTEGRATION;BUSY;WIRED" "TIMEOUT;MAIN" "SOURCES;LIBS;DEPENDS;LABELS" ${ARGN})
  set(slots ${PMX_BUSY_TEST})
  if(A_INTEGRATION)
    if(NOT PMX_FLAVOR STREQUAL "plain")
      return()
    endif()
    set(label integration)
    if(A_BUSY)
      list(APPEND slots COST 2000 RESOURCE_GROUPS "sandboxes:1,busy:1")
    else()
      set(slots ${PMX_WAITING_TEST})
    endif()
  else()
    if(PMX_FLAVOR STREQUAL "plain" OR (PMX_FLAVOR STREQUAL "tsan" AND NOT A_TSAN))
      return()
    endif()
    set(label unit)
  endif()
  if(A_LABELS)
    # Discovered tests take no list in their properties: the labels go to the test folder,
    # whose tests all carry them.
    set_property(DIRECTORY APPEND PROPERTY LABELS ${A_LABELS})
  endif()
  if(A_WIRED)
    set(A_MAIN pmx_wiredmain)
  elseif(NOT A_MAIN)
    set(A_MAIN pmx_testmain)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} ${A_MAIN} GTest::gtest Threads::Threads)
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  if(PMX_FLAVOR STREQUAL "tsan")
    # ThreadSanitizer cannot map its shadow with 32 bits of mmap randomisation.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "setarch;-R")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${PMX_FLAVOR}:"
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${A_TIMEOUT} ${slots}
      ENVIRONMENT "PMX_SOURCE_DIR=${CMAKE_SOURCE_DIR};PMX_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# pmx_asan_program(TARGET...): integration tests that run the program under AddressSanitizer
# and UBSan get the asan flavour's build/asan/pmx as PMX_ASAN_PROGRAM ("" without that flavour).
function(pmx_asan_program)
  set(program "")
  foreach(dir IN LISTS PMX_FLAVOR_DIRS)
    if(dir MATCHES "asan$")
      set(program "${dir}/pmx")
    endif()
  endforeach()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE PMX_ASAN_PROGRAM="${program}")
    endif()
  endforeach()
endfunction()
