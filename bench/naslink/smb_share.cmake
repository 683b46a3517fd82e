# The share through the SMB session against smbclient, into a local smbd.
if(TARGET kelvane_linux_naslink AND TARGET kelvane_test_support_naslink)
  kelvane_executable(smb_share_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SMBShareBench.cpp ${PROJECT_SOURCE_DIR}/tests/naslink/peer/SambaPeer.cpp
    DEPS kelvane_linux_naslink kelvane_test_support_naslink kelvane_archive)
  target_include_directories(smb_share_bench PRIVATE ${PROJECT_SOURCE_DIR})
endif()
