# The archive engine's benchmark (see bench/README.md).
kelvane_executable(engine_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineBench.cpp ${PROJECT_SOURCE_DIR}/bench/support/FileBackedPhotoSource.cpp DEPS kelvane_archive kelvane_linux_archive kelvane_linux_core)
target_include_directories(engine_bench PRIVATE ${PROJECT_SOURCE_DIR})
