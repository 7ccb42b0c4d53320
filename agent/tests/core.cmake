# Unit tests of the process core: configuration and status file.
zan_add_gtest(agent_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
              LIBS zanagent_lib TIMEOUT 60)
zan_add_gtest(agent_status_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp
              LIBS zanagent_lib TIMEOUT 60)
