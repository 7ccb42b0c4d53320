# zan_add_gtest(NAME SOURCES src... [LIBS lib...] [RESOURCE_LOCK lock...]
#               [TIMEOUT seconds] [LABELS label...])
# Builds one GoogleTest executable and registers it as one CTest test.
# Tests that touch fixed system names (shared memory objects, /dev/log in a
# namespace, port-wide resources) name a RESOURCE_LOCK so CTest serialises
# them against each other even under -j.
function(zan_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main
                                        Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# Includes every *.cmake fragment of the calling directory, so that several
# people can add tests to one folder without editing a shared list.
macro(zan_include_fragments)
  file(GLOB _zan_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _zan_fragments)
  foreach(_frag ${_zan_fragments})
    include(${_frag})
  endforeach()
endmacro()
