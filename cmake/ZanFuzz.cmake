# zan_add_fuzz_replay(NAME SOURCES src... [LIBS lib...] CORPUS dir... [RESOURCE_LOCK lock...])
# Builds the fuzz entry point NAME_fuzz.cpp-style sources with the plain
# replay driver as NAME_fuzz_replay and registers a test that replays every
# file of the corpus directories through it, so every input once found stays
# a regression test.
#
# With ZAN_FUZZ_ENGINE on (scripts/fuzz.sh builds that way with clang), every
# *_fuzz_replay executable of the tree, whoever added it, is linked with
# libFuzzer instead of the replay driver: the same program then fuzzes.
option(ZAN_FUZZ_ENGINE "Link the *_fuzz_replay programs with libFuzzer (clang only)" OFF)

function(zan_add_fuzz_replay name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;CORPUS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name}_fuzz_replay ${ARG_SOURCES} ${ZAN_FUZZ_REPLAY_MAIN})
  target_link_libraries(${name}_fuzz_replay PRIVATE ${ARG_LIBS})
  add_test(NAME ${name}_fuzz_replay COMMAND ${name}_fuzz_replay ${ARG_CORPUS})
  set_tests_properties(${name}_fuzz_replay PROPERTIES TIMEOUT 120 LABELS fuzz)
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name}_fuzz_replay PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
endfunction()

# Collects the targets called *_fuzz_replay of `dir` and its subdirectories.
function(_zan_fuzz_collect dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  list(FILTER targets INCLUDE REGEX "_fuzz_replay$")
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _zan_fuzz_collect(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The block cipher and hash primitives run a fixed number of rounds over
# whole blocks: their comparisons are loop bounds, never a decision on the
# input, yet tracing them for the fuzzer took a third of the time of the
# targets that encrypt. Their edges stay instrumented and the sanitizers
# check them as before; only the comparison tracing is left out.
function(_zan_fuzz_untraced_primitives)
  set(dir ${CMAKE_SOURCE_DIR}/kernel/common/src)
  foreach(file aes_modes.cpp aes_ni.cpp aescrypt.cpp aeskey.cpp sha1.cpp)
    if(EXISTS ${dir}/${file})
      set_property(SOURCE ${dir}/${file} DIRECTORY ${dir} APPEND
                   PROPERTY COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
    endif()
  endforeach()
endfunction()

function(_zan_fuzz_engine_link)
  _zan_fuzz_untraced_primitives()
  _zan_fuzz_collect(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    # The replay driver's main() steps aside for libFuzzer's.
    target_compile_definitions(${target} PRIVATE ZAN_FUZZ_ENGINE)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

if(ZAN_FUZZ_ENGINE AND NOT _zan_fuzz_engine_deferred)
  set(_zan_fuzz_engine_deferred ON)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _zan_fuzz_engine_link)
endif()
