# The native transport is compiled into ov-server (which links the request
# vocabulary).
file(GLOB OV_TRANSPORT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/transport/*.cpp)
ov_tests(NAME transport_tests DEPS ov-server SOURCES ${OV_TRANSPORT_TESTS})
if(TARGET transport_tests)
  target_include_directories(transport_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
endif()

# The native protocol against the server binary.
if(TARGET ov-test-support)
  file(GLOB OV_TRANSPORT_BLACKBOX_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/transport/blackbox/*.cpp)
  ov_tests(NAME transport_blackbox_tests DEPS ov-test-support ov-server SOURCES ${OV_TRANSPORT_BLACKBOX_TESTS})
endif()

# Scripted sessions of real client libraries against the server binary.
add_test(NAME transport_client_python_blobs
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/transport/clients/blobs.py
                 $<TARGET_FILE:orvane_server>)
add_test(NAME transport_client_python_datascience_finance
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/transport/clients/datascience_finance.py
                 $<TARGET_FILE:orvane_server>)
add_test(NAME transport_client_python_graph_algorithms
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/transport/clients/graph_algorithms.py
                 $<TARGET_FILE:orvane_server>)
add_test(NAME transport_client_python_graph_similarity
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/transport/clients/graph_similarity.py
                 $<TARGET_FILE:orvane_server>)
add_test(NAME transport_client_python_graph_learning
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/transport/clients/graph_learning.py
                 $<TARGET_FILE:orvane_server>)
add_test(NAME transport_client_python_timeseries
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/transport/clients/timeseries.py
                 $<TARGET_FILE:orvane_server>)
add_test(NAME transport_client_python_whole_graph
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/transport/clients/whole_graph.py
                 $<TARGET_FILE:orvane_server>)
add_test(NAME transport_client_python_request_decoding
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/transport/clients/request_decoding.py
                 $<TARGET_FILE:orvane_server>)
add_test(NAME transport_client_node_reply_records
         COMMAND node ${CMAKE_SOURCE_DIR}/tests/clients/reply_records.mjs $<TARGET_FILE:orvane_server>)
add_test(NAME transport_client_python_peer_frames
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/transport/clients/peer_frames.py
                 $<TARGET_FILE:orvane_server>)
