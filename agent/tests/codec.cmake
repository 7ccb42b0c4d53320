# Message stream codec.
zan_add_gtest(codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp LIBS zanagent_lib
              TIMEOUT 60 LABELS unit)
