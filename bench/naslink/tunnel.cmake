# Small request-response round trips through molerun against the same done
# directly to the peer (see bench/README.md).
kelvane_executable(tunnel_round_trip_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/TunnelRoundTripBench.cpp
  DEPS kelvane_naslink kelvane_test_support_naslink)
target_include_directories(tunnel_round_trip_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(tunnel_round_trip_bench PRIVATE KELVANE_MOLERUN_PATH="$<TARGET_FILE:molerun>")
add_dependencies(tunnel_round_trip_bench molerun)
