# Clang's thread-safety analysis over the packages whose locks are annotated (internal/base's
# Mutex and the BELMORIC_GUARDED_BY family), as a test of the tree: scripts/check-thread-safety.py
# runs clang with -fsyntax-only and -Wthread-safety as an error over their sources, with the
# include paths and definitions of this tree's compile_commands.json. A package joins the check
# here once its locks are annotated.
set(BELMORIC_THREAD_SAFETY_DIRS
  internal/agent
  internal/base
  internal/bus
  internal/config
  internal/configbridge
  internal/configutil
  internal/cron
  internal/httpclient
  internal/logging
  internal/module
  internal/modules/agent_config
  internal/modules/agent_control
  internal/modules/logging_config
  internal/modules/plugin_manager
  internal/modules/plugin_runtime
  internal/modules/power_events_controller
  internal/modules/scheduler
  internal/modules/signal_relay
  internal/modules/streams_controller
  internal/plugin_host
  internal/rpc
  internal/shared
  internal/streamutil
  internal/yamux
  plugin-sdk/proto/registry
  plugin-sdk/sdk/configsync
  tests/fakedb
  tests/fixtures
  tests/testplugin)

option(BELMORIC_THREAD_SAFETY_CHECK "Register the thread-safety check (needs clang++-19) as a test" ON)

if(BELMORIC_THREAD_SAFETY_CHECK AND BUILD_TESTING)
  find_program(BELMORIC_THREAD_SAFETY_CLANG NAMES clang++-19)
  if(NOT BELMORIC_THREAD_SAFETY_CLANG)
    message(FATAL_ERROR "The thread-safety check needs clang++-19 (scripts/install-deps.sh), "
                        "or -DBELMORIC_THREAD_SAFETY_CHECK=OFF")
  endif()
  cmake_host_system_information(RESULT belmoric_cores QUERY NUMBER_OF_LOGICAL_CORES)
  add_test(NAME thread_safety
    COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check-thread-safety.py
            --build-dir ${PROJECT_BINARY_DIR} --source-dir ${PROJECT_SOURCE_DIR}
            --clang ${BELMORIC_THREAD_SAFETY_CLANG} --jobs ${belmoric_cores}
            ${BELMORIC_THREAD_SAFETY_DIRS})
  # It runs one clang per core: the test runner counts them all as taken while it runs.
  set_tests_properties(thread_safety PROPERTIES PROCESSORS ${belmoric_cores} TIMEOUT 900)
endif()
