# The archive engine's first sync through molerun and the SMB session against
# smbclient through the same molerun, into a local smbd (see bench/README.md).
if(TARGET kelvane_linux_naslink AND TARGET kelvane_test_support_naslink AND TARGET kelvane_archive)
  kelvane_executable(share_sync_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShareSyncBench.cpp ${PROJECT_SOURCE_DIR}/bench/support/FileBackedPhotoSource.cpp ${PROJECT_SOURCE_DIR}/tests/naslink/peer/SambaPeer.cpp
    DEPS kelvane_archive kelvane_linux_naslink kelvane_linux_core kelvane_test_support_naslink)
  target_include_directories(share_sync_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(share_sync_bench PRIVATE KELVANE_MOLERUN_PATH="$<TARGET_FILE:molerun>")
  add_dependencies(share_sync_bench molerun)
endif()
