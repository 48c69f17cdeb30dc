# The temporary directory and the line client of the test support, without
# GoogleTest: the tests link them through velmora_test_support, the
# benchmarks directly.
if(NOT TARGET velmora_test_basics)
  add_library(velmora_test_basics STATIC
    ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cpp
    ${CMAKE_CURRENT_LIST_DIR}/line_client.cpp)
  target_include_directories(velmora_test_basics PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(velmora_test_basics PUBLIC Threads::Threads)
endif()
