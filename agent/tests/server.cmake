# Unit tests of the application server: connections, the application map and
# the router, over socket pairs in the test process.
zan_add_gtest(agent_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
              LIBS zanagent_lib TIMEOUT 60)
