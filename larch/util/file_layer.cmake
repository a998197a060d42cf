# Sources and tests of the engine's file layer, kept apart from the runtime's
# lists in CMakeLists.txt.

set(LARCH_FILE_LAYER_SOURCES
  aio.cc basic_file.cc block_cache.cc buffer.cc buffered_file.cc checksummed_file.cc
  default_file_system.cc directory.cc disk.cc file_lock.cc file_system.cc fusion_stubs.cc
  managed_file.cc)

set(LARCH_FILE_LAYER_TESTS
  aio_test.cc basic_file_test.cc block_cache_test.cc buffer_test.cc buffered_file_test.cc
  cache_test.cc
  checksummed_file_test.cc disk_test.cc file_system_test.cc file_with_stats_test.cc
  fusion_stubs_test.cc
  managed_file_test.cc)
