# delay_proxy <target-port> <delay-ms>: the peer tests' delay proxy as a
# process, for the benchmarks of whole programs (bench/app).
if(TARGET kelvane_test_support_naslink)
  kelvane_executable(delay_proxy SOURCES ${CMAKE_CURRENT_LIST_DIR}/DelayProxyMain.cpp
    DEPS kelvane_test_support_naslink)
  target_include_directories(delay_proxy PRIVATE ${PROJECT_SOURCE_DIR})
endif()
