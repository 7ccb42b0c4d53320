# The arbiter's units. The shared-memory tests name their objects after the
# test process; the state machine takes the real arbiter lock, whose name is
# fixed, so it is serialised with everything else that uses /ZANAgentASLock
# and /AState.
zan_add_gtest(arbiter_shm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shm_test.cpp LIBS zanagent_lib
              TIMEOUT 60 LABELS unit)
zan_add_gtest(arbiter_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/arbiter_state_test.cpp
              LIBS zanagent_lib RESOURCE_LOCK zan_shm TIMEOUT 60 LABELS unit)
zan_add_gtest(arbiter_connection_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/arbiter_connection_test.cpp
              LIBS zanagent_lib TIMEOUT 60 LABELS unit)
